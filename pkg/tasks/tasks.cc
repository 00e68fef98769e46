/*
 * Waits out d on a private condition variable that only a stop request wakes early; false when
 * stopped.
 */
#include "pkg/tasks/tasks.h"

namespace tasks {

bool SleepFor(std::chrono::steady_clock::duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace tasks
