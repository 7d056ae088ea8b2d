#include "digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

std::string hexOf(const unsigned char* bytes, unsigned int len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(size_t{len} * 2, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return hex;
}

// One running digest of the given kind; an empty result when OpenSSL failed.
class EvpHash {
 public:
  explicit EvpHash(const EVP_MD* kind) : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), kind, nullptr) != 1) ctx_.reset();
  }
  void update(std::span<const uint8_t> bytes) {
    if (ctx_ && !bytes.empty() && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) ctx_.reset();
  }
  std::string hexDigest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md.data(), &len) != 1) return {};
    return hexOf(md.data(), len);
  }

 private:
  EvpMdCtx ctx_;
};

}  // namespace

// A context that failed to initialise (allocation failure) yields an empty digest, which
// matches no ETag, so the failure surfaces as a mismatch.
struct Md5::Impl {
  EvpHash hash{EVP_md5()};
  bool finished = false;
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(std::span<const uint8_t> bytes) {
  if (!impl_ || impl_->finished) return;
  impl_->hash.update(bytes);
}

std::string Md5::hexDigest() {
  if (!impl_ || impl_->finished) return {};
  impl_->finished = true;
  return impl_->hash.hexDigest();
}

std::string sha256Hex(std::string_view bytes) {
  EvpHash hash(EVP_sha256());
  hash.update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return hash.hexDigest();
}

Result<FileDigests> fileDigests(int fd, const std::string& path, WithMd5 withMd5) {
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
  EvpHash sha256(EVP_sha256());
  std::optional<EvpHash> md5;
  if (withMd5 == WithMd5::Yes) md5.emplace(EVP_md5());
  FileDigests digests;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.get(), kReadChunk, static_cast<off_t>(digests.size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", path, errno);
    }
    if (n == 0) break;
    std::span<const uint8_t> bytes(buffer.get(), static_cast<size_t>(n));
    sha256.update(bytes);
    if (md5) md5->update(bytes);
    digests.size += static_cast<uint64_t>(n);
  }
  digests.sha256 = sha256.hexDigest();
  if (md5) digests.md5 = md5->hexDigest();
  if (digests.sha256.empty() || (md5 && digests.md5.empty())) {
    return Error("digest " + path + ": digest unavailable from OpenSSL");
  }
  return digests;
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
  return fileMD5(fd.get(), path);
}

Result<std::string> fileMD5(int fd, const std::string& path) {
  // Only a hint for read-ahead; failure changes nothing.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
  Md5 md5;
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer.get(), kReadChunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", path, errno);
    }
    if (n == 0) break;
    md5.update({buffer.get(), static_cast<size_t>(n)});
    offset += n;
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
  Impl(std::string p, UniqueFd f) : path(std::move(p)), given(std::move(f)) {}

  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

  const std::string path;
  UniqueFd given;  // the file, when opened by the caller; else it is opened by path
  std::mutex mutex;
  std::condition_variable wake;  // the helper: enough bytes written, writer done, or stop
  uint64_t writtenBytes = 0;
  uint64_t wanted = kNever;  // the helper waits until this many bytes are written
  bool writerDone = false;
  bool stopping = false;
  std::optional<Result<std::string>> result;  // set by the helper before it ends
  std::thread helper;

  // Waits until `need` bytes are written, the writer is done, or the helper is to stop.
  // Returns whether the writer is done; nullopt means stop.
  std::optional<bool> await(uint64_t need) {
    std::unique_lock lock(mutex);
    wanted = need;
    wake.wait(lock, [&] { return stopping || writerDone || writtenBytes >= need; });
    wanted = kNever;
    if (stopping) return std::nullopt;
    return writerDone;
  }

  Result<std::string> digest() {
    UniqueFd fd = given ? std::move(given) : UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error::fromErrno("open", path, errno);
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
    Md5 md5;
    uint64_t offset = 0;
    bool toEnd = false;  // past what the writer reported: wait for it to finish
    for (;;) {
      // Whole chunks while the writer is busy keep the reads large and the wake-ups rare.
      std::optional<bool> done = await(toEnd ? kNever : offset + kReadChunk);
      if (!done) return Error("stopped");
      const ssize_t n = ::pread(fd.get(), buffer.get(), kReadChunk, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::fromErrno("read", path, errno);
      }
      if (n == 0) {
        if (*done) break;
        toEnd = true;
        continue;
      }
      md5.update({buffer.get(), static_cast<size_t>(n)});
      offset += static_cast<uint64_t>(n);
    }
    std::string hex = md5.hexDigest();
    if (hex.empty()) return Error("md5 " + path + ": digest unavailable from OpenSSL");
    return hex;
  }
};

TrailingFileMd5::TrailingFileMd5(std::string path) : TrailingFileMd5(UniqueFd(), std::move(path)) {}

TrailingFileMd5::TrailingFileMd5(UniqueFd file, std::string path)
    : impl_(std::make_unique<Impl>(std::move(path), std::move(file))) {
  try {
    impl_->helper = std::thread([impl = impl_.get()] {
      Result<std::string> r = impl->digest();
      std::lock_guard lock(impl->mutex);
      impl->result.emplace(std::move(r));
    });
  } catch (const std::system_error&) {
    // No thread to be had: finish() reads the whole file instead.
  }
}

TrailingFileMd5::~TrailingFileMd5() {
  if (!impl_->helper.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_one();
  impl_->helper.join();
}

void TrailingFileMd5::written(uint64_t total) {
  Impl& s = *impl_;
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    s.writtenBytes = total;
    wake = total >= s.wanted;
  }
  if (wake) s.wake.notify_one();
}

Result<std::string> TrailingFileMd5::finish() {
  Impl& s = *impl_;
  if (!s.helper.joinable()) return s.given ? fileMD5(s.given.get(), s.path) : fileMD5(s.path);
  {
    std::lock_guard lock(s.mutex);
    s.writerDone = true;
  }
  s.wake.notify_one();
  s.helper.join();
  if (!s.result) return Error("md5 " + s.path + ": no result");
  return std::move(*s.result);
}

}  // namespace corvath
