// The state file's form and the JobStatus entries, to the byte.
#include "scheduler/job_state.h"

#include <gtest/gtest.h>

#include "scheduler/tests/scheduler_fixture.h"

namespace nv {
namespace {

using testing::Local;
using testing::ZoneScope;

TEST(JobState, EncodedCompactSortedAndWithoutEmptyFields) {
  // The offsets in the expected text come from the process's zone: +02:00 in May, +01:00 in
  // January. Without a fixed zone the bytes would depend on the machine.
  ZoneScope zone("Europe/Paris");
  SavedStates s;
  s["zeta <&>"] = {.last_run = Local(2024, 5, 1, 14, 0), .last_used = 2048, .last_quota = 4096};
  s["alpha"] = {.last_err = "destination agent unreachable",
                .last_err_issue = Issue{"peer_unreachable", {{"share", "docs"}, {"agent", "nas"}}},
                .retry_pending = true};
  s["mid"] = {.last_warn = "modified", .last_warn_issue = Issue{"source_modified", {}}};
  s["never"] = {};                                      // nothing worth keeping
  s["quota only"] = {.last_quota = 10};                 // nor this
  // The form holds whole seconds: 08:30:15.700 is written as 08:30:15, so the 700 ms do not
  // survive a write and a read.
  s["winter"] = {.last_run = Local(2024, 1, 10, 8, 30, 15) + std::chrono::milliseconds(700)};
  EXPECT_EQ(EncodeJobStates(s),
            R"({"alpha":{"last_err":"destination agent unreachable","last_err_issue":{"code":"peer_unreachable",)"
            R"("args":{"agent":"nas","share":"docs"}},"retry_pending":true},)"
            R"("mid":{"last_warn":"modified","last_warn_issue":{"code":"source_modified"}},)"
            R"("winter":{"last_run":"2024-01-10T08:30:15+01:00"},)"
            R"("zeta \u003c\u0026\u003e":{"last_run":"2024-05-01T14:00:00+02:00","last_used":2048,"last_quota":4096}})");
  EXPECT_EQ(EncodeJobStates({}), "{}");
}

// Equality after a round trip holds here because the times are whole seconds; entry "a" fills the
// error and the warning side at once, to show that neither replaces the other.
TEST(JobState, ReadsBackWhatItWrites) {
  ZoneScope zone("Europe/Paris");
  SavedStates s;
  s["a"] = {.last_run = Local(2024, 5, 1, 14, 0), .last_err = "e", .last_err_issue = Issue{"quota_exceeded", {}},
            .last_warn = "w", .last_warn_issue = Issue{"source_modified", {{"dest", "nas:x"}}}, .retry_pending = true,
            .last_used = 1, .last_quota = 2};
  // A used size alone does keep an entry, unlike a quota alone.
  s["b"] = {.last_used = 7};
  auto back = DecodeJobStates(EncodeJobStates(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  // Written elsewhere with another offset, or in UTC: the same instant.
  auto utc = DecodeJobStates(R"({"a":{"last_run":"2024-05-01T12:00:00Z","future_key":[1]}})");
  // 12:00Z is 14:00 at +02:00. The unknown key, an array at that, is passed over, so a file with
  // extra keys still loads.
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->at("a").last_run, Local(2024, 5, 1, 14, 0));
  // A time that does not read is no time; the rest stays.
  auto bad_time = DecodeJobStates(R"({"a":{"last_run":"yesterday","last_used":5}})");
  // An unreadable time is milder than a value of the wrong JSON type: here only `last_run` is
  // lost, while "last_used":"many" in the next test rejects the whole text.
  ASSERT_TRUE(bad_time);
  EXPECT_FALSE(bad_time->at("a").last_run);
  EXPECT_EQ(bad_time->at("a").last_used, 5);
}

// DecodeJobStates reports the error and ReadJobStates turns it into an empty map. It is all or
// nothing: in the last text job "a" is good, yet the number in b's "last_err" loses both.
TEST(JobState, MalformedFileHoldsNothing) {
  testing::TempDir dir;
  const char* bad[] = {"", "{", "not json", "[]", "5", R"({"a":5})", R"({"a":{"last_used":"many"}})",
                       R"({"a":{"retry_pending":"yes"}})", R"({"a":{"last_err_issue":"code"}})",
                       R"({"a":{"last_run":"2024-05-01T12:00:00Z"},"b":{"last_err":1}})"};
  for (const char* text : bad) {
    EXPECT_FALSE(DecodeJobStates(text)) << text;
    testing::WriteFile(dir / "jobstate.json", text);
    EXPECT_TRUE(ReadJobStates(dir / "jobstate.json").empty()) << text;
  }
  EXPECT_TRUE(ReadJobStates(dir / "missing.json").empty());
  EXPECT_TRUE(ReadJobStates("").empty());
}

TEST(JobState, StatusKeysInTheirOrder) {
  ZoneScope zone("Europe/Paris");
  JobStatus full;
  full.job = {"photos", "/home/me/Photos", "nas:photos", "02:30", true, "secret"};
  full.running = true;
  full.record = {.last_run = Local(2024, 5, 1, 2, 31), .last_err = "busy", .last_err_issue = Issue{"share_busy", {}},
                 .last_warn = "modified", .last_warn_issue = Issue{"source_modified", {}}, .retry_pending = true,
                 .last_used = 100, .last_quota = 1000};
  full.next_run = Local(2024, 5, 2, 2, 30);
  full.suspended = true;
  full.progress = 42;
  full.takeover_owner = "0123abcd";
  full.takeover_label = "old-pc (linux)";
  // Keys differ from the state file's ("last_error" for `last_err`, "last_used_bytes" for
  // `last_used`), and "last_warning_issue" stands before "last_warning" while the error pair is
  // the other way round. The last piece needs the delimiter x because "(linux)" followed by a
  // quote would end a plain raw string.
  EXPECT_EQ(json::Dump(JobStatusToJson(full)),
            R"({"name":"photos","source":"/home/me/Photos","destination":"nas:photos","schedule":"02:30",)"
            R"("enabled":true,"passphrase":"secret","running":true,"last_run":"2024-05-01T02:31:00+02:00",)"
            R"("last_error":"busy","last_error_issue":{"code":"share_busy"},)"
            R"("last_warning_issue":{"code":"source_modified"},"last_warning":"modified","retry_pending":true,)"
            R"("next_run":"2024-05-02T02:30:00+02:00","suspended":true,"progress":42,"last_used_bytes":100,)"
            R"x("last_quota_bytes":1000,"takeover_owner":"0123abcd","takeover_label":"old-pc (linux)"})x");

  // "enabled" and "running" are written even when false; the optional keys vanish instead.
  JobStatus bare;
  bare.job = {"j", "/src", "nas:j", "01:00", false, ""};
  bare.progress = 0;  // a run that has sent nothing yet: zero is left out too
  EXPECT_EQ(json::Dump(JobStatusToJson(bare)),
            R"({"name":"j","source":"/src","destination":"nas:j","schedule":"01:00","enabled":false,)"
            R"("running":false})");
}

}  // namespace
}  // namespace nv
