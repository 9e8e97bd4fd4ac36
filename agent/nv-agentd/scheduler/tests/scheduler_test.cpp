// The scheduler over the real configuration store and state file, with a
// clock the tests move and job runs whose outcomes they script.
#include "scheduler/scheduler.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "scheduler/tests/scheduler_fixture.h"
#include "testing/agent_fixture.h"

namespace nv {
namespace {

using testing::Count;
using testing::Gate;
using testing::Job;
using testing::Local;
using testing::ReadFileOr;
using testing::Utc;
using std::chrono::seconds;
using namespace std::chrono_literals;

// Instants as the status shows them, so that a failure reads.
std::string At(std::optional<SysTime> t) { return t ? FormatLocalTime(*t) : "none"; }

// Shown as "reaching nas: destination agent unreachable". The wrapping keeps the identity, so a
// run that fails with it is retried.
Error Unreachable() { return Wrapf(Error(kErrPeerUnreachable), "reaching nas: {}"); }

// Adds to the base fixture a view of the state file and of the log, and a way to step a run
// through its pauses. Sched() builds the scheduler at its first call, so the tests that start from
// a saved state write the file before that.
class Schedule : public testing::SchedulerTest {
 protected:
  void WriteState(const std::string& text) { testing::WriteFile(StateFile(), text); }
  Json State() {
    auto j = json::Parse(ReadFileOr(StateFile(), "<none>"));
    EXPECT_TRUE(j) << ReadFileOr(StateFile(), "<none>");
    return j ? *j : Json();
  }
  // The state file once `pred` holds for it: a run saves after it shows as
  // idle. What it holds after 10 s otherwise.
  Json AwaitState(const std::function<bool(const Json&)>& pred) {
    // Kept outside the polling so that after a timeout the caller compares, and prints, what the
    // file really held; it stays null if the file never parsed.
    Json last;
    testing::WaitUntil([&] {
      auto j = json::Parse(ReadFileOr(StateFile(), "<none>"));
      // Missing or unreadable for now: look again until the time is up.
      if (!j) return false;
      last = *j;
      return pred(last);
    });
    return last;
  }
  std::string Log() { return log_.text(); }
  // Moves the clock to each instant a run waits for between its attempts.
  void PassRetryWaits(SysTime from, std::initializer_list<int> delays) {
    // The delays add up to absolute instants: from 14:00:30, {15, 30, 60} waits for 14:00:45,
    // 14:01:15 and 14:02:15.
    for (int d : delays) {
      from += seconds(d);
      // The run must be seen waiting before the time moves: it counts its pause from the clock, so
      // a clock moved too early would give a later deadline than the one expected here. A failure
      // leaves only this helper; the calling test goes on.
      ASSERT_TRUE(clock_.AwaitWaitFor(from)) << "no wait of " << d << " s; waits: " << clock_.Waits().size();
      clock_.Set(from);
    }
  }
};

// ---- start: catching up ----------------------------------------------------

TEST_F(Schedule, AtStartAMissedSlotOrAPendingRetryComesTwoMinutesLater) {
  // The agent starts at 13:00 on 15 May; the job's slot is 14:00.
  const SysTime start = clock_.Now(), today = Local(2024, 5, 15, 14, 0), soon = start + std::chrono::minutes(2);
  const std::string missed = "[scheduler] Job \"j\": missed its 14:00 slot — catching up in 2m0s\n";
  const std::string pending = "[scheduler] Job \"j\": retry was pending — retrying in 2m0s\n";
  struct Case {
    const char* what;
    std::string state;
    SysTime next;
    std::string line;  // the one scheduler line logged, if any
  };
  // At 13:00 the latest past slot is 14 May 14:00, and a last run before it means a missed slot,
  // even by the one second of 13:59:59. Without a last run nothing counts as missed. When a slot
  // was missed and a retry was pending as well, the missed slot is the one reported.
  const Case cases[] = {
      {"yesterday's slot was done", R"({"j":{"last_run":"2024-05-14T14:05:00+02:00"}})", today, ""},
      {"yesterday's slot was missed", R"({"j":{"last_run":"2024-05-13T14:05:00+02:00"}})", soon, missed},
      {"ran just before yesterday's slot", R"({"j":{"last_run":"2024-05-14T13:59:59+02:00"}})", soon, missed},
      {"never ran", R"({"j":{"last_err":"x","last_used":5}})", today, ""},
      {"retry pending", R"({"j":{"last_run":"2024-05-14T14:05:00+02:00","retry_pending":true}})", soon, pending},
      {"missed and pending", R"({"j":{"last_run":"2024-05-10T14:05:00+02:00","retry_pending":true}})", soon, missed},
      {"another job's state", R"({"k":{"last_run":"2024-05-10T14:05:00+02:00"}})", today, ""},
      {"malformed file", R"({"j":{"last_run":"2024-05-10T14:05:00+02:00",)", today, ""},
      {"no file", "", today, ""},
  };
  SetJobs({Job("j", "14:00")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(StateFile().c_str());
    // In the "no file" case the file removed above stays absent.
    if (!c.state.empty()) WriteState(c.state);
    // The log is shared by all cases; only what comes after this point belongs to the current one.
    size_t before = Log().size();
    // Each case is a restart of the agent and needs a scheduler of its own; Sched() would hand
    // back the same one with the previous case's table.
    Scheduler s(*store_, clock_, runs_.Fn(), StateFile());
    s.Reload();
    auto jobs = s.Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(FormatLocalTime(*jobs[0].next_run), FormatLocalTime(c.next));
    std::string logged = Log().substr(before);
    // One line at most, so the case that is both missed and pending must not be announced twice.
    EXPECT_EQ(Count(logged, "[scheduler]"), c.line.empty() ? 0u : 1u) << logged;
    if (!c.line.empty()) {
      EXPECT_EQ(Count(logged, c.line), 1u) << logged;
    }
  }
}

TEST_F(Schedule, SavedStateShowsInStatus) {
  WriteState(R"({"j":{"last_run":"2024-05-14T14:05:00+02:00","last_err":"busy","last_err_issue":{"code":"share_busy"},)"
             R"("last_warn":"w","retry_pending":true,"last_used":10,"last_quota":20}})");
  SetJobs({Job("j", "14:00")});
  Sched().Reload();
  // The pending retry sets the next run to 13:02, two minutes after the fixture's start, in place
  // of the 14:00 slot. The saved warning has no issue, so "last_warning_issue" is absent.
  EXPECT_EQ(json::Dump(Sched().Status(*store_->Get())),
            R"([{"name":"j","source":"","destination":"nas:j","schedule":"14:00","enabled":true,"running":false,)"
            R"("last_run":"2024-05-14T14:05:00+02:00","last_error":"busy","last_error_issue":{"code":"share_busy"},)"
            R"("last_warning":"w","retry_pending":true,"next_run":"2024-05-15T13:02:00+02:00",)"
            R"("last_used_bytes":10,"last_quota_bytes":20}])");
}

// ---- the loop ----------------------------------------------------------------

TEST_F(Schedule, TheLoopChecksEveryThirtySecondsAndRunsWhatIsDue) {
  WriteState(R"({"j":{"last_run":"2024-05-13T14:05:00+02:00"}})");  // missed yesterday
  SetJobs({Job("j", "14:00")});
  Gate gate;
  // Holding the run keeps it visible as running while the test looks; otherwise it could be over
  // before the status is read.
  runs_.ThenHold("j", gate);
  const SysTime t0 = clock_.Now();
  Sched().Start();
  // The first check 30 s after the start, then one every 30 s. The catch-up
  // is due at t0 + 2 min, and a job is due strictly after its time.
  for (int k = 1; k <= 5; ++k) {
    // A wait for the next tick shows that the check before it is finished, so "not running" below
    // is a settled answer. At k = 5 it covers the check made at exactly t0 + 120 s, when the
    // catch-up is not yet due.
    ASSERT_TRUE(clock_.AwaitWaitFor(t0 + k * 30s)) << k;
    EXPECT_FALSE(StatusOf("j").running) << k;
    clock_.Set(t0 + k * 30s);
  }
  // The check at t0 + 150 s, the first one after the due time, is over and has started the job.
  ASSERT_TRUE(clock_.AwaitWaitFor(t0 + 180s));
  EXPECT_TRUE(StatusOf("j").running);
  gate.Open();
  ASSERT_TRUE(AwaitIdle("j"));
  // The last run is the time at which the run ended. The clock has stood at 13:02:30 since the
  // check, so that is what is recorded.
  EXPECT_EQ(At(StatusOf("j").record.last_run), At(t0 + 150s));
  // The catch-up does not use up today's slot.
  EXPECT_EQ(At(StatusOf("j").next_run), At(Local(2024, 5, 15, 14, 0)));

  // Today's slot, the same way.
  clock_.Set(Local(2024, 5, 15, 14, 0));
  // The clock jumped from 13:02:30 to 14:00 and the loop made one check, then counted its next 30
  // s from the new time; it does not work through the ticks in between.
  ASSERT_TRUE(clock_.AwaitWaitFor(Local(2024, 5, 15, 14, 0, 30)));
  // At 14:00:00 sharp the slot is not due yet; the check 30 s later starts it.
  EXPECT_EQ(runs_.CallsOf("j"), 1);
  clock_.Set(Local(2024, 5, 15, 14, 0, 30));
  ASSERT_TRUE(clock_.AwaitWaitFor(Local(2024, 5, 15, 14, 1)));
  ASSERT_TRUE(AwaitIdle("j"));
  EXPECT_EQ(runs_.CallsOf("j"), 2);
  EXPECT_EQ(At(StatusOf("j").next_run), At(Local(2024, 5, 16, 14, 0)));

  Sched().Stop();
  // Stop ended the loop's wait too; a wait left here would mean that the loop is still on the
  // clock.
  EXPECT_TRUE(clock_.Waits().empty());
  EXPECT_EQ(Count(Log(), "[scheduler] Starting job \"j\":  → nas:j\n"), 2u) << Log();
}

TEST_F(Schedule, AJobRunsOnceOnTheNightsTheClocksChange) {
  SetJobs({Job("night", "02:30")});
  struct Night {
    const char* what;
    SysTime from, to, ran;
  };
  // The check runs every 30 s and needs a time strictly after the slot, hence the 30 s on top of
  // 00:30Z and 01:30Z.
  const Night nights[] = {
      // 02:30 happens twice (00:30Z and 01:30Z): the first one runs.
      {"clocks go back", Utc(2024, 10, 26, 22, 0), Utc(2024, 10, 27, 4, 0), Utc(2024, 10, 27, 0, 30, 30)},
      // 02:30 never happens: it runs at 03:30 summer time.
      {"clocks go forward", Utc(2024, 3, 30, 22, 0), Utc(2024, 3, 31, 4, 0), Utc(2024, 3, 31, 1, 30, 30)},
  };
  for (const auto& n : nights) {
    SCOPED_TRACE(n.what);
    clock_.Set(n.from);
    // The second night lies months before the first, so the next run left from October would keep
    // the job from starting in March. The reload computes it again from the clock just set.
    Sched().Reload();
    int before = runs_.CallsOf("night");
    for (SysTime t = n.from; t <= n.to; t += 30s) {
      // A job command reloads the table at a quarter past and to each hour,
      // 02:15 winter time among them: between the two 02:30s.
      if (auto m = std::chrono::floor<std::chrono::minutes>(t.time_since_epoch()).count() % 60;
          (m == 15 || m == 45) && std::chrono::floor<std::chrono::minutes>(t) == t) {
        // The reload counts from the clock, which CheckAt moves only further down. At 01:15Z in
        // October the day's slot is still its first occurrence, 00:30Z, already past, so the next
        // run is the following day's and the second 02:30 starts nothing.
        clock_.Set(t);
        Sched().Reload();
      }
      CheckAt(t);
      // The time stands still until the run is over, so its end is recorded at the step that
      // started it.
      ASSERT_TRUE(AwaitIdle("night"));
    }
    EXPECT_EQ(runs_.CallsOf("night"), before + 1);
    EXPECT_EQ(At(StatusOf("night").record.last_run), At(n.ran));
  }
}

// ---- runs, retries and outcomes ---------------------------------------------

TEST_F(Schedule, ATransientFailureIsRetriedWithinTheRun) {
  SetJobs({Job("j", "14:00")});
  Sched().Reload();
  // One failure is queued; the second attempt finds no step left and succeeds.
  runs_.ThenFail("j", Unreachable());
  const SysTime start = Local(2024, 5, 15, 14, 0, 30);
  CheckAt(start);
  PassRetryWaits(start, {15});
  ASSERT_TRUE(AwaitIdle("j"));
  EXPECT_EQ(runs_.CallsOf("j"), 2);
  // The line names the attempt to come, not the one that failed: 2 of the 6 a scheduled run has.
  EXPECT_EQ(Count(Log(), "[scheduler] Job \"j\": reaching nas: destination agent unreachable — retry 2/6 in 15s\n"), 1u)
      << Log();
  EXPECT_EQ(Count(Log(), " — retry "), 1u);
  EXPECT_LT(Log().find("retry 2/6"), Log().find("[scheduler] Job \"j\" finished\n"));
  JobStatus st = StatusOf("j");
  EXPECT_EQ(st.record.last_err, "");
  EXPECT_FALSE(st.record.retry_pending);
  EXPECT_EQ(At(st.record.last_run), At(start + 15s));
  EXPECT_EQ(At(st.next_run), At(Local(2024, 5, 16, 14, 0)));
  // The whole file is compared: after a success only the time is left, 14:00:30 plus the 15 s
  // pause. The failure of the first attempt leaves no trace in it.
  EXPECT_EQ(AwaitState([](const Json& j) { return j.contains("j"); }),
            (Json{{"j", {{"last_run", "2024-05-15T14:00:45+02:00"}}}}));
}

TEST_F(Schedule, AScheduledRunThatKeepsFailingIsRetriedHalfAnHourLater) {
  SetJobs({Job("j", "14:00")});
  Sched().Reload();
  // As many failures as a scheduled run has attempts. The half-hour retry below is the seventh
  // call and succeeds because the queue is empty.
  runs_.ThenFail("j", Unreachable(), 6);
  const SysTime start = Local(2024, 5, 15, 14, 0, 30);
  CheckAt(start);
  PassRetryWaits(start, {15, 30, 60, 120, 300});
  ASSERT_TRUE(AwaitIdle("j"));
  EXPECT_EQ(runs_.CallsOf("j"), 6);
  const std::string line = "[scheduler] Job \"j\": reaching nas: destination agent unreachable — retry ";
  for (const char* tail : {"2/6 in 15s\n", "3/6 in 30s\n", "4/6 in 1m0s\n", "5/6 in 2m0s\n", "6/6 in 5m0s\n"})
    EXPECT_EQ(Count(Log(), line + tail), 1u) << tail << "\n" << Log();
  // 14:09:15 plus 30 min is 14:39:15; the log shows hours and minutes only.
  EXPECT_EQ(Count(Log(), "[scheduler] Job \"j\" failed: reaching nas: destination agent unreachable — retrying at "
                         "14:39\n"),
            1u)
      << Log();

  // The five pauses add up: 15+30+60+120+300 = 525 s. The attempts themselves take no time on this
  // clock.
  const SysTime end = start + 525s;  // 14:09:15
  JobStatus st = StatusOf("j");
  EXPECT_EQ(st.record.last_err, "reaching nas: destination agent unreachable");
  EXPECT_EQ(st.record.last_err_issue,
            (Issue{"peer_unreachable", {{"agent", "nas"}, {"dest", "nas:j"}, {"share", "j"}}}));
  EXPECT_TRUE(st.record.retry_pending);
  // The end of the last attempt, not the start of the run; the half hour is counted from here as
  // well.
  EXPECT_EQ(At(st.record.last_run), At(end));
  EXPECT_EQ(At(st.next_run), At(end + std::chrono::minutes(30)));
  Json saved = AwaitState([](const Json& j) { return j.contains("j"); })["j"];
  EXPECT_EQ(saved["retry_pending"], true);
  EXPECT_EQ(saved["last_err_issue"]["code"], "peer_unreachable");

  // The half-hour retry runs like a slot, and a success clears the failure.
  CheckAt(end + std::chrono::minutes(30));
  // Exactly at the retry time the job is not due yet, as with a slot, so the count is still that
  // of the first run.
  EXPECT_EQ(runs_.CallsOf("j"), 6);
  CheckAt(end + std::chrono::minutes(30) + 30s);
  ASSERT_TRUE(AwaitIdle("j"));
  EXPECT_EQ(runs_.CallsOf("j"), 7);
  st = StatusOf("j");
  EXPECT_FALSE(st.record.retry_pending);
  EXPECT_EQ(st.record.last_err, "");
  EXPECT_FALSE(st.record.last_err_issue);
  // Waits for the save that follows the success, then checks that the pending flag left the file
  // together with the error.
  EXPECT_FALSE(AwaitState([](const Json& j) { return !j["j"].contains("last_err"); })["j"].contains("retry_pending"));
}

TEST_F(Schedule, ARunNowFailingJustBeforeItsSlotWaitsForTheSlot) {
  SetJobs({Job("j", "14:20")});
  Sched().Reload();
  runs_.ThenFail("j", Unreachable(), 4);
  const SysTime start = Local(2024, 5, 15, 14, 0);
  clock_.Set(start);
  // A run asked for by hand follows the manual policy: 4 attempts with pauses of 5, 15 and 30 s,
  // so it gives up at 14:00:50.
  ASSERT_TRUE(Sched().RunNow("j", false));
  PassRetryWaits(start, {5, 15, 30});
  ASSERT_TRUE(AwaitIdle("j"));
  EXPECT_EQ(runs_.CallsOf("j"), 4);
  const std::string line = "[scheduler] Job \"j\": reaching nas: destination agent unreachable — retry ";
  for (const char* tail : {"2/4 in 5s\n", "3/4 in 15s\n", "4/4 in 30s\n"})
    EXPECT_EQ(Count(Log(), line + tail), 1u) << tail << "\n" << Log();
  // The line ends after the error, with no "retrying at", because the slot comes first and no
  // extra retry is planned.
  EXPECT_EQ(Count(Log(), "[scheduler] Job \"j\" failed: reaching nas: destination agent unreachable\n"), 1u) << Log();
  JobStatus st = StatusOf("j");
  EXPECT_FALSE(st.record.retry_pending);  // 14:20 comes before 14:30:50
  EXPECT_EQ(At(st.next_run), At(Local(2024, 5, 15, 14, 20)));
}

TEST_F(Schedule, OutcomesThatAreNotRetried) {
  struct Case {
    const char* what;
    Error err;
    std::string error, warning;  // what status shows
    std::optional<Issue> issue;
    std::string line;
  };
  const std::map<std::string, std::string> at = {{"agent", "nas"}, {"dest", "nas:j"}, {"share", "j"}};
  // In the first case two rules meet: the credentials error inside forbids the retry, while the
  // code shown is still that of the outer error, "connection_lost".
  const Case cases[] = {
      // Invalid credentials are never retried, even wrapped as a lost connection.
      {"credentials", Error::Wrap(kErrConnectionLost, "login: invalid email or password", Error(kErrInvalidCredentials)),
       "login: invalid email or password", "", Issue{"connection_lost", at},
       "[scheduler] Job \"j\" failed: login: invalid email or password\n"},
      {"quota", Wrapf(Error(kErrQuotaExceeded), "sending a.bin: {}"),
       "sending a.bin: backup quota exceeded on the destination share", "", Issue{"quota_exceeded", at},
       "[scheduler] Job \"j\" failed: sending a.bin: backup quota exceeded on the destination share\n"},
      {"no code", Error("disk read error"), "disk read error", "", std::nullopt,
       "[scheduler] Job \"j\" failed: disk read error\n"},
      // Files that changed while sent: a completed run with a warning.
      {"source modified", Wrapf(Error(kErrSourceModified), "2 files: {}"), "",
       "2 files: one or more files were modified on the source during the transfer", Issue{"source_modified", at},
       "[scheduler] Job \"j\" finished with warning: 2 files: one or more files were modified on the source during "
       "the transfer\n"},
  };
  SetJobs({Job("j", "14:00")});
  Sched().Reload();
  // Every case gets the slot of another day, 30 s past 14:00, so one scheduler can serve them all.
  // No clock change falls in these days, and a step of 24 h lands on the same local time.
  SysTime t = Local(2024, 5, 15, 14, 0, 30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int before = runs_.CallsOf("j");
    runs_.ThenFail("j", c.err);
    CheckAt(t);
    ASSERT_TRUE(AwaitIdle("j"));
    // A retry would leave the run waiting on the clock, which nobody moves here, and AwaitIdle
    // above would time out.
    EXPECT_EQ(runs_.CallsOf("j"), before + 1);
    JobStatus st = StatusOf("j");
    EXPECT_EQ(st.record.last_err, c.error);
    EXPECT_EQ(st.record.last_warn, c.warning);
    // An outcome fills one side, error or warning; the expected warning text selects which one
    // must hold the issue. The next line checks that the other side is empty, also when the case
    // before had filled it.
    EXPECT_EQ(c.warning.empty() ? st.record.last_err_issue : st.record.last_warn_issue, c.issue);
    EXPECT_FALSE(c.warning.empty() ? st.record.last_warn_issue : st.record.last_err_issue);
    EXPECT_FALSE(st.record.retry_pending);
    EXPECT_EQ(At(st.next_run), At(t - 30s + std::chrono::hours(24)));  // the next slot
    EXPECT_EQ(Count(Log(), c.line), 1u) << Log();
    t += std::chrono::hours(24);
  }
}

TEST_F(Schedule, AnotherInstallationsShareIsNamedUntilTheNextRunAndForceReachesTheRun) {
  SetJobs({Job("j", "14:00")});
  Sched().Reload();
  // The extra wrapping checks that owner and label are found inside the error, not just on its
  // surface.
  runs_.ThenFail("j", Wrapf(InstanceMismatchError("f00dcafe", "old-pc (linux)"), "manifest: {}"));
  ASSERT_TRUE(Sched().RunNow("j", false));
  // The clock is not moved, so a run that ends here was not retried.
  ASSERT_TRUE(AwaitIdle("j"));
  JobStatus st = StatusOf("j");
  EXPECT_EQ(st.takeover_owner, "f00dcafe");
  EXPECT_EQ(st.takeover_label, "old-pc (linux)");
  ASSERT_TRUE(st.record.last_err_issue);
  EXPECT_EQ(st.record.last_err_issue->code, "instance_mismatch");
  EXPECT_EQ(st.record.last_err_issue->args.at("owner"), "f00dcafe");
  EXPECT_EQ(st.record.last_err_issue->args.at("share"), "j");
  Json j = Sched().Status(*store_->Get())[0];
  EXPECT_EQ(j["takeover_owner"], "f00dcafe");
  EXPECT_EQ(j["takeover_label"], "old-pc (linux)");
  // The takeover itself is not kept across restarts.
  std::string saved = json::Dump(AwaitState([](const Json& j) { return j.contains("j"); }));
  // The issue is saved, with its code, but the separate takeover fields live in memory only.
  EXPECT_NE(saved.find("instance_mismatch"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("takeover"), std::string::npos) << saved;

  // Taking it over: the run is told, and the old outcome is gone as it starts.
  Gate gate;
  runs_.ThenHold("j", gate);
  ASSERT_TRUE(Sched().RunNow("j", true));
  // The run has begun once it is at the gate. Reading the status earlier could still show the old
  // outcome.
  ASSERT_TRUE(gate.AwaitWaiting(1));
  st = StatusOf("j");
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.takeover_owner, "");
  EXPECT_EQ(st.record.last_err, "");
  gate.Open();
  ASSERT_TRUE(AwaitIdle("j"));
  auto calls = runs_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].force);
  EXPECT_TRUE(calls[1].force);
}

TEST_F(Schedule, LaterAttemptsTakeTheReloadedJobButReportTheFirstDestination) {
  ASSERT_TRUE(store_->Update([](AgentConfig& c) -> Result<void> {
    c.email = "first@example.org";
    return {};
  }));
  SetJobs({Job("j", "14:00")});
  Sched().Reload();
  runs_.ThenFail("j", Unreachable());
  // Not retryable, so the run ends with its second attempt and its issue can be examined.
  runs_.ThenFail("j", Error(kErrQuotaExceeded));
  const SysTime start = Local(2024, 5, 15, 14, 0, 30);
  CheckAt(start);
  // The first attempt is over and the run is in its pause, so the edits below fall between two
  // attempts.
  ASSERT_TRUE(clock_.AwaitWaitFor(start + 15s));
  ASSERT_TRUE(store_->Update([](AgentConfig& c) -> Result<void> {
    c.email = "second@example.org";
    c.jobs[0].destination = "pc2:moved";
    return {};
  }));
  // The new destination reaches the run through the table that this reload refreshes; the
  // configuration snapshot with the email stays the one taken at the start.
  Sched().Reload();
  clock_.Set(start + 15s);
  ASSERT_TRUE(AwaitIdle("j"));
  auto calls = runs_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].destination, "nas:j");
  EXPECT_EQ(calls[1].destination, "pc2:moved");
  EXPECT_EQ(calls[1].email, "first@example.org");  // one configuration snapshot per run
  // The second attempt failed while sending to "pc2:moved", yet the issue names the destination
  // the run started with.
  EXPECT_EQ(StatusOf("j").record.last_err_issue->args.at("dest"), "nas:j");
}

// "job-passphrase" stores a passphrase without a reload, once the share's
// key is wrapped under it: the old one no longer opens the share.
TEST_F(Schedule, EveryAttemptTakesThePassphraseOfTheConfiguration) {
  JobConfig j = Job("j", "14:00");
  j.passphrase = "old";
  SetJobs({j});
  // The table now holds "old". Nothing reloads it later in this test, so a newer passphrase can
  // reach the run only from the store.
  Sched().Reload();
  auto set = [&](const char* pp) {
    ASSERT_TRUE(store_->Update([&](AgentConfig& c) -> Result<void> {
      c.jobs[0].passphrase = pp;
      return {};
    }));
  };
  set("new");
  runs_.ThenFail("j", Unreachable());
  const SysTime start = Local(2024, 5, 15, 14, 0, 30);
  CheckAt(start);
  // By now the first attempt has been made with "new" and the run is pausing, so the next change
  // can show only in the second attempt.
  ASSERT_TRUE(clock_.AwaitWaitFor(start + 15s));
  set("newer");
  clock_.Set(start + 15s);
  ASSERT_TRUE(AwaitIdle("j"));
  auto calls = runs_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Read from the store at each attempt: neither the table's "old" nor the first attempt's value
  // is used again.
  EXPECT_EQ(calls[0].passphrase, "new");
  EXPECT_EQ(calls[1].passphrase, "newer");
}

