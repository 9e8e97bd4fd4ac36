// "run-job", "list-jobs" and the jobs of "status", answered by the real
// scheduler (with a clock the test moves and runs it scripts), and the
// configuration commands telling it of their changes.
#include <gtest/gtest.h>

#include "control/dispatch.h"
#include "control/tests/control_parts.h"
#include "scheduler/tests/scheduler_fixture.h"

namespace nv {
namespace {

using testing::Gate;

// Puts a real Scheduler where RealParts has its plain job list. Start() is not called: the jobs
// arrive through the reloads that the commands trigger, and runs begin through "run-job". The
// clock stands at 13:00 on 15 May 2024, an hour before "docs" is due, and moves only when a test
// advances it.
class JobCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = real_.dir / "src";
    std::filesystem::create_directory(src_);
    ASSERT_TRUE(Call("job-add", Json{{"name", "docs"}, {"source", src_}, {"destination", "nas:docs"},
                                     {"schedule", "14:00"}, {"enabled", true}})
                    .ok);
  }
  IPCResponse Call(const std::string& cmd, std::optional<Json> p = std::nullopt) {
    auto r = HandleIPC(cmd, p, parts_);
    EXPECT_TRUE(r) << cmd;
    return r ? *r : IPCErr("none");
  }
  // Looks at the first job only. An empty table does not count as idle, which also keeps the index
  // valid.
  bool AwaitIdle() {
    return testing::WaitUntil([&] { return !sched_.Jobs().empty() && !sched_.Jobs()[0].running; });
  }

  // Must come before clock_, whose initial value is computed as local time. Paris is on summer
  // time in May, hence the +02:00 in the expected texts.
  testing::ZoneScope zone_{"Europe/Paris"};
  testing::RealParts real_;
  testing::FakeClock clock_{testing::Local(2024, 5, 15, 13, 0)};
  testing::ScriptedRuns runs_;
  // Declared after the store, clock and runs it works with, so it is destroyed before them.
  Scheduler sched_{*real_.store, clock_, runs_.Fn(), real_.dir / "jobstate.json"};
  ControlParts parts_{*real_.store, sched_, real_.server, real_.identity, real_.peers, real_.logs, real_.restores, {}};
  std::string src_;
};

TEST_F(JobCommands, ListJobsAndStatusShowTheSchedulersTable) {
  // "job-add" reloaded the scheduler: the job is there with its next run.
  Json listed = Call("list-jobs").data;
  EXPECT_EQ(json::Dump(listed),
            R"([{"name":"docs","source":")" + src_ +
                R"(","destination":"nas:docs","schedule":"14:00","enabled":true,"running":false,)"
                R"("next_run":"2024-05-15T14:00:00+02:00"}])");
  EXPECT_EQ(Call("status").data["jobs"], listed);

  Gate gate;
  // The first run reports 100 of 400, which is the 25 percent expected below, then holds at the
  // gate so that the progress can be read while it is still running. Once released, it fails with
  // a busy share.
  runs_.Then("docs", [&](std::stop_token stop, TransferState& st) -> Result<void> {
    st.total = 400;
    st.done = 100;
    gate.Wait(stop);
    return Fail(Wrapf(Error(kErrShareBusy), "manifest: {}"));
  });
  ASSERT_TRUE(Call("run-job", Json{{"name", "docs"}}).ok);
  // "run-job" answers without waiting for the run to end. Waiting for the gate makes sure the
  // progress has been set before it is read.
  ASSERT_TRUE(gate.AwaitWaiting(1));
  listed = Call("list-jobs").data;
  EXPECT_EQ(listed[0]["running"], true);
  EXPECT_EQ(listed[0]["progress"], 25);
  EXPECT_EQ(Call("status").data["jobs"][0]["progress"], 25);
  gate.Open();
  // The manual policy retries a busy share; the other attempts succeed.
  ASSERT_TRUE(clock_.AwaitWaitFor(clock_.Now() + std::chrono::seconds(5)));
  // The clock moves only after the retry is known to wait for 13:00:05. Both the time of the last
  // run and the missing error below therefore belong to the second attempt.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(AwaitIdle());
  listed = Call("list-jobs").data;
  EXPECT_EQ(listed[0]["running"], false);
  EXPECT_EQ(listed[0]["last_run"], "2024-05-15T13:00:05+02:00");
  EXPECT_FALSE(listed[0].contains("last_error"));

  ASSERT_TRUE(Call("job-remove", Json{{"name", "docs"}}).ok);
  EXPECT_EQ(Call("list-jobs").data, Json::array());
}

