#include "gzip_decoder.hpp"

#ifdef CORVATH_HAVE_ISAL

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "gzip_inflater.hpp"

namespace corvath {
namespace {

// ISA-L's inflate state is plain memory (~60 KiB with its history buffer); it only needs an
// owner that frees it.
class IsalInflateState {
 public:
  IsalInflateState() : state_(std::make_unique_for_overwrite<inflate_state>()) {}
  inflate_state* get() const { return state_.get(); }

 private:
  std::unique_ptr<inflate_state> state_;
};

const char* describe(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK:
      return "invalid block";
    case ISAL_INVALID_SYMBOL:
      return "invalid code";
    case ISAL_INVALID_LOOKBACK:
      return "invalid distance too far back";
    default:
      return "invalid data";
  }
}

class IsalInflater final : public gzip::Inflater {
 public:
  Status restart() override {
    inflate_state* s = state_.get();
    isal_inflate_init(s);
    // Raw deflate followed by the gzip trailer, which ISA-L checks and consumes exactly; with
    // ISAL_GZIP_NO_HDR it would keep bytes after the deflate data in its bit buffer.
    s->crc_flag = ISAL_GZIP_NO_HDR_VER;
    return {};
  }

  Result<Step> inflate(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    inflate_state* s = state_.get();
    const auto inSize = static_cast<uint32_t>(std::min<size_t>(in.size(), UINT32_MAX));
    const auto outSize = static_cast<uint32_t>(std::min<size_t>(out.size(), UINT32_MAX));
    s->next_in = const_cast<uint8_t*>(in.data());  // ISA-L does not write through next_in
    s->avail_in = inSize;
    s->next_out = out.data();
    s->avail_out = outSize;
    const int rc = isal_inflate(s);
    if (rc == ISAL_INCORRECT_CHECKSUM) return Error(gzip::kBadTrailer);
    if (rc < 0) return Error(std::string("gzip: corrupt deflate data (") + describe(rc) + ")");
    Step step;
    step.consumed = inSize - s->avail_in;
    step.produced = outSize - s->avail_out;
    step.streamEnd = s->block_state == ISAL_BLOCK_FINISH;
    return step;
  }

  uint32_t crc() const override { return state_.get()->crc; }
  bool readsTrailer() const override { return true; }
  const char* name() const override { return "isal"; }

 private:
  IsalInflateState state_;
};

}  // namespace

std::unique_ptr<GzipDecoder> GzipDecoder::createIsal() {
  return gzip::makeDecoder(std::make_unique<IsalInflater>());
}

}  // namespace corvath

#else

namespace corvath {

std::unique_ptr<GzipDecoder> GzipDecoder::createIsal() { return nullptr; }

}  // namespace corvath

#endif
