#pragma once

// The transport-neutral half of a ranged download: the part plan, the check of each range's
// response head, the parts' write buffer, the written-prefix bookkeeping and the connection ramp. A transport supplies
// the transfers (RangeTransfers): libcurl's multi interface on one thread, or WinHTTP requests
// on worker threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "http_client.hpp"
#include "platform/file_handle.hpp"
#include "ranged_transfer.hpp"
#include "response_head.hpp"

namespace corvath {

// "bytes <first>-<last>/<total>" of a Content-Range header.
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
};
std::optional<ContentRange> parseContentRange(std::string_view text);

// The parts of an object, planned one at a time as connections take them (see RangedSettings),
// so that what a download holds depends on its connections, not on the object's length.
class PartPlan {
 public:
  PartPlan() = default;
  // The parts of the object's bytes.
  PartPlan(uint64_t total, const RangedSettings& settings, uint64_t width);

  bool done() const { return next_ >= end_; }
  // The first byte of the next part; the object's length once every part is planned.
  uint64_t next() const { return done() ? total_ : next_; }

  // The next part: its first byte and its length.
  std::pair<uint64_t, uint64_t> take();
  // A part as take() would size it, from the end of what is left: for a connection that starts
  // later than the others, at bytes an in-order reader needs last.
  std::pair<uint64_t, uint64_t> takeLast();
  // The rest of the object as one part.
  std::pair<uint64_t, uint64_t> takeRest();
  // Plans the bytes from `first` on anew, up to those already taken from the end: where a part
  // that took the rest is cut short.
  void restartAt(uint64_t first);

 private:
  uint64_t nextLength();

  uint64_t total_ = 0;
  uint64_t end_ = 0;  // the parts taken from the end begin here
  uint64_t width_ = 1;
  uint64_t largest_ = 1;
  uint64_t firstSize_ = 1;
  bool equalShares_ = true;
  uint64_t share_ = 1;  // with equal shares
  uint64_t size_ = 1;
  uint64_t growth_ = 1;
  uint64_t taken_ = 0;
  uint64_t next_ = 0;
};

// A part of the object being fetched; it exists only while the part is in flight, so what its
// transfer holds (its response head among it) is freed when the part is done. Transports
// derive their own transfer state from it.
struct RangePart {
  virtual ~RangePart() = default;
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t received = 0;  // body bytes taken in
  uint64_t flushed = 0;   // of those, written to the file
  PartBuffer buffer;      // taken in, not yet written
  bool accepted = false;  // the response is this range of the expected object
  bool ofStep = false;    // started when the ramp allowed more connections
  // Asked for the rest of the object while the download had one connection; once the ramp
  // opens more, the part is cut short: the rest goes to the new connections, and the part's
  // transfer ends (closing its connection) when it reaches the new `length`.
  bool restOfObject = false;
  bool cut = false;
  bool inOrder = false;  // its bytes go to the download's in-order reader, not to the file
  uint64_t requested = 0;  // the length asked for
  std::chrono::steady_clock::time_point startedAt{};  // when its request went out
  std::chrono::steady_clock::time_point firstByteAt{};  // when its first body byte came
  std::string rangeText;  // "<first>-<last>", as asked for
};

class RangedDownload;

// The transfers of one ranged download, as a transport makes them. The download calls every
// member but the destructor with its lock held (see RangedDownload::lock()); a transfer reports
// back to the download, also with the lock held, through accept(), body() and complete().
class RangeTransfers {
 public:
  // Ends every transfer still in flight (their parts are still alive then) and waits for them;
  // called without the lock.
  virtual ~RangeTransfers() = default;
  // Before the first part: at most `width` parts will be in flight at once.
  virtual Status open(uint64_t width) = 0;
  // A new part, not yet in flight.
  virtual std::unique_ptr<RangePart> makePart() = 0;
  // Starts the transfer of a part made by makePart().
  virtual Status start(RangePart& part) = 0;
  // The part's transfer is over (or abandoned); the part is freed after this.
  virtual void release(RangePart& part) = 0;
  // Moves the transfers along: whatever has happened since the last call is reported.
  virtual Status advance() = 0;
  // Waits up to `timeout` for something to happen, with `lock` released meanwhile.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) = 0;
  // How long the receiving side has waited for the network so far (see ConnectionRamp).
  virtual ConnectionRamp::Clock::duration receiverIdle() const = 0;
};

// The transfers of the build's transport for `download`, which they report to (defined once per
// transport: ranged_transfer_curl.cpp, ranged_transfer_winhttp.cpp).
std::unique_ptr<RangeTransfers> makeRangeTransfers(const HttpClient& http, RangedDownload& download);

enum class RangedOutcome { Complete, Refused };

// The ranges of one object, fetched in parallel and written at their offsets.
class RangedDownload {
 public:
  using Written = std::function<void(size_t bytes, uint64_t prefix)>;
  // How long the reader of the written prefix has waited for it so far (see ConnectionRamp).
  using ReaderWaited = std::function<std::optional<std::chrono::nanoseconds>()>;

  // Takes the bytes at the start of the object in order as they arrive; false when it failed.
  using InOrder = std::function<bool(std::span<const uint8_t>)>;
  // The bytes before `end` went to the in-order reader: the file's bytes begin there.
  using InOrderEnded = std::function<void(uint64_t end)>;

  RangedDownload(const std::string& url, const RemoteMeta& head, const FileHandle& file, std::string path,
                 Written written, ReaderWaited readerWaited);
  // The part at the start of the object goes to `inOrder` instead of the file, and `ended` is
  // told where it ended: the file's reader starts there. One stream's pipeline, without the
  // write and the read back, for as long as that part runs (while the download has one
  // connection, the whole object).
  // `cut` is told when that part is cut short, the other parts about to come in parallel.
  void takeStartInOrder(InOrder inOrder, InOrderEnded ended, std::function<void()> cut) {
    inOrder_ = std::move(inOrder);
    inOrderEnded_ = std::move(ended);
    inOrderCut_ = std::move(cut);
  }
  RangedDownload(const RangedDownload&) = delete;
  RangedDownload& operator=(const RangedDownload&) = delete;

  // Fetches every part over the transport of `http`; `stop` is asked now and then whether a
  // reader of the file has failed. Every transfer has ended when it returns.
  Result<RangedOutcome> run(const HttpClient& http, const RangedSettings& settings,
                            const std::function<bool()>& stop);

  // Whether the download failed because the object is no longer the one the HEAD described.
  bool objectChanged() const { return changed_; }

  // For the transfers, each with the lock held.
  const std::string& url() const { return url_; }
  const RemoteMeta& object() const { return head_; }
  std::mutex& lock() { return mutex_; }
  // "GET <url> (bytes <first>-<last>)", what a part's errors are about.
  std::string describe(const RangePart& part) const;
  // Checks a part's final response head; false ends its transfer.
  bool accept(RangePart& part, const ResponseHead& head);
  // Takes in body bytes of a part, gathered in its share of the write buffer and written at
  // their offset when the share is full and at the part's end; false ends its transfer.
  bool body(RangePart& part, std::span<const uint8_t> bytes);
  // A part's transfer is over, failed with `failure` unless that is empty; frees the part and
  // starts the next ones the ramp allows.
  void complete(RangePart& part, std::optional<Error> failure);

 private:
  Status startAllowed(bool ofStep, bool late = false);
  bool cutRestOfObject();
  uint64_t cutMargin(const RangePart& part) const;
  bool stepPending() const;
  Status startNext(bool late);
  void release(RangePart& part);
  bool flush(RangePart& part);
  bool flushHeldSince(PartBuffer::Clock::time_point since);
  bool resizeBuffers();
  bool writeAt(RangePart& part, std::span<const uint8_t> bytes);
  bool takeInOrder(RangePart& part, std::span<const uint8_t> bytes);
  uint64_t writtenPrefix() const;
  Error changed(const std::string& detail);
  void fail(Error error);

  const std::string& url_;
  const RemoteMeta& head_;
  const FileHandle& file_;
  std::string path_;
  Written written_;
  ReaderWaited readerWaited_;
  InOrder inOrder_;
  InOrderEnded inOrderEnded_;
  std::function<void()> inOrderCut_;
  std::mutex mutex_;
  RangeTransfers* transfers_ = nullptr;  // while run() runs
  const RangedSettings* settings_ = nullptr;  // while run() runs
  PartPlan plan_;
  std::optional<ConnectionRamp> ramp_;
  std::optional<SharedWriteBuffer> buffers_;  // before the parts, which hold shares of it
  uint64_t received_ = 0;  // body bytes of every part so far
  std::vector<std::unique_ptr<RangePart>> inFlight_;  // at most one per connection
  uint64_t active_ = 0;  // parts being fetched
  std::optional<Error> failure_;
  bool refused_ = false;
  bool changed_ = false;
  bool over_ = false;  // run() has its result: transfers still in flight only end
};

}  // namespace corvath
