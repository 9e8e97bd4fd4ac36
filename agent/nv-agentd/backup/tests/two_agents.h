// Two real agents of one account and the real registrar, in a network
// namespace of the test's own: A ("alpha") serves the share "docs" (with
// history) from a folder of the test, B ("beta") has a source folder and
// a job "home" that backs it up into A.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "control/ipc.h"
#include "testing/agent_fixture.h"
#include "testing/builtin_registrar.h"

namespace nv::testing {

using namespace std::chrono_literals;

inline constexpr const char* kTwoAgentsEmail = "owner@example.org";
inline constexpr const char* kTwoAgentsPassword = "a long and unique password";


class TwoAgents : public ::testing::Test {
 protected:
  // `program`: the agent both machines run.
  explicit TwoAgents(std::string program = "nv-agentd") : program_(std::move(program)) {}

  void SetUp() override {
    if (::getuid() != 0 || !testing::PrivateLoopback()) GTEST_SKIP() << "needs root for a network namespace";
    std::string why;
    reg_ = testing::BuiltinRegistrar::Start(&why, /*stun=*/true);
    if (!reg_) GTEST_SKIP() << why;
    reg_->AddAccount(kTwoAgentsEmail, kTwoAgentsPassword);
    a_proc_.emplace(StartAgent(a_));
    b_proc_.emplace(StartAgent(b_));
    Enroll(a_, "alpha");
    Enroll(b_, "beta");
    ::mkdir(share_.c_str(), 0755);
    ASSERT_TRUE(Call(a_, "share-add", {{"name", "docs"},
                                       {"path", share_},
                                       {"max_history_versions", 5},
                                       {"max_history_mb", 100}})
                    .ok);
    ASSERT_TRUE(Call(a_, "server-enable", {{"enabled", true}}).ok);
    ASSERT_TRUE(WaitUntil([&] { return Count(a_.Log(), "[server] Waiting for PUNCH_GO") >= 1; }, 30s)) << a_.Log();
  }

  Child StartAgent(const AgentHome& h) {
    return h.StartReady([&](const Child::Options& o) { return Child::Start(testing::BinPath(program_), o); });
  }
  // Loopback at full speed moves a test's big files in a fraction of a
  // second, less than a busy machine may take between a test's look at a
  // transfer and what it does while the transfer runs (a kill, a black-out,
  // a conflicting command). Capped (this namespace only), the transfer lasts
  // seconds, so that lands while data flows.
  static void SlowLoopback(int megabits_per_second) {
    RunResult r = testing::Run("/usr/sbin/tc", {.args = {"qdisc", "replace", "dev", "lo", "root", "tbf", "rate",
                                                          std::to_string(megabits_per_second) + "mbit", "burst",
                                                          "80kb", "latency", "100ms"}});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // SIGKILL, then the same home started again.
  void Kill(std::optional<Child>& proc) {
    proc->Signal(SIGKILL);
    EXPECT_EQ(proc->Wait(), 128 + SIGKILL);
    proc.reset();
  }

  IPCResponse Call(const AgentHome& h, const std::string& cmd, const Json& payload) {
    auto r = h.Call(cmd, payload);
    EXPECT_TRUE(r) << cmd;
    return r ? *r : IPCErr("no answer");
  }
  void Enroll(const AgentHome& h, const std::string& id) {
    auto r = Call(h, "set-identity", {{"email", kTwoAgentsEmail}, {"password", kTwoAgentsPassword}, {"agent_id", id}});
    ASSERT_TRUE(r.ok) << r.error << "\n" << reg_->Log();
  }
  void AddJob(const std::string& dest, const std::string& passphrase = {}, const std::string& schedule = "03:00") {
    Json job = {{"name", "home"}, {"source", src_.path()}, {"destination", dest}, {"schedule", schedule},
                {"enabled", true}};
    if (!passphrase.empty()) job["passphrase"] = passphrase;
    auto r = Call(b_, "job-add", job);
    ASSERT_TRUE(r.ok) << r.error;
  }
  // The job's last end time, taken before starting a run whose end
  // WaitRunEnd waits for. End times are kept to the second and a run can now
  // take less than one: waiting for the next whole second here makes the
  // coming run's end time differ from this one.
  std::string LastRunBefore() {
    std::string before = JobEntry().value("last_run", "");
    const auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 10ms);
    return before;
  }
  // Runs the job and waits for its end; its "list-jobs" entry.
  Json RunJob() {
    std::string before = LastRunBefore();
    auto r = Call(b_, "run-job", {{"name", "home"}});
    EXPECT_TRUE(r.ok) << r.error;
    return WaitRunEnd(before);
  }
  // Waits until the job is idle with another end time than `before`; its
  // "list-jobs" entry.
  Json WaitRunEnd(const std::string& before, std::chrono::seconds timeout = 120s) {
    Json job;
    bool ended = WaitUntil(
        [&] {
          job = JobEntry();
          return !job.value("running", false) && job.value("last_run", "") != before;
        },
        timeout);
    EXPECT_TRUE(ended) << "B:\n" << b_.Log() << "\nA:\n" << a_.Log();
    return job;
  }
  Json JobEntry() {
    auto r = Call(b_, "list-jobs", Json::object());
    const Json& jobs = r.data.is_array() ? r.data : r.data["jobs"];
    for (const auto& j : jobs)
      if (j.value("name", "") == "home") return j;
    return Json::object();
  }
  std::string Code(const Json& job) {
    auto it = job.find("last_error_issue");
    return it == job.end() ? "" : it->value("code", "");
  }

  const std::string program_;
  std::unique_ptr<testing::BuiltinRegistrar> reg_;
  AgentHome a_, b_;
  std::optional<Child> a_proc_, b_proc_;
  testing::TempDir dirs_;
  std::string share_ = dirs_ / "share";
  testing::TempDir src_;
};

}  // namespace nv::testing
