/*
 * Inflates raw deflate data with zlib and keeps a running CRC-32 of the output; member headers and
 * trailers are left to the decoder that makeDecoder() builds around it. restart() must come before
 * the first inflate(), because it opens the stream that inflate() uses, and later restarts reset
 * that same stream. Each inflate() points zlib at the caller's spans afresh, so these need to last
 * only for the call.
 */
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "gzip_decoder.hpp"
#include "gzip_inflater.hpp"

namespace corvath {
namespace {

// A z_stream set up for inflating; zlib keeps a pointer back to it, so it lives on the heap.
class ZInflateStream {
 public:
  static Result<ZInflateStream> open(int windowBits) {
    // The braces zero the struct: inflateInit2 reads zalloc, zfree and next_in, and null
    // allocators make zlib use its own.
    std::unique_ptr<z_stream, End> stream(new z_stream{});
    if (const int rc = inflateInit2(stream.get(), windowBits); rc != Z_OK) {
      // inflateEnd tolerates a stream whose init failed.
      return Error(std::string("gzip: cannot start zlib: ") + zError(rc));
    }
    return ZInflateStream(std::move(stream));
  }

  z_stream* get() const { return stream_.get(); }

 private:
  struct End {
    void operator()(z_stream* s) const {
      inflateEnd(s);
      delete s;
    }
  };
  explicit ZInflateStream(std::unique_ptr<z_stream, End> s) : stream_(std::move(s)) {}

  std::unique_ptr<z_stream, End> stream_;
};

class ZlibInflater final : public gzip::Inflater {
 public:
  Status restart() override {
    crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
    if (!stream_) {
      Result<ZInflateStream> opened = ZInflateStream::open(-MAX_WBITS);  // raw deflate
      if (!opened) return opened.error();
      stream_.emplace(std::move(opened).value());
      return {};
    }
    // A reset keeps the window size and the allocated state, so a further member reuses them.
    if (inflateReset(stream_->get()) != Z_OK) return Error("gzip: cannot reset zlib");
    return {};
  }

  Result<Step> inflate(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    z_stream* s = stream_->get();
    // A span longer than UINT_MAX is taken only in part; consumed tells the caller where to go on.
    const auto inSize = static_cast<uInt>(std::min<size_t>(in.size(), UINT_MAX));
    const auto outSize = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
    s->next_in = const_cast<Bytef*>(in.data());  // zlib does not write through next_in
    s->avail_in = inSize;
    s->next_out = out.data();
    s->avail_out = outSize;
    const int rc = ::inflate(s, Z_NO_FLUSH);
    Step step;
    step.consumed = inSize - s->avail_in;
    step.produced = outSize - s->avail_out;
    // With 65536 bytes of room and 1000 left over, 64536 bytes were produced, and only those enter
    // the checksum.
    crc_ = static_cast<uint32_t>(crc32_z(crc_, out.data(), step.produced));
    switch (rc) {
      case Z_OK:
      case Z_BUF_ERROR:  // no progress possible until more input arrives
        return step;
      case Z_STREAM_END:
        // consumed stops at the end of the deflate data, so the member's trailer is still in the
        // caller's input.
        step.streamEnd = true;
        return step;
      case Z_DATA_ERROR:
        return Error(std::string("gzip: corrupt deflate data (") +
                     (s->msg != nullptr ? s->msg : "invalid data") + ")");
      case Z_MEM_ERROR:
        return Error("gzip: out of memory");
      default:
        return Error("gzip: zlib error " + std::to_string(rc));
    }
  }

  uint32_t crc() const override { return crc_; }
  bool readsTrailer() const override { return false; }
  const char* name() const override { return "zlib"; }

 private:
  std::optional<ZInflateStream> stream_;
  uint32_t crc_ = 0;
};

}  // namespace

std::unique_ptr<GzipDecoder> GzipDecoder::createZlib() {
  return gzip::makeDecoder(std::make_unique<ZlibInflater>());
}

}  // namespace corvath
