/*
 * Reads settings from the process environment, so that an unset variable and one set to nothing
 * look the same to callers.
 */
#include "environment.hpp"

#include "platform/env_variable.hpp"

namespace corvath {

std::string envOrEmpty(const char* name) { return platform::environmentVariable(name).value_or(std::string()); }

std::string envFirstOf(const char* name, const char* otherName) {
  std::string value = envOrEmpty(name);
  return value.empty() ? envOrEmpty(otherName) : value;
}

}  // namespace corvath
