#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "digest.hpp"
#include "error.hpp"
#include "gzip_decoder.hpp"
#include "http_client.hpp"
#include "span_worker.hpp"

namespace corvath {

// What a verified transfer brings back: the response's ETag, and the full-object checksum the
// stored bytes were proven against, if the response reported one.
struct Downloaded {
  std::string etag;
  std::optional<ObjectChecksum> checksum;
};

// Sits between the compressed bytes and the decompressor: every compressed byte is digested on
// its way in. The bytes are gathered into three large buffers; each full buffer is decompressed
// (and the result written to `out`) on a helper thread while this thread digests the same
// bytes and fills the next, and is refilled only after both are done with it. Decompressing
// and writing cost far more than digesting, and the receiving thread also decrypts, so this
// split keeps both threads busy; with two buffers the receiving thread would often wait for the
// helper. Large pieces also let the decompressor fill its whole output buffer per write.
class GunzipSink : public BodySink {
 public:
  static constexpr size_t kBufferSize = size_t{256} << 10;

  // `bufferSize`: the size of each of the three buffers.
  explicit GunzipSink(BodySink& out, size_t bufferSize = kBufferSize);
  ~GunzipSink() override;

  // The object's reported checksum is the one the compressed bytes must have.
  Status begin(const RemoteMeta& object) override;
  Status write(std::span<const uint8_t> bytes) override;
  // The free part of the buffer being filled, once the decompressor is done with what it held
  // before; commit() then takes `count` bytes placed at its start, as write() would. Lets a
  // reader fill the buffers without a copy.
  std::span<uint8_t> space();
  Status commit(size_t count);
  // Hands what has been gathered to the digest and the decompressor, and returns the first
  // failure of the decompressor (or of `out`) known so far.
  Status flush();
  // flush(), then waits until the decompressor has taken every byte; its failure, if any.
  Status drain();
  // Waits until the decompressor has taken what it was given, without handing it more.
  void settle();
  // Hands over what has been gathered, waits until the decompressor has taken it, and gives
  // each buffer `bufferSize` bytes from then on; the failure known so far, if any.
  Status resize(size_t bufferSize);

  // Only once drain() or settle() has returned.
  GzipDecoder& decoder() { return *decoder_; }
  ContentDigests digests() { return digest_.finish(); }
  const std::optional<ObjectChecksum>& expectedChecksum() const { return expected_; }
  const std::optional<Error>& checksumProblem() const { return checksumProblem_; }

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> data;
    uint64_t ticket = 0;  // the decompressor's ticket while the helper may still read the buffer
  };

  // The decompressor's first failure; the helper sets it, the caller reads it after a wait.
  Status failure();

  BodySink& out_;
  std::unique_ptr<GzipDecoder> decoder_;
  size_t bufferSize_;
  std::array<Slot, 3> slots_;
  size_t current_ = 0;
  size_t fill_ = 0;
  std::optional<ObjectChecksum> expected_;
  std::optional<Error> checksumProblem_;  // the head's checksum fields could not be read
  ContentDigester digest_;
  std::optional<Error> inflateError_;  // written by the helper only
  std::atomic<bool> inflateFailed_{false};
  GzipDecoder::Output forward_ = [this](std::span<const uint8_t> piece) { return out_.write(piece); };
  // Declared after the buffers and the decoder, so its helper stops before they are freed.
  SpanWorker inflater_{[this](std::span<const uint8_t> bytes) {
    if (inflateFailed_.load(std::memory_order_relaxed)) return;
    if (Status fed = decoder_->feed(bytes, forward_); !fed) {
      inflateError_ = fed.error();
      inflateFailed_.store(true, std::memory_order_release);
    }
  }};
};

// The error of a compressed copy whose stream failed, in the words that say where it failed.
Error gzipFailure(const GzipDecoder& decoder, const std::string& url, Error cause);

// Ends a compressed copy once all its bytes went through `gunzip`: the stream must be complete,
// and its bytes must match `etag` where that is MD5-form and the checksum the head reported.
Result<Downloaded> finishGunzip(GunzipSink& gunzip, const std::string& url, const std::string& etag);

// Fetches a gzip object, decompressing it into `sink` while the compressed bytes are digested,
// and checks them against an MD5-form ETag and against the object's full-object checksum.
Result<Downloaded> httpDownloadGz(HttpClient& http, const std::string& url, BodySink& sink);

}  // namespace corvath
