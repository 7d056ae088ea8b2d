#pragma once

// Internal to the gzip decoder: the gzip framing (headers, trailers, member boundaries) is
// shared, and each engine only inflates raw deflate data and keeps the CRC-32 of its output.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "error.hpp"
#include "gzip_decoder.hpp"

namespace corvath::gzip {

class Inflater {
 public:
  struct Step {
    size_t consumed = 0;  // bytes taken from the input
    size_t produced = 0;  // bytes written to the front of the output
    bool streamEnd = false;  // the deflate data (and the trailer, if the engine reads it) ended
  };

  virtual ~Inflater() = default;

  // Starts a new raw deflate stream, forgetting the previous one.
  virtual Status restart() = 0;
  // Decodes as much of `in` into `out` as it can. Decoding errors carry the engine's wording.
  virtual Result<Step> inflate(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  // CRC-32 of everything produced since the last restart.
  virtual uint32_t crc() const = 0;
  // Whether the engine itself reads and checks the member trailer (CRC-32 and length) right
  // after the deflate data, consuming exactly its eight bytes; a mismatch is kBadTrailer.
  virtual bool readsTrailer() const = 0;
  // The engine's name: "zlib" or "isal".
  virtual const char* name() const = 0;
};

// A trailer whose CRC-32 or length does not match the member's output.
inline constexpr const char* kBadTrailer = "gzip: invalid checksum";

std::unique_ptr<GzipDecoder> makeDecoder(std::unique_ptr<Inflater> engine);

}  // namespace corvath::gzip
