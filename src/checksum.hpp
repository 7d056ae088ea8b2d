#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace corvath {

// The whole-object checksums S3 keeps beside an object and reports in x-amz-checksum-* headers.
enum class ChecksumAlgorithm { Crc64Nvme, Crc32, Crc32c, Sha1, Sha256 };

// "CRC64NVME", "CRC32", "CRC32C", "SHA1", "SHA256": the name the tool prints.
std::string_view checksumName(ChecksumAlgorithm algorithm);
// Bytes of the checksum value (8, 4, 4, 20, 32).
size_t checksumSize(ChecksumAlgorithm algorithm);

// One algorithm computed over bytes fed in any number of pieces.
class Checksum {
 public:
  explicit Checksum(ChecksumAlgorithm algorithm);
  ~Checksum();
  Checksum(Checksum&&) noexcept;
  Checksum& operator=(Checksum&&) noexcept;
  Checksum(const Checksum&) = delete;
  Checksum& operator=(const Checksum&) = delete;

  ChecksumAlgorithm algorithm() const { return algorithm_; }
  void update(std::span<const uint8_t> bytes);
  // The value, big-endian, as S3 encodes it; empty when the digest library failed (which then
  // matches no expected value). The checksum cannot be updated afterwards.
  std::vector<uint8_t> finish();

 private:
  struct Impl;
  ChecksumAlgorithm algorithm_;
  std::unique_ptr<Impl> impl_;
};

// The reflected CRC-64 of NVMe (polynomial 0xAD93D23594C93659, initial value and final XOR all
// ones), continued from `crc` (0 for a fresh start) over `bytes`: by carry-less multiplication
// where the processor has it, else by the table method.
uint64_t crc64nvme(uint64_t crc, std::span<const uint8_t> bytes);
// The same through the portable table method only, whatever the processor offers.
uint64_t crc64nvmeTable(uint64_t crc, std::span<const uint8_t> bytes);
// The reflected CRC-32C (Castagnoli), continued from `crc`.
uint32_t crc32c(uint32_t crc, std::span<const uint8_t> bytes);
uint32_t crc32cTable(uint32_t crc, std::span<const uint8_t> bytes);

// Standard base64 with padding.
std::string base64Encode(std::span<const uint8_t> bytes);
// Decodes standard padded base64 that encodes exactly `size` bytes in its one canonical
// form; nullopt for anything else.
std::optional<std::vector<uint8_t>> base64DecodeExact(std::string_view text, size_t size);

// A full-object checksum that a response reported for the object's stored bytes.
struct ObjectChecksum {
  ChecksumAlgorithm algorithm = ChecksumAlgorithm::Crc64Nvme;
  std::string encoded;         // the header's value, base64
  std::vector<uint8_t> value;  // the decoded value
};

// What one response head says about the object's checksum.
struct ReportedChecksum {
  enum class Kind {
    Absent,      // no checksum header
    FullObject,  // a checksum of the object's bytes: `checksum` holds it
    Composite,   // a checksum of the parts' checksums: cannot be checked without the parts
    Malformed,   // the store sent something unreadable: `problem` says what
  };
  Kind kind = Kind::Absent;
  ObjectChecksum checksum;
  std::string problem;

  bool fullObject() const { return kind == Kind::FullObject; }
};

// Reads the x-amz-checksum-* headers of a response (names in lower case, first value counts).
// Where several algorithms are reported, the first of CRC64NVME, CRC32, CRC32C, SHA1, SHA256
// counts.
ReportedChecksum readReportedChecksum(const std::vector<std::pair<std::string, std::string>>& headers);
// The same for the algorithms nobody can match at will: SHA256, else SHA1. A CRC can be made to
// match any value by appending a few bytes.
ReportedChecksum readStrongChecksum(const std::vector<std::pair<std::string, std::string>>& headers);

// The request header that asks S3 to report an object's checksum.
inline constexpr std::string_view kChecksumModeHeader = "x-amz-checksum-mode: ENABLED";

// The checksum a download must be verified against: the full-object one, nothing for an absent
// or composite one, and the error that fails the attempt for a malformed one.
Result<std::optional<ObjectChecksum>> checksumToVerify(const ReportedChecksum& reported);

// Compares a computed value with the expected checksum. `failure` opens the message of a
// mismatch ("integrity check failed", "compressed integrity check failed").
Status verifyChecksum(const ObjectChecksum& expected, std::span<const uint8_t> computed,
                      std::string_view failure);

// The log line of an object proven by its checksum where its ETag is no MD5.
std::string checksumVerifiedLine(std::string_view name, ChecksumAlgorithm algorithm, std::string_view etag);
// The log line of a file found up to date by its checksum.
std::string checksumUpToDateLine(std::string_view name, ChecksumAlgorithm algorithm);

}  // namespace corvath
