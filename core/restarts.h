// core/restarts.h: when the listener starts a process it keeps again after
// the process ended: at once after a run that lasted, later and later while
// it keeps ending soon after it starts, as daemon supervisors do.
#pragma once
#include <chrono>

namespace mordane {

using restart_clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A run at least this long was a sound one: the next end restarts at once.
inline constexpr milliseconds restart_steady_run{10000};
// The wait after the first end that came soon after a start, doubled after
// each further one up to the longest.
inline constexpr milliseconds restart_first_wait{1000};
inline constexpr milliseconds restart_longest_wait{60000};

struct restart_schedule {
  restart_clock::time_point started = {};
  milliseconds next_wait{0};  // after an end that comes soon after started
};
// The process was started (or its start tried) at now.
void note_start(restart_schedule& schedule, restart_clock::time_point now);
// The process ended, or could not be started, at now: how long to wait
// before starting it again.
milliseconds wait_after_end(restart_schedule& schedule, restart_clock::time_point now);

}  // namespace mordane
