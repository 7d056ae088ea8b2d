// The EvpDigest interface on Windows, through BCrypt (the system's CNG primitives).
#include "evp_digest.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <limits>

namespace corvath {

struct AlgorithmClose {
  void operator()(BCRYPT_ALG_HANDLE algorithm) const { ::BCryptCloseAlgorithmProvider(algorithm, 0); }
};
using Algorithm = std::unique_ptr<void, AlgorithmClose>;

struct HashDestroy {
  void operator()(BCRYPT_HASH_HANDLE hash) const { ::BCryptDestroyHash(hash); }
};
using Hash = std::unique_ptr<void, HashDestroy>;

namespace {

LPCWSTR algorithmName(EvpDigest::Kind kind) {
  switch (kind) {
    case EvpDigest::Kind::Md5:
      return BCRYPT_MD5_ALGORITHM;
    case EvpDigest::Kind::Sha1:
      return BCRYPT_SHA1_ALGORITHM;
    case EvpDigest::Kind::Sha256:
      return BCRYPT_SHA256_ALGORITHM;
  }
  return nullptr;
}

bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

// The hash object is kept by BCrypt (no caller-supplied buffer). A hash that failed stays null
// from then on. Members are destroyed in reverse: the hash before the provider it came from.
struct EvpDigest::Impl {
  Algorithm algorithm;
  Hash hash;
  ULONG length = 0;
};

EvpDigest::EvpDigest(Kind kind) : impl_(std::make_unique<Impl>()) {
  LPCWSTR name = algorithmName(kind);
  BCRYPT_ALG_HANDLE algorithmHandle = nullptr;
  if (name == nullptr || !succeeded(::BCryptOpenAlgorithmProvider(&algorithmHandle, name, nullptr, 0))) return;
  Algorithm algorithm(algorithmHandle);
  ULONG length = 0;
  ULONG written = 0;
  if (!succeeded(::BCryptGetProperty(algorithmHandle, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                     sizeof(length), &written, 0))) {
    return;
  }
  BCRYPT_HASH_HANDLE hashHandle = nullptr;
  if (!succeeded(::BCryptCreateHash(algorithmHandle, &hashHandle, nullptr, 0, nullptr, 0, 0))) return;
  impl_->hash.reset(hashHandle);
  impl_->algorithm = std::move(algorithm);
  impl_->length = length;
}

EvpDigest::~EvpDigest() = default;
EvpDigest::EvpDigest(EvpDigest&&) noexcept = default;
EvpDigest& EvpDigest::operator=(EvpDigest&&) noexcept = default;

void EvpDigest::update(std::span<const uint8_t> bytes) {
  if (!impl_ || !impl_->hash) return;
  constexpr size_t kMaxChunk = std::numeric_limits<ULONG>::max();
  while (!bytes.empty()) {
    const size_t n = bytes.size() < kMaxChunk ? bytes.size() : kMaxChunk;
    // BCryptHashData does not write through its input pointer.
    auto* data = const_cast<PUCHAR>(reinterpret_cast<const UCHAR*>(bytes.data()));
    if (!succeeded(::BCryptHashData(impl_->hash.get(), data, static_cast<ULONG>(n), 0))) {
      impl_->hash.reset();
      return;
    }
    bytes = bytes.subspan(n);
  }
}

std::vector<uint8_t> EvpDigest::finish() {
  if (!impl_ || !impl_->hash) return {};
  Hash hash = std::move(impl_->hash);
  std::vector<uint8_t> md(impl_->length);
  if (!succeeded(::BCryptFinishHash(hash.get(), md.data(), impl_->length, 0))) return {};
  return md;
}

}  // namespace corvath
