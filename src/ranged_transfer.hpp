#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "gzip_transfer.hpp"
#include "http_client.hpp"
#include "install.hpp"

namespace corvath {

// The most connections one ranged download opens.
inline constexpr int kMaxRangedConnections = 64;

struct RangedSettings {
  // Connections of one ranged download; 1 turns ranged downloads off.
  int connections = 8;
  // Smaller objects come in one stream: for them the extra round trips cost more than they save.
  int64_t minimumSize = int64_t{8} << 20;
  // An object of at most `partSize` per connection comes in equal parts, one per connection. A
  // larger one comes in parts that grow from `firstPartSize`, each half of it larger than the
  // one before, up to `partSize`; each connection takes the next part when its last one is
  // done. The small first parts let the digest and the decompressor, which follow the written
  // prefix in order, start soon after the first bytes arrive; the larger later ones keep the
  // idle round trip between two parts of a connection a small share of its time.
  int64_t firstPartSize = int64_t{2} << 20;
  int64_t partSize = int64_t{8} << 20;
  // Further connections are opened only where they pay (see ConnectionRamp): a download starts
  // on one, and measures over a `probeWindow` of arriving bytes how much more the pipeline could
  // take; it opens as many as that needs in one step where that would raise the rate by at least
  // `minimumGain` (a fraction), and keeps them where they did. The window after a step opens
  // once its connections deliver, or `stepWait` after the step. A window of zero opens them all
  // at once, and so does a download whose HEAD took at least a window to its answer: there a new
  // connection takes longer to deliver than the window measures, and measuring costs more than
  // it can save.
  std::chrono::milliseconds probeWindow{50};
  double minimumGain = 0.25;
  std::chrono::milliseconds stepWait{1000};
  // What the parts in flight gather, together, before writing it at their offsets, and the
  // longest a part holds bytes back from the reader of the file.
  int64_t writeBuffer = int64_t{256} << 10;
  std::chrono::milliseconds writeDelay{50};
};

// How many connections a ranged download keeps busy. It starts with one, the cheapest way: on a
// fast link one stream already brings what the digest and the decompressor can take, and more
// connections only cost handshakes, CPU and memory. A window opens once the connections of the
// last step all deliver (or the step wait after the step, whichever comes first). At its end the
// ramp knows the arriving rate, the rate of each connection, and how much of the window the
// reader of the written bytes and the receiving thread spent waiting: a part that waits for a
// share w of the time could take 1/(1-w) times the rate. The smaller of the two capacities,
// divided by the rate of a connection, is the count of connections the pipeline can use; the
// ramp opens them in one step where they would raise the rate by the minimum gain and the window
// before showed room for a step as well (one window alone may have caught the machine busy
// elsewhere). A window that shows clear room (both waited at least half of it) at a steady rate
// (its second half no faster than its first) is enough alone, and opens the connections for
// twice the capacity: a link that holds each connection back leaves both waiting most of every
// window, a busy machine seldom does, a fast link never, and a link still starting up brings
// more and more. The window after a step checks it: where the rate rose by less than half the
// minimum gain the step is undone; where it rose by less than the minimum gain, only the
// connections that the rate needs at the old rate of a connection stay; where the step paid in
// full, it is kept (new connections may still be speeding up: cutting them would cost time,
// keeping a few too many costs only memory), and the next step is weighed the same way. Where no
// step would pay, the next window measures again; once a step is undone or cut, or the limit is
// reached, the count stays.
class ConnectionRamp {
 public:
  using Clock = std::chrono::steady_clock;

  // What the download has seen so far, as running totals.
  struct Totals {
    uint64_t received = 0;  // body bytes
    // How long the reader of the written bytes has waited for them (nullopt: nothing reads them
    // while they arrive).
    std::optional<Clock::duration> readerWaited;
    Clock::duration receiverIdle{};  // how long the receiving thread has waited for the network
  };

  ConnectionRamp(uint64_t limit, const RangedSettings& settings, Clock::time_point now);

