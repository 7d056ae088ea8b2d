#include "digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "unique_fd.hpp"

namespace corvath {
namespace {

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

constexpr size_t kReadChunk = size_t{1} << 20;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// A context that failed to initialise (allocation failure) stays null; such an object
// yields an empty digest, which matches no ETag, so the failure surfaces as a mismatch.
struct Md5::Impl {
  EvpMdCtx ctx;
  bool finished = false;
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1) impl_->ctx = std::move(ctx);
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(std::span<const uint8_t> bytes) {
  if (!impl_ || !impl_->ctx || impl_->finished || bytes.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) impl_->ctx.reset();
}

std::string Md5::hexDigest() {
  if (!impl_ || !impl_->ctx || impl_->finished) return {};
  impl_->finished = true;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), md.data(), &len) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(size_t{len} * 2, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    hex[2 * i] = kDigits[md[i] >> 4];
    hex[2 * i + 1] = kDigits[md[i] & 0xf];
  }
  return hex;
}

bool isMD5FormETag(std::string_view etag) {
  if (etag.size() != 32) return false;
  for (char c : etag) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

bool digestMatchesETag(std::string_view hexDigest, std::string_view etag) {
  return hexDigest == etag;
}

Result<std::string> fileMD5(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::fromErrno("open", path, errno);
  // Only a hint for read-ahead; failure changes nothing.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
  Md5 md5;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", path, errno);
    }
    if (n == 0) break;
    md5.update({buffer.get(), static_cast<size_t>(n)});
  }
  std::string hex = md5.hexDigest();
  if (hex.empty()) return Error("md5 " + path + ": digest unavailable from OpenSSL");
  return hex;
}

}  // namespace corvath
