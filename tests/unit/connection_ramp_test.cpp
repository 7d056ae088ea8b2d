// How many connections a ranged download opens, driven by simulated links and readers.

#include "ranged_transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace corvath {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionRamp::Clock;

// A link and the pipeline behind it: what `n` connections bring in a second, the pace of the
// reader of the written bytes (0: no reader) and of the receiving thread (0: it never is the
// limit), and how long a new connection takes before its first byte. The reader and the
// receiving thread wait for the share of the time that the bytes arrive slower than they take
// them.
struct Link {
  double bytesPerSecond(uint64_t n) const {
    const double rate = std::min(perConnection * static_cast<double>(n), total);
    return receiverPace > 0 ? std::min(rate, receiverPace) : rate;
  }
  double perConnection;
  double total;
  double readerPace;
  double receiverPace = 0;
  std::chrono::milliseconds firstByte = 120ms;
  // Until then the receiving thread is as busy as the bytes keep it (another program takes the
  // rest of the machine's time).
  std::chrono::milliseconds busyUntil = 0ms;
  // Until then the link is starting up (TCP's slow start, a server warming up): it brings a
  // share of its rate that grows from a tenth to the whole.
  std::chrono::milliseconds slowUntil = 0ms;
};

struct Outcome {
  uint64_t allowed;
  bool settled;
  std::vector<uint64_t> steps;  // every count the ramp allowed, in order
};

// The share of `tick` that a part of pace `pace` waits for bytes arriving at `rate`.
Clock::duration waitedOf(double rate, double pace, Clock::duration tick) {
  if (pace <= 0 || rate >= pace) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(tick * (1.0 - rate / pace));
}

// Drives a ramp over `link` for `duration` in steps of 5 ms.
Outcome drive(const Link& link, uint64_t limit, RangedSettings settings, std::chrono::milliseconds duration = 5s) {
  constexpr auto kTick = 5ms;
  Clock::time_point now{};
  ConnectionRamp ramp(limit, settings, now);
  Outcome out{ramp.allowed(), ramp.settled(), {ramp.allowed()}};
  double received = 0;
  ConnectionRamp::Totals totals;
  if (link.readerPace > 0) totals.readerWaited = Clock::duration::zero();
  uint64_t opened = ramp.allowed();
  uint64_t before = opened;  // the connections before the last step
  Clock::time_point openedAt = now - link.firstByte;
  for (auto t = 0ms; t < duration; t += kTick) {
    now += kTick;
    const uint64_t allowed = ramp.allowed();
    if (allowed != opened) {
      before = std::min(opened, allowed);
      opened = allowed;
      openedAt = now;
    }
    // Connections added by the last step deliver only after their first round trips.
    const bool pending = now - openedAt < link.firstByte;
    const bool slow = t < link.slowUntil;
    const double share = slow ? std::max(0.1, std::chrono::duration<double>(t) / link.slowUntil) : 1.0;
    const double rate = link.bytesPerSecond(pending ? before : allowed) * share;
    received += rate * 0.005;
    totals.received = static_cast<uint64_t>(received);
    if (totals.readerWaited) *totals.readerWaited += waitedOf(rate, link.readerPace, kTick);
    const bool busy = t < link.busyUntil;
    totals.receiverIdle += busy                    ? Clock::duration::zero()
                           : slow || link.receiverPace <= 0 ? Clock::duration(kTick)
                                                          : waitedOf(rate, link.receiverPace, kTick);
    ramp.observe(now, totals, pending);
    if (ramp.allowed() != out.steps.back()) out.steps.push_back(ramp.allowed());
  }
  out.allowed = ramp.allowed();
  out.settled = ramp.settled();
  return out;
}

