/*
 * Downloads a gzip object, decompressing it while the compressed bytes are digested, and accepts
 * it only if the stream is complete and the digests match. Bytes enter through write(), or through
 * space() and commit(), and flush() hands each gathered buffer to the helper thread and to the
 * digest. The decompressor's errors therefore surface late, in a later call or in drain(), and its
 * state may be read only after a wait.
 */
#include "gzip_transfer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "digest.hpp"
#include "gzip_decoder.hpp"

namespace corvath {

Error gzipFailure(const GzipDecoder& decoder, const std::string& url, Error cause) {
  if (!decoder.headerComplete()) return Error::wrap("invalid gzip stream from " + url, std::move(cause));
  return Error::wrap("gzip decompression failed for " + url, std::move(cause));
}

GunzipSink::GunzipSink(BodySink& out, size_t bufferSize)
    : out_(out), decoder_(GzipDecoder::create()), bufferSize_(bufferSize) {
  for (Slot& slot : slots_) slot.data = std::make_unique_for_overwrite<uint8_t[]>(bufferSize_);
}

GunzipSink::~GunzipSink() = default;

Status GunzipSink::begin(const RemoteMeta& object) {
  Result<std::optional<ObjectChecksum>> wanted = checksumToVerify(object.checksum);
  if (!wanted) {
    // The client hands this error back as a sink failure; the copy lets httpDownloadGz return it
    // without gzip wording.
    checksumProblem_ = wanted.error();
    return wanted.error();
  }
  expected_ = *wanted;
  if (expected_) digest_.addChecksum(expected_->algorithm);
  return out_.begin(object);
}

Status GunzipSink::write(std::span<const uint8_t> bytes) {
  // With 256 KiB buffers, a 600 KiB write into empty ones flushes two and leaves 88 KiB in the
  // third.
  while (!bytes.empty()) {
    const std::span<uint8_t> free = space();
    const size_t n = std::min(free.size(), bytes.size());
    std::memcpy(free.data(), bytes.data(), n);
    bytes = bytes.subspan(n);
    if (Status st = commit(n); !st) return st;
  }
  return {};
}

std::span<uint8_t> GunzipSink::space() {
  Slot& slot = slots_[current_];
  // The wait is needed only before the first byte goes in; after that the buffer belongs to this
  // thread.
  if (fill_ == 0 && slot.ticket != 0) {
    inflater_.waitFor(slot.ticket);  // the helper still reads this buffer
    slot.ticket = 0;
  }
  return {slot.data.get() + fill_, bufferSize_ - fill_};
}

Status GunzipSink::commit(size_t count) {
  fill_ += count;
  if (fill_ == bufferSize_) return flush();
  return {};
}

Status GunzipSink::failure() {
  // Acquire pairs with the helper's release store, so a set flag means inflateError_ is fully
  // written.
  if (!inflateFailed_.load(std::memory_order_acquire)) return {};
  return *inflateError_;
}

Status GunzipSink::flush() {
  if (Status failed = failure(); !failed) return failed;
  if (fill_ == 0) return {};
  Slot& slot = slots_[current_];
  const std::span<const uint8_t> bytes(slot.data.get(), fill_);
  // Submitting before digesting lets both threads read the same bytes at once; the ticket keeps
  // space() from reusing them too early.
  slot.ticket = inflater_.submit(bytes);
  digest_.update(bytes);
  fill_ = 0;
  current_ = (current_ + 1) % slots_.size();
  return failure();
}

void GunzipSink::settle() { inflater_.waitAll(); }

Status GunzipSink::resize(size_t bufferSize) {
  Status flushed = flush();
  inflater_.waitAll();
  if (!flushed) return flushed;
  if (bufferSize != bufferSize_) {
    bufferSize_ = bufferSize;
    // After waitAll() the helper holds no buffer, so all can be replaced and their tickets
    // dropped.
    for (Slot& slot : slots_) {
      slot.data = std::make_unique_for_overwrite<uint8_t[]>(bufferSize_);
      slot.ticket = 0;
    }
  }
  return failure();
}

Status GunzipSink::drain() {
  Status flushed = flush();
  // Waits even after a failed flush(), because the caller goes on to read the decoder to word the
  // error.
  inflater_.waitAll();
  if (!flushed) return flushed;
  return failure();
}

Result<Downloaded> finishGunzip(GunzipSink& gunzip, const std::string& url, const std::string& etag) {
  if (Status st = gunzip.drain(); !st) return gzipFailure(gunzip.decoder(), url, st.error());
  if (Status finished = gunzip.decoder().finish(); !finished) {
    return gzipFailure(gunzip.decoder(), url, finished.error());
  }
  if (Status verified = verifyDigests(etag, gunzip.expectedChecksum(), gunzip.digests(),
                                      "compressed integrity check failed");
      !verified) {
    return verified.error();
  }
  return Downloaded{etag, gunzip.expectedChecksum()};
}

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
      if (Status st = gunzip.drain(); !st) return gzipFailure(gunzip.decoder(), url, st.error());
    } else {
      // The sink refused the data, so what is still gathered is not decoded; the wait lets
      // gzipFailure() read the decoder.
      gunzip.settle();
    }
    return gzipFailure(gunzip.decoder(), url, head.error());
  }
  return finishGunzip(gunzip, url, respETag(*head));
}

}  // namespace corvath
