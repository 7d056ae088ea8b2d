#include "ranged_transfer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "curl_transport.hpp"
#include "file_follower.hpp"
#include "gzip_transfer.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/file.hpp"
#include "temp_file.hpp"

namespace corvath {

namespace {

// libcurl hands over one TLS record (up to 16 KiB) at a time: a receive buffer of that size,
// and the part's share of the write buffer, is all a connection holds, however large the object.
constexpr long kRangeReceiveBuffer = 16 * 1024;
// Each of the decompressor's three buffers, into which the compressed spool is read.
constexpr size_t kSpoolReadBuffer = size_t{64} << 10;

struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

// Parses "bytes <first>-<last>/<total>".
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
};

bool parseNumber(std::string_view text, uint64_t& value) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

std::optional<ContentRange> parseContentRange(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  size_t dash = text.find('-');
  size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange range;
  if (!parseNumber(text.substr(0, dash), range.first) ||
      !parseNumber(text.substr(dash + 1, slash - dash - 1), range.last) ||
      !parseNumber(text.substr(slash + 1), range.total)) {
    return std::nullopt;
  }
  return range;
}

uint64_t connectionsWithinDescriptorLimit() {
  constexpr uint64_t kMargin = 16;
  constexpr uint64_t kPerConnection = 3;
  const std::optional<uint64_t> left = platform::openFilesLeft();
  if (!left) return kMaxRangedConnections;
  return *left > kMargin ? (*left - kMargin) / kPerConnection : 0;
}

// The parts of an object, planned one at a time as connections take them (see RangedSettings),
// so that what a download holds depends on its connections, not on the object's length.
class PartPlan {
 public:
  PartPlan() = default;
  PartPlan(uint64_t total, const RangedSettings& settings, uint64_t width)
      : total_(total), width_(width), largest_(static_cast<uint64_t>(std::max<int64_t>(settings.partSize, 1))) {
    equalShares_ = (total + width - 1) / width <= largest_;
    size_ = std::clamp<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(settings.firstPartSize, 1)), 1, largest_);
    growth_ = std::max<uint64_t>(size_ / 2, 1);
  }

  bool done() const { return next_ >= total_; }
  // The first byte of the next part; the object's length once every part is planned.
  uint64_t next() const { return next_; }

  // The next part: its first byte and its length.
  std::pair<uint64_t, uint64_t> take() {
    const uint64_t start = next_;
    uint64_t length = 0;
    if (equalShares_) {
      length = ++taken_ == width_ ? total_ - start : total_ / width_;
    } else {
      length = std::min(size_, total_ - start);
      size_ = std::min(largest_, size_ + growth_);
    }
    next_ += length;
    return {start, length};
  }

 private:
  uint64_t total_ = 0;
  uint64_t width_ = 1;
  uint64_t largest_ = 1;
  bool equalShares_ = true;
  uint64_t size_ = 1;
  uint64_t growth_ = 1;
  uint64_t taken_ = 0;
  uint64_t next_ = 0;
};

class RangedDownload;

// A part of the object being fetched, and the transfer that fetches it; it exists only while the
// part is in flight, so what it holds (its response head among it) is freed when the part is done.
struct Range {
  RangedDownload* owner = nullptr;
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t received = 0;  // body bytes taken in
  uint64_t flushed = 0;   // of those, written to the file
  PartBuffer buffer;      // taken in, not yet written
  ResponseHead head;
  bool accepted = false;  // the response is this range of the expected object
  bool ofStep = false;    // started when the ramp allowed more connections
  std::string rangeText;  // "<first>-<last>"
  CurlSlist headers;
  HandshakeWatch handshake;
  CurlEasy easy;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

enum class Outcome { Complete, Refused };

// The ranges of one object, fetched in parallel on one thread and written at their offsets.
class RangedDownload {
 public:
  using Written = std::function<void(size_t bytes, uint64_t prefix)>;
  // How long the reader of the written prefix has waited for it so far (see ConnectionRamp).
  using ReaderWaited = std::function<std::optional<std::chrono::nanoseconds>()>;

