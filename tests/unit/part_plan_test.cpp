// How a ranged download divides an object into parts.

#include "ranged_download.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace corvath {
namespace {

// Parts taken from the front and, for connections that start late, from the end: together they
// cover every byte once, the front's parts grow as planned, and the written prefix's bound
// (next()) reaches the object's length only once every part is planned.
TEST(PartPlanTest, PartsFromTheEndMeetThePartsFromTheFront) {
  RangedSettings settings;
  settings.firstPartSize = 100;
  settings.partSize = 400;
  struct Case {
    const char* name;
    uint64_t total;
    uint64_t restartAt;  // where a part that took the rest was cut
    const char* takes;   // 'f': take(), 'l': takeLast(), 'r': takeRest()
    std::vector<uint64_t> lengths;
  };
  const std::vector<Case> cases = {
      {"growing parts", 2000, 300, "flfffff", {100, 150, 200, 250, 300, 350, 350}},
      {"the rest after a part from the end", 2000, 300, "flr", {100, 150, 1450}},
      {"equal shares", 1000, 200, "lfff", {200, 200, 200, 200}},
      {"small object", 10, 0, "lfff", {2, 2, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartPlan plan(c.total, settings, 4);
    const auto [rest, restLength] = plan.takeRest();
    EXPECT_EQ(rest, 0u);
    EXPECT_EQ(restLength, c.total);
    EXPECT_TRUE(plan.done());
    plan.restartAt(c.restartAt);
    std::map<uint64_t, uint64_t> parts;  // first byte -> length
    std::vector<uint64_t> lengths;
    for (const char* take = c.takes; *take != '\0'; ++take) {
      ASSERT_FALSE(plan.done());
      const auto [start, length] = *take == 'f' ? plan.take() : *take == 'l' ? plan.takeLast() : plan.takeRest();
      EXPECT_TRUE(parts.emplace(start, length).second);
      lengths.push_back(length);
      if (!plan.done()) {
        EXPECT_LT(plan.next(), c.total) << "the prefix stops at a part not yet planned";
      }
    }
    EXPECT_TRUE(plan.done());
    EXPECT_EQ(plan.next(), c.total);
    EXPECT_EQ(lengths, c.lengths);
    uint64_t next = c.restartAt;
    for (const auto& [start, length] : parts) {
      EXPECT_EQ(start, next) << "no gap, no overlap";
      next = start + length;
    }
    EXPECT_EQ(next, c.total);
  }
}

}  // namespace
}  // namespace corvath
