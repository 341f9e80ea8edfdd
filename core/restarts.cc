// core/restarts.cc: the back-off of a process that keeps ending.
#include "core/restarts.h"

#include <algorithm>

namespace mordane {

void note_start(restart_schedule& schedule, restart_clock::time_point now) {
  schedule.started = now;
}

milliseconds wait_after_end(restart_schedule& schedule, restart_clock::time_point now) {
  // Reset before next_wait is read, so the end of a steady run itself returns 0.
  if (now - schedule.started >= restart_steady_run) schedule.next_wait = milliseconds(0);
  const milliseconds wait = schedule.next_wait;
  // Zero needs its own case, since doubling it would stay zero; 32000 doubles to 64000 and is cut
  // to 60000.
  schedule.next_wait = wait == milliseconds(0) ? restart_first_wait
                                               : std::min(wait * 2, restart_longest_wait);
  return wait;
}

}  // namespace mordane
