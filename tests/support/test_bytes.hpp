#pragma once

// Small helpers several test suites share: the bytes of a string, its MD5, elapsed seconds.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "digest.hpp"

namespace corvath {

inline std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string md5Of(std::string_view text) {
  Md5 md5;
  md5.update(bytesOf(text));
  return md5.hexDigest();
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace corvath
