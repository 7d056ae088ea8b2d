/*
 * Computes CRC and SHA checksums over bytes that arrive in pieces, and reads, decodes and compares
 * the checksums that response headers report. A Checksum holds either a CRC value or an EvpDigest;
 * update feeds the matching routine, and finish hands out the value once, big-endian. CRC64NVME
 * goes through carry-less multiplication or lookup tables, with the same result. On the header
 * side one algorithm is picked and its base64 decoded strictly, checksumToVerify turns that into a
 * value, nothing or an error, and verifyChecksum compares the value with the finished bytes.
 */
#include "checksum.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <variant>

#include "evp_digest.hpp"
#include "log.hpp"

#if defined(CORVATH_HAVE_ISAL)
#include <isa-l/crc.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CORVATH_CRC64_CLMUL 1
#endif

namespace corvath {

namespace {

// Tables of a reflected CRC for the method that consumes 16 bytes a step: entry [k][b] is the
// CRC contribution of byte value b followed by k zero bytes.
template <class Word, Word kReflectedPolynomial>
struct SlicingTables {
  // Must be at least sizeof(Word): update mixes the whole register into the first bytes of one
  // block, and a smaller step would drop part of it.
  static constexpr size_t kStep = 16;
  std::array<std::array<Word, 256>, kStep> entries{};

  constexpr SlicingTables() {
    for (unsigned b = 0; b < 256; ++b) {
      Word crc = static_cast<Word>(b);
      // Eight single-bit steps, lowest bit first. For b = 0x80 seven plain shifts leave 1 and the
      // eighth gives the polynomial, so entries[0][0x80] equals kReflectedPolynomial.
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ kReflectedPolynomial : crc >> 1;
      entries[0][b] = crc;
    }
    for (size_t k = 1; k < kStep; ++k) {
      for (unsigned b = 0; b < 256; ++b) {
        const Word prev = entries[k - 1][b];
        // Runs one more zero byte through the previous row's value, so row 0 and row k - 1 must be
        // complete before row k.
        entries[k][b] = static_cast<Word>((prev >> 8) ^ entries[0][prev & 0xff]);
      }
    }
  }

  // Continues a CRC register (not inverted) over `bytes`. Byte by byte arithmetic on the
  // register keeps it independent of the host's byte order.
  Word update(Word crc, std::span<const uint8_t> bytes) const {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    while (n >= kStep) {
      Word next = 0;
      for (size_t j = 0; j < kStep; ++j) {
        uint8_t x = p[j];
        if (j < sizeof(Word)) x = static_cast<uint8_t>(x ^ (crc >> (8 * j)));
        // Byte j has 15 - j bytes after it in the block, so byte 0 uses row 15 and byte 15 uses
        // row 0. A CRC is linear over XOR, which lets the contributions be looked up separately
        // and combined.
        next ^= entries[kStep - 1 - j][x];
      }
      crc = next;
      p += kStep;
      n -= kStep;
    }
    for (; n > 0; --n, ++p) crc = static_cast<Word>((crc >> 8) ^ entries[0][(crc ^ *p) & 0xff]);
    return crc;
  }
};

// 0xAD93D23594C93659 with its bits in reverse order.
constexpr SlicingTables<uint64_t, 0x9A6C9329AC4BC9B5ULL> kCrc64NvmeTables;
// 0x1EDC6F41 with its bits in reverse order.
constexpr SlicingTables<uint32_t, 0x82F63B78U> kCrc32cTables;

// The value is passed without inverting it, because zlib's crc32 inverts before and after by
// itself. An empty span returns crc unchanged without calling zlib, which would answer a null
// pointer with the initial value 0.
uint32_t zlibCrc32(uint32_t crc, std::span<const uint8_t> bytes) {
  uLong value = crc;
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), UINT_MAX);
    value = ::crc32(value, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<uint32_t>(value);
}

#if defined(CORVATH_CRC64_CLMUL)

// CRC64NVME by carry-less multiplication: 16 bytes are folded into a 128-bit remainder a step,
// and the remainder is brought to 64 bits by Barrett reduction at the end. Bytes are in the
// reflected order (bit 0 of a register is the highest power), so each constant is reflected and
// taken one power lower: the product of two reflected 64-bit values comes out one bit short.
class Crc64NvmeClmul {
 public:
  Crc64NvmeClmul() {
    const uint64_t low = 0xAD93D23594C93659ULL;  // the polynomial without its x^64 term
    // x^n modulo the polynomial, by multiplying 1 by x n times: when the x^63 coefficient is set,
    // the shift would produce x^64, which is replaced by `low`.
    auto xPowMod = [&](int n) {
      uint64_t r = 1;
      for (int i = 0; i < n; ++i) r = (r >> 63) != 0 ? (r << 1) ^ low : r << 1;
      return r;
    };
    fold192_ = reflect(xPowMod(191));
    fold128_ = reflect(xPowMod(127));
    // floor(x^128 / P) by long division, without its x^64 term: `window` holds the 64
    // coefficients below the leading one of what is left of the dividend.
    bool lead = true;
    uint64_t window = 0;
    uint64_t quotient = 0;
    for (int k = 64; k >= 0; --k) {
      // The quotient has 65 bits. The first, its x^64 term, is skipped at k = 64 because it does
      // not fit the word; update puts it back by XORing `high` into q.
      if (k < 64) quotient = (quotient << 1) | (lead ? 1 : 0);
      if (lead) window ^= low;
      lead = (window >> 63) != 0;
      window <<= 1;
    }
    mu_ = reflect(quotient);
    poly_ = reflect(low);
  }

