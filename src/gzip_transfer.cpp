#include "gzip_transfer.hpp"

#include <memory>

#include "digest.hpp"
#include "gzip_decoder.hpp"

namespace corvath {

namespace {

// Sits between the body and the decompressor: every compressed byte is digested on its way in.
class GunzipSink : public BodySink {
 public:
  explicit GunzipSink(BodySink& out) : out_(out), decoder_(GzipDecoder::create()) {}

  Status begin(const ResponseHead& head) override { return out_.begin(head); }

  Status write(std::span<const uint8_t> bytes) override {
    md5_.update(bytes);
    return decoder_->feed(bytes, forward_);
  }

  GzipDecoder& decoder() { return *decoder_; }
  std::string hexDigest() { return md5_.hexDigest(); }

 private:
  BodySink& out_;
  std::unique_ptr<GzipDecoder> decoder_;
  Md5 md5_;
  GzipDecoder::Output forward_ = [this](std::span<const uint8_t> piece) { return out_.write(piece); };
};

Error gzipFailure(const GzipDecoder& decoder, const std::string& url, Error cause) {
  if (!decoder.headerComplete()) return Error::wrap("invalid gzip stream from " + url, std::move(cause));
  return Error::wrap("gzip decompression failed for " + url, std::move(cause));
}

}  // namespace

Result<std::string> httpDownloadGz(HttpClient& http, const std::string& url, BodySink& sink) {
  GunzipSink gunzip(sink);
  HttpClient::FailedIn failedIn = HttpClient::FailedIn::Request;
  Result<ResponseHead> head = http.httpGet(url, gunzip, &failedIn);
  if (!head) {
    if (failedIn == HttpClient::FailedIn::Request) return head.error();
    return gzipFailure(gunzip.decoder(), url, head.error());
  }
  if (Status finished = gunzip.decoder().finish(); !finished) {
    return gzipFailure(gunzip.decoder(), url, finished.error());
  }
  std::string etag = respETag(*head);
  if (isMD5FormETag(etag)) {
    std::string digest = gunzip.hexDigest();
    if (!digestMatchesETag(digest, etag)) {
      return Error("compressed integrity check failed: expected " + etag + ", got " + digest);
    }
  }
  return etag;
}

}  // namespace corvath
