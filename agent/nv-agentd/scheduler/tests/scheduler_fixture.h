// What the scheduler's tests drive it with: a clock they move by hand, job
// runs whose outcomes they script, and the real configuration store and
// state file in a temporary folder.
#pragma once

#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "config/config_store.h"
#include "p2p/tests/p2p_quic_testutil.h"
#include "scheduler/scheduler.h"
#include "testing/testing.h"

namespace nv::testing {

using namespace std::chrono_literals;

// Sets the process's time zone for the life of the object.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A local wall-clock time that occurs once, as an instant.
inline SysTime Local(int y, int mon, int d, int h, int min, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&tm));
}

// An instant given in UTC ("2024-10-27T00:30:00Z" style fields).
inline SysTime Utc(int y, int mon, int d, int h, int min, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// Time moves only when the test says so. Every wait is recorded with the
// instant it waits for, so that a test can see what a task waits for before
// moving the time past it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime start) : now_(start) {}

  SysTime Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }

  bool WaitUntil(SysTime t, std::stop_token stop) override {
    std::unique_lock lk(mu_);
    auto at = waits_.insert(t);
    cv_.notify_all();
    bool reached = cv_.wait(lk, stop, [&] { return now_ >= t; });
    waits_.erase(at);
    cv_.notify_all();
    return reached;
  }

  void Set(SysTime t) {
    std::lock_guard lk(mu_);
    now_ = t;
    cv_.notify_all();
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
    cv_.notify_all();
  }

  // Waits (in real time, 10 s at most) until some task waits for the
  // instant `t`.
  bool AwaitWaitFor(SysTime t) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return waits_.count(t) > 0; });
  }
  // The instants being waited for now.
  std::multiset<SysTime> Waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  SysTime now_;
  std::multiset<SysTime> waits_;
};

// A gate a scripted run waits at until the test opens it (or the run is
// cancelled).
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false when `stop` fired first.
  bool Wait(std::stop_token stop) {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    return cv_.wait(lk, stop, [&] { return open_; });
  }
  // Waits (in real time) until `n` runs have reached the gate.
  bool AwaitWaiting(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// The job runs, scripted per job: each call takes the next step queued for
// its job, and succeeds when none is left. Every call is recorded.
class ScriptedRuns {
 public:
  using Step = std::function<Result<void>(std::stop_token, TransferState&)>;
  struct Call {
    std::string job, destination;
    bool force = false;
    std::string email;  // of the configuration snapshot the run was given
    std::string passphrase;
  };

  void Then(const std::string& job, Step step) {
    std::lock_guard lk(mu_);
    steps_[job].push_back(std::move(step));
  }
  void ThenFail(const std::string& job, Error err, int times = 1) {
    for (int i = 0; i < times; ++i) Then(job, [err](std::stop_token, TransferState&) -> Result<void> { return Fail(err); });
  }
  // Waits at `gate`; ends like a real run when cancelled.
  void ThenHold(const std::string& job, Gate& gate, Result<void> outcome = {}) {
    Then(job, [&gate, outcome](std::stop_token stop, TransferState&) -> Result<void> {
      if (!gate.Wait(stop)) return Fail(Wrapf(Error(kCanceled), "sending: {}"));
      return outcome;
    });
  }

  RunTransferFn Fn() {
    return [this](std::stop_token stop, const AgentConfig& cfg, const JobConfig& job, bool force,
                  TransferState& st) -> Result<void> {
      Step step;
      {
        std::lock_guard lk(mu_);
        calls_.push_back({job.name, job.destination, force, cfg.email, job.passphrase});
        auto& q = steps_[job.name];
        if (!q.empty()) {
          step = std::move(q.front());
          q.pop_front();
        }
      }
      return step ? step(stop, st) : Result<void>{};
    };
  }

  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int CallsOf(const std::string& job) const {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.job == job; }));
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Step>> steps_;
  std::vector<Call> calls_;
};

inline std::unique_ptr<ConfigStore> OpenStoreIn(const TempDir& dir) { return MUST(ConfigStore::Open(dir / "agentd.toml")); }

inline JobConfig Job(const std::string& name, const std::string& schedule, const std::string& source = "",
                     const std::string& dest = "") {
  return {name, source, dest.empty() ? "nas:" + name : dest, schedule, true, ""};
}

// A scheduler over a real store and state file, a fake clock that starts on
// `start` (local time, Europe/Paris), and scripted runs.
class SchedulerTest : public ::testing::Test {
 protected:
  SysTime Start() const { return Local(2024, 5, 15, 13, 0); }

  void SetJobs(std::vector<JobConfig> jobs) {
    ASSERT_TRUE(store_->Update([&](AgentConfig& c) -> Result<void> {
      c.jobs = std::move(jobs);
      return {};
    }));
  }
  Scheduler& Sched() {
    if (!sched_) sched_ = std::make_unique<Scheduler>(*store_, clock_, runs_.Fn(), StateFile());
    return *sched_;
  }
  std::string StateFile() const { return dir_ / "jobstate.json"; }

  JobStatus StatusOf(const std::string& name) {
    for (auto& st : Sched().Jobs())
      if (st.job.name == name) return st;
    ADD_FAILURE() << "no job " << name;
    return {};
  }
  // Waits (in real time) until the job's run is over.
  bool AwaitIdle(const std::string& name) {
    return WaitUntil([&] { return !StatusOf(name).running; });
  }
  // Runs the checks at `t`, as the loop would.
  void CheckAt(SysTime t) {
    clock_.Set(t);
    Sched().CheckAndRun();
  }

  ZoneScope zone_{"Europe/Paris"};
  p2p::testutil::LogCapture log_;
  TempDir dir_;
  std::unique_ptr<ConfigStore> store_ = OpenStoreIn(dir_);
  FakeClock clock_{Start()};
  ScriptedRuns runs_;
  std::unique_ptr<Scheduler> sched_;  // last: stopped before the rest goes

  void TearDown() override { sched_.reset(); }
};

}  // namespace nv::testing