  // The multiplications in update need pclmul and its _mm_extract_epi64 calls need sse4.1, so both
  // must be present.
  static bool available() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"); }

  // Continues the register (not inverted) over `size` bytes, a multiple of 16, at least 16.
  __attribute__((target("pclmul,sse4.1"))) uint64_t update(uint64_t crc, const uint8_t* p, size_t size) const {
    const __m128i fold = _mm_set_epi64x(static_cast<long long>(fold128_), static_cast<long long>(fold192_));
    // The register is XORed into the first 8 bytes, as in the table method. They sit in the low
    // lane, which holds the higher powers.
    __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                              _mm_set_epi64x(0, static_cast<long long>(crc)));
    for (size_t at = 16; at < size; at += 16) {
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      // Moves the remainder past the next 16 bytes, a multiplication by x^128. The low lane
      // already stands x^64 above the high lane, so it takes fold192_ (selector 0x00) and the high
      // lane takes fold128_ (0x11).
      a = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, fold, 0x00), _mm_clmulepi64_si128(a, fold, 0x11)),
                        next);
    }
    // 128 bits times x^64, folded to 128 bits congruent to it.
    const __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(a, fold, 0x10), _mm_srli_si128(a, 8));
    const uint64_t high = static_cast<uint64_t>(_mm_cvtsi128_si64(s));
    const uint64_t lowPart = static_cast<uint64_t>(_mm_extract_epi64(s, 1));
    // Barrett: q = floor(high * mu / x^64), remainder = low + (q * P mod x^64).
    const __m128i w1 = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(high)),
                                            _mm_set_epi64x(0, static_cast<long long>(mu_)), 0x00);
    // The reflected product has 127 bits, so its upper coefficients sit one bit too low in the
    // register and are shifted up by one. XORing `high` adds the x^64 term that mu_ leaves out.
    const uint64_t q = (static_cast<uint64_t>(_mm_cvtsi128_si64(w1)) << 1) ^ high;
    const __m128i w2 = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(q)),
                                            _mm_set_epi64x(0, static_cast<long long>(poly_)), 0x00);
    const uint64_t w2low = static_cast<uint64_t>(_mm_cvtsi128_si64(w2));
    const uint64_t w2high = static_cast<uint64_t>(_mm_extract_epi64(w2, 1));
    // Takes bits 63 to 126 of the product, the coefficients below x^64 after the same one-bit
    // correction. The polynomial's own x^64 term only touches the half that cancels.
    return lowPart ^ ((w2low >> 63) | (w2high << 1));
  }

 private:
  // Bit i goes to bit 63 - i. The polynomial's low byte 0x59 becomes the top byte 0x9A, so poly_
  // equals the constant that kCrc64NvmeTables is built from.
  static uint64_t reflect(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
    return r;
  }

  uint64_t fold192_ = 0;
  uint64_t fold128_ = 0;
  uint64_t mu_ = 0;
  uint64_t poly_ = 0;
};

