// A job's daily slot: "HH:MM" in local time.
//
//   SysTime next = NextRunTime("02:30", clock.Now());
//   std::optional<SysTime> prev = PrevRunTime("02:30", clock.Now());
//
// The schedule is split at its first ":" and each part read as a decimal
// integer; a part that cannot be read (or does not fit 32 bits) counts as 0.
// Values out of range roll over as date arithmetic does ("24:00" is
// midnight of the next day); a schedule rolled so far that the rule would
// give a next slot in the past, or a previous one in the future, is treated
// as a schedule without ":".
//
// Daylight-saving changes. The wall-clock time is kept from one day to the
// next. A slot that occurs twice in a night (the clocks go back) is its
// first occurrence, whichever side of the change "now" is on, so that a job
// never runs twice in that night. A slot that does not occur (the clocks go
// forward) is read as the clock before the change would read it: 02:30 on
// a night that jumps from 02:00 to 03:00 is 03:30.
#pragma once

#include <optional>
#include <string_view>

#include "scheduler/clock.h"

namespace nv {

// Today's slot when it is later than `now`, else the next day's. A schedule
// without ":" gives now + 24 h.
SysTime NextRunTime(std::string_view schedule, SysTime now);
// Today's slot when it is not later than `now`, else the previous day's. A
// schedule without ":" gives nothing (no slot is ever missed).
std::optional<SysTime> PrevRunTime(std::string_view schedule, SysTime now);

}  // namespace nv
