/*
 * Turns bytes from memory or from files into hex digests and checksums, and compares them with an
 * object's ETag and expected checksum. ContentDigester feeds one stream to MD5 and to the optional
 * checksum and SHA-256, so a single read of a file serves them together. For a finished file
 * readWhole drives it; for a file still being written, TrailingFileDigest has a FileFollower drive
 * it. On both paths finished() turns an empty MD5 into an error before the caller sees the
 * digests. Optional digests have to be added before the first update, and finish() ends the use of
 * a digester.
 */
#include "digest.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "evp_digest.hpp"
#include "file_follower.hpp"
#include "platform/file.hpp"

namespace corvath {
namespace {

// Size of the read buffer and the most one read returns: 1048576 bytes.
constexpr size_t kReadChunk = size_t{1} << 20;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Each byte becomes two digits, high half first: 0x3a gives '3' (0x3a >> 4) and then 'a' (0x3a &
// 0xf). No bytes give an empty string, which is how a failed digest stays recognisable to the
// callers that test for empty.
std::string hexOf(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return hex;
}

}  // namespace

struct Md5::Impl {
  EvpDigest digest{EvpDigest::Kind::Md5};
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(std::span<const uint8_t> bytes) {
  // Only a moved-from Md5 has no Impl; it ignores updates, and hexDigest() returns an empty string
  // for it.
  if (impl_) impl_->digest.update(bytes);
}

// A digest that OpenSSL failed to make is empty, which matches no ETag, so the failure
// surfaces as a mismatch.
std::string Md5::hexDigest() {
  if (!impl_) return {};
  return hexOf(impl_->digest.finish());
}

std::string sha256Hex(std::string_view bytes) {
  EvpDigest sha256(EvpDigest::Kind::Sha256);
  sha256.update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return hexOf(sha256.finish());
}

// Reads until a read returns 0 bytes. `digests.size` doubles as the next offset, so a short read
// just makes the next one start earlier: a file of 1572864 bytes read in full chunks takes reads
// at 0 and 1048576, and the one at 1572864 ends the loop.
Result<FileFingerprint> fileFingerprint(const FileHandle& file, const std::string& path, WithMd5 withMd5) {
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
  uint64_t crc = 0;
  std::optional<EvpDigest> md5;
  if (withMd5 == WithMd5::Yes) md5.emplace(EvpDigest::Kind::Md5);
  FileFingerprint digests;
  for (;;) {
    Result<size_t> n = platform::readAt(file, {buffer.get(), kReadChunk}, digests.size, path);
    if (!n) return n.error();
    if (*n == 0) break;
    std::span<const uint8_t> bytes(buffer.get(), *n);
    crc = crc64nvme(crc, bytes);
    if (md5) md5->update(bytes);
    digests.size += *n;
  }
  // Room for 16 digits and the terminating null; the format pads with zeros on the left, so a CRC
  // of 0x2f still gives 16 characters.
  char crcHex[17];
  std::snprintf(crcHex, sizeof crcHex, "%016llx", static_cast<unsigned long long>(crc));
  digests.crc64nvme = crcHex;
  if (md5) digests.md5 = hexOf(md5->finish());
  // An empty digest is an error only when MD5 was asked for; otherwise an empty `md5` is the
  // normal result.
  if (md5 && digests.md5.empty()) {
    return Error("digest " + path + ": digest unavailable from OpenSSL");
  }
  return digests;
}

ContentDigester::ContentDigester(std::optional<ChecksumAlgorithm> checksum) {
  if (checksum) checksum_.emplace(*checksum);
}

// Replaces a checksum set earlier and starts from nothing, so bytes already fed would be missing
// from its value.
void ContentDigester::addChecksum(ChecksumAlgorithm algorithm) { checksum_.emplace(algorithm); }

void ContentDigester::update(std::span<const uint8_t> bytes) {
  md5_.update(bytes);
  if (checksum_) checksum_->update(bytes);
  if (sha256_) sha256_->update(bytes);
  size_ += bytes.size();
}

ContentDigests ContentDigester::finish() {
  ContentDigests out{md5_.hexDigest(), std::nullopt, std::nullopt, size_};
  if (checksum_) out.checksum = checksum_->finish();
  if (sha256_) out.sha256Hex = sha256_->hexDigest();
  return out;
}

std::string PinDigest::hexDigest() { return hexOf(sha256_.finish()); }

bool isMD5FormETag(std::string_view etag) {
  // A suffix rules an ETag out by length alone: 32 digits followed by "-2" are 34 characters.
  if (etag.size() != 32) return false;
  for (char c : etag) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

bool digestMatchesETag(std::string_view hexDigest, std::string_view etag) {
  return hexDigest == etag;
}

// The ETag is compared first, so when both checks would fail the message is about the MD5. An ETag
// of another form is skipped, not failed; with no expected checksum either, nothing is compared
// and the result is success.
Status verifyDigests(std::string_view etag, const std::optional<ObjectChecksum>& expected,
                     const ContentDigests& digests, std::string_view failure) {
  if (isMD5FormETag(etag) && !digestMatchesETag(digests.md5Hex, etag)) {
    return Error(std::string(failure) + ": expected " + std::string(etag) + ", got " + digests.md5Hex);
  }
  if (expected) {
    static const std::vector<uint8_t> kNone;
    // A checksum that was expected but not computed is passed on as an empty value. `kNone` is
    // static so that both branches are lvalues and the computed value is not copied.
    return verifyChecksum(*expected, digests.checksum ? *digests.checksum : kNone, failure);
  }
  return {};
}

namespace {

Result<ContentDigests> finished(ContentDigester& digest, const std::string& path) {
  ContentDigests out = digest.finish();
  if (out.md5Hex.empty()) return Error("md5 " + path + ": digest unavailable from OpenSSL");
  return out;
}

}  // namespace

// Feeds the bytes of an open file, from its start, to `consume` in chunks. Read errors are
// passed up unchanged.
Status readWhole(const FileHandle& file, const std::string& path,
                 const std::function<void(std::span<const uint8_t>)>& consume) {
  platform::adviseSequential(file);
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
  for (uint64_t offset = 0;;) {
    Result<size_t> n = platform::readAt(file, {buffer.get(), kReadChunk}, offset, path);
    if (!n) return n.error();
    if (*n == 0) return {};
    // The buffer is reused for the next chunk, so `consume` must not keep the span after it
    // returns. If a later read fails, it has already seen the earlier chunks, which is why the
    // callers drop their digest on an error.
    consume({buffer.get(), *n});
    offset += *n;
  }
}

// The same for a file opened here by its path; an open error is passed up unchanged.
Status readWhole(const std::string& path, const std::function<void(std::span<const uint8_t>)>& consume) {
  Result<FileHandle> file = platform::openForReading(path);
  if (!file) return file.error();
  return readWhole(*file, path, consume);
}

Result<ContentDigests> fileContentDigests(const FileHandle& file, const std::string& path,
                                  std::optional<ChecksumAlgorithm> checksum, bool withSha256) {
  ContentDigester digest(checksum);
  // Must come before readWhole, or the SHA-256 would miss the first bytes.
  if (withSha256) digest.addSha256();
  if (Status read = readWhole(file, path, [&](std::span<const uint8_t> bytes) { digest.update(bytes); }); !read) {
    return read.error();
  }
  return finished(digest, path);
}

Result<ContentDigests> fileContentDigests(const std::string& path, std::optional<ChecksumAlgorithm> checksum) {
  Result<FileHandle> file = platform::openForReading(path);
  if (!file) return file.error();
  return fileContentDigests(*file, path, checksum);
}

Result<std::vector<uint8_t>> fileChecksum(const FileHandle& file, const std::string& path,
                                          ChecksumAlgorithm algorithm) {
  Checksum checksum(algorithm);
  if (Status read = readWhole(file, path, [&](std::span<const uint8_t> bytes) { checksum.update(bytes); }); !read) {
    return read.error();
  }
  return checksum.finish();
}

Result<std::vector<uint8_t>> fileChecksum(const std::string& path, ChecksumAlgorithm algorithm) {
  Result<FileHandle> file = platform::openForReading(path);
  if (!file) return file.error();
  return fileChecksum(*file, path, algorithm);
}

// Fills only the size and the SHA-256; `md5Hex` stays empty and `checksum` unset, so the result
// does not suit verifyDigests.
Result<ContentDigests> filePinDigest(const FileHandle& file, const std::string& path) {
  PinDigest digest;
  if (Status read = readWhole(file, path, [&](std::span<const uint8_t> bytes) { digest.update(bytes); }); !read) {
    return read.error();
  }
  ContentDigests out;
  out.size = digest.size();
  out.sha256Hex = digest.hexDigest();
  return out;
}

Result<std::string> fileMD5(const FileHandle& file, const std::string& path) {
  Result<ContentDigests> digests = fileContentDigests(file, path, std::nullopt);
  if (!digests) return digests.error();
  // The digests are a local result, so the string can be moved out. It is not empty here, since
  // finished() has already turned that case into an error.
  return std::move(digests->md5Hex);
}

Result<std::string> fileMD5(const std::string& path) {
  Result<ContentDigests> digests = fileContentDigests(path, std::nullopt);
  if (!digests) return digests.error();
  return std::move(digests->md5Hex);
}

// The follower's callback holds `this`, so an Impl must stay at one address while the helper runs;
// the owner keeps it on the heap and cannot be copied or moved.
struct TrailingFileDigest::Impl {
  Impl(std::string p, FileHandle f, std::optional<ChecksumAlgorithm> checksum, bool withSha256)
      : path(std::move(p)), file(std::move(f)), content(checksum) {
    if (withSha256) content.addSha256();
    // An empty handle means open by path. A constructor has no Status to return, so an open error
    // is kept for finish() to report, and no follower is made.
    if (!file) {
      Result<FileHandle> opened = platform::openForReading(path);
      if (!opened) {
        openError = opened.error();
        return;
      }
      file = std::move(*opened);
    }
    // Started last, once the file is open and the SHA-256 has been added, because from here on the
    // helper may update `content`.
    follower.emplace(file, path, [this](std::span<const uint8_t> bytes) {
      content.update(bytes);
      return Status();
    });
  }

  const std::string path;
  FileHandle file;  // the file, opened by the caller or by path
  std::optional<Error> openError;
  ContentDigester content;  // updated by the follower's helper until finish() has joined it
  // Declared last: its helper stops before the digest and the descriptor go.
  std::optional<FileFollower> follower;
};

// Passes an empty handle, which makes Impl open the file by its path.
TrailingFileDigest::TrailingFileDigest(std::string path, std::optional<ChecksumAlgorithm> checksum)
    : TrailingFileDigest(FileHandle(), std::move(path), checksum) {}

TrailingFileDigest::TrailingFileDigest(FileHandle file, std::string path, std::optional<ChecksumAlgorithm> checksum,
                                       bool withSha256)
    : impl_(std::make_unique<Impl>(std::move(path), std::move(file), checksum, withSha256)) {}

TrailingFileDigest::~TrailingFileDigest() = default;

void TrailingFileDigest::written(uint64_t total) {
  // Without a follower, after a failed open, progress reports are ignored, so the writer carries
  // on and learns of the error from finish().
  if (impl_->follower) impl_->follower->written(total);
}

std::chrono::nanoseconds TrailingFileDigest::waited() const {
  return impl_->follower ? impl_->follower->waited() : std::chrono::nanoseconds(0);
}

Result<ContentDigests> TrailingFileDigest::finish() {
  Impl& s = *impl_;
  // Checked first because `follower` is empty after a failed open and must not be dereferenced.
  if (s.openError) return *s.openError;
  // Joins the helper, so that `content` is no longer being updated when the digests are taken from
  // it below.
  if (Status read = s.follower->finish(); !read) return read.error();
  return finished(s.content, s.path);
}

}  // namespace corvath