// The carry-less-multiply method where the processor has the instructions, else null.
const Crc64NvmeClmul* crc64NvmeClmul() {
  // Built on the first call whatever the processor offers: the constructor uses plain integer
  // arithmetic and needs no special instructions.
  static const Crc64NvmeClmul instance;
  static const bool usable = Crc64NvmeClmul::available();
  return usable ? &instance : nullptr;
}

#endif

constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string headerName(ChecksumAlgorithm algorithm) {
  std::string name = "x-amz-checksum-";
  for (char c : checksumName(algorithm)) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// "<value>-<parts>": the form of a checksum of the parts' checksums.
bool hasPartCountSuffix(std::string_view value) {
  // A dash is not in the standard base64 alphabet, so a plain checksum cannot match. "TQ==-3"
  // does, while a value that ends in the dash does not.
  const size_t dash = value.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == value.size()) return false;
  return std::ranges::all_of(value.substr(dash + 1), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr ChecksumAlgorithm kAlgorithms[] = {ChecksumAlgorithm::Crc64Nvme, ChecksumAlgorithm::Crc32,
                                             ChecksumAlgorithm::Crc32c, ChecksumAlgorithm::Sha1,
                                             ChecksumAlgorithm::Sha256};

}  // namespace

// headerName derives the header from this text, so a changed spelling would also change which
// header is looked up.
std::string_view checksumName(ChecksumAlgorithm algorithm) {
  switch (algorithm) {
    case ChecksumAlgorithm::Crc64Nvme:
      return "CRC64NVME";
    case ChecksumAlgorithm::Crc32:
      return "CRC32";
    case ChecksumAlgorithm::Crc32c:
      return "CRC32C";
    case ChecksumAlgorithm::Sha1:
      return "SHA1";
    case ChecksumAlgorithm::Sha256:
      return "SHA256";
  }
  return "?";
}

size_t checksumSize(ChecksumAlgorithm algorithm) {
  switch (algorithm) {
    case ChecksumAlgorithm::Crc64Nvme:
      return 8;
    case ChecksumAlgorithm::Crc32:
    case ChecksumAlgorithm::Crc32c:
      return 4;
    case ChecksumAlgorithm::Sha1:
      return 20;
    case ChecksumAlgorithm::Sha256:
      return 32;
  }
  return 0;
}

// Callers hold the finished value. Inverting it on the way in recovers the register, which turns a
// fresh 0 into all ones, and inverting on the way out finishes it again, so calls can be chained.
uint64_t crc64nvmeTable(uint64_t crc, std::span<const uint8_t> bytes) {
  return ~kCrc64NvmeTables.update(~crc, bytes);
}

uint64_t crc64nvme(uint64_t crc, std::span<const uint8_t> bytes) {
#if defined(CORVATH_CRC64_CLMUL)
  if (const Crc64NvmeClmul* clmul = crc64NvmeClmul(); clmul != nullptr && bytes.size() >= 64) {
    // Rounds down to the multiple of 16 that the multiplication needs: of 100 bytes it takes 96,
    // and the table method continues the same register over the last 4.
    const size_t whole = bytes.size() & ~size_t{15};
    const uint64_t reg = clmul->update(~crc, bytes.data(), whole);
    return ~kCrc64NvmeTables.update(reg, bytes.subspan(whole));
  }
#endif
  return crc64nvmeTable(crc, bytes);
}

uint32_t crc32cTable(uint32_t crc, std::span<const uint8_t> bytes) { return ~kCrc32cTables.update(~crc, bytes); }

uint32_t crc32c(uint32_t crc, std::span<const uint8_t> bytes) {
#if defined(CORVATH_HAVE_ISAL)
  // ISA-L continues a register that is not inverted and takes an int length.
  uint32_t reg = ~crc;
  while (!bytes.empty()) {
    // Pieces of 2^30 bytes fit the int length, and reg carries the CRC from one to the next.
    const size_t n = std::min<size_t>(bytes.size(), size_t{1} << 30);
    reg = crc32_iscsi(const_cast<unsigned char*>(bytes.data()), static_cast<int>(n), reg);
    bytes = bytes.subspan(n);
  }
  return ~reg;
#else
  return crc32cTable(crc, bytes);
#endif
}

// The running state of one algorithm: a CRC value or an OpenSSL digest.
struct Checksum::Impl {
  // CRC32 and CRC32C share the uint32_t alternative, so update looks at algorithm_ to tell them
  // apart.
  std::variant<uint64_t, uint32_t, EvpDigest> state;
  bool finished = false;
};

Checksum::Checksum(ChecksumAlgorithm algorithm) : algorithm_(algorithm), impl_(std::make_unique<Impl>()) {
  switch (algorithm) {
    case ChecksumAlgorithm::Crc64Nvme:
      impl_->state.emplace<uint64_t>(0);
      break;
    case ChecksumAlgorithm::Crc32:
    case ChecksumAlgorithm::Crc32c:
      impl_->state.emplace<uint32_t>(0);
      break;
    case ChecksumAlgorithm::Sha1:
      impl_->state.emplace<EvpDigest>(EvpDigest::Kind::Sha1);
      break;
    case ChecksumAlgorithm::Sha256:
      impl_->state.emplace<EvpDigest>(EvpDigest::Kind::Sha256);
      break;
  }
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Checksum::~Checksum() = default;
Checksum::Checksum(Checksum&&) noexcept = default;
Checksum& Checksum::operator=(Checksum&&) noexcept = default;

void Checksum::update(std::span<const uint8_t> bytes) {
  // impl_ is null once this object has been moved from.
  if (!impl_ || impl_->finished) return;
  if (auto* crc = std::get_if<uint64_t>(&impl_->state)) {
    *crc = crc64nvme(*crc, bytes);
  } else if (auto* crc32 = std::get_if<uint32_t>(&impl_->state)) {
    *crc32 = algorithm_ == ChecksumAlgorithm::Crc32 ? zlibCrc32(*crc32, bytes) : crc32c(*crc32, bytes);
  } else {
    std::get<EvpDigest>(impl_->state).update(bytes);
  }
}

std::vector<uint8_t> Checksum::finish() {
  if (!impl_ || impl_->finished) return {};
  impl_->finished = true;
  // Writes the lowest byte last: 0x12345678 with size 4 becomes 12 34 56 78, whatever the host's
  // byte order.
  auto bigEndian = [](uint64_t value, size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[size - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
  };
  if (auto* crc = std::get_if<uint64_t>(&impl_->state)) return bigEndian(*crc, 8);
  if (auto* crc32 = std::get_if<uint32_t>(&impl_->state)) return bigEndian(*crc32, 4);
  return std::get<EvpDigest>(impl_->state).finish();
}

std::string base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (n > 1) group |= uint32_t{bytes[i + 1]} << 8;
    if (n > 2) group |= bytes[i + 2];
    for (size_t k = 0; k < 4; ++k) {
      // A group of n bytes fills n + 1 digits and the rest is padding. The single byte 0x4D gives
      // group 0x4D0000, digits 19 and 16, and so TQ==.
      out += k <= n ? kBase64Digits[(group >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64DecodeExact(std::string_view text, size_t size) {
  if (text.size() != (size + 2) / 3 * 4) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(size);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    size_t digits = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // What follows a = within the group is not looked at here. The comparison with the
      // re-encoded bytes at the end rejects TQ=A, and also TR==, which decodes to 0x4D but encodes
      // back as TQ==.
      if (c == '=') break;
      // The count of 64 leaves out the array's terminating null, which would otherwise be found as
      // a digit of value 64.
      const char* at = std::char_traits<char>::find(kBase64Digits, 64, c);
      if (at == nullptr) return std::nullopt;
      group |= static_cast<uint32_t>(at - kBase64Digits) << (18 - 6 * k);
      ++digits;
    }
    // A 4-byte value has groups of 3 and 1 bytes, which need 4 and 2 digits.
    const size_t bytes = std::min<size_t>(3, size - out.size());
    if (digits != bytes + 1) return std::nullopt;  // padding in the wrong place or amount
    for (size_t k = 0; k < bytes; ++k) out.push_back(static_cast<uint8_t>(group >> (16 - 8 * k)));
  }
  // Only the canonical form: no stray bits in the last digit, padding exactly where it belongs.
  if (base64Encode(out) != text) return std::nullopt;
  return out;
}

namespace {

// The first listed algorithm whose header is present decides the result; a malformed or composite
// value does not fall back to the next one. With no such header the default kind Absent is
// returned.
ReportedChecksum readChecksumOf(const std::vector<std::pair<std::string, std::string>>& headers,
                                std::span<const ChecksumAlgorithm> algorithms) {
  auto find = [&](std::string_view name) -> const std::string* {
    for (const auto& [key, value] : headers) {
      if (key == name) return &value;
    }
    return nullptr;
  };
  ReportedChecksum reported;
  for (ChecksumAlgorithm algorithm : algorithms) {
    const std::string name = headerName(algorithm);
    const std::string* value = find(name);
    if (value == nullptr) continue;
    const std::string* type = find("x-amz-checksum-type");
    bool composite = false;
    // An explicit type outranks the form of the value: a FULL_OBJECT value with a part count goes
    // on to the strict decoding and is reported as malformed.
    if (type == nullptr) {
      composite = hasPartCountSuffix(*value);
    } else if (equalsIgnoringAsciiCase(*type, "COMPOSITE")) {
      composite = true;
    } else if (!equalsIgnoringAsciiCase(*type, "FULL_OBJECT")) {
      reported.kind = ReportedChecksum::Kind::Malformed;
      reported.problem = "the store sent an unknown checksum type " + quote(*type);
      return reported;
    }
    if (composite) {
      reported.kind = ReportedChecksum::Kind::Composite;
      return reported;
    }
    const size_t size = checksumSize(algorithm);
    std::optional<std::vector<uint8_t>> decoded = base64DecodeExact(*value, size);
    if (!decoded) {
      reported.kind = ReportedChecksum::Kind::Malformed;
      reported.problem = "the store sent a malformed checksum: " + name + " " + quote(*value) +
                         " is not base64 of a " + std::string(checksumName(algorithm)) + " value (" +
                         std::to_string(size) + " bytes)";
      return reported;
    }
    reported.kind = ReportedChecksum::Kind::FullObject;
    reported.checksum = ObjectChecksum{algorithm, *value, std::move(*decoded)};
    return reported;
  }
  return reported;
}

}  // namespace

ReportedChecksum readReportedChecksum(const std::vector<std::pair<std::string, std::string>>& headers) {
  return readChecksumOf(headers, kAlgorithms);
}

// A response with both CRC64NVME and SHA256 yields SHA256 here but CRC64NVME from
// readReportedChecksum; one with only CRC headers yields Absent.
ReportedChecksum readStrongChecksum(const std::vector<std::pair<std::string, std::string>>& headers) {
  constexpr ChecksumAlgorithm kStrong[] = {ChecksumAlgorithm::Sha256, ChecksumAlgorithm::Sha1};
  return readChecksumOf(headers, kStrong);
}

Result<std::optional<ObjectChecksum>> checksumToVerify(const ReportedChecksum& reported) {
  switch (reported.kind) {
    case ReportedChecksum::Kind::FullObject:
      return std::optional<ObjectChecksum>(reported.checksum);
    case ReportedChecksum::Kind::Malformed:
      return Error(reported.problem);
    case ReportedChecksum::Kind::Absent:
    case ReportedChecksum::Kind::Composite:
      break;
  }
  // Success with an empty optional means there is nothing to compare, not that the object was
  // verified.
  return std::optional<ObjectChecksum>();
}

Status verifyChecksum(const ObjectChecksum& expected, std::span<const uint8_t> computed,
                      std::string_view failure) {
  // Lengths count too, so the empty result of a failed digest does not match a decoded value.
  if (std::ranges::equal(expected.value, computed)) return {};
  return Error(std::string(failure) + ": expected " + std::string(checksumName(expected.algorithm)) + " " +
               expected.encoded + ", got " + base64Encode(computed));
}

std::string checksumVerifiedLine(std::string_view name, ChecksumAlgorithm algorithm, std::string_view etag) {
  return std::string(name) + " verified by " + std::string(checksumName(algorithm)) + " checksum (multipart ETag " +
         quote(etag) + ")";
}

std::string checksumUpToDateLine(std::string_view name, ChecksumAlgorithm algorithm) {
  return std::string(name) + " verified by " + std::string(checksumName(algorithm)) +
         " checksum (multipart ETag, no sidecar)";
}

}  // namespace corvath
