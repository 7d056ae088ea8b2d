#pragma once

#include "ranged_transfer.hpp"
#include "sync.hpp"

namespace corvath {

#ifdef CORVATH_TEST_TIMINGS
// Test builds only (CMake option CORVATH_TEST_TIMINGS, which the release build leaves off): the
// end-to-end suites shorten waits their cases do not depend on. CORVATH_TEST_PAUSE_UNIT_MS
// replaces the unit of the pauses between download attempts, CORVATH_TEST_LOCK_POLL_MS the
// pause between tries of a held lock; each a whole number of milliseconds, 1 to 60000.
// Unset or invalid, a value stays as it is.
void applyTestTimings(SyncSettings& settings);
// CORVATH_TEST_RANGE_PROBE_MS, 0 to 60000, replaces the window over which a ranged download
// measures before it opens more connections; 0 opens them all at once, so that a case sees
// the planned parts whatever the speed of loopback.
void applyTestRangeTimings(RangedSettings& settings);
#else
inline void applyTestTimings(SyncSettings&) {}
inline void applyTestRangeTimings(RangedSettings&) {}
#endif

}  // namespace corvath
