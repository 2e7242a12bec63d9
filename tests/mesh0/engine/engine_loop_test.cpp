// The run loop's timing: how long it waits between turns, and when it
// looks at the configuration file.
#include "mesh0/engine/engine_relay.hpp"
#include "mesh0/engine/engine_reload.hpp"

#include <gtest/gtest.h>

namespace qf::mesh0 {
namespace {

TEST(LoopWait, CeilingOrDeadlineButNeverBelowFiveMilliseconds) {
  struct Case {
    std::optional<std::uint64_t> deadline;
    std::uint64_t now;
    std::uint32_t want;
  } cases[] = {
      {std::nullopt, 1000, 5000},  // nothing due: the ceiling
      {900, 1000, 5},              // overdue: still 5 ms, not a busy turn
      {1000, 1000, 5},             // due now
      {1004, 1000, 5},
      {1005, 1000, 5},
      {1006, 1000, 6},
      {1300, 1000, 300},
      {99999, 1000, 5000},
  };
  for (const auto& c : cases) EXPECT_EQ(loop_wait_ms(5000, c.deadline, c.now), c.want) << c.now << " " << c.want;
}

TEST(ReloadClock, FirstCheckOnePeriodAfterStart) {
  const Instant start = clock_origin() + std::chrono::hours(2);
  const auto period = std::chrono::milliseconds(kReloadCheckMs);
  ReloadClock clock{start};
  EXPECT_FALSE(clock.due(start));
  EXPECT_FALSE(clock.due(start + period - std::chrono::milliseconds(1)));
  EXPECT_TRUE(clock.due(start + period));
  EXPECT_FALSE(clock.due(start + period + std::chrono::milliseconds(1)));
  EXPECT_TRUE(clock.due(start + 2 * period));
}

}  // namespace
}  // namespace qf::mesh0
