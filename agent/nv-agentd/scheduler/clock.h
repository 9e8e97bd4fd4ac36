// The scheduler's sense of time: what time it is, and waiting for a moment.
// The agent uses the system clock; tests drive a clock of their own, so that
// slots, catch-up and the waits between attempts are tried without waiting
// real minutes.
//
//   SystemClock clock;
//   if (!clock.WaitUntil(clock.Now() + 30s, stop)) return;   // stopped
#pragma once

#include <chrono>
#include <stop_token>

namespace nv {

using SysTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  // Returns true once Now() has reached `t`, false as soon as `stop` fires.
  virtual bool WaitUntil(SysTime t, std::stop_token stop) = 0;
};

// The wall clock. A wait checks the time again at least every 30 s, so that
// a clock that was set, or a machine that slept, does not stretch it.
class SystemClock final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(SysTime t, std::stop_token stop) override;
};

}  // namespace nv
