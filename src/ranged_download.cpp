#include "ranged_download.hpp"

#include <algorithm>
#include <charconv>

#include "file_follower.hpp"
#include "gzip_transfer.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/file.hpp"
#include "temp_file.hpp"

namespace corvath {

namespace {

// Each of the decompressor's three buffers while the part at the start of the object comes in
// order: as large as one stream's, since the hand-overs to the decompressor set the pace.
constexpr size_t kInOrderBuffer = size_t{256} << 10;
// ... and once the parts come in parallel, when the spool is read into them at the speed of
// memory: smaller buffers keep the decompressor as busy, and leave room for the connections.
constexpr size_t kSpoolReadBuffer = size_t{64} << 10;

bool parseNumber(std::string_view text, uint64_t& value) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

uint64_t connectionsWithinDescriptorLimit() {
  constexpr uint64_t kMargin = 16;
  constexpr uint64_t kPerConnection = 3;
  const std::optional<uint64_t> left = platform::openFilesLeft();
  if (!left) return kMaxRangedConnections;
  return *left > kMargin ? (*left - kMargin) / kPerConnection : 0;
}

// Where the HEAD alone took longer than the ramp's first window, a connection that a step opens
// takes longer still to deliver (its connection or the proxy's tunnel, a TLS handshake and the
// request, where the HEAD may have had a connection already): the window and the set-up after it
// would leave the pipeline waiting for longer than measuring could save. The connections are
// then all opened at once, as with a window of zero.
RangedSettings rampSettings(const RangedSettings& settings, const RemoteMeta& head) {
  RangedSettings ramp = settings;
  if (head.answeredIn >= settings.probeWindow) ramp.probeWindow = std::chrono::milliseconds(0);
  return ramp;
}

}  // namespace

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

PartPlan::PartPlan(uint64_t total, const RangedSettings& settings, uint64_t width)
    : total_(total),
      end_(total),
      width_(width),
      largest_(static_cast<uint64_t>(std::max<int64_t>(settings.partSize, 1))),
      firstSize_(std::clamp<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(settings.firstPartSize, 1)), 1, largest_)) {
  restartAt(0);
}

void PartPlan::restartAt(uint64_t first) {
  next_ = std::min(first, end_);
  taken_ = 0;
  equalShares_ = (end_ - next_ + width_ - 1) / width_ <= largest_;
  share_ = std::max<uint64_t>((end_ - next_) / width_, 1);
  size_ = firstSize_;
  growth_ = std::max<uint64_t>(size_ / 2, 1);
}

uint64_t PartPlan::nextLength() {
  const uint64_t left = end_ - next_;
  if (equalShares_) {
    return ++taken_ == width_ || share_ >= left ? left : share_;
  }
  const uint64_t length = std::min(size_, left);
  size_ = std::min(largest_, size_ + growth_);
  return length;
}

std::pair<uint64_t, uint64_t> PartPlan::take() {
  const uint64_t start = next_;
  const uint64_t length = nextLength();
  next_ += length;
  return {start, length};
}

std::pair<uint64_t, uint64_t> PartPlan::takeLast() {
  const uint64_t length = nextLength();
  end_ -= length;
  return {end_, length};
}

std::pair<uint64_t, uint64_t> PartPlan::takeRest() {
  const uint64_t start = next_;
  next_ = end_;
  return {start, end_ - start};
}

RangedDownload::RangedDownload(const std::string& url, const RemoteMeta& head, const FileHandle& file,
                               std::string path, Written written, ReaderWaited readerWaited)
    : url_(url),
      head_(head),
      file_(file),
      path_(std::move(path)),
      written_(std::move(written)),
      readerWaited_(std::move(readerWaited)) {}

