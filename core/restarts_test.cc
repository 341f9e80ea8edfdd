// core/restarts_test.cc: the waits before a process that ends is started
// again, for runs of every length.
#include "core/restarts.h"

#include <gtest/gtest.h>

#include <vector>

namespace mordane {
namespace {

TEST(RestartSchedule, WaitsLongerWhileTheProcessKeepsEndingSoonAfterItStarts) {
  using std::chrono::seconds;
  struct run_case {
    const char* what;
    std::vector<milliseconds> runs;    // how long each process ran before it ended
    std::vector<milliseconds> waits;   // the wait after each end
  };
  const milliseconds quick(50);
  const milliseconds steady = restart_steady_run;
  const run_case cases[] = {
      {"the first end restarts at once, even soon after start-up", {quick}, {seconds(0)}},
      {"a process that keeps ending doubles the wait up to the longest",
       {quick, quick, quick, quick, quick, quick, quick, quick, quick},
       {seconds(0), seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32),
        seconds(60), seconds(60)}},
      {"a run that lasted starts the schedule over",
       {quick, quick, quick, steady, quick, quick},
       {seconds(0), seconds(1), seconds(2), seconds(0), seconds(1), seconds(2)}},
      {"a run just short of lasting still counts as a quick end",
       {quick, steady - milliseconds(1), quick},
       {seconds(0), seconds(1), seconds(2)}},
      {"every end after runs that lasted restarts at once",
       {steady, steady * 3, steady}, {seconds(0), seconds(0), seconds(0)}},
      {"a start that failed at once counts as a quick end",
       {milliseconds(0), milliseconds(0)}, {seconds(0), seconds(1)}},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.what);
    restart_schedule schedule;
    restart_clock::time_point now = restart_clock::now();
    note_start(schedule, now);
    ASSERT_EQ(c.runs.size(), c.waits.size());
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      now += c.runs[i];
      const milliseconds wait = wait_after_end(schedule, now);
      EXPECT_EQ(wait, c.waits[i]) << "end " << i;
      // Started again once the wait is over.
      now += wait;
      note_start(schedule, now);
    }
  }
}

}  // namespace
}  // namespace mordane
