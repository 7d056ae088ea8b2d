#include "gzip_transfer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "digest.hpp"
#include "gzip_decoder.hpp"

namespace corvath {

namespace {

// Sits between the body and the decompressor: every compressed byte is digested on its way in.
// The body is gathered into a few large buffers; each full buffer is digested on a helper
// thread while this thread decompresses the same bytes, and is refilled only after both are
// done with it. Large pieces also let the decompressor fill its whole output buffer per write.
class GunzipSink : public BodySink {
 public:
  explicit GunzipSink(BodySink& out) : out_(out), decoder_(GzipDecoder::create()) {
    for (Slot& slot : slots_) slot.data = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  }

  // The response reports which checksum the compressed bytes must have, before the first of them.
  Status begin(const ResponseHead& head) override {
    Result<std::optional<ObjectChecksum>> wanted = checksumToVerify(readReportedChecksum(head.headers));
    if (!wanted) {
      checksumProblem_ = wanted.error();
      return wanted.error();
    }
    expected_ = *wanted;
    if (expected_) digest_.addChecksum(expected_->algorithm);
    return out_.begin(head);
  }

  Status write(std::span<const uint8_t> bytes) override {
    while (!bytes.empty()) {
      Slot& slot = slots_[current_];
      if (fill_ == 0 && slot.ticket != 0) {
        digest_.waitFor(slot.ticket);  // the helper still reads this buffer
        slot.ticket = 0;
      }
      const size_t n = std::min(kBufferSize - fill_, bytes.size());
      std::memcpy(slot.data.get() + fill_, bytes.data(), n);
      fill_ += n;
      bytes = bytes.subspan(n);
      if (fill_ == kBufferSize) {
        if (Status st = flush(); !st) return st;
      }
    }
    return {};
  }

  // Hands what has been gathered to the digest and the decompressor.
  Status flush() {
    if (fill_ == 0) return {};
    Slot& slot = slots_[current_];
    const std::span<const uint8_t> bytes(slot.data.get(), fill_);
    slot.ticket = digest_.submit(bytes);
    fill_ = 0;
    current_ = (current_ + 1) % slots_.size();
    return decoder_->feed(bytes, forward_);
  }

  GzipDecoder& decoder() { return *decoder_; }
  ContentDigests digests() { return digest_.finish(); }
  const std::optional<ObjectChecksum>& expectedChecksum() const { return expected_; }
  const std::optional<Error>& checksumProblem() const { return checksumProblem_; }

 private:
  static constexpr size_t kBufferSize = size_t{256} << 10;

  struct Slot {
    std::unique_ptr<uint8_t[]> data;
    uint64_t ticket = 0;  // the digest's ticket while the helper may still read the buffer
  };

  BodySink& out_;
  std::unique_ptr<GzipDecoder> decoder_;
  std::array<Slot, 3> slots_;
  size_t current_ = 0;
  size_t fill_ = 0;
  std::optional<ObjectChecksum> expected_;
  std::optional<Error> checksumProblem_;  // the response's checksum headers could not be read
  // Declared after the buffers, so its helper stops before they are freed.
  BackgroundDigest digest_;
  GzipDecoder::Output forward_ = [this](std::span<const uint8_t> piece) { return out_.write(piece); };
};

Error gzipFailure(const GzipDecoder& decoder, const std::string& url, Error cause) {
  if (!decoder.headerComplete()) return Error::wrap("invalid gzip stream from " + url, std::move(cause));
  return Error::wrap("gzip decompression failed for " + url, std::move(cause));
}

}  // namespace

Result<Downloaded> httpDownloadGz(HttpClient& http, const std::string& url, BodySink& sink) {
  GunzipSink gunzip(sink);
  HttpClient::FailedIn failedIn = HttpClient::FailedIn::Request;
  Result<ResponseHead> head = http.httpGet(url, gunzip, &failedIn, ChecksumMode::Enabled);
  if (!head) {
    if (failedIn == HttpClient::FailedIn::Request) return head.error();
    if (gunzip.checksumProblem()) return *gunzip.checksumProblem();
    // Bytes that arrived before a read error are decoded first, as they would have been
    // without the gathering: a fault in them comes first in the stream.
    if (failedIn == HttpClient::FailedIn::Body) {
      if (Status st = gunzip.flush(); !st) return gzipFailure(gunzip.decoder(), url, st.error());
    }
    return gzipFailure(gunzip.decoder(), url, head.error());
  }
  if (Status st = gunzip.flush(); !st) return gzipFailure(gunzip.decoder(), url, st.error());
  if (Status finished = gunzip.decoder().finish(); !finished) {
    return gzipFailure(gunzip.decoder(), url, finished.error());
  }
  std::string etag = respETag(*head);
  if (Status verified = verifyDigests(etag, gunzip.expectedChecksum(), gunzip.digests(),
                                      "compressed integrity check failed");
      !verified) {
    return verified.error();
  }
  return Downloaded{etag, gunzip.expectedChecksum()};
}

}  // namespace corvath