Result<RangedOutcome> RangedDownload::run(const HttpClient& http, const RangedSettings& settings,
                                          const std::function<bool()>& stop) {
  // Declared before the lock: the transfers end, without it, after the lock is given up.
  std::unique_ptr<RangeTransfers> transfers = makeRangeTransfers(http, *this);
  std::unique_lock lock(mutex_);
  transfers_ = transfers.get();
  // Whatever ends the run, the transfers still in flight only end from here on.
  struct Over {
    RangedDownload& self;
    ~Over() {
      self.over_ = true;
      self.transfers_ = nullptr;
    }
  } over{*this};
  const uint64_t total = static_cast<uint64_t>(head_.contentLength);
  const uint64_t width = std::clamp<uint64_t>(
      std::min<uint64_t>(static_cast<uint64_t>(settings.connections), connectionsWithinDescriptorLimit()), 1, total);
  if (Status opened = transfers->open(width); !opened) return opened.error();
  settings_ = &settings;
  plan_ = PartPlan(total, settings, width);
  ramp_.emplace(width, rampSettings(settings, head_), ConnectionRamp::Clock::now());
  buffers_.emplace(settings);
  buffers_->divide(ramp_->allowed());
  if (Status st = startAllowed(true); !st) return st.error();
  for (;;) {
    if (Status advanced = transfers->advance(); !advanced) return advanced.error();
    if (refused_) return RangedOutcome::Refused;
    if (failure_) return *failure_;
    if (active_ == 0) break;
    if (stop()) return RangedOutcome::Complete;  // the reader's error is the one to report
    const auto now = ConnectionRamp::Clock::now();
    if (!flushHeldSince(now - settings.writeDelay)) return *failure_;
    if (!ramp_->settled()) {
      const uint64_t before = ramp_->allowed();
      ramp_->observe(now, {received_, readerWaited_(), transfers->receiverIdle()}, stepPending());
      if (ramp_->allowed() != before && !resizeBuffers()) return *failure_;
      if (ramp_->allowed() > before) {
        for (auto& part : inFlight_) part->ofStep = false;
        // The first step's connections take over from the part that had the rest of the
        // object, right where it now ends. A later step's start round trips after the
        // connections already running take their next parts: theirs are the bytes needed last.
        const bool cut = cutRestOfObject();
        if (Status st = startAllowed(true, !cut); !st) return st.error();
      }
    }
    // Short waits while the ramp measures, and buffers that hold bytes are written soon.
    const auto wait = ramp_->settled() ? std::chrono::milliseconds(250)
                                       : std::clamp(settings.probeWindow / 4, std::chrono::milliseconds(1),
                                                    std::chrono::milliseconds(250));
    transfers->wait(lock, std::max(std::min<std::chrono::milliseconds>(wait, settings.writeDelay),
                                   std::chrono::milliseconds(1)));
  }
  return RangedOutcome::Complete;
}

// Starts parts until as many are in flight as the ramp allows; those that the ramp's last step
// made room for are marked, so that its window waits for their first bytes. `late` parts start
// on new connections while others deliver: they take bytes from the end of the plan.
Status RangedDownload::startAllowed(bool ofStep, bool late) {
  while (active_ < ramp_->allowed() && !plan_.done()) {
    if (Status st = startNext(late); !st) return st;
    inFlight_.back()->ofStep = ofStep;
  }
  return {};
}

// The ramp opens more connections while one part fetches the rest of the object: that part
// ends past what it has received, and the parts after it are planned anew. It goes on until
// the new connections are likely to deliver, so that the reader, which takes the object in
// order, has bytes meanwhile: a new connection takes about three round trips before its first
// byte (the connection or the proxy's tunnel, a TLS handshake, the request), each about as long
// as the part's own request took to its first byte. At least `firstPartSize`, at most what the
// part brings in `stepWait`.
uint64_t RangedDownload::cutMargin(const RangePart& part) const {
  constexpr int kRoundTripsToFirstByte = 3;
  const auto floor = static_cast<uint64_t>(std::max<int64_t>(settings_->firstPartSize, 1));
  if (part.received == 0) return floor;
  using Seconds = std::chrono::duration<double>;
  const auto now = std::chrono::steady_clock::now();
  const Seconds receiving = now - part.firstByteAt;
  if (receiving.count() <= 0) return floor;
  const Seconds untilDelivery = std::min<Seconds>(kRoundTripsToFirstByte * (part.firstByteAt - part.startedAt),
                                                  settings_->stepWait);
  const double bytes = static_cast<double>(part.received) / receiving.count() * untilDelivery.count();
  return std::max(floor, static_cast<uint64_t>(bytes));
}

bool RangedDownload::cutRestOfObject() {
  for (auto& part : inFlight_) {
    if (!part->restOfObject || part->cut) continue;
    const uint64_t end = part->start + part->received + cutMargin(*part);
    if (end >= part->start + part->length) return true;  // nearly done: the part stays whole
    part->length = end - part->start;
    part->cut = true;
    if (part->inOrder) inOrderCut_();
    plan_.restartAt(end);
    return true;
  }
  return false;
}

// Whether a transfer the ramp's last step started has yet to deliver.
bool RangedDownload::stepPending() const {
  return std::any_of(inFlight_.begin(), inFlight_.end(),
                     [](const auto& part) { return part->ofStep && part->received == 0; });
}

// Plans the next part and starts its transfer.
Status RangedDownload::startNext(bool late) {
  // One connection takes the rest of the object in one request: no round trip between parts
  // while the ramp measures, nor where it keeps one connection.
  const bool rest = ramp_->allowed() == 1;
  const auto [start, length] = rest ? plan_.takeRest() : late ? plan_.takeLast() : plan_.take();
  std::unique_ptr<RangePart> part = transfers_->makePart();
  part->start = start;
  part->length = length;
  part->requested = length;
  part->restOfObject = rest;
  part->inOrder = start == 0 && inOrder_;
  part->rangeText = std::to_string(start) + "-" + std::to_string(start + length - 1);
  part->startedAt = std::chrono::steady_clock::now();
  if (!part->inOrder) part->buffer.assign(buffers_->take());
  RangePart& started = *inFlight_.emplace_back(std::move(part));
  Status st = transfers_->start(started);
  if (!st) {
    buffers_->giveBack(started.buffer.release());
    inFlight_.pop_back();
    return st;
  }
  ++active_;
  return {};
}

