/*
 * Computes a message digest piece by piece through OpenSSL: the constructor starts a context,
 * update feeds it and finish takes the result. A failure drops the context, after which update
 * does nothing and finish returns an empty vector.
 */
#include "evp_digest.hpp"

#include <openssl/evp.h>

namespace corvath {

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

namespace {

const EVP_MD* evpMethod(EvpDigest::Kind kind) {
  switch (kind) {
    case EvpDigest::Kind::Md5:
      return EVP_md5();
    case EvpDigest::Kind::Sha1:
      return EVP_sha1();
    case EvpDigest::Kind::Sha256:
      return EVP_sha256();
  }
  return nullptr;
}

}  // namespace

// A context that failed stays null from then on.
struct EvpDigest::Impl {
  EvpMdCtx ctx;
};

EvpDigest::EvpDigest(Kind kind) : impl_(std::make_unique<Impl>()) {
  EvpMdCtx ctx(EVP_MD_CTX_new());
  const EVP_MD* method = evpMethod(kind);
  if (ctx && method != nullptr && EVP_DigestInit_ex(ctx.get(), method, nullptr) == 1) {
    impl_->ctx = std::move(ctx);
  }
}

// Defaulted here because destroying or moving the unique_ptr needs Impl to be complete.
EvpDigest::~EvpDigest() = default;
EvpDigest::EvpDigest(EvpDigest&&) noexcept = default;
EvpDigest& EvpDigest::operator=(EvpDigest&&) noexcept = default;

void EvpDigest::update(std::span<const uint8_t> bytes) {
  // impl_ is null once this object has been moved from.
  if (!impl_ || !impl_->ctx || bytes.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) impl_->ctx.reset();
}

std::vector<uint8_t> EvpDigest::finish() {
  if (!impl_ || !impl_->ctx) return {};
  // Taking the context out frees it on both returns and makes a second call return empty.
  EvpMdCtx ctx = std::move(impl_->ctx);
  std::vector<uint8_t> md(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) return {};
  md.resize(len);
  return md;
}

}  // namespace corvath
