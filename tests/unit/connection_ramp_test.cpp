// How many connections a ranged download opens, driven by simulated links and readers.

#include "ranged_transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace corvath {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionRamp::Clock;

// A link and the pipeline behind it: what `n` connections bring in a second, how long a new
// connection takes before its first byte, and the pace of the reader of the written bytes
// (0: no reader). The reader waits whenever the bytes arrive slower than it reads them.
struct Link {
  double bytesPerSecond(uint64_t n) const { return std::min(perConnection * static_cast<double>(n), total); }
  double perConnection;
  double total;
  double readerPace;
  std::chrono::milliseconds firstByte = 120ms;
};

struct Outcome {
  uint64_t allowed;
  bool settled;
  std::vector<uint64_t> steps;  // every count the ramp allowed, in order
};

// Drives a ramp over `link` for `duration` in steps of 5 ms.
Outcome drive(const Link& link, uint64_t limit, RangedSettings settings, std::chrono::milliseconds duration = 5s) {
  Clock::time_point now{};
  ConnectionRamp ramp(limit, settings, now);
  Outcome out{ramp.allowed(), ramp.settled(), {ramp.allowed()}};
  double received = 0;
  uint64_t waits = 0;
  uint64_t opened = ramp.allowed();
  uint64_t before = opened;  // the connections before the last step
  Clock::time_point openedAt = now - link.firstByte;
  for (auto t = 0ms; t < duration; t += 5ms) {
    now += 5ms;
    const uint64_t allowed = ramp.allowed();
    if (allowed != opened) {
      before = std::min(opened, allowed);
      opened = allowed;
      openedAt = now;
    }
    // Connections added by the last step deliver only after their first round trips.
    const bool pending = now - openedAt < link.firstByte;
    const double rate = link.bytesPerSecond(pending ? before : allowed);
    received += rate * 0.005;
    if (link.readerPace > 0 && rate < link.readerPace) ++waits;
    ramp.observe(now, static_cast<uint64_t>(received), pending,
                 link.readerPace > 0 ? std::optional<uint64_t>(waits) : std::nullopt);
    if (ramp.allowed() != out.steps.back()) out.steps.push_back(ramp.allowed());
  }
  out.allowed = ramp.allowed();
  out.settled = ramp.settled();
  return out;
}

TEST(ConnectionRampTest, GrowsOnlyWhileMoreConnectionsRaiseTheRateTheReaderTakes) {
  constexpr double MB = 1e6;
  struct Case {
    const char* name;
    Link link;
    uint64_t limit;
    uint64_t allowed;
    std::vector<uint64_t> steps;
  };
  const std::vector<Case> cases = {
      // 40 MB/s per connection, a reader that takes far more: doubles up to the limit.
      {"capped link", {40 * MB, 1e12, 600 * MB}, 8, 8, {1, 2, 4, 8}},
      {"capped link, limit not a power of two", {40 * MB, 1e12, 600 * MB}, 6, 6, {1, 2, 4, 6}},
      {"capped link, nothing reads while it arrives", {40 * MB, 1e12, 0}, 8, 8, {1, 2, 4, 8}},
      // One stream brings more than the decompressor takes: the reader never waits.
      {"fast link, busy reader", {800 * MB, 1e12, 180 * MB}, 8, 1, {1}},
      // The reader waits, but a second connection brings nothing more (the link or the
      // receiving thread is the limit): the step is undone.
      {"fast link, idle reader", {500 * MB, 500 * MB, 600 * MB}, 8, 1, {1, 2, 1}},
      // Four connections fill a link of 130 MB/s: the step to eight gains nothing and is undone.
      {"link full at four", {40 * MB, 130 * MB, 600 * MB}, 8, 4, {1, 2, 4, 8, 4}},
      // The step to eight gains a little: it is kept, and no more are taken.
      {"link nearly full at eight", {40 * MB, 190 * MB, 600 * MB}, 16, 8, {1, 2, 4, 8}},
      // The reader stops waiting at 160 MB/s: no step beyond it.
      {"reader's ceiling", {40 * MB, 1e12, 150 * MB}, 8, 4, {1, 2, 4}},
      {"one connection allowed", {40 * MB, 1e12, 600 * MB}, 1, 1, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = drive(c.link, c.limit, RangedSettings{});
    EXPECT_EQ(out.allowed, c.allowed);
    EXPECT_TRUE(out.settled);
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
  // A gain that no doubling comes near: the first step is undone.
  settings = RangedSettings{};
  settings.minimumGain = 3.0;
  out = drive(capped, 8, settings);
  EXPECT_EQ(out.allowed, 1u);
  // Long windows: after a second the ramp has taken at most its first step.
  settings = RangedSettings{};
  settings.probeWindow = 1s;
  out = drive(capped, 8, settings, 1200ms);
  EXPECT_LE(out.allowed, 2u);
  EXPECT_FALSE(out.settled);
}

// A connection of the last step that never delivers does not hold the ramp forever: the window
// opens four windows after the step.
TEST(ConnectionRampTest, WindowOpensLateWhenNotEveryConnectionDelivers) {
  RangedSettings settings;
  Clock::time_point now{};
  ConnectionRamp ramp(8, settings, now);
  uint64_t received = 0;
  // One connection at 40 MB/s, the reader waiting throughout.
  for (uint64_t waits = 1; ramp.allowed() == 1 && waits < 1000; ++waits) {
    now += 5ms;
    received += 200'000;
    ramp.observe(now, received, false, waits);
  }
  ASSERT_EQ(ramp.allowed(), 2u);
  const Clock::time_point stepped = now;
  // The new connection never delivers its first byte; the rate doubles all the same.
  for (uint64_t waits = 1000; ramp.allowed() == 2 && now - stepped < 2s; ++waits) {
    now += 5ms;
    received += 400'000;
    ramp.observe(now, received, true, waits);
    if (now - stepped < 4 * settings.probeWindow) {
      ASSERT_EQ(ramp.allowed(), 2u) << "the window is not yet open";
    }
  }
  EXPECT_EQ(ramp.allowed(), 4u) << "the step paid: the next one was taken";
}

}  // namespace
}  // namespace corvath