TEST_F(Schedule, ProgressAndUsageFromTheTransferState) {
  SetJobs({Job("j", "14:00")});
  Sched().Reload();
  Gate gate;
  // Points at the run's own transfer state. It is set before the run reaches the gate, so it is
  // valid once AwaitWaiting returns, and it is used only until the gate opens.
  std::atomic<TransferState*> live{nullptr};
  runs_.Then("j", [&](std::stop_token stop, TransferState& st) -> Result<void> {
    live = &st;
    gate.Wait(stop);
    st.used_bytes = 123;
    st.quota_bytes = 456;
    return {};
  });
  ASSERT_TRUE(Sched().RunNow("j", false));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  struct Case {
    int64_t done, total;
    std::optional<int> progress;
  };
  // Without a total there is no percentage. With one it is rounded down, 199 of 200 giving 99, and
  // held at 100 when more is done than was announced, as in 300 of 200.
  const Case cases[] = {{0, 0, std::nullopt}, {50, 0, std::nullopt}, {50, 200, 25},
                        {199, 200, 99},      {200, 200, 100},        {300, 200, 100}};
  for (const auto& c : cases) {
    live.load()->done = c.done;
    live.load()->total = c.total;
    EXPECT_EQ(StatusOf("j").progress, c.progress) << c.done << "/" << c.total;
  }
  gate.Open();
  ASSERT_TRUE(AwaitIdle("j"));
  JobStatus st = StatusOf("j");
  // Progress belongs to a live run and goes with it, while the used and quota sizes are copied
  // into the record and saved.
  EXPECT_FALSE(st.progress);
  EXPECT_EQ(st.record.last_used, 123);
  EXPECT_EQ(st.record.last_quota, 456);
  EXPECT_EQ(AwaitState([](const Json& j) { return j.contains("j"); })["j"]["last_used"], 123);
}

// ---- "run-job" -----------------------------------------------------------------

TEST_F(Schedule, RunNowRefusals) {
  testing::TempDir src;
  SetJobs({Job("busy", "14:00"), Job("docs", "14:00", src.path()), Job("idle", "14:00")});
  Sched().Reload();
  Gate gate;
  runs_.ThenHold("busy", gate);
  ASSERT_TRUE(Sched().RunNow("busy", false));
  // The destination lies inside the source of "docs", which blocks that job for as long as the
  // lease is held.
  auto restore = Sched().BeginRestore(src / "restored");
  ASSERT_TRUE(restore);

  struct Case {
    std::string job, message;
    std::optional<Issue> issue;
  };
  // Names are matched to the letter, so "Busy" is unknown. A missing job has no issue code, while
  // the two passing conditions have one that names the job.
  const Case cases[] = {
      {"nope", "job \"nope\" not found", std::nullopt},
      {"Busy", "job \"Busy\" not found", std::nullopt},
      {"busy", "job \"busy\" already running", Issue{"job_running", {{"job", "busy"}}}},
      {"docs", "job \"docs\": a restore is writing into its source", Issue{"restore_in_progress", {{"job", "docs"}}}},
  };
  for (const auto& c : cases) {
    auto r = Sched().RunNow(c.job, false);
    ASSERT_FALSE(r) << c.job;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(IssueOf(r.error()), c.issue) << c.job;
  }
  gate.Open();
  ASSERT_TRUE(AwaitIdle("busy"));
  // The halt below is refused while a run or a restore is under way, so both have to end first.
  restore->Release();
  ASSERT_TRUE(Sched().HaltForUpgrade());
  for (const char* job : {"idle", "docs"}) {
    auto r = Sched().RunNow(job, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kErrRestarting));
    EXPECT_FALSE(IssueOf(r.error()));
  }
  // The name is looked up before the halt is considered: an unknown job is still "not found"
  // during an upgrade.
  EXPECT_EQ(Sched().RunNow("nope", false).error().message(), "job \"nope\" not found");
  // The one call is that of "busy"; no refused request got as far as the run function.
  EXPECT_EQ(runs_.Calls().size(), 1u);
}

