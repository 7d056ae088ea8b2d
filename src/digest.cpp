#include "digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "file_follower.hpp"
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

struct BackgroundMd5::Impl {
  std::mutex mutex;
  std::condition_variable wake;      // the helper: a span queued, or stop
  std::condition_variable progress;  // the caller: a span digested
  std::deque<std::span<const uint8_t>> queue;
  uint64_t submitted = 0;
  uint64_t digested = 0;
  bool stopping = false;
  // Used by the helper while spans are queued, by the caller once all of them are digested.
  Md5 md5;
  std::thread helper;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      const std::span<const uint8_t> bytes = queue.front();
      lock.unlock();
      md5.update(bytes);
      lock.lock();
      queue.pop_front();
      ++digested;
      progress.notify_all();
    }
  }
};

BackgroundMd5::BackgroundMd5() : impl_(std::make_unique<Impl>()) {
  try {
    impl_->helper = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::system_error&) {
    // No thread to be had: submit() digests on the calling thread instead.
  }
}

BackgroundMd5::~BackgroundMd5() {
  if (!impl_->helper.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_one();
  impl_->helper.join();
}

uint64_t BackgroundMd5::submit(std::span<const uint8_t> bytes) {
  Impl& s = *impl_;
  if (!s.helper.joinable()) {
    s.md5.update(bytes);
    s.digested = ++s.submitted;
    return s.submitted;
  }
  uint64_t ticket = 0;
  {
    std::lock_guard lock(s.mutex);
    s.queue.push_back(bytes);
    ticket = ++s.submitted;
  }
  s.wake.notify_one();
  return ticket;
}

void BackgroundMd5::waitFor(uint64_t ticket) {
  std::unique_lock lock(impl_->mutex);
  impl_->progress.wait(lock, [&] { return impl_->digested >= ticket; });
}

std::string BackgroundMd5::hexDigest() {
  waitFor(impl_->submitted);
  return impl_->md5.hexDigest();
}

struct TrailingFileMd5::Impl {
  explicit Impl(std::string p) : path(std::move(p)), fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!fd) {
      openError = Error::fromErrno("open", path, errno);
      return;
    }
    follower.emplace(fd.get(), path, [this](std::span<const uint8_t> bytes) {
      md5.update(bytes);
      return Status();
    });
  }

  const std::string path;
  UniqueFd fd;
  std::optional<Error> openError;
  Md5 md5;  // updated by the follower's helper until finish() has joined it
  // Declared last: its helper stops before the digest and the descriptor go.
  std::optional<FileFollower> follower;
};

TrailingFileMd5::TrailingFileMd5(std::string path) : impl_(std::make_unique<Impl>(std::move(path))) {}

TrailingFileMd5::~TrailingFileMd5() = default;

void TrailingFileMd5::written(uint64_t total) {
  if (impl_->follower) impl_->follower->written(total);
}

Result<std::string> TrailingFileMd5::finish() {
  Impl& s = *impl_;
  if (s.openError) return *s.openError;
  if (Status read = s.follower->finish(); !read) return read.error();
  std::string hex = s.md5.hexDigest();
  if (hex.empty()) return Error("md5 " + s.path + ": digest unavailable from OpenSSL");
  return hex;
}

}  // namespace corvath
