#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvath {

struct Options {
  std::string dest = ".";
  std::string version;
  bool header = true;
  bool printVersion = false;
  // Pin files, each present when its option was given (even with an empty value).
  std::optional<std::string> pin;       // install exactly what this file pins
  std::optional<std::string> writePin;  // write a pin file for the release and install nothing
};

struct HelpRequested {};

struct Rejected {
  std::string message;  // without trailing newline
};

using ParseOutcome = std::variant<Options, HelpRequested, Rejected>;

// Parses the arguments that follow the program name.
ParseOutcome parseOptions(const std::vector<std::string>& args);

// The usage text, ending in a newline.
std::string usageText(const std::string& programName);

// Whether an environment value counts as set.
bool truthy(const std::string& value);

}  // namespace corvath