TEST_F(Schedule, DueJobsRunTogetherAndNeverTwiceAtOnce) {
  constexpr int kJobs = 24;
  auto name = [](int i) { return "j" + std::to_string(i); };
  std::vector<JobConfig> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(Job(name(i), "14:00"));
  jobs.push_back(Job("off", "14:00"));
  jobs.back().enabled = false;
  SetJobs(jobs);
  WriteState("{not json");
  Sched().Reload();
  Gate gate;
  for (int i = 0; i < kJobs; ++i) runs_.ThenHold(name(i), gate);
  CheckAt(Local(2024, 5, 15, 14, 0, 30));
  // No run can pass the gate before it opens, so the count reaches 24 only if all of them are
  // running side by side.
  ASSERT_TRUE(gate.AwaitWaiting(kJobs));  // all at once
  // A second check while every due job is still running must skip them; a second start would add a
  // call.
  CheckAt(Local(2024, 5, 15, 14, 1));
  EXPECT_EQ(runs_.Calls().size(), size_t{kJobs});
  EXPECT_EQ(Sched().RunNow("j3", false).error().message(), "job \"j3\" already running");
  gate.Open();
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(AwaitIdle(name(i)));
  EXPECT_EQ(runs_.CallsOf("off"), 0);

  // The runs ended together and each saved (Stop waits for the last): the
  // corrupt file was replaced by a whole one that holds every run, and no
  // temporary is left.
  Sched().Stop();
  Json saved = State();
  // One entry for each job that ran; "off" is disabled, did not run and has nothing to keep.
  EXPECT_EQ(saved.size(), size_t{kJobs}) << saved.dump();
  // The runs ended after the second check had moved the clock, so they carry 14:01:00 and not the
  // 14:00:30 at which they started.
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(saved[name(i)]["last_run"], "2024-05-15T14:01:00+02:00") << name(i);
  EXPECT_FALSE(testing::Exists(StateFile() + ".nv-partial"));
  struct stat st;
  ASSERT_EQ(::stat(StateFile().c_str(), &st), 0);
  // The state file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- the table follows the configuration ------------------------------------

TEST_F(Schedule, RemovingARunningJobCancelsItsRunAndForgetsIt) {
  SetJobs({Job("gone", "14:00"), Job("kept", "15:00")});
  WriteState(R"({"kept":{"last_used":9}})");
  Sched().Reload();
  // This gate is not opened at all: the run can end only through its stop token.
  Gate never;
  runs_.ThenHold("gone", never);
  ASSERT_TRUE(Sched().RunNow("gone", false));
  // The run must be inside its step before the job disappears, so that the removal meets a run in
  // progress.
  ASSERT_TRUE(never.AwaitWaiting(1));
  SetJobs({Job("kept", "15:00")});
  Sched().Reload();
  auto jobs = Sched().Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].job.name, "kept");
  // The run saw its token fire and ended; what it recorded stays with it.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return Log().find("[scheduler] Job \"gone\" failed: sending: operation was canceled\n") != std::string::npos; }))
      << Log();
  EXPECT_EQ(Sched().RunNow("gone", false).error().message(), "job \"gone\" not found");
  Sched().Stop();  // the cancelled run has saved, if it was to
  // The cancelled run ended after its job had left the table, and its failure must not bring
  // "gone" back into the file. The state of "kept" comes through unchanged.
  EXPECT_EQ(State(), (Json{{"kept", {{"last_used", 9}}}}));
}

