// Daily slots in local time, daylight-saving nights included.
#include "scheduler/slots.h"

#include <gtest/gtest.h>

#include "scheduler/job_state.h"
#include "scheduler/tests/scheduler_fixture.h"

namespace nv {
namespace {

using testing::Local;
using testing::Utc;
using testing::ZoneScope;
using namespace std::chrono_literals;

std::string Show(std::optional<SysTime> t) { return t ? FormatLocalTime(*t) : "none"; }

TEST(Slots, NextAndPreviousAroundNow) {
  ZoneScope zone("Europe/Paris");
  const SysTime now = Local(2024, 5, 15, 13, 0);
  struct Case {
    const char* schedule;
    SysTime next;
    std::optional<SysTime> prev;
  };
  const Case cases[] = {
      {"14:00", Local(2024, 5, 15, 14, 0), Local(2024, 5, 14, 14, 0)},
      // A slot at this very second is not later than now: it is the previous.
      {"13:00", Local(2024, 5, 16, 13, 0), Local(2024, 5, 15, 13, 0)},
      {"12:59", Local(2024, 5, 16, 12, 59), Local(2024, 5, 15, 12, 59)},
      {"8:5", Local(2024, 5, 16, 8, 5), Local(2024, 5, 15, 8, 5)},
      // Out of range rolls over as dates do.
      {"24:00", Local(2024, 5, 16, 0, 0), Local(2024, 5, 15, 0, 0)},
      {"12:90", Local(2024, 5, 15, 13, 30), Local(2024, 5, 14, 13, 30)},
      {"+14:-30", Local(2024, 5, 15, 13, 30), Local(2024, 5, 14, 13, 30)},
      // A part that does not read is 0; only the first ":" splits.
      {"x:30", Local(2024, 5, 16, 0, 30), Local(2024, 5, 15, 0, 30)},
      {"14:", Local(2024, 5, 15, 14, 0), Local(2024, 5, 14, 14, 0)},
      {"14:30:00", Local(2024, 5, 15, 14, 0), Local(2024, 5, 14, 14, 0)},
      {" 14:30", Local(2024, 5, 16, 0, 30), Local(2024, 5, 15, 0, 30)},
      {"99999999999:15", Local(2024, 5, 16, 0, 15), Local(2024, 5, 15, 0, 15)},
      // No slot at all: a day from now, and nothing ever missed.
      {"1400", now + 24h, std::nullopt},
      {"", now + 24h, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(NextRunTime(c.schedule, now)), Show(c.next)) << c.schedule;
    EXPECT_EQ(Show(PrevRunTime(c.schedule, now)), Show(c.prev)) << c.schedule;
  }
}

TEST(Slots, RolledTooFarIsNoSlot) {
  ZoneScope zone("Europe/Paris");
  const SysTime now = Local(2024, 5, 15, 13, 0);
  // Two days back: a "next" slot in the past would make the job due forever.
  EXPECT_EQ(NextRunTime("-48:00", now), now + 24h);
  EXPECT_EQ(PrevRunTime("72:00", now), std::nullopt);
}

// The nights the clocks change, in two zones. Times are given in UTC so that
// each occurrence of an ambiguous reading is named.
TEST(Slots, DaylightSavingNights) {
  struct Case {
    const char* zone;
    const char* schedule;
    SysTime now;
    SysTime next;
    std::optional<SysTime> prev;
  };
  const Case cases[] = {
      // Paris, 27 Oct 2024: 03:00 CEST becomes 02:00 CET; 02:30 happens at
      // 00:30Z and again at 01:30Z. The slot is the first, whichever side of
      // the change now is.
      {"Europe/Paris", "02:30", Utc(2024, 10, 26, 22, 0), Utc(2024, 10, 27, 0, 30), Utc(2024, 10, 26, 0, 30)},
      {"Europe/Paris", "02:30", Utc(2024, 10, 27, 0, 31), Utc(2024, 10, 28, 1, 30), Utc(2024, 10, 27, 0, 30)},
      {"Europe/Paris", "02:30", Utc(2024, 10, 27, 1, 15), Utc(2024, 10, 28, 1, 30), Utc(2024, 10, 27, 0, 30)},
      {"Europe/Paris", "02:30", Utc(2024, 10, 27, 1, 45), Utc(2024, 10, 28, 1, 30), Utc(2024, 10, 27, 0, 30)},
      // The wall-clock time is kept across the change: 14:00 is 12:00Z, then 13:00Z.
      {"Europe/Paris", "14:00", Utc(2024, 10, 26, 12, 30), Utc(2024, 10, 27, 13, 0), Utc(2024, 10, 26, 12, 0)},
      // Paris, 31 Mar 2024: 02:00 CET becomes 03:00 CEST; 02:30 never shows.
      // It is read on the clock before the change: 03:30 CEST (01:30Z).
      {"Europe/Paris", "02:30", Utc(2024, 3, 30, 23, 0), Utc(2024, 3, 31, 1, 30), Utc(2024, 3, 30, 1, 30)},
      {"Europe/Paris", "02:30", Utc(2024, 3, 31, 1, 31), Utc(2024, 4, 1, 0, 30), Utc(2024, 3, 31, 1, 30)},
      // New York, 3 Nov 2024: 02:00 EDT becomes 01:00 EST; 01:30 is 05:30Z
      // and 06:30Z.
      {"America/New_York", "01:30", Utc(2024, 11, 3, 5, 0), Utc(2024, 11, 3, 5, 30), Utc(2024, 11, 2, 5, 30)},
      {"America/New_York", "01:30", Utc(2024, 11, 3, 6, 40), Utc(2024, 11, 4, 6, 30), Utc(2024, 11, 3, 5, 30)},
      // New York, 10 Mar 2024: 02:30 does not exist; 03:30 EDT (07:30Z).
      {"America/New_York", "02:30", Utc(2024, 3, 10, 5, 0), Utc(2024, 3, 10, 7, 30), Utc(2024, 3, 9, 7, 30)},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.zone);
    SCOPED_TRACE(std::string(c.zone) + " " + c.schedule + " at " + FormatLocalTime(c.now));
    EXPECT_EQ(Show(NextRunTime(c.schedule, c.now)), Show(c.next));
    EXPECT_EQ(Show(PrevRunTime(c.schedule, c.now)), Show(c.prev));
  }
}

}  // namespace
}  // namespace nv
