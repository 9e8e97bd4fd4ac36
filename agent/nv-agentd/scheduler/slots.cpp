#include "scheduler/slots.h"

#include <cstdint>
#include <ctime>
#include <limits>

namespace nv {
namespace {

// A part of the schedule as a number: optional sign and decimal digits,
// nothing else; anything else is 0.
int64_t ReadPart(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<int32_t>::max()) return 0;
  }
  return neg ? -v : v;
}

struct Slot {
  int64_t hour = 0, minute = 0;
};

std::optional<Slot> ParseSchedule(std::string_view schedule) {
  auto colon = schedule.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Slot{ReadPart(schedule.substr(0, colon)), ReadPart(schedule.substr(colon + 1))};
}

int64_t ToUnix(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }
SysTime FromUnix(int64_t s) { return SysTime(std::chrono::seconds(s)); }

// The zone's offset from UTC at the instant `t`, in seconds.
int64_t OffsetAt(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// The local calendar day of `t` as days since 1970-01-01.
int64_t LocalDay(int64_t t) {
  int64_t local = t + OffsetAt(t);
  return local >= 0 ? local / 86400 : (local - 86399) / 86400;
}

// The instant at which local clocks read `wall` (seconds since 1970-01-01
// of the local calendar, as if it were UTC). The offsets in force a day
// before and a day after are the only candidates: a zone does not change
// twice within two days.
int64_t Instant(int64_t wall) {
  int64_t before = OffsetAt(wall - 86400), after = OffsetAt(wall + 86400);
  std::optional<int64_t> best;
  for (int64_t off : {before, after}) {
    int64_t t = wall - off;
    if (t + OffsetAt(t) != wall) continue;  // not a reading of that offset
    if (!best || t < *best) best = t;       // the first of two occurrences
  }
  if (best) return *best;
  // The clocks skip this reading: count it on the clock before the change.
  return wall - before;
}

SysTime SlotOfDay(const Slot& s, int64_t day) { return FromUnix(Instant(day * 86400 + s.hour * 3600 + s.minute * 60)); }

}  // namespace

SysTime NextRunTime(std::string_view schedule, SysTime now) {
  auto slot = ParseSchedule(schedule);
  if (!slot) return now + std::chrono::hours(24);
  int64_t today = LocalDay(ToUnix(now));
  SysTime t = SlotOfDay(*slot, today);
  if (t > now) return t;
  t = SlotOfDay(*slot, today + 1);
  // Only a negative hour rolls that far back; such a schedule must not make
  // a job due again and again.
  return t > now ? t : now + std::chrono::hours(24);
}

std::optional<SysTime> PrevRunTime(std::string_view schedule, SysTime now) {
  auto slot = ParseSchedule(schedule);
  if (!slot) return std::nullopt;
  int64_t today = LocalDay(ToUnix(now));
  SysTime t = SlotOfDay(*slot, today);
  if (t <= now) return t;
  t = SlotOfDay(*slot, today - 1);
  // An hour far beyond 23 can put even that one ahead: nothing was missed.
  if (t > now) return std::nullopt;
  return t;
}

}  // namespace nv
