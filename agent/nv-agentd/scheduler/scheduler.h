// The scheduler: runs each enabled job once a day at its slot, catches up a
// slot missed while the agent was down, retries a run that failed for a
// transient reason (quickly within the run, then once more half an hour
// later), remembers each job's last outcome across restarts, keeps jobs
// away from folders a restore is writing into, and can be halted while the
// agent restarts on an updated executable.
//
//   SystemClock clock;
//   Scheduler sched(store, clock, run_transfer, paths.StateFile);
//   sched.Start();                      // reload, then a check every 30 s
//   ControlParts parts{store, sched, ...};
//   ...
//   sched.Stop();                       // cancels and waits for every run
//
// The run itself (`RunTransferFn`, backup/transfer_state.h) is given; the
// scheduler decides when it runs, how often it is retried and what is
// remembered of it.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backup/transfer_state.h"
#include "base/error.h"
#include "config/config_store.h"
#include "scheduler/clock.h"
#include "scheduler/job_source.h"
#include "scheduler/job_state.h"
#include "scheduler/retry.h"

namespace nv {

class Scheduler;

// A restore writing into a folder. While it is held, jobs whose source is,
// contains or lies within that folder do not start. Released exactly once:
// by Release() or when it is destroyed, whichever comes first. It must not
// outlive the scheduler that gave it.
class RestoreLease {
 public:
  RestoreLease(RestoreLease&& o) noexcept;
  RestoreLease& operator=(RestoreLease&& o) noexcept;
  RestoreLease(const RestoreLease&) = delete;
  RestoreLease& operator=(const RestoreLease&) = delete;
  ~RestoreLease() { Release(); }

  void Release();

 private:
  friend class Scheduler;
  RestoreLease(Scheduler* sched, std::string dest) : sched_(sched), dest_(std::move(dest)) {}
  Scheduler* sched_ = nullptr;
  std::string dest_;
};

// How long the scheduler waits between its looks at the jobs, before a
// missed slot or a pending retry is caught up after the start, and between
// the attempts of a run. The defaults are the agent's; the program's own
// tests run a build with short ones (daemon/timings.h).
struct SchedulerTimings {
  std::chrono::seconds check_every{30};
  // The agent starts at logon, when the network may not be up yet.
  std::chrono::seconds catch_up_delay{120};
  RetryPolicy scheduled = SchedulePolicy();
  RetryPolicy manual = ManualPolicy();
};

class Scheduler final : public JobSource {
 public:
  // `state_file`: where the jobs' outcomes are kept ("jobstate.json"); empty
  // keeps them in memory only. `run` is called on a task of the scheduler's
  // own, once per attempt.
  Scheduler(ConfigStore& store, Clock& clock, RunTransferFn run, std::string state_file,
            SchedulerTimings timings = {});
  // Stops, and waits for every task.
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loop on a task of its own: a reload, then a check for due
  // jobs every 30 s (`check_every`). Once only; nothing after Stop.
  void Start();
  // Cancels the loop and every run (a run waiting between attempts ends as
  // "job interrupted"), then waits for them. No run starts afterwards.
  void Stop();

  // Aligns the table of jobs with the configuration: removed jobs are
  // cancelled and dropped, every job's next run is its next slot, and a new
  // entry takes its saved state (catching up a missed slot, or a pending
  // retry, 2 minutes (`catch_up_delay`) from now).
  void Reload() override;
  // JobStatusToJson of Jobs().
  Json Status(const AgentConfig& cfg) override;
  // Starts the job now with the manual retry policy. Refused, first failure
  // first: unknown job "job %q not found"; halted (kErrRestarting); running
  // ("job_running" {job}); a restore writes into its source
  // ("restore_in_progress" {job}).
  Result<void> RunNow(const std::string& name, bool force) override;

  // The jobs in configuration order.
  std::vector<JobStatus> Jobs() const;
  // Starts, each on a task of its own, every enabled job that is idle, due
  // (its next run strictly before now) and not kept away by a restore.
  // Nothing while halted. The loop calls it every 30 s.
  void CheckAndRun();

  // Before a restore writes into `dest`. Refused while halted
  // (kErrRestarting) or when a job whose source conflicts with `dest` is
  // running ("restore_job_running" {job}).
  Result<RestoreLease> BeginRestore(const std::string& dest);
  // True when `source` is not empty and conflicts with a folder a restore
  // is writing into.
  bool RestoreBlocks(const std::string& source) const;

  // After a share was wiped: the jobs sending to agent_id:share forget its
  // usage, their last outcome and takeover; their next run stays.
  void ForgetShareState(const std::string& agent_id, const std::string& share);

  // Before a restart on an updated executable: false while a job runs or a
  // restore is in progress; otherwise no job, "run-job" or restore starts
  // until Resume().
  bool HaltForUpgrade();
  void Resume();

 private:
  struct Runner;
  struct Task;
  friend class RestoreLease;

  void Loop(std::stop_token stop);
  // The run of one job: its attempts, then its outcome.
  void RunJob(const std::shared_ptr<Runner>& r, bool force, const RetryPolicy& policy, std::stop_token stop);
  // Starts RunJob on a task; false once stopped (the runner is then idle
  // again).
  bool Spawn(std::shared_ptr<Runner> r, std::stop_source cancel, bool force, RetryPolicy policy);
  void EndRestore(const std::string& dest);
  bool RestoreBlocksLocked(const std::string& source) const;
  void SaveStates();

  ConfigStore& store_;
  Clock& clock_;
  RunTransferFn run_;
  const std::string state_file_;
  const SchedulerTimings timings_;

  mutable std::shared_mutex mu_;  // guards what follows and every Runner
  std::map<std::string, std::shared_ptr<Runner>> jobs_;
  std::vector<std::string> order_;      // configuration order
  std::vector<std::string> restoring_;  // restore destinations, in arrival order
  bool halted_ = false;

  // One writer of the state file at a time, each writing what the table
  // holds when its turn comes.
  std::mutex save_mu_;

  std::stop_source stop_;  // the loop and every run
  std::mutex tasks_mu_;    // guards the tasks
  bool stopped_ = false;
  std::optional<std::jthread> loop_;
  std::list<Task> runs_;
};

}  // namespace nv