TEST_F(Schedule, AReloadRecomputesEveryNextRunAndKeepsThePendingFlag) {
  SetJobs({Job("a", "14:00"), Job("b", "20:00")});
  Sched().Reload();
  // Uses up all six attempts, so that "a" is left with a pending flag and a next run at 14:39:15.
  runs_.ThenFail("a", Error(kErrShareBusy), 6);
  const SysTime start = Local(2024, 5, 15, 14, 0, 30);
  CheckAt(start);
  PassRetryWaits(start, {15, 30, 60, 120, 300});
  ASSERT_TRUE(AwaitIdle("a"));
  ASSERT_TRUE(StatusOf("a").record.retry_pending);
  ASSERT_EQ(At(StatusOf("a").next_run), At(start + 525s + std::chrono::minutes(30)));

  // Only b's schedule changes; a's half-hour retry time goes with it.
  SetJobs({Job("a", "14:00"), Job("b", "21:15")});
  Sched().Reload();
  // At 14:09:15 today's slot is past, so the recomputed time is tomorrow's; the planned 14:39:15
  // is dropped although nothing about "a" changed. The flag can therefore be set without an early
  // retry being planned.
  EXPECT_EQ(At(StatusOf("a").next_run), At(Local(2024, 5, 16, 14, 0)));
  EXPECT_TRUE(StatusOf("a").record.retry_pending);
  EXPECT_EQ(At(StatusOf("b").next_run), At(Local(2024, 5, 15, 21, 15)));
  // A new name is a new job: no state of its own.
  SetJobs({Job("a2", "14:00"), Job("b", "21:15")});
  Sched().Reload();
  EXPECT_EQ(StatusOf("a2").record, JobRecord{});
}

