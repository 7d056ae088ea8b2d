/*
 * Overrides the default waits and the range probe window with environment values, in builds that
 * define CORVATH_TEST_TIMINGS.
 */
#include "test_timings.hpp"

#ifdef CORVATH_TEST_TIMINGS

#include <charconv>
#include <optional>
#include <string_view>

#include "environment.hpp"

namespace corvath {
namespace {

std::optional<std::chrono::milliseconds> millisecondsFromEnvironment(const char* name, long least = 1) {
  const std::string text = envOrEmpty(name);
  std::string_view view(text);
  long value = 0;
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  // from_chars skips no leading space, and the end check refuses trailing text: "50" gives 50 ms,
  // while "50ms", an empty value or 60001 gives nothing and the caller's setting stays.
  if (error != std::errc() || end != view.data() + view.size() || value < least || value > 60000) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(value);
}

}  // namespace

void applyTestTimings(SyncSettings& settings) {
  if (auto unit = millisecondsFromEnvironment("CORVATH_TEST_PAUSE_UNIT_MS")) settings.retry.pauseUnit = *unit;
  if (auto poll = millisecondsFromEnvironment("CORVATH_TEST_LOCK_POLL_MS")) settings.lock.pause = *poll;
}

void applyTestRangeTimings(RangedSettings& settings) {
  if (auto window = millisecondsFromEnvironment("CORVATH_TEST_RANGE_PROBE_MS", 0)) settings.probeWindow = *window;
}

}  // namespace corvath

#endif