  uint64_t allowed() const { return allowed_; }
  bool settled() const { return settled_; }

  // What the download sees at `now`: its totals, and whether a transfer started by the last
  // step has yet to deliver its first byte.
  void observe(Clock::time_point now, const Totals& totals, bool stepPending);

 private:
  // Decides at the end of a window that measured `rate` bytes a second.
  void decide(Clock::time_point now, double rate, const Totals& totals, Clock::duration elapsed);
  void startWindow(Clock::time_point now, const Totals& totals);
  double capacity(double rate, const Totals& totals, Clock::duration elapsed) const;
  bool steady(Clock::time_point now, const Totals& totals) const;

  uint64_t limit_;
  std::chrono::milliseconds window_;
  std::chrono::milliseconds stepWait_;
  double minimumGain_;
  uint64_t allowed_ = 1;
  uint64_t previousAllowed_ = 1;
  std::optional<double> previousRate_;  // bytes a second of the window before the last step
  bool roomBefore_ = false;  // the last window showed room for more connections
  bool settled_ = false;
  bool windowOpen_ = false;
  Clock::time_point stepTime_;  // when the connections last changed
  Clock::time_point windowStart_;
  Totals start_;
  struct Middle {
    Clock::time_point at;
    uint64_t received;
  };
  std::optional<Middle> middle_;  // the window's first sample past its middle
};

// How long the receiving side of transfers that run on several threads has waited for the
// network: while every worker that has a part waits for it at once, none has bytes to hand
// over. Not thread-safe: the workers call it under a lock of their own.
class ReceiversIdle {
 public:
  using Clock = ConnectionRamp::Clock;

  // A worker takes up a part, or is done with it; it does not wait then.
  void join(Clock::time_point now) { change(working_, true, now); }
  void leave(Clock::time_point now) { change(working_, false, now); }
  // A worker with a part starts or stops waiting for the network.
  void wait(Clock::time_point now) { change(waiting_, true, now); }
  void resume(Clock::time_point now) { change(waiting_, false, now); }
  // The time every worker with a part waited at once, up to `now`.
  Clock::duration total(Clock::time_point now) const;

 private:
  bool allWaiting() const { return working_ > 0 && waiting_ == working_; }
  void change(uint64_t& counter, bool up, Clock::time_point now);

  uint64_t working_ = 0;  // workers with a part
  uint64_t waiting_ = 0;  // of those, the ones waiting for the network
  Clock::duration idle_{};  // counted up to since_
  Clock::time_point since_;
};

// What one part in flight gathers before it is written: the transfer hands over a TLS record
// (up to 16 KiB) at a time, and writing each at once would cost a system call, and a wake-up of
// the reader of the file, per record. It gathers into a share of a SharedWriteBuffer.
class PartBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  // Gathers into `storage` from now on; only while it holds nothing.
  void assign(std::span<uint8_t> storage) { storage_ = storage; }
  // Gives up its storage, which it must have emptied.
  std::span<uint8_t> release() { return std::exchange(storage_, {}); }
  size_t capacity() const { return storage_.size(); }
  // Takes what fits of `bytes`; returns how many it took.
  size_t gather(std::span<const uint8_t> bytes, Clock::time_point now);
  bool full() const { return held_ == storage_.size(); }
  bool empty() const { return held_ == 0; }
  std::span<const uint8_t> held() const { return storage_.first(held_); }
  // When the oldest byte it holds came.
  Clock::time_point since() const { return since_; }
  void clear() { held_ = 0; }

 private:
  std::span<uint8_t> storage_;
  size_t held_ = 0;
  Clock::time_point since_;
};

// The capacity of each part's share of the settings' write buffer while `parts` are in flight,
// in whole TLS records and at least one; 0 without a write buffer.
size_t partBufferSize(const RangedSettings& settings, uint64_t parts);