TEST(ConnectionRampTest, OpensWhatThePipelineCanUseInOneStepAndKeepsWhatPays) {
  constexpr double MB = 1e6;
  constexpr double kNoCap = 1e12;
  struct Case {
    const char* name;
    Link link;
    uint64_t limit;
    std::vector<uint64_t> steps;
    bool settled;  // otherwise it still measures
  };
  const std::vector<Case> cases = {
      // 40 MB/s per connection, a reader that takes far more: the first window shows clear
      // room (both wait most of it), and the limit opens at once.
      {"capped link", {40 * MB, kNoCap, 600 * MB}, 8, {1, 8}, true},
      {"capped link, limit of six", {40 * MB, kNoCap, 600 * MB}, 6, {1, 6}, true},
      {"capped link, nothing reads while it arrives", {40 * MB, kNoCap, 0}, 8, {1, 8}, true},
      // The reader takes 100 MB/s, clear room: connections for twice that.
      {"reader's ceiling", {40 * MB, kNoCap, 100 * MB}, 8, {1, 5}, false},
      // The reader takes 70 MB/s: room, but not clear room; after a second window that shows
      // room too, the two connections that bring it.
      {"reader's ceiling under twice the rate", {40 * MB, kNoCap, 70 * MB}, 8, {1, 2}, false},
      // One stream brings more than the decompressor takes: the reader never waits.
      {"fast link, busy reader", {800 * MB, kNoCap, 180 * MB}, 8, {1}, false},
      // The reader waits, but the receiving thread never does: it is the limit.
      {"fast link, busy receiver", {500 * MB, kNoCap, 700 * MB, 500 * MB}, 8, {1}, false},
      // The reader could take a fifth more: less than a step must gain.
      {"fast link, reader a little faster", {500 * MB, 500 * MB, 600 * MB}, 8, {1}, false},
      // The reader could take twice as much, but a second connection shares the link: undone.
      {"fast link, shared", {500 * MB, 500 * MB, 1000 * MB}, 8, {1, 4, 1}, true},
      {"slow link, shared", {kNoCap, 8 * MB, 600 * MB}, 8, {1, 8, 1}, true},
      // Four connections fill a link of 130 MB/s: the step paid, and stays.
      {"link full at four", {40 * MB, 130 * MB, 600 * MB}, 8, {1, 8}, true},
      // A link of 48 MB/s: eight connections gain a fifth, what two bring.
      {"link nearly full with one", {40 * MB, 48 * MB, 600 * MB}, 8, {1, 8, 2}, true},
      {"capped link, limit of sixteen", {40 * MB, kNoCap, 600 * MB}, 16, {1, 16}, true},
      // The first windows see a busy receiving thread: a later one takes the step.
      {"capped link, busy machine at first", {40 * MB, kNoCap, 600 * MB, 0, 120ms, 300ms}, 8, {1, 8}, true},
      // The first window finds the link starting up, its rate rising: room, but no clear room
      // at a steady rate. The next one has no room for a step.
      {"fast link, slow start", {500 * MB, kNoCap, 700 * MB, 500 * MB, 120ms, 0ms, 60ms}, 8, {1}, false},
      // The same start on a capped link: the second window shows room again.
      {"capped link, slow start", {40 * MB, kNoCap, 600 * MB, 0, 120ms, 0ms, 60ms}, 8, {1, 8}, true},
      {"one connection allowed", {40 * MB, kNoCap, 600 * MB}, 1, {1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = drive(c.link, c.limit, RangedSettings{});
    EXPECT_EQ(out.allowed, c.steps.back());
    EXPECT_EQ(out.settled, c.settled);
    EXPECT_EQ(out.steps, c.steps);
  }
}

TEST(ConnectionRampTest, WindowAndGainAreParameters) {
  constexpr double MB = 1e6;
  const Link capped{40 * MB, 1e12, 600 * MB};
  RangedSettings settings;
  // A window of zero opens every connection at once.
  settings.probeWindow = 0ms;
  Outcome out = drive(capped, 8, settings, 10ms);
  EXPECT_EQ(out.steps, std::vector<uint64_t>{8});
  EXPECT_TRUE(out.settled);
  // A gain that the reader's pace cannot bring: no step.
  settings = RangedSettings{};
  settings.minimumGain = 20.0;
  out = drive(capped, 8, settings);
  EXPECT_EQ(out.steps, std::vector<uint64_t>{1});
  // Long windows: after a second the ramp has taken at most its first step.
  settings = RangedSettings{};
  settings.probeWindow = 1s;
  out = drive(capped, 8, settings, 1200ms);
  EXPECT_LE(out.steps.size(), 2u);
  EXPECT_FALSE(out.settled);
}

// Connections of the last step that never deliver do not hold the ramp forever: the window
// opens the step wait after the step, and a step that brought nothing is undone.
TEST(ConnectionRampTest, WindowOpensLateWhenNotEveryConnectionDelivers) {
  RangedSettings settings;
  Clock::time_point now{};
  ConnectionRamp ramp(8, settings, now);
  ConnectionRamp::Totals totals;
  totals.readerWaited = Clock::duration::zero();
  // One connection at 40 MB/s, the reader and the receiving thread waiting throughout.
  for (int tick = 0; ramp.allowed() == 1 && tick < 1000; ++tick) {
    now += 5ms;
    totals.received += 200'000;
    *totals.readerWaited += 5ms;
    totals.receiverIdle += 5ms;
    ramp.observe(now, totals, false);
  }
  ASSERT_EQ(ramp.allowed(), 8u);
  const Clock::time_point stepped = now;
  // No new connection ever delivers.
  while (!ramp.settled() && now - stepped < 3 * settings.stepWait) {
    now += 5ms;
    totals.received += 200'000;
    *totals.readerWaited += 5ms;
    totals.receiverIdle += 5ms;
    ramp.observe(now, totals, true);
    if (now - stepped < settings.stepWait) {
      ASSERT_FALSE(ramp.settled()) << "the window is not yet open";
    }
  }
  EXPECT_TRUE(ramp.settled());
  EXPECT_EQ(ramp.allowed(), 1u);
}

// Each part in flight gathers its share of the write buffer, in whole TLS records; the shares
// together stay within the buffer.
TEST(PartBufferTest, PartsShareTheWriteBuffer) {
  RangedSettings settings;
  settings.writeBuffer = 512 << 10;
  EXPECT_EQ(partBufferSize(settings, 1), size_t{512} << 10);
  EXPECT_EQ(partBufferSize(settings, 8), size_t{64} << 10);
  EXPECT_EQ(partBufferSize(settings, 3), size_t{160} << 10);
  EXPECT_EQ(partBufferSize(settings, 64), size_t{16} << 10) << "at least one record";

  SharedWriteBuffer shared(settings);
  for (uint64_t parts : {1u, 3u, 8u, 64u}) {
    SCOPED_TRACE(parts);
    shared.divide(parts);
    std::vector<std::span<uint8_t>> shares;
    for (std::span<uint8_t> share = shared.take(); !share.empty(); share = shared.take()) shares.push_back(share);
    EXPECT_EQ(shares.size(), std::min<uint64_t>(parts, 32)) << "no share past the buffer";
    std::sort(shares.begin(), shares.end(), [](auto a, auto b) { return a.data() < b.data(); });
    for (size_t i = 0; i < shares.size(); ++i) {
      EXPECT_EQ(shares[i].size(), partBufferSize(settings, parts));
      if (i > 0) {
        EXPECT_GE(shares[i].data(), shares[i - 1].data() + shares[i - 1].size()) << "shares do not overlap";
      }
    }
    EXPECT_LE(shares.size() * partBufferSize(settings, parts), size_t{512} << 10);
    shared.giveBack(shares.front());
    EXPECT_EQ(shared.take().data(), shares.front().data()) << "a share given back is taken again";
    for (auto share : shares) shared.giveBack(share);
  }
  settings.writeBuffer = 0;
  EXPECT_EQ(partBufferSize(settings, 1), 0u);
  shared.divide(4);
  EXPECT_TRUE(shared.take().empty()) << "no buffer: each record is written as it comes";

  std::array<uint8_t, 10> storage{};
  PartBuffer buffer;
  buffer.assign(storage);
  const std::string bytes = "0123456789abcdef";
  const std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(buffer.gather(all.first(4), Clock::time_point(1s)), 4u);
  EXPECT_EQ(buffer.gather(all.subspan(4), Clock::time_point(2s)), 6u) << "only what fits";
  EXPECT_TRUE(buffer.full());
  EXPECT_EQ(buffer.since(), Clock::time_point(1s)) << "the oldest byte's time";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.held().data()), buffer.held().size()), "0123456789");
  EXPECT_EQ(buffer.gather(all, Clock::time_point(3s)), 0u);
  buffer.clear();
  EXPECT_EQ(buffer.gather(all.subspan(10), Clock::time_point(4s)), 6u);
  EXPECT_EQ(buffer.since(), Clock::time_point(4s));
  buffer.clear();
  EXPECT_EQ(buffer.release().data(), storage.data());
  EXPECT_EQ(buffer.capacity(), 0u);
}

// Receivers on several threads are idle only while every worker with a part waits at once:
// one that hands over bytes keeps the others' waits from counting, and a worker without a part
// counts for nothing.
TEST(ReceiversIdleTest, CountsOnlyWhileEveryWorkerWaits) {
  const auto at = [](int ms) { return Clock::time_point(std::chrono::milliseconds(ms)); };
  ReceiversIdle idle;
  EXPECT_EQ(idle.total(at(5)), 0ms) << "no worker";
  idle.join(at(0));
  idle.join(at(0));
  idle.wait(at(0));     // A waits from 0
  idle.wait(at(10));    // B from 10: both wait
  EXPECT_EQ(idle.total(at(15)), 5ms) << "counted while both still wait";
  idle.resume(at(20));  // A has bytes
  EXPECT_EQ(idle.total(at(30)), 10ms) << "B alone waiting is no idle time";
  idle.leave(at(30));   // A is done with its part: B is now every worker with one
  EXPECT_EQ(idle.total(at(40)), 20ms);
  idle.resume(at(40));
  idle.leave(at(40));
  EXPECT_EQ(idle.total(at(100)), 20ms) << "no worker with a part";
}

}  // namespace
}  // namespace corvath
