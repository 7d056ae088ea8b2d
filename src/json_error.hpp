#pragma once

#include <exception>
#include <string>

namespace corvath {

// The JSON library's error text without its "[json.exception.parse_error.101] " tag, which
// means nothing to a user.
inline std::string jsonErrorText(const std::exception& ex) {
  std::string what = ex.what();
  if (size_t close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
    what = what.substr(close + 2);
  }
  return what;
}

}  // namespace corvath
