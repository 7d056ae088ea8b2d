#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace corvath {

// A message digest through OpenSSL's EVP interface (one EVP_MD_CTX, released by the destructor).
class EvpDigest {
 public:
  enum class Kind { Md5, Sha1, Sha256 };

  explicit EvpDigest(Kind kind);
  ~EvpDigest();
  EvpDigest(EvpDigest&&) noexcept;
  EvpDigest& operator=(EvpDigest&&) noexcept;
  EvpDigest(const EvpDigest&) = delete;
  EvpDigest& operator=(const EvpDigest&) = delete;

  void update(std::span<const uint8_t> bytes);
  // The digest; empty when OpenSSL failed at any step (allocation included), or when called a
  // second time. A failed digest matches no expected value, so the failure surfaces as a
  // mismatch.
  std::vector<uint8_t> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvath
