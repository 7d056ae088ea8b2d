#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "unique_fd.hpp"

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

// SHA-256 of `bytes`, 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// Digests of an open file's bytes, read from offset 0 with pread (the file offset is left
// alone, so another thread may go on using the descriptor): SHA-256 always, MD5 when asked.
enum class WithMd5 { No, Yes };
struct FileDigests {
  uint64_t size = 0;
  std::string sha256;
  std::string md5;  // empty unless asked for
};
Result<FileDigests> fileDigests(int fd, const std::string& path, WithMd5 withMd5);

// True when the ETag is exactly 32 ASCII hexadecimal digits of either case.
bool isMD5FormETag(std::string_view etag);

// A hex digest matches an ETag only when both are equal byte for byte (no case folding).
bool digestMatchesETag(std::string_view hexDigest, std::string_view etag);

// Hex digest of a file's bytes, read in chunks. Open and read errors are passed up unchanged.
Result<std::string> fileMD5(const std::string& path);
// The same for a file the caller has open, read from its start; `path` names it in messages.
Result<std::string> fileMD5(int fd, const std::string& path);

// MD5 computed on a helper thread, so that digesting overlaps the caller's own work on the same
// bytes. Spans are digested in the order they are submitted. Without a helper thread (one
// could not be started) submit() digests on the calling thread.
class BackgroundMd5 {
 public:
  BackgroundMd5();
  // Stops the helper after the span it is digesting; spans still queued are dropped.
  ~BackgroundMd5();
  BackgroundMd5(const BackgroundMd5&) = delete;
  BackgroundMd5& operator=(const BackgroundMd5&) = delete;

  // Queues `bytes`, which must stay valid and unchanged until waitFor() with the returned
  // ticket, or hexDigest(), has returned.
  uint64_t submit(std::span<const uint8_t> bytes);
  // Returns once the span of `ticket` and every span before it are digested.
  void waitFor(uint64_t ticket);
  // Waits for every submitted span, then finishes the digest (as Md5::hexDigest).
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// MD5 of a file read back from disk while it is still being written: a helper thread reads
// the ranges that the writer has reported as written, and once the writer is done, the rest
// up to the end of the file. The result is that of fileMD5 on the finished file.
class TrailingFileMd5 {
 public:
  explicit TrailingFileMd5(std::string path);
  // Reads `file`, which the caller opened for reading; `path` names it in messages.
  TrailingFileMd5(UniqueFd file, std::string path);
  // Stops and joins the helper; the file is closed.
  ~TrailingFileMd5();
  TrailingFileMd5(const TrailingFileMd5&) = delete;
  TrailingFileMd5& operator=(const TrailingFileMd5&) = delete;

  // The first `total` bytes of the file are written.
  void written(uint64_t total);
  // The writer is done: reads what is left and returns the hex digest, or the open or read
  // error unchanged. Call it once.
  Result<std::string> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvath
