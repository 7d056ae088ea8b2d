// The ranges of a download over WinHTTP: each part one request, sent by a worker thread with
// WinHTTP's synchronous calls through the transport's own request path, so that the ranges
// keep its proxy, certificate check, time limits and messages. A worker is one connection:
// it takes the next part when its last one is done, and WinHTTP gives it the connection back.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "checksum.hpp"
#include "platform/interrupts.hpp"
#include "ranged_download.hpp"
#include "winhttp_transport.hpp"

namespace corvath {

namespace {

// A part's bytes are gathered in its share of the download's write buffer: a read need take no
// more than what arrives between two reads, and the connections hold little besides.
constexpr size_t kRangeReadSize = size_t{64} << 10;

class WinHttpRanges : public RangeTransfers {
 public:
  WinHttpRanges(const HttpClient& http, RangedDownload& download) : http_(http), download_(download) {}

  // Requests still in flight are cancelled: a server that has stopped sending holds up no one.
  ~WinHttpRanges() override {
    {
      std::lock_guard hold(download_.lock());
      stopping_ = true;
    }
    work_.notify_all();
    for (const auto& cancel : cancels_) cancel->cancel();
    for (std::thread& worker : workers_) worker.join();
  }

  WinHttpRanges(const WinHttpRanges&) = delete;
  WinHttpRanges& operator=(const WinHttpRanges&) = delete;

  Status open(uint64_t width) override {
    // The client's transport keeps the HEAD's connection and the certificate it verified; a
    // client that has made no request yet has none, and the ranges get one of their own.
    transport_ = http_.startedTransport();
    if (transport_ == nullptr) {
      ownTransport_ = makeTransport(http_.settings());
      transport_ = ownTransport_.get();
    }
    width_ = width;
    workers_.reserve(width);
    cancels_.reserve(width);
    return {};
  }

  std::unique_ptr<RangePart> makePart() override { return std::make_unique<RangePart>(); }

  // The part goes to a worker that waits for one, or to a new worker while there are fewer than
  // the download's connections; a part beyond that waits for the first worker to be done.
  Status start(RangePart& part) override {
    if (first_ == nullptr) first_ = &part;
    queue_.push_back(&part);
    if (waiting_ < queue_.size() && workers_.size() < width_) {
      RequestCancel& cancel = *cancels_.emplace_back(std::make_unique<RequestCancel>());
      try {
        InterruptsBlocked blocked;  // interrupts go to the thread that registers clean-ups
        workers_.emplace_back([this, &cancel] { work(cancel); });
      } catch (const std::system_error&) {
        cancels_.pop_back();
        queue_.pop_back();
        return Error("GET " + download_.url() + ": could not set up parallel connections");
      }
    }
    work_.notify_one();
    return {};
  }

  // The worker's request has ended by the time its part is released.
  void release(RangePart&) override {}

  // The workers report as they go.
  Status advance() override { return {}; }

  void wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) override {
    progress_.wait_for(lock, timeout);
  }

  // The workers receive in parallel: the receiving side waits only while every worker with a
  // part waits for the network (for its response, or in WinHttpQueryDataAvailable for more).
  ConnectionRamp::Clock::duration receiverIdle() const override {
    return idle_.total(ConnectionRamp::Clock::now());
  }

 private:
  // Takes in one part's response: its head and body go to the download under its lock.
  class PartReader : public ResponseReader {
   public:
    // `waiting`: whether the worker waits for the network, guarded by the download's lock.
    PartReader(WinHttpRanges& owner, RangePart& part, bool& waiting)
        : owner_(owner), part_(part), waiting_(waiting) {}

    bool headerLine(std::string_view line) override {
      if (readHeaderLine(line, head_) != HeaderLine::End || head_.status < 200) return true;
      std::lock_guard hold(owner_.download_.lock());
      owner_.setWaiting(waiting_, false);
      owner_.answered(part_);
      accepted_ = owner_.download_.accept(part_, head_);
      return accepted_;
    }

    bool body(std::span<const uint8_t> bytes) override {
      std::lock_guard hold(owner_.download_.lock());
      owner_.setWaiting(waiting_, false);
      return owner_.download_.body(part_, bytes);
    }

    // Asked before each wait for more of the body.
    bool keepWaiting() override {
      std::lock_guard hold(owner_.download_.lock());
      owner_.setWaiting(waiting_, true);
      return !owner_.stopping_;
    }

    bool responseBegun() const override { return head_.status != 0; }
    bool headComplete() const override { return accepted_; }
    bool cutOff() const override { return false; }

   private:
    WinHttpRanges& owner_;
    RangePart& part_;
    bool& waiting_;
    ResponseHead head_;
    bool accepted_ = false;
  };

  // The first part goes out alone, so that it takes the connection the HEAD left behind (WinHTTP
  // hands a kept connection to whichever request comes first); the others wait for its answer,
  // which costs nothing while the ramp starts on one connection anyway.
  bool mayTake() const { return !queue_.empty() && (firstAnswered_ || queue_.front() == first_); }

  // The first part's request has had its answer, or has ended without one.
  void answered(const RangePart& part) {
    if (&part != first_ || firstAnswered_) return;
    firstAnswered_ = true;
    work_.notify_all();
  }

  // A worker: parts one after another until the download ends.
  void work(RequestCancel& cancel) {
    std::unique_lock lock(download_.lock());
    ++waiting_;
    for (;;) {
      work_.wait(lock, [this] { return stopping_ || mayTake(); });
      if (stopping_) break;
      RangePart& part = *queue_.front();
      queue_.pop_front();
      --waiting_;
      // The request goes out, and the worker waits for its answer.
      bool onNetwork = false;
      idle_.join(ConnectionRamp::Clock::now());
      setWaiting(onNetwork, true);
      lock.unlock();
      std::optional<Error> failure = fetch(part, cancel, onNetwork);
      lock.lock();
      setWaiting(onNetwork, false);
      idle_.leave(ConnectionRamp::Clock::now());
      answered(part);
      // Waiting again already while the download hands out the next part.
      ++waiting_;
      download_.complete(part, std::move(failure));
      progress_.notify_one();
    }
    --waiting_;
  }

  // One part's request, on condition that the object still has the ETag of the HEAD (the server
  // answers 412 otherwise).
  std::optional<Error> fetch(RangePart& part, RequestCancel& cancel, bool& onNetwork) {
    TransferRequest request;
    request.method = Method::Get;
    request.url = download_.url();
    request.headerLines = {"Range: bytes=" + part.rangeText, "If-Match: \"" + download_.object().etag + "\"",
                           std::string(kChecksumModeHeader)};
    request.timeLimit = http_.settings().getTimeLimit;
    PartReader reader(*this, part, onNetwork);
    Status done =
        performConcurrently(*transport_, request, reader, download_.describe(part), &cancel, kRangeReadSize);
    if (!done) return done.error();
    return std::nullopt;
  }

  // A worker's `waiting` for the network becomes `now`.
  void setWaiting(bool& waiting, bool now) {
    if (waiting == now) return;
    waiting = now;
    const auto at = ConnectionRamp::Clock::now();
    if (now) {
      idle_.wait(at);
    } else {
      idle_.resume(at);
    }
  }

  const HttpClient& http_;
  RangedDownload& download_;
  std::unique_ptr<Transport> ownTransport_;
  const Transport* transport_ = nullptr;
  uint64_t width_ = 1;
  // Guarded by the download's lock:
  std::deque<RangePart*> queue_;  // started parts no worker has taken yet
  const RangePart* first_ = nullptr;
  bool firstAnswered_ = false;
  size_t waiting_ = 0;            // workers waiting for a part
  ReceiversIdle idle_;
  bool stopping_ = false;
  std::condition_variable work_;      // the workers: a part queued, or stop
  std::condition_variable progress_;  // the download: a part is done
  std::vector<std::unique_ptr<RequestCancel>> cancels_;  // one per worker
  std::vector<std::thread> workers_;
};

}  // namespace

std::unique_ptr<RangeTransfers> makeRangeTransfers(const HttpClient& http, RangedDownload& download) {
  return std::make_unique<WinHttpRanges>(http, download);
}

}  // namespace corvath