// Ends a part's transfer and frees all it held; its connection stays for the next part.
void RangedDownload::release(RangePart& part) {
  if (transfers_ != nullptr) transfers_->release(part);
  buffers_->giveBack(part.buffer.release());
  std::erase_if(inFlight_, [&part](const std::unique_ptr<RangePart>& p) { return p.get() == &part; });
  --active_;
}

std::string RangedDownload::describe(const RangePart& part) const {
  return "GET " + url_ + " (bytes " + part.rangeText + ")";
}

Error RangedDownload::changed(const std::string& detail) {
  changed_ = true;
  return Error(url_ + " changed during the download: " + detail);
}

void RangedDownload::fail(Error error) {
  if (!failure_) failure_ = std::move(error);
}

bool RangedDownload::accept(RangePart& part, const ResponseHead& head) {
  if (over_) return false;
  if (head.status == 200 || (head.status >= 300 && head.status <= 399)) {
    refused_ = true;
    return false;
  }
  if (head.status == 412) {
    fail(changed("the server refused bytes " + part.rangeText + " on condition of ETag " + quote(head_.etag)));
    return false;
  }
  if (head.status != 206) {
    fail(Error("HTTP " + std::to_string(head.status) + ": " + describe(part)));
    return false;
  }
  std::string contentRange = head.header("Content-Range");
  std::string encoding = lowerAscii(head.header("Content-Encoding"));
  if (contentRange.empty() || (!encoding.empty() && encoding != "identity")) {
    refused_ = true;
    return false;
  }
  std::optional<ContentRange> sent = parseContentRange(contentRange);
  if (!sent || sent->first != part.start || sent->last != part.start + part.requested - 1 ||
      sent->total != static_cast<uint64_t>(head_.contentLength)) {
    fail(changed("Content-Range " + quote(contentRange) + " for bytes " + part.rangeText));
    return false;
  }
  if (std::string etag = respETag(head); !etag.empty() && etag != head_.etag) {
    fail(changed("ETag " + quote(etag) + " instead of " + quote(head_.etag)));
    return false;
  }
  part.accepted = true;
  return true;
}

bool RangedDownload::body(RangePart& part, std::span<const uint8_t> bytes) {
  if (!part.accepted || over_) return false;
  if (part.received + bytes.size() > part.length) {
    if (!part.cut) {
      fail(Error(describe(part) + ": the response holds more bytes than the range"));
      return false;
    }
    bytes = bytes.first(static_cast<size_t>(part.length - part.received));  // less than bytes.size()
  }
  if (part.received == 0) part.firstByteAt = std::chrono::steady_clock::now();
  part.received += bytes.size();
  received_ += bytes.size();
  if (part.inOrder) return takeInOrder(part, bytes);
  if (part.buffer.capacity() == 0) return writeAt(part, bytes);
  const auto now = PartBuffer::Clock::now();
  while (!bytes.empty()) {
    bytes = bytes.subspan(part.buffer.gather(bytes, now));
    if (part.buffer.full() && !flush(part)) return false;
  }
  if (part.received != part.length) return true;
  // A part cut short ends its transfer here; the rest of its response is never read.
  return flush(part) && !part.cut;
}

bool RangedDownload::flush(RangePart& part) {
  if (part.buffer.empty()) return true;
  const bool written = writeAt(part, part.buffer.held());
  part.buffer.clear();
  return written;
}

// Writes what parts have held since before `since`, so that a slow part does not keep its
// bytes from the reader; false after a write error.
bool RangedDownload::flushHeldSince(PartBuffer::Clock::time_point since) {
  for (auto& part : inFlight_) {
    if (!part->buffer.empty() && part->buffer.since() <= since && !flush(*part)) return false;
  }
  return true;
}

// The parts in flight share the write buffer anew when the ramp changes the connections.
bool RangedDownload::resizeBuffers() {
  for (auto& part : inFlight_) {
    if (!flush(*part)) return false;
    buffers_->giveBack(part->buffer.release());
  }
  buffers_->divide(std::max<uint64_t>(ramp_->allowed(), inFlight_.size()));
  // The part that goes to the in-order reader writes nothing: its share is left to the others.
  for (auto& part : inFlight_) {
    if (!part->inOrder) part->buffer.assign(buffers_->take());
  }
  return true;
}

// How far the file's prefix is written: every part before the next one to plan is done,
// unless it is still in flight.
uint64_t RangedDownload::writtenPrefix() const {
  uint64_t prefix = plan_.next();
  for (const auto& open : inFlight_) {
    if (open->flushed != open->length) prefix = std::min(prefix, open->start + open->flushed);
  }
  return prefix;
}

// Writes bytes of a part at their offset, and tells the reader of the file how far its
// prefix is written; false after a write error.
bool RangedDownload::writeAt(RangePart& part, std::span<const uint8_t> bytes) {
  if (Status written = platform::writeAllAt(file_, bytes, part.start + part.flushed, path_); !written) {
    fail(written.error());
    return false;
  }
  part.flushed += bytes.size();
  written_(bytes.size(), writtenPrefix());
  return true;
}

// Hands bytes of the part at the start of the object to the in-order reader; once the part
// has all its bytes, the file's reader starts where it ends. False when the reader failed, or
// where a part cut short is done.
bool RangedDownload::takeInOrder(RangePart& part, std::span<const uint8_t> bytes) {
  if (!inOrder_(bytes)) {
    fail(Error(describe(part) + ": the reader of the bytes failed"));
    return false;
  }
  part.flushed += bytes.size();
  if (part.flushed != part.length) return true;
  inOrderEnded_(part.start + part.length);
  written_(0, writtenPrefix());
  return !part.cut;
}

void RangedDownload::complete(RangePart& part, std::optional<Error> failure) {
  // A part cut short has ended its own transfer once it had all its bytes.
  if (part.cut && part.flushed == part.length) failure.reset();
  if (!over_ && !refused_ && !failure_) {
    if (failure) {
      fail(std::move(*failure));
    } else if (flush(part) && part.flushed != part.length) {  // a write error is the failure otherwise
      fail(Error(describe(part) + ": the response ended after " + std::to_string(part.received) + " of " +
                 std::to_string(part.length) + " bytes"));
    }
  }
  // The part's transfer is over; its connection goes to the next part, unless the ramp now
  // allows fewer.
  // A part cut short closed its connection: the part that follows it waits for a new one.
  const bool late = part.cut;
  release(part);
  if (!over_ && !failure_ && !refused_) {
    if (Status st = startAllowed(false, late); !st) fail(st.error());
  }
}

namespace {

Result<std::optional<Downloaded>> fetchRawRanges(const HttpClient& http, const std::string& url,
                                                  const RemoteMeta& head, RangedTarget& target,
                                                  const RangedSettings& settings, bool& changed) {
  if (Status begun = target.begin(head); !begun) return begun.error();
  RangedDownload download(url, head, target.file(), target.path(),
                          [&](size_t bytes, uint64_t prefix) { target.rangesWritten(bytes, prefix); },
                          [&target] { return target.readerWaited(); });
  Result<RangedOutcome> outcome = download.run(http, settings, [] { return false; });
  changed = download.objectChanged();
  if (!outcome) return outcome.error();
  if (*outcome == RangedOutcome::Refused) return std::optional<Downloaded>();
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
  GunzipSink gunzip(target, kInOrderBuffer);
  if (Status begun = gunzip.begin(head); !begun) return begun.error();
  // Declared after the decompressor it feeds, so that it stops first.
  // The spool is read straight into the decompressor's buffers, from where the part at the
  // start of the object ends: that part goes to the decompressor as it arrives.
  FileFollower follower(
      *spool, spoolName, [&gunzip](std::span<const uint8_t> bytes) { return gunzip.commit(bytes.size()); },
      [&gunzip] { return gunzip.space(); }, true);
  RangedDownload download(url, head, *spool, spoolName, [&](size_t, uint64_t prefix) { follower.written(prefix); },
                          [&follower] { return std::optional<std::chrono::nanoseconds>(follower.waited()); });
  std::optional<Error> inOrderError;
  download.takeStartInOrder(
      [&](std::span<const uint8_t> bytes) {
        Status written = gunzip.write(bytes);
        if (!written) inOrderError = written.error();
        return written.ok();
      },
      [&follower](uint64_t end) { follower.start(end); },
      [&] {
        // The large buffers are given back before the other connections add theirs.
        if (Status resized = gunzip.resize(kSpoolReadBuffer); !resized) inOrderError = resized.error();
      });
  Result<RangedOutcome> outcome = download.run(http, settings, [&] { return follower.failed(); });
  changed = download.objectChanged();
  if (inOrderError) {
    gunzip.settle();
    return gzipFailure(gunzip.decoder(), url, std::move(*inOrderError));
  }
  if (follower.failed()) {
    Status read = follower.finish();
    gunzip.settle();
    return gzipFailure(gunzip.decoder(), url, read.error());
  }
  if (!outcome) return outcome.error();
  if (*outcome == RangedOutcome::Refused) return std::optional<Downloaded>();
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