TEST_F(Schedule, StopEndsARunWaitingBetweenAttempts) {
  SetJobs({Job("j", "14:00")});
  Sched().Reload();
  runs_.ThenFail("j", Unreachable());
  const SysTime start = Local(2024, 5, 15, 14, 0, 30);
  CheckAt(start);
  // The run is known to be in its pause, so Stop has to break that wait and not an attempt.
  ASSERT_TRUE(clock_.AwaitWaitFor(start + 15s));
  Sched().Stop();  // returns once the run has ended
  EXPECT_EQ(runs_.CallsOf("j"), 1);
  JobStatus st = StatusOf("j");
  EXPECT_FALSE(st.running);
  // The interruption replaces the "unreachable" error of the first attempt as the outcome.
  EXPECT_EQ(st.record.last_err, "job interrupted: operation was canceled");
  // Can be read without polling: Stop returned after the run had saved.
  EXPECT_EQ(State()["j"]["last_err"], "job interrupted: operation was canceled");
  // Nothing starts once stopped.
  auto r = Sched().RunNow("j", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled));
  EXPECT_FALSE(StatusOf("j").running);
  // A full day later the slot is long due, and the check still starts nothing.
  CheckAt(start + std::chrono::hours(24));
  EXPECT_FALSE(StatusOf("j").running);
  EXPECT_EQ(runs_.CallsOf("j"), 1);
}

TEST_F(Schedule, AnUnwritableStateFileKeepsTheStateInMemory) {
  SetJobs({Job("j", "14:00")});
  Scheduler s(*store_, clock_, runs_.Fn(), dir_ / "missing-folder/jobstate.json");
  s.Reload();
  runs_.ThenFail("j", Error(kErrQuotaExceeded));
  ASSERT_TRUE(s.RunNow("j", false));
  // AwaitIdle asks the fixture's own scheduler, not this local one, so the wait is spelled out
  // here.
  ASSERT_TRUE(testing::WaitUntil([&] { return !s.Jobs()[0].running; }));
  EXPECT_EQ(s.Jobs()[0].record.last_err, "backup quota exceeded on the destination share");
  // The scheduler does not create the folder: the save fails and the run's outcome is still shown
  // from memory.
  EXPECT_FALSE(testing::Exists(dir_ / "missing-folder"));
  // And without a state file at all.
  Scheduler none(*store_, clock_, runs_.Fn(), "");
  none.Reload();
  ASSERT_TRUE(none.RunNow("j", false));
  ASSERT_TRUE(testing::WaitUntil([&] { return !none.Jobs()[0].running; }));
  EXPECT_TRUE(none.Jobs()[0].record.last_run);
}

// ---- restores, wiped shares, upgrades ----------------------------------------

class Restores : public Schedule {
 protected:
  // The sources overlap on purpose: "year" backs up a folder inside the source of "docs", while
  // "photos" lies apart, so one path can touch one job, two or none.
  void SetUp() override {
    for (const char* d : {"/docs/2024", "/photos"}) std::filesystem::create_directories(root_.path() + d);
    SetJobs({Job("docs", "14:00", root_ / "docs"), Job("photos", "14:00", root_ / "photos"),
             Job("year", "14:00", root_ / "docs/2024"), Job("nosource", "14:00", "")});
    Sched().Reload();
  }
  testing::TempDir root_;
};

TEST_F(Restores, ARestoreKeepsTheJobsItWritesIntoFromStarting) {
  // Two levels below the source of "docs" and one below that of "year", so both jobs would back up
  // half-written files.
  const std::string dest = root_ / "docs/2024/restored";
  auto lease = Sched().BeginRestore(dest);
  ASSERT_TRUE(lease);
  EXPECT_EQ(Count(Log(), "[scheduler] Restore into " + dest + ": job(s) docs, year suspended until it ends\n"), 1u)
      << Log();
  EXPECT_TRUE(StatusOf("docs").suspended);
  EXPECT_TRUE(StatusOf("year").suspended);
  EXPECT_FALSE(StatusOf("photos").suspended);
  EXPECT_FALSE(StatusOf("nosource").suspended);
  EXPECT_TRUE(Sched().RestoreBlocks(root_ / "docs"));
  EXPECT_FALSE(Sched().RestoreBlocks(""));
  EXPECT_EQ(Sched().Status(*store_->Get())[0]["suspended"], true);

  // Due, but kept away; they start at the first check after the restore.
  CheckAt(Local(2024, 5, 15, 14, 0, 30));
  ASSERT_TRUE(AwaitIdle("photos"));
  ASSERT_TRUE(AwaitIdle("nosource"));
  // Both were due at this check and were passed over without losing their slot; their next run
  // stays in the past until the restore ends.
  EXPECT_EQ(runs_.CallsOf("docs") + runs_.CallsOf("year"), 0);
  EXPECT_EQ(runs_.CallsOf("photos"), 1);
  // A second restore into the same folder: both must end.
  auto again = Sched().BeginRestore(dest);
  ASSERT_TRUE(again);
  RestoreLease moved = std::move(*lease);
  lease->Release();  // moved from: releases nothing
  EXPECT_TRUE(Sched().RestoreBlocks(root_ / "docs"));
  moved.Release();
  moved.Release();  // once only
  // The second release of `moved` must not count for the other lease: the folder is blocked until
  // `again` ends too.
  EXPECT_TRUE(Sched().RestoreBlocks(root_ / "docs"));
  CheckAt(Local(2024, 5, 15, 14, 1));
  EXPECT_EQ(runs_.CallsOf("docs"), 0);
  { RestoreLease ends = std::move(*again); }
  // Destroying a lease releases it, as the end of the block above did with the last one.
  EXPECT_FALSE(Sched().RestoreBlocks(root_ / "docs"));
  EXPECT_FALSE(StatusOf("docs").suspended);
  // No reload is needed: the two jobs are still overdue since 14:00, and this check is the first
  // that may start them.
  CheckAt(Local(2024, 5, 15, 14, 1, 30));
  ASSERT_TRUE(AwaitIdle("docs"));
  ASSERT_TRUE(AwaitIdle("year"));
  EXPECT_EQ(runs_.CallsOf("docs"), 1);
  EXPECT_EQ(runs_.CallsOf("year"), 1);
}