  RangedDownload(const HttpClient& http, const std::string& url, const RemoteMeta& head, const FileHandle& file,
                 std::string path, Written written, ReaderWaited readerWaited)
      : http_(http),
        url_(url),
        head_(head),
        file_(file),
        path_(std::move(path)),
        written_(std::move(written)),
        readerWaited_(std::move(readerWaited)) {}

  ~RangedDownload() {
    for (auto& range : inFlight_) {
      if (range->easy && multi_) curl_multi_remove_handle(multi_.get(), range->easy.get());
    }
  }

  RangedDownload(const RangedDownload&) = delete;
  RangedDownload& operator=(const RangedDownload&) = delete;

  // Fetches every part; `stop` is asked now and then whether a reader of the file has failed.
  Result<Outcome> run(const RangedSettings& settings, const std::function<bool()>& stop) {
    multi_.reset(curl_multi_init());
    if (!multi_) return Error("GET " + url_ + ": could not set up parallel connections");
    // One connection per transfer: the point is to use several, never to multiplex on one.
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    const uint64_t total = static_cast<uint64_t>(head_.contentLength);
    const uint64_t width = std::clamp<uint64_t>(
        std::min<uint64_t>(static_cast<uint64_t>(settings.connections), connectionsWithinDescriptorLimit()), 1, total);
    plan_ = PartPlan(total, settings, width);
    ramp_.emplace(width, settings, ConnectionRamp::Clock::now());
    buffers_.emplace(settings);
    buffers_->divide(ramp_->allowed());
    // A part that is done leaves its connection to the next part.
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(width));
    if (Status st = startAllowed(true); !st) return st.error();
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_.get(), &running);
      if (mc != CURLM_OK) return Error("GET " + url_ + ": " + curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
      }
      if (refused_) return Outcome::Refused;
      if (failure_) return *failure_;
      if (active_ == 0) break;
      if (stop()) return Outcome::Complete;  // the reader's error is the one to report
      const auto now = ConnectionRamp::Clock::now();
      if (!flushHeldSince(now - settings.writeDelay)) return *failure_;
      if (!ramp_->settled()) {
        const uint64_t before = ramp_->allowed();
        ramp_->observe(now, {received_, readerWaited_(), receiverIdle_}, stepPending());
        if (ramp_->allowed() != before && !resizeBuffers()) return *failure_;
        if (ramp_->allowed() > before) {
          for (auto& range : inFlight_) range->ofStep = false;
          if (Status st = startAllowed(true); !st) return st.error();
        }
      }
      // Short waits while the ramp measures, and buffers that hold bytes are written soon.
      const auto wait = ramp_->settled() ? std::chrono::milliseconds(250)
                                         : std::clamp(settings.probeWindow / 4, std::chrono::milliseconds(1),
                                                      std::chrono::milliseconds(250));
      const auto limit = std::min<std::chrono::milliseconds>(wait, settings.writeDelay);
      curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(std::max<int64_t>(limit.count(), 1)), nullptr);
      receiverIdle_ += ConnectionRamp::Clock::now() - now;
    }
    return Outcome::Complete;
  }

  // Whether the download failed because the object is no longer the one the HEAD described.
  bool objectChanged() const { return changed_; }

 private:
  // Starts parts until as many are in flight as the ramp allows; those that the ramp's last
  // step made room for are marked, so that its window waits for their first bytes.
  Status startAllowed(bool ofStep) {
    while (active_ < ramp_->allowed() && !plan_.done()) {
      if (Status st = startNext(); !st) return st;
      inFlight_.back()->ofStep = ofStep;
    }
    return {};
  }

  // Whether a transfer the ramp's last step started has yet to deliver.
  bool stepPending() const {
    return std::any_of(inFlight_.begin(), inFlight_.end(),
                       [](const auto& range) { return range->ofStep && range->received == 0; });
  }

  // Plans the next part and starts its transfer.
  Status startNext() {
    const auto [start, length] = plan_.take();
    auto range = std::make_unique<Range>();
    range->owner = this;
    range->start = start;
    range->length = length;
    range->rangeText = std::to_string(start) + "-" + std::to_string(start + length - 1);
    range->buffer.assign(buffers_->take());
    Range& started = *inFlight_.emplace_back(std::move(range));
    Status st = begin(started);
    if (!st) inFlight_.pop_back();
    return st;
  }

  Status begin(Range& range) {
    range.easy.reset(curl_easy_init());
    CURL* h = range.easy.get();
    if (h == nullptr) return Error("GET " + url_ + ": could not set up parallel connections");
    applyTransportOptions(h, http_.settings());
    if (const auto* transport = dynamic_cast<const CurlTransport*>(http_.startedTransport())) {
      transport->shareConnections(h);
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, range.errorBuffer);
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_RANGE, range.rangeText.c_str());
    // The object must still be the one the HEAD described; otherwise the server answers 412.
    range.headers.reset(curl_slist_append(nullptr, ("If-Match: \"" + head_.etag + "\"").c_str()));
    if (curl_slist* grown = curl_slist_append(range.headers.get(), std::string(kChecksumModeHeader).c_str())) {
      (void)range.headers.release();
      range.headers.reset(grown);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, range.headers.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(http_.settings().getTimeLimit.count()));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kRangeReceiveBuffer);
    // A GET sends no body, yet libcurl allocates an upload buffer for every transfer (64 KiB
    // unless told otherwise): the smallest it takes, for each part in flight.
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kRangeReceiveBuffer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &RangedDownload::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &range);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &RangedDownload::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &range);
    curl_easy_setopt(h, CURLOPT_PRIVATE, &range);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &RangedDownload::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &range);
    range.handshake.attach(h, http_.settings().handshakeTimeLimit);
    if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK) {
      range.easy.reset();
      return Error("GET " + url_ + ": could not set up parallel connections");
    }
    ++active_;
    return {};
  }

  // Ends a part's transfer and frees all it held; its connection stays for the next part.
  void release(Range& range) {
    curl_multi_remove_handle(multi_.get(), range.easy.get());
    buffers_->giveBack(range.buffer.release());
    std::erase_if(inFlight_, [&range](const std::unique_ptr<Range>& r) { return r.get() == &range; });
    --active_;
  }

  std::string describe(const Range& range) const { return "GET " + url_ + " (bytes " + range.rangeText + ")"; }

  Error changed(const std::string& detail) {
    changed_ = true;
    return Error(url_ + " changed during the download: " + detail);
  }

  Error shortRange(const Range& range) const {
    return Error(describe(range) + ": the response ended after " + std::to_string(range.received) + " of " +
                 std::to_string(range.length) + " bytes");
  }

  void fail(Error error) {
    if (!failure_) failure_ = std::move(error);
  }

  // Checks a final response head; false ends the transfer.
  bool accept(Range& range) {
    const ResponseHead& head = range.head;
    if (head.status == 200 || (head.status >= 300 && head.status <= 399)) {
      refused_ = true;
      return false;
    }
    if (head.status == 412) {
      fail(changed("the server refused bytes " + range.rangeText + " on condition of ETag " + quote(head_.etag)));
      return false;
    }
    if (head.status != 206) {
      fail(Error("HTTP " + std::to_string(head.status) + ": " + describe(range)));
      return false;
    }
    std::string contentRange = head.header("Content-Range");
    std::string encoding = lowerAscii(head.header("Content-Encoding"));
    if (contentRange.empty() || (!encoding.empty() && encoding != "identity")) {
      refused_ = true;
      return false;
    }
    std::optional<ContentRange> sent = parseContentRange(contentRange);
    if (!sent || sent->first != range.start || sent->last != range.start + range.length - 1 ||
        sent->total != static_cast<uint64_t>(head_.contentLength)) {
      fail(changed("Content-Range " + quote(contentRange) + " for bytes " + range.rangeText));
      return false;
    }
    if (std::string etag = respETag(head); !etag.empty() && etag != head_.etag) {
      fail(changed("ETag " + quote(etag) + " instead of " + quote(head_.etag)));
      return false;
    }
    range.accepted = true;
    return true;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* range = static_cast<Range*>(user);
    std::string_view line(data, size * count);
    // After the final head, what comes is the trailer of a chunked body: not headers.
    if (range->accepted) return line.size();
    if (readHeaderLine(line, range->head) == HeaderLine::End && range->head.status >= 200) {
      if (!range->owner->accept(*range)) return 0;
    }
    return line.size();
  }

  // Called at least about once a second, also while nothing arrives.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* range = static_cast<Range*>(user);
    return range->handshake.overdue(range->head.status != 0) ? 1 : 0;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* range = static_cast<Range*>(user);
    RangedDownload& self = *range->owner;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data), size * count);
    if (!range->accepted) return 0;
    if (range->received + bytes.size() > range->length) {
      self.fail(Error(self.describe(*range) + ": the response holds more bytes than the range"));
      return 0;
    }
    range->received += bytes.size();
    self.received_ += bytes.size();
    return self.take(*range, bytes) ? size * count : 0;
  }

  // Gathers bytes of a range, written when its buffer is full and at the range's end; false
  // after a write error.
  bool take(Range& range, std::span<const uint8_t> bytes) {
    if (range.buffer.capacity() == 0) return writeAt(range, bytes);
    const auto now = PartBuffer::Clock::now();
    while (!bytes.empty()) {
      bytes = bytes.subspan(range.buffer.gather(bytes, now));
      if (range.buffer.full() && !flush(range)) return false;
    }
    return range.received != range.length || flush(range);
  }

  bool flush(Range& range) {
    if (range.buffer.empty()) return true;
    const bool written = writeAt(range, range.buffer.held());
    range.buffer.clear();
    return written;
  }

  // Writes what parts have held since before `since`, so that a slow part does not keep
  // its bytes from the reader; false after a write error.
  bool flushHeldSince(PartBuffer::Clock::time_point since) {
    for (auto& range : inFlight_) {
      if (!range->buffer.empty() && range->buffer.since() <= since && !flush(*range)) return false;
    }
    return true;
  }

  // The parts in flight share the write buffer anew when the ramp changes the connections.
  bool resizeBuffers() {
    for (auto& range : inFlight_) {
      if (!flush(*range)) return false;
      buffers_->giveBack(range->buffer.release());
    }
    buffers_->divide(std::max<uint64_t>(ramp_->allowed(), inFlight_.size()));
    for (auto& range : inFlight_) range->buffer.assign(buffers_->take());
    return true;
  }

  // Writes bytes of a range at their offset; false after a write error.
  bool writeAt(Range& range, std::span<const uint8_t> bytes) {
    if (Status written = platform::writeAllAt(file_, bytes, range.start + range.flushed, path_); !written) {
      fail(written.error());
      return false;
    }
    range.flushed += bytes.size();
    // Every part before the next one to plan is done, unless it is still in flight.
    uint64_t prefix = plan_.next();
    for (const auto& open : inFlight_) {
      if (open->flushed != open->length) prefix = std::min(prefix, open->start + open->flushed);
    }
    written_(bytes.size(), prefix);
    return true;
  }

  void complete(CURL* easy, CURLcode result) {
    Range* range = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &range);
    if (range == nullptr || refused_ || failure_) return;
    if (result == CURLE_OK && !flush(*range)) return;
    check(*range, result);
    // The part's transfer is over; its connection goes to the next part, unless the ramp now
    // allows fewer.
    release(*range);
    if (!failure_ && !refused_) {
      if (Status st = startAllowed(false); !st) fail(st.error());
    }
  }

  // Checks how a part's transfer ended.
  void check(Range& range, CURLcode result) {
    if (result != CURLE_OK) {
      fail(transferError(describe(range), result, range.errorBuffer, range.handshake, range.accepted));
      return;
    }
    if (range.flushed != range.length) fail(shortRange(range));
  }

  const HttpClient& http_;
  const std::string& url_;
  const RemoteMeta& head_;
  const FileHandle& file_;
  std::string path_;
  Written written_;
  ReaderWaited readerWaited_;
  PartPlan plan_;
  std::optional<ConnectionRamp> ramp_;
  std::optional<SharedWriteBuffer> buffers_;  // before the parts, which hold shares of it
  uint64_t received_ = 0;  // body bytes of every part so far
  ConnectionRamp::Clock::duration receiverIdle_{};  // time spent waiting for the network
  CurlMulti multi_;
  std::vector<std::unique_ptr<Range>> inFlight_;  // at most one per connection
  uint64_t active_ = 0;  // parts being fetched
  std::optional<Error> failure_;
  bool refused_ = false;
  bool changed_ = false;
};

Result<std::optional<Downloaded>> fetchRawRanges(const HttpClient& http, const std::string& url,
                                                  const RemoteMeta& head, RangedTarget& target,
                                                  const RangedSettings& settings, bool& changed) {
  if (Status begun = target.begin(head); !begun) return begun.error();
  RangedDownload download(http, url, head, target.file(), target.path(),
                          [&](size_t bytes, uint64_t prefix) { target.rangesWritten(bytes, prefix); },
                          [&target] { return target.readerWaited(); });
  Result<Outcome> outcome = download.run(settings, [] { return false; });
  changed = download.objectChanged();
  if (!outcome) return outcome.error();
  if (*outcome == Outcome::Refused) return std::optional<Downloaded>();
  // The raw copy is checked from its read-back, against what its begin() was given.
  return std::optional<Downloaded>(Downloaded{head.etag, std::nullopt});
}

// The compressed bytes land in a spool file at their offsets; a follower reads the spool's
// written prefix in order into the decompressor and the digest, while later ranges arrive.
Result<std::optional<Downloaded>> fetchCompressedRanges(const HttpClient& http, const std::string& url,
                                                         const RemoteMeta& head, RangedTarget& target,
                                                         const RangedSettings& settings, bool& changed) {
  // Named only where the file system has no unnamed files: ".<artifact>.spool-<digits>".
  const std::string name = baseName(target.path());
  std::string spoolPrefix;
  spoolPrefix.reserve(name.size() + 8);
  spoolPrefix.append(".").append(name).append(".spool-");
  Result<FileHandle> spool = createAnonymousFile(target.dir(), spoolPrefix);
  if (!spool) return spool.error();
  const std::string spoolName = target.path() + " (compressed spool)";
  // The spool is read in order at the speed of memory: smaller buffers than a stream's keep
  // the decompressor as busy, and leave room for the parts' write buffer.
  GunzipSink gunzip(target, kSpoolReadBuffer);
  if (Status begun = gunzip.begin(head); !begun) return begun.error();
  // Declared after the decompressor it feeds, so that it stops first.
  // The spool is read straight into the decompressor's buffers.
  FileFollower follower(
      *spool, spoolName, [&gunzip](std::span<const uint8_t> bytes) { return gunzip.commit(bytes.size()); },
      [&gunzip] { return gunzip.space(); });
  RangedDownload download(http, url, head, *spool, spoolName,
                          [&](size_t, uint64_t prefix) { follower.written(prefix); },
                          [&follower] { return std::optional<std::chrono::nanoseconds>(follower.waited()); });
  Result<Outcome> outcome = download.run(settings, [&] { return follower.failed(); });
  changed = download.objectChanged();
  if (follower.failed()) {
    Status read = follower.finish();
    gunzip.settle();
    return gzipFailure(gunzip.decoder(), url, read.error());
  }
  if (!outcome) return outcome.error();
  if (*outcome == Outcome::Refused) return std::optional<Downloaded>();
  if (Status read = follower.finish(); !read) {
    gunzip.settle();
    return gzipFailure(gunzip.decoder(), url, read.error());
  }
  Result<Downloaded> verified = finishGunzip(gunzip, url, head.etag);
  if (!verified) return verified.error();
  return std::optional<Downloaded>(std::move(*verified));
}

}  // namespace

Result<std::optional<Downloaded>> fetchRanged(HttpClient& http, const std::string& url, RangedChoice& choice,
                                               Copy copy, RangedTarget& target) {
  bool changed = false;
  Result<std::optional<Downloaded>> fetched =
      copy == Copy::Raw ? fetchRawRanges(http, url, choice.head, target, choice.policy.settings, changed)
                        : fetchCompressedRanges(http, url, choice.head, target, choice.policy.settings, changed);
  choice.stale = changed;
  if (fetched && !*fetched) {
    choice.policy.refused = true;
    logNote("the server did not answer a range request of " + url + " with that range; downloading in one stream");
  }
  return fetched;
}

}  // namespace corvath
