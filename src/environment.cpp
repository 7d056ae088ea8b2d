#include "environment.hpp"

#include <cstdlib>

namespace corvath {

std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string envFirstOf(const char* name, const char* otherName) {
  std::string value = envOrEmpty(name);
  return value.empty() ? envOrEmpty(otherName) : value;
}

}  // namespace corvath
