#include "scheduler/clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace nv {

bool SystemClock::WaitUntil(SysTime t, std::stop_token stop) {
  constexpr std::chrono::seconds kRecheck{30};
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  while (!stop.stop_requested()) {
    auto now = Now();
    if (now >= t) return true;
    // Waiting on a steady clock a piece at a time: a system_clock deadline
    // would not move with a clock change or a suspend.
    auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(t - now);
    cv.wait_for(lk, stop, std::min<std::chrono::steady_clock::duration>(left, kRecheck), [] { return false; });
  }
  return false;
}

}  // namespace nv
