#pragma once

#include <string>

namespace corvath {

// The value of the environment variable `name`; an unset variable reads as empty.
std::string envOrEmpty(const char* name);

// The first of two spellings of a variable that is set and not empty (e.g. HTTPS_PROXY, then
// https_proxy); empty when neither is.
std::string envFirstOf(const char* name, const char* otherName);

}  // namespace corvath
