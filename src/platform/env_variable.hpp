#pragma once

#include <optional>
#include <string>

namespace corvath::platform {

// The value of the environment variable `name` in UTF-8 (on Windows read in UTF-16, whatever
// the code page); nullopt when it is unset.
std::optional<std::string> environmentVariable(const char* name);

}  // namespace corvath::platform
