#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace corvath {

// MD5 through OpenSSL's EVP interface (one EVP_MD_CTX, released by the destructor).
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(std::span<const uint8_t> bytes);
  // 32 lowercase hexadecimal digits; the digest cannot be updated afterwards.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the ETag is exactly 32 ASCII hexadecimal digits of either case.
bool isMD5FormETag(std::string_view etag);

// A hex digest matches an ETag only when both are equal byte for byte (no case folding).
bool digestMatchesETag(std::string_view hexDigest, std::string_view etag);

// Hex digest of a file's bytes, read in chunks. Open and read errors are passed up unchanged.
Result<std::string> fileMD5(const std::string& path);

}  // namespace corvath