TEST_F(Restores, ARestoreIntoARunningJobsFolderIsRefused) {
  Gate gate;
  runs_.ThenHold("year", gate);
  ASSERT_TRUE(Sched().RunNow("year", false));
  // Into a folder that holds the running job's source.
  auto r = Sched().BeginRestore(root_ / "docs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "job \"year\" is backing up the restore destination");
  EXPECT_EQ(IssueOf(r.error()), (Issue{"restore_job_running", {{"job", "year"}}}));
  EXPECT_FALSE(Sched().RestoreBlocks(root_ / "docs"));  // nothing was noted
  // Elsewhere is fine.
  EXPECT_TRUE(Sched().BeginRestore(root_ / "photos/restored"));
  gate.Open();
  ASSERT_TRUE(AwaitIdle("year"));
}

TEST_F(Restores, HaltedForAnUpgradeNothingStarts) {
  Gate gate;
  runs_.ThenHold("docs", gate);
  ASSERT_TRUE(Sched().RunNow("docs", false));
  EXPECT_FALSE(Sched().HaltForUpgrade());  // a job runs
  gate.Open();
  ASSERT_TRUE(AwaitIdle("docs"));
  {
    auto lease = Sched().BeginRestore(root_ / "elsewhere");
    ASSERT_TRUE(lease);
    EXPECT_FALSE(Sched().HaltForUpgrade());  // a restore runs
  }
  // The run is over and the lease went out of scope with its block, so the halt is now accepted.
  ASSERT_TRUE(Sched().HaltForUpgrade());
  CheckAt(Local(2024, 5, 15, 14, 0, 30));
  // The single call is the run of "docs" from before the halt; the check at 14:00:30 found jobs
  // due and started none.
  EXPECT_EQ(runs_.Calls().size(), 1u);
  auto restore = Sched().BeginRestore(root_ / "elsewhere");
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().message(), "the agent is restarting after an update: try again in a few seconds");
  EXPECT_TRUE(Sched().RunNow("photos", false).error().is(kErrRestarting));

  Sched().Resume();
  // The slots passed over during the halt are still due, so the first check after Resume starts
  // all four jobs: 1 + 4 = 5 calls.
  CheckAt(Local(2024, 5, 15, 14, 1));
  for (const char* j : {"docs", "photos", "year", "nosource"}) ASSERT_TRUE(AwaitIdle(j));
  EXPECT_EQ(runs_.Calls().size(), 5u);
}

TEST_F(Schedule, AWipedShareIsForgottenByTheJobsSendingToIt) {
  WriteState(R"({"a":{"last_run":"2024-05-15T12:00:00+02:00","last_err":"e","last_err_issue":{"code":"share_busy"},)"
             R"("retry_pending":true,"last_used":5,"last_quota":6},)"
             R"("b":{"last_run":"2024-05-15T12:00:00+02:00","last_used":7},)"
             R"("c":{"last_run":"2024-05-15T12:00:00+02:00","last_used":8},)"
             R"("d":{"retry_pending":true}})");
  // Only "a" and "d" send to share "docs" on "nas": the trailing "/" of "a" makes no difference,
  // "nas:docs2" is another share and "pc:docs" another agent.
  SetJobs({Job("a", "14:00", "", "nas:docs/"), Job("b", "14:00", "", "nas:docs2"), Job("c", "14:00", "", "pc:docs"),
           Job("d", "14:00", "", "nas:docs")});
  Sched().Reload();
  // Taken before the call, to show that forgetting the record does not move the next run.
  const auto next_a = StatusOf("a").next_run;
  Sched().ForgetShareState("nas", "docs");
  JobStatus a = StatusOf("a");
  EXPECT_EQ(a.record, (JobRecord{.retry_pending = true}));  // the retry flag and the next run stay
  EXPECT_EQ(At(a.next_run), At(next_a));
  EXPECT_EQ(StatusOf("b").record.last_used, 7);
  EXPECT_EQ(StatusOf("c").record.last_used, 8);
  // Saved by the time the call returns, so no polling is needed. Entries that keep only the retry
  // flag stay in the file.
  EXPECT_EQ(State(), (Json{{"a", {{"retry_pending", true}}},
                           {"b", {{"last_run", "2024-05-15T12:00:00+02:00"}, {"last_used", 7}}},
                           {"c", {{"last_run", "2024-05-15T12:00:00+02:00"}, {"last_used", 8}}},
                           {"d", {{"retry_pending", true}}}}));

  // The takeover an installation-mismatch left goes too.
  runs_.ThenFail("b", InstanceMismatchError("beef", "other (linux)"));
  ASSERT_TRUE(Sched().RunNow("b", false));
  ASSERT_TRUE(AwaitIdle("b"));
  ASSERT_EQ(StatusOf("b").takeover_owner, "beef");
  // A trailing "/" is ignored in the argument as well, so this matches the destination
  // "nas:docs2".
  Sched().ForgetShareState("nas", "docs2/");
  EXPECT_EQ(StatusOf("b").takeover_owner, "");
  EXPECT_EQ(StatusOf("b").takeover_label, "");
  EXPECT_FALSE(StatusOf("b").record.last_run);
}

}  // namespace
}  // namespace nv
