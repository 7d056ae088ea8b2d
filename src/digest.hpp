#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "checksum.hpp"
#include "error.hpp"
#include "platform/file_handle.hpp"

namespace corvath {

// MD5 through OpenSSL's EVP interface.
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
// alone, so another thread may go on using the descriptor): CRC64NVME always, MD5 when asked.
enum class WithMd5 { No, Yes };
struct FileFingerprint {
  uint64_t size = 0;
  std::string crc64nvme;  // 16 lowercase hexadecimal digits
  std::string md5;        // empty unless asked for
};
Result<FileFingerprint> fileFingerprint(const FileHandle& file, const std::string& path, WithMd5 withMd5);

// True when the ETag is exactly 32 ASCII hexadecimal digits of either case.
bool isMD5FormETag(std::string_view etag);

// A hex digest matches an ETag only when both are equal byte for byte (no case folding).
bool digestMatchesETag(std::string_view hexDigest, std::string_view etag);

// What a pass over an object's bytes yields: the MD5 hex digest (empty when OpenSSL failed)
// and, when one was asked for, the checksum's value.
struct ContentDigests {
  std::string md5Hex;
  std::optional<std::vector<uint8_t>> checksum;
  std::optional<std::string> sha256Hex;  // when asked for: 64 lowercase hexadecimal digits
  uint64_t size = 0;                     // the bytes fed
};

// SHA-256 and length of bytes fed in any number of pieces: what a pin records of an artifact.
class PinDigest {
 public:
  PinDigest() : sha256_(ChecksumAlgorithm::Sha256) {}
  void update(std::span<const uint8_t> bytes) {
    sha256_.update(bytes);
    size_ += bytes.size();
  }
  // 64 lowercase hexadecimal digits (empty when the digest library failed); cannot be updated
  // afterwards.
  std::string hexDigest();
  uint64_t size() const { return size_; }

 private:
  Checksum sha256_;
  uint64_t size_ = 0;
};

// The SHA-256 and size of an open file's bytes, read from its start.
Result<ContentDigests> filePinDigest(const FileHandle& file, const std::string& path);

// MD5 and, optionally, one full-object checksum, fed in the same pass.
class ContentDigester {
 public:
  explicit ContentDigester(std::optional<ChecksumAlgorithm> checksum = std::nullopt);
  // Adds a checksum before the first byte is fed.
  void addChecksum(ChecksumAlgorithm algorithm);
  // Adds the SHA-256 a pin checks, before the first byte is fed.
  void addSha256() { sha256_.emplace(); }
  void update(std::span<const uint8_t> bytes);
  // Cannot be updated afterwards.
  ContentDigests finish();

 private:
  Md5 md5_;
  std::optional<Checksum> checksum_;
  std::optional<PinDigest> sha256_;
  uint64_t size_ = 0;
};

// Checks the digests of an object's stored bytes: against the ETag when it is MD5-form, then
// against the expected full-object checksum when there is one. `failure` opens the message of
// a mismatch ("integrity check failed", "compressed integrity check failed").
Status verifyDigests(std::string_view etag, const std::optional<ObjectChecksum>& expected,
                     const ContentDigests& digests, std::string_view failure);

// Feeds the bytes of the file at `path` to `consume` in chunks; open and read errors are passed up.
Status readWhole(const std::string& path, const std::function<void(std::span<const uint8_t>)>& consume);
// The same for a file the caller has open, from its start; `path` names it in messages.
Status readWhole(const FileHandle& file, const std::string& path,
                 const std::function<void(std::span<const uint8_t>)>& consume);
// MD5 (and the checksum, when asked for) of a file's bytes, read in chunks. Open and read
// errors are passed up unchanged.
Result<ContentDigests> fileContentDigests(const std::string& path, std::optional<ChecksumAlgorithm> checksum);
// The same for a file the caller has open, read from its start; `path` names it in messages.
Result<ContentDigests> fileContentDigests(const FileHandle& file, const std::string& path, std::optional<ChecksumAlgorithm> checksum,
                                  bool withSha256 = false);
// Hex digest of a file's bytes.
Result<std::string> fileMD5(const std::string& path);
Result<std::string> fileMD5(const FileHandle& file, const std::string& path);
// One checksum of a file's bytes (no MD5).
Result<std::vector<uint8_t>> fileChecksum(const std::string& path, ChecksumAlgorithm algorithm);
Result<std::vector<uint8_t>> fileChecksum(const FileHandle& file, const std::string& path, ChecksumAlgorithm algorithm);

// The content digest of a file read back from disk while it is still being written: a helper
// thread reads the ranges that the writer has reported as written, and once the writer is
// done, the rest up to the end of the file. The result is that of fileContentDigests on the finished
// file.
class TrailingFileDigest {
 public:
  TrailingFileDigest(std::string path, std::optional<ChecksumAlgorithm> checksum);
  // Reads `file`, which the caller opened for reading; `path` names it in messages.
  TrailingFileDigest(FileHandle file, std::string path, std::optional<ChecksumAlgorithm> checksum,
                     bool withSha256 = false);
  // Stops and joins the helper; the file is closed.
  ~TrailingFileDigest();
  TrailingFileDigest(const TrailingFileDigest&) = delete;
  TrailingFileDigest& operator=(const TrailingFileDigest&) = delete;

  // The first `total` bytes of the file are written.
  void written(uint64_t total);
  // How long the read-back has waited for the writer so far (see FileFollower::waited).
  std::chrono::nanoseconds waited() const;
  // The writer is done: reads what is left and returns the digests, or the open or read error
  // unchanged. Call it once.
  Result<ContentDigests> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvath
