/*
 * Decodes a gzip stream that arrives in pieces of any size, including several members back to
 * back. A state machine parses each member's header, hands the deflate body to an Inflater engine,
 * and checks the trailer unless the engine reads it itself. Its position is kept between calls, so
 * a field may be split across two feeds. After the last feed, finish tells whether the input
 * stopped at the end of a member. The first error is kept and returned by later calls.
 */
#include "gzip_decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "gzip_inflater.hpp"

namespace corvath {

// The zlib engine is the fallback for when createIsal yields null.
std::unique_ptr<GzipDecoder> GzipDecoder::create() {
  if (auto isal = createIsal()) return isal;
  return createZlib();
}

namespace gzip {
namespace {

constexpr size_t kOutputBufferSize = size_t{256} << 10;

constexpr uint8_t kMagic0 = 0x1f;
constexpr uint8_t kMagic1 = 0x8b;
constexpr uint8_t kMethodDeflate = 8;
constexpr uint8_t kFlagHcrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagsReserved = 0xe0;
constexpr size_t kFixedHeaderSize = 10;
constexpr size_t kTrailerSize = 8;

// The same condition reads the same on every engine; only corrupt deflate data carries
// engine-specific detail.
constexpr const char* kNotGzip = "gzip: invalid header (not gzip data)";
constexpr const char* kBadMethod = "gzip: invalid header (unsupported compression method)";
constexpr const char* kReservedFlags = "gzip: invalid header (reserved flag bits set)";
constexpr const char* kBadHeaderCrc = "gzip: invalid header (header checksum mismatch)";
constexpr const char* kTrailingGarbage = "gzip: trailing garbage after member";
constexpr const char* kUnexpectedEof = "unexpected EOF";
constexpr const char* kEmptyStream = "gzip: empty stream";

// Assembling byte by byte gives the same value whatever the host's byte order or the pointer's
// alignment.
uint32_t loadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

class FramedDecoder final : public GzipDecoder {
 public:
  explicit FramedDecoder(std::unique_ptr<Inflater> engine)
      : engine_(std::move(engine)),
        output_(std::make_unique_for_overwrite<uint8_t[]>(kOutputBufferSize)) {}

  Status feed(std::span<const uint8_t> input, const Output& out) override {
    // A failure leaves the stage and the engine partway through a member, so decoding never
    // resumes after one.
    if (failure_) return *failure_;
    Status st = consume(input, out);
    if (!st) failure_ = st.error();
    return st;
  }

  Status finish() override {
    if (failure_) return *failure_;
    // Between is the one stage where input may end. A second member cut off inside its header is
    // an unexpected EOF, as is a first one; only a stream without a single byte is reported as
    // empty.
    if (stage_ == Stage::Between && members_ > 0) return {};
    failure_ = Error(stage_ == Stage::Header && !sawInput_ ? kEmptyStream : kUnexpectedEof);
    return *failure_;
  }

  bool headerComplete() const override { return headerComplete_; }
  const char* engine() const override { return engine_->name(); }

 private:
  enum class Stage { Header, Body, Trailer, Between };
  enum class Field { Fixed, ExtraLength, Extra, Name, Comment, HeaderCrc };

  Status consume(std::span<const uint8_t> in, const Output& out) {
    if (!in.empty()) sawInput_ = true;
    while (!in.empty()) {
      switch (stage_) {
        // Consumes nothing: a byte after a finished member must start another, so the loop goes
        // round again with the same input.
        case Stage::Between:
          beginHeader();
          break;
        case Stage::Header: {
          Result<bool> done = readHeader(in);
          if (!done) return done.error();
          // The input ran out inside the header; the next feed carries on from the saved field and
          // count.
          if (!*done) return {};
          if (members_ == 0) headerComplete_ = true;
          // Checksum, size and inflate state belong to one member, so both the engine and
          // memberSize_ start afresh here.
          if (Status st = engine_->restart(); !st) return st;
          memberSize_ = 0;
          stage_ = Stage::Body;
          break;
        }
        case Stage::Body:
          if (Status st = readBody(in, out); !st) return st;
          break;
        case Stage::Trailer:
          if (Status st = readTrailer(in); !st) return st;
          break;
      }
    }
    return {};
  }

  void beginHeader() {
    stage_ = Stage::Header;
    field_ = Field::Fixed;
    got_ = 0;
    headerCrc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
  }

  // Takes n header bytes from the front of `in`, keeping the running header CRC.
  void takeHeaderBytes(std::span<const uint8_t>& in, size_t n) {
    // The stored checksum covers the header bytes before it, not its own two.
    if (field_ != Field::HeaderCrc) headerCrc_ = static_cast<uint32_t>(crc32_z(headerCrc_, in.data(), n));
    in = in.subspan(n);
  }

  // Moves to the next optional field that the flags announce; true once the header is done.
  bool nextField() {
    got_ = 0;
    static constexpr std::pair<Field, uint8_t> kOptional[] = {
        {Field::ExtraLength, kFlagExtra},
        {Field::Name, kFlagName},
        {Field::Comment, kFlagComment},
        {Field::HeaderCrc, kFlagHcrc},
    };
    // Fields come in this order; Extra continues after ExtraLength.
    const Field current = field_ == Field::Extra ? Field::ExtraLength : field_;
    // With flags 0x0c the path is Fixed, ExtraLength, Extra, Name, done: from Extra, the search
    // resumes behind ExtraLength and finds Name.
    bool after = current == Field::Fixed;
    for (const auto& [field, flag] : kOptional) {
      if (after && (flags_ & flag)) {
        field_ = field;
        return false;
      }
      // Updated after the test, so that the current field is not chosen again.
      after = after || field == current;
    }
    return true;
  }

  // Parses header bytes from `in`; true when the header is complete and checked.
  Result<bool> readHeader(std::span<const uint8_t>& in) {
    while (!in.empty()) {
      switch (field_) {
        case Field::Fixed: {
          const size_t n = std::min(kFixedHeaderSize - got_, in.size());
          for (size_t i = 0; i < n; ++i) {
            const uint8_t b = in[i];
            // got_ + i is the position within the header even when it is split: if three bytes
            // came earlier, the first byte now is number 3, the flags.
            switch (got_ + i) {
              case 0:
              case 1:
                if (b != (got_ + i == 0 ? kMagic0 : kMagic1)) {
                  // Past the first member, a wrong magic byte means that something other than gzip
                  // follows; zero padding is rejected this way too.
                  return Error(members_ == 0 ? kNotGzip : kTrailingGarbage);
                }
                break;
              case 2:
                if (b != kMethodDeflate) return Error(kBadMethod);
                break;
              case 3:
                if (b & kFlagsReserved) return Error(kReservedFlags);
                flags_ = b;
                break;
              default:
                break;
            }
          }
          takeHeaderBytes(in, n);
          got_ += n;
          if (got_ == kFixedHeaderSize && nextField()) return true;
          break;
        }
        case Field::ExtraLength: {
          const size_t n = std::min(2 - got_, in.size());
          std::memcpy(pair_.data() + got_, in.data(), n);
          takeHeaderBytes(in, n);
          got_ += n;
          if (got_ == 2) {
            // Little-endian: bytes 0x05 0x01 give a length of 261.
            extraLeft_ = size_t{pair_[0]} | size_t{pair_[1]} << 8;
            field_ = Field::Extra;
            got_ = 0;
            // An empty extra field is passed at once; otherwise a header ending here would not
            // count as complete until more input came.
            if (extraLeft_ == 0 && nextField()) return true;
          }
          break;
        }
        case Field::Extra: {
          const size_t n = std::min(extraLeft_, in.size());
          takeHeaderBytes(in, n);
          extraLeft_ -= n;
          if (extraLeft_ == 0 && nextField()) return true;
          break;
        }
        case Field::Name:
        case Field::Comment: {
          // The text has no length, only a closing zero byte, which may come in a later feed. That
          // byte is taken as well, since the header CRC includes it.
          const void* nul = std::memchr(in.data(), 0, in.size());
          if (nul == nullptr) {
            takeHeaderBytes(in, in.size());
            break;
          }
          takeHeaderBytes(in, static_cast<size_t>(static_cast<const uint8_t*>(nul) - in.data()) + 1);
          if (nextField()) return true;
          break;
        }
        case Field::HeaderCrc: {
          const size_t n = std::min(2 - got_, in.size());
          std::memcpy(pair_.data() + got_, in.data(), n);
          takeHeaderBytes(in, n);
          got_ += n;
          if (got_ == 2) {
            const uint32_t stored = uint32_t{pair_[0]} | uint32_t{pair_[1]} << 8;
            // The header stores just the low 16 bits of the CRC-32.
            if (stored != (headerCrc_ & 0xffff)) return Error(kBadHeaderCrc);
            return true;
          }
          break;
        }
      }
    }
    return false;
  }

  Status readBody(std::span<const uint8_t>& in, const Output& out) {
    const std::span<uint8_t> buffer(output_.get(), kOutputBufferSize);
    for (;;) {
      Result<Inflater::Step> step = engine_->inflate(in, buffer);
      if (!step) return step.error();
      in = in.subspan(step->consumed);
      if (step->produced > 0) {
        memberSize_ += static_cast<uint32_t>(step->produced);  // ISIZE is the size modulo 2^32
        // The buffer is overwritten in the next round, so the receiver must be done with these
        // bytes when it returns.
        if (Status st = out(buffer.first(step->produced)); !st) return st;
      }
      if (step->streamEnd) {
        // An engine that reads the trailer has already consumed those eight bytes, so the member
        // ends here; otherwise they are still in the input.
        if (engine_->readsTrailer()) {
          endMember();
        } else {
          stage_ = Stage::Trailer;
          got_ = 0;
        }
        return {};
      }
      const bool outputFull = step->produced == buffer.size();
      // A full buffer may mean that the engine holds more output, so it is called again even when
      // the input is used up.
      if (in.empty() && !outputFull) return {};
      // With no input left this is just the end of the extra round. With input left, going on
      // would loop forever.
      if (step->consumed == 0 && step->produced == 0) {
        if (in.empty()) return {};
        return Error("gzip: decoder made no progress");
      }
    }
  }

  Status readTrailer(std::span<const uint8_t>& in) {
    const size_t n = std::min(kTrailerSize - got_, in.size());
    std::memcpy(trailer_.data() + got_, in.data(), n);
    in = in.subspan(n);
    got_ += n;
    if (got_ < kTrailerSize) return {};
    // The trailer holds the CRC-32 of the uncompressed data, then its size, both little-endian.
    if (loadLe32(trailer_.data()) != engine_->crc() || loadLe32(trailer_.data() + 4) != memberSize_) {
      return Error(kBadTrailer);
    }
    endMember();
    return {};
  }

  void endMember() {
    ++members_;
    stage_ = Stage::Between;
  }

  std::unique_ptr<Inflater> engine_;
  std::unique_ptr<uint8_t[]> output_;
  std::optional<Error> failure_;

  Stage stage_ = Stage::Header;
  Field field_ = Field::Fixed;
  // Shared by the fixed header, the two-byte fields and the trailer, so it must be zeroed on
  // entering each.
  size_t got_ = 0;  // bytes of the current fixed-size field read so far
  uint8_t flags_ = 0;
  size_t extraLeft_ = 0;
  uint32_t headerCrc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
  // Holds the extra length or the header checksum, which are never being read at the same time.
  std::array<uint8_t, 2> pair_{};
  std::array<uint8_t, kTrailerSize> trailer_{};
  uint32_t memberSize_ = 0;
  uint64_t members_ = 0;
  bool headerComplete_ = false;
  bool sawInput_ = false;
};

}  // namespace

// Takes ownership of the engine, which must not be null: it is used without a check once the first
// header is complete.
std::unique_ptr<GzipDecoder> makeDecoder(std::unique_ptr<Inflater> engine) {
  return std::make_unique<FramedDecoder>(std::move(engine));
}

}  // namespace gzip
}  // namespace corvath
