#pragma once

#include <string>
#include <vector>

namespace corvath {

class HttpClient;

// Runs the tool with an argument vector (program name first) and returns the exit status.
int runDriver(const std::vector<std::string>& argv, HttpClient& http);

}  // namespace corvath