// The write buffer of a ranged download: one block, so that what the parts gather stays within
// it however often they come and go, divided into equal shares for the parts in flight.
class SharedWriteBuffer {
 public:
  explicit SharedWriteBuffer(const RangedSettings& settings) : settings_(settings) {}

  // Divides the block anew into shares for `parts`; every share must be back.
  void divide(uint64_t parts);
  // A free share; an empty one when none is left.
  std::span<uint8_t> take();
  void giveBack(std::span<uint8_t> share);

 private:
  const RangedSettings& settings_;
  std::unique_ptr<uint8_t[]> block_;
  size_t blockSize_ = 0;
  size_t shareSize_ = 0;
  std::vector<size_t> free_;  // the first bytes of the free shares
};

// How the downloads of one run use ranges: the settings, and whether a server of the run
// answered a range request with the whole object (or without saying which range it sent), after
// which every later download of the run takes one stream. The run holds it.
struct RangePolicy {
  RangedSettings settings;
  bool refused = false;
};

// A copy chosen by a HEAD, and the run's policy for fetching it as ranges.
struct RangedChoice {
  RemoteMeta head;
  RangePolicy& policy;
  // A ranged attempt found the object changed since `head`: the next attempt asks again.
  bool stale = false;
};

// The settings from the value of CORVATH_CONNECTIONS (a whole number from 1 to 64; empty: 8).
// Any other value is ignored with a warning.
RangedSettings rangedSettingsFrom(std::string_view connections);

// Whether the object that `head` describes is fetched as ranges: the build's transport fetches
// ranges (see transport.hpp), the object is large enough, the server
// offers byte ranges, it has a strong ETag for the ranges' condition (a weak or missing one
// means one stream), and no server of this run has refused them.
bool wantsRanges(const RemoteMeta& head, const RangePolicy& policy);

// Whether the next attempt at `url` takes ranges. After an attempt found the object changed, a
// new HEAD of `url` describes it first; where that HEAD fails, the attempt takes one stream.
bool rangesForAttempt(HttpClient& http, const std::string& url, RangedChoice& choice);

// Where a ranged download puts the object. The raw copy is written into `file()` at
// each range's offset; the compressed copy's decompressed bytes go to the sink's write() in
// order. begin() comes first in both cases, with what the HEAD reported of the object.
class RangedTarget : public BodySink {
 public:
  virtual const FileHandle& file() const = 0;
  virtual const std::string& path() const = 0;
  // The directory the file is in, where a compressed copy's spool goes.
  virtual const DestDir& dir() const = 0;
  // `bytes` more bytes of a raw copy are written at their offsets, and the first `prefix`
  // bytes of the file are now all written.
  virtual void rangesWritten(size_t bytes, uint64_t prefix) = 0;
  // How long whatever reads the written prefix of a raw copy (its digest) has waited for more
  // so far; nullopt where nothing reads it while the ranges arrive.
  virtual std::optional<std::chrono::nanoseconds> readerWaited() const { return std::nullopt; }
};

// Fetches the object at `url` as byte ranges over parallel connections (no more than the
// descriptor limit leaves room for, besides those open), planning each part as a connection
// takes it and freeing it when it is done, each range request on
// condition that the object still has the ETag of the choice's head; when it no longer has,
// the choice is marked stale. The compressed copy is spooled into
// an unnamed file in the target's directory, decompressed and digested in order while later
// ranges still arrive, and checked as a single-stream download would check it. The ETag and
// the full-object checksum to verify are the HEAD's (a range response carries no checksum).
// Returns what a single-stream transfer would (the raw copy is checked afterwards from its
// read-back); nullopt when a server answered a range with the whole object or without naming the range it
// sent, in which case the target holds nothing usable and the choice's policy marks ranges
// refused: this and every later download of the run take one stream.
Result<std::optional<Downloaded>> fetchRanged(HttpClient& http, const std::string& url, RangedChoice& choice,
                                              Copy copy, RangedTarget& target);

}  // namespace corvath