TEST_F(JobCommands, RunJobDecodesItsPayloadAndPassesForce) {
  // No payload, a payload that is not an object, a name of the wrong type and a force of the wrong
  // type all get the same answer, and none of them starts a run.
  for (const std::optional<Json>& bad : {std::optional<Json>(), std::optional<Json>(Json("docs")),
                                         std::optional<Json>(Json{{"name", 5}}),
                                         std::optional<Json>(Json{{"name", "docs"}, {"force", "yes"}})}) {
    auto r = Call("run-job", bad);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(json::Dump(r.ToJson()), R"({"ok":false,"error":"invalid payload"})");
  }
  EXPECT_TRUE(runs_.Calls().empty());
  ASSERT_TRUE(Call("run-job", Json{{"name", "docs"}, {"force", true}}).ok);
  // The first run has to end before the next request, which would otherwise be refused as already
  // running.
  ASSERT_TRUE(AwaitIdle());
  // A null force is accepted and counts as false, unlike the string "yes" above.
  ASSERT_TRUE(Call("run-job", Json{{"name", "docs"}, {"force", nullptr}}).ok);
  ASSERT_TRUE(AwaitIdle());
  auto calls = runs_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].force);
  EXPECT_FALSE(calls[1].force);
}

TEST_F(JobCommands, RunJobRefusalsAnswerWithTheirCodes) {
  Gate gate;
  // Holds the first run open so that the second request meets a job that is still running.
  runs_.ThenHold("docs", gate);
  ASSERT_TRUE(Call("run-job", Json{{"name", "docs"}}).ok);
  ASSERT_TRUE(gate.AwaitWaiting(1));
  EXPECT_EQ(json::Dump(Call("run-job", Json{{"name", "docs"}}).ToJson()),
            R"({"ok":false,"error":"job \"docs\" already running","issue":{"code":"job_running","args":{"job":"docs"}}})");
  EXPECT_EQ(json::Dump(Call("run-job", Json{{"name", "nope"}}).ToJson()),
            R"({"ok":false,"error":"job \"nope\" not found"})");
  gate.Open();
  ASSERT_TRUE(AwaitIdle());

  {
    // The target lies inside the source of "docs", so the job is suspended and refused while
    // `restore` is held. The block ends that before the upgrade case.
    auto restore = sched_.BeginRestore(src_ + "/restored");
    ASSERT_TRUE(restore);
    EXPECT_EQ(json::Dump(Call("run-job", Json{{"name", "docs"}}).ToJson()),
              R"({"ok":false,"error":"job \"docs\": a restore is writing into its source",)"
              R"("issue":{"code":"restore_in_progress","args":{"job":"docs"}}})");
    EXPECT_EQ(Call("list-jobs").data[0]["suspended"], true);
  }
  ASSERT_TRUE(sched_.HaltForUpgrade());
  EXPECT_EQ(json::Dump(Call("run-job", Json{{"name", "docs"}}).ToJson()),
            R"({"ok":false,"error":"the agent is restarting after an update: try again in a few seconds"})");
  // Only the first request reached a run; the refusals started nothing.
  EXPECT_EQ(runs_.Calls().size(), 1u);
}

TEST_F(JobCommands, SetConfigReloadsTheScheduler) {
  // Editing the answer of "get-config" sends the other settings back as they were.
  Json cfg = Call("get-config").data;
  cfg["jobs"][0]["schedule"] = "12:30";
  cfg["jobs"].push_back({{"name", "more"}, {"source", src_}, {"destination", "nas:more"}, {"schedule", "13:30"},
                         {"enabled", true}});
  ASSERT_TRUE(Call("set-config", cfg).ok);
  auto jobs = sched_.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  // At 13:00 the new time 12:30 has already passed, so the job moves to the next day, while 13:30
  // is still ahead today.
  EXPECT_EQ(FormatLocalTime(*jobs[0].next_run), "2024-05-16T12:30:00+02:00");
  EXPECT_EQ(jobs[1].job.name, "more");
  EXPECT_EQ(FormatLocalTime(*jobs[1].next_run), "2024-05-15T13:30:00+02:00");
}

}  // namespace
}  // namespace nv
