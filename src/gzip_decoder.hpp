#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "error.hpp"

namespace corvath {

// Streaming gzip (RFC 1952) decoder fed by pushes of compressed bytes. It decodes member
// after member: every member's CRC-32 and length trailer are checked, a further member must be
// complete, and bytes after the last member that do not form a member are an error.
// Two engines share this interface: zlib everywhere, Intel ISA-L where it is packaged.
// One known difference: ISA-L accepts deflate blocks whose Huffman codes leave some bit
// patterns unused (zlib refuses them as "invalid code lengths set"); the output still has to
// pass the member's CRC-32 and length, and the compressed bytes the MD5 check.
class GzipDecoder {
 public:
  using Output = std::function<Status(std::span<const uint8_t>)>;

  virtual ~GzipDecoder() = default;

  // Decodes `input`, handing every piece of output to `out`. An error from `out` is returned
  // unchanged; decoding errors carry the engine's wording.
  virtual Status feed(std::span<const uint8_t> input, const Output& out) = 0;
  // The compressed stream has ended: fails unless it ended right after a member's trailer.
  virtual Status finish() = 0;
  // Whether the first member's header has been read and checked.
  virtual bool headerComplete() const = 0;
  // The engine that inflates: "zlib" or "isal".
  virtual const char* engine() const = 0;

  // The fastest engine of this build.
  static std::unique_ptr<GzipDecoder> create();
  static std::unique_ptr<GzipDecoder> createZlib();
  // nullptr when this build has no ISA-L.
  static std::unique_ptr<GzipDecoder> createIsal();
};

}  // namespace corvath
