/*
 * Copies the value out of the environment; a variable set to nothing gives an empty string.
 */
#include "platform/env_variable.hpp"

#include <cstdlib>

namespace corvath::platform {

std::optional<std::string> environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace corvath::platform
