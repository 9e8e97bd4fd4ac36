/*
 * Runs due jobs on threads of their own and records how they ended. The loop thread reloads the
 * table, then looks for due jobs at each interval; CheckAndRun and RunNow mark a job running under
 * mu_ and hand it to Spawn, whose thread makes the attempts in RunJob, stores the outcome and
 * saves the states. Restores and the upgrade halt use the same lock, so a start and a block cannot
 * pass each other. tasks_mu_ guards only the threads and is not held together with mu_.
 */
#include "scheduler/scheduler.h"

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/pathcheck.h"
#include "platform/files.h"
#include "scheduler/slots.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

std::string Quoted(std::string_view s) { return fmt::format("{:?}", s); }

// Hours and minutes are enough for the log, as a retry is at most 30 minutes ahead. localtime_r
// fills the caller's own tm, so threads do not share a buffer.
std::string ClockTime(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
}

// Makes "docs" and "docs/" compare equal when both sides pass through here. Only one slash goes:
// "docs//" becomes "docs/".
std::string ShareOf(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// The owner and label an installation-mismatch failure names, found however
// deep it was wrapped (an outer issue may hide its own from Error::issue()).
std::optional<Issue> MismatchIssue(const Error& err) {
  // Each step peels one layer off the error, so an issue hidden behind an outer one comes into
  // view at its own level.
  for (std::optional<Error> e = err; e; e = e->cause()) {
    const Issue* is = e->issue();
    if (!is) break;
    if (is->code == "instance_mismatch") return *is;
  }
  return std::nullopt;
}

}  // namespace

// Held by shared_ptr: a run keeps its runner alive after Reload has dropped it from the table.
// `running` and `cancel` are set together before the thread starts; `prog` follows once RunJob is
// under way.
struct Scheduler::Runner {
  JobConfig cfg;
  bool running = false;
  JobRecord rec;
  std::shared_ptr<TransferState> prog;  // the run in progress
  SysTime next_run;
  std::optional<std::stop_source> cancel;  // the run in progress
  std::string takeover_owner, takeover_label;
};

// The thread holds its own copy of `done`. Members are destroyed in reverse order, so this copy is
// gone before the jthread is joined, and the thread can still store into the flag.
struct Scheduler::Task {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// ---- restore lease ----------------------------------------------------------

RestoreLease::RestoreLease(RestoreLease&& o) noexcept
    : sched_(std::exchange(o.sched_, nullptr)), dest_(std::move(o.dest_)) {}

// The lease held so far ends before the new one is taken over. Without the self check, assigning a
// lease to itself would end its own restore.
RestoreLease& RestoreLease::operator=(RestoreLease&& o) noexcept {
  if (this != &o) {
    Release();
    sched_ = std::exchange(o.sched_, nullptr);
    dest_ = std::move(o.dest_);
  }
  return *this;
}

// The exchange clears the pointer first, so a second call, or one on a moved-from lease, does
// nothing.
void RestoreLease::Release() {
  if (Scheduler* s = std::exchange(sched_, nullptr)) s->EndRestore(dest_);
}

// ---- life -------------------------------------------------------------------

Scheduler::Scheduler(ConfigStore& store, Clock& clock, RunTransferFn run, std::string state_file,
                     SchedulerTimings timings)
    : store_(store), clock_(clock), run_(std::move(run)), state_file_(std::move(state_file)),
      timings_(std::move(timings)) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  std::lock_guard lk(tasks_mu_);
  if (stopped_ || loop_) return;
  loop_.emplace([this] { Loop(stop_.get_token()); });
}

// The stop request goes out first, so that waiting runs wake up. Setting stopped_ and taking the
// list under one lock leaves Spawn two outcomes: its task is already in the list and is joined
// here, or it sees stopped_ and refuses. A later call finds nothing to join.
void Scheduler::Stop() {
  stop_.request_stop();
  std::optional<std::jthread> loop;
  std::list<Task> runs;
  {
    std::lock_guard lk(tasks_mu_);
    stopped_ = true;
    loop = std::move(loop_);
    loop_.reset();
    runs.swap(runs_);
  }
  // Joined outside every lock: a run takes the table's lock to record its end.
  loop.reset();
  runs.clear();
}

// The reload must come first, since the table is empty until then. The first check follows one
// interval later, and a false from WaitUntil ends the loop.
void Scheduler::Loop(std::stop_token stop) {
  Reload();
  while (clock_.WaitUntil(clock_.Now() + timings_.check_every, stop)) CheckAndRun();
}

// The caller has already set `running` and `cancel` and must not hold mu_: a refusal takes that
// lock to undo both, or the job would look busy for good.
bool Scheduler::Spawn(std::shared_ptr<Runner> r, std::stop_source cancel, bool force, RetryPolicy policy) {
  {
    std::lock_guard lk(tasks_mu_);
    if (!stopped_) {
      // Finished runs are joined here, so the list holds live runs only.
      std::erase_if(runs_, [](const Task& t) { return t.done->load(); });
      Task& t = runs_.emplace_back();
      // Stored as the last step after RunJob, so joining a finished task under tasks_mu_ does not
      // wait for a run. If the stop was requested before the thread got here, the stop_callback
      // fires at once and the run begins cancelled.
      auto done = t.done;
      t.thread = std::jthread([this, r, cancel, force, policy = std::move(policy), done]() mutable {
        // Cancelled with the scheduler as well as on its own.
        std::stop_callback with_scheduler(stop_.get_token(), [&cancel] { cancel.request_stop(); });
        RunJob(r, force, policy, cancel.get_token());
        done->store(true);
      });
      return true;
    }
  }
  std::unique_lock lk(mu_);
  r->running = false;
  r->cancel.reset();
  return false;
}

// ---- the table --------------------------------------------------------------

void Scheduler::Reload() {
  // Configuration, state file and time are read before locking, so file access does not hold up
  // readers of the table.
  auto cfg = store_.Get();
  SavedStates saved = ReadJobStates(state_file_);
  SysTime now = clock_.Now();

  std::unique_lock lk(mu_);
  std::set<std::string> names;
  for (const auto& j : cfg->jobs) names.insert(j.name);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (names.count(it->first)) {
      ++it;
      continue;
    }
    // Its run ends soon; what it records stays on the dropped runner.
    if (it->second->cancel) it->second->cancel->request_stop();
    it = jobs_.erase(it);
  }

  order_.clear();
  std::set<std::string> seen;
  for (const auto& job : cfg->jobs) {
    // A name given twice (only a file edited by hand has that) is the first
    // job of that name.
    if (!seen.insert(job.name).second) continue;
    order_.push_back(job.name);
    SysTime next = NextRunTime(job.schedule, now);
    // A known job keeps its record and any run in progress; the saved state counts only for new
    // entries. The running job sees the new configuration at its next attempt.
    if (auto it = jobs_.find(job.name); it != jobs_.end()) {
      it->second->cfg = job;
      it->second->next_run = next;
      continue;
    }
    auto r = std::make_shared<Runner>();
    r->cfg = job;
    r->next_run = next;
    if (auto s = saved.find(job.name); s != saved.end()) r->rec = s->second;
    // With a daily 14:00 slot, a last run yesterday at 14:05 and a start today at 16:00, the
    // previous slot is today 14:00, so the job runs at 16:02 by the default delay. A job that
    // never ran has nothing to catch up and waits for its slot.
    auto prev = PrevRunTime(job.schedule, now);
    if (r->rec.last_run && prev && *r->rec.last_run < *prev) {
      r->next_run = now + timings_.catch_up_delay;
      Logf("[scheduler] Job {}: missed its {} slot — catching up in {}", Quoted(job.name), job.schedule,
           ShortDuration(timings_.catch_up_delay));
    } else if (r->rec.retry_pending) {
      r->next_run = now + timings_.catch_up_delay;
      Logf("[scheduler] Job {}: retry was pending — retrying in {}", Quoted(job.name),
           ShortDuration(timings_.catch_up_delay));
    }
    jobs_.emplace(job.name, std::move(r));
  }
}

std::vector<JobStatus> Scheduler::Jobs() const {
  std::shared_lock lk(mu_);
  std::vector<JobStatus> out;
  out.reserve(order_.size());
  for (const auto& name : order_) {
    // at() finds every name, because Reload changes order_ and jobs_ together under the exclusive
    // lock.
    const Runner& r = *jobs_.at(name);
    JobStatus st;
    st.job = r.cfg;
    st.running = r.running;
    st.record = r.rec;
    st.next_run = r.next_run;
    st.suspended = RestoreBlocksLocked(r.cfg.source);
    if (r.running && r.prog) {
      int64_t total = r.prog->total.load(), done = r.prog->done.load();
      // Whole percent, rounded down: 1 of 3 bytes gives 33. The cap covers a done count that
      // passes the total, and a total of 0 leaves progress unset.
      if (total > 0) st.progress = static_cast<int>(std::min<int64_t>(100, done * 100 / total));
      st.done_bytes = done;
      st.total_bytes = total;
      st.done_files = r.prog->files_done.load();
      st.total_files = r.prog->files_total.load();
    }
    st.takeover_owner = r.takeover_owner;
    st.takeover_label = r.takeover_label;
    out.push_back(std::move(st));
  }
  return out;
}

Json Scheduler::Status(const AgentConfig&) {
  Json out = Json::array();
  for (const auto& st : Jobs()) out.push_back(JobStatusToJson(st));
  return out;
}

// ---- runs -------------------------------------------------------------------

void Scheduler::CheckAndRun() {
  // Collected under the lock and started after it, because Spawn may take mu_ itself.
  std::vector<std::pair<std::shared_ptr<Runner>, std::stop_source>> due;
  {
    std::unique_lock lk(mu_);
    if (halted_) return;
    SysTime now = clock_.Now();
    for (const auto& name : order_) {
      auto& r = jobs_.at(name);
      // A job held back here keeps its next_run, so it stays due and starts at the first check
      // after the restore or the run has ended, unless its next run was moved on.
      if (!r->cfg.enabled || r->running || !(r->next_run < now) || RestoreBlocksLocked(r->cfg.source)) continue;
      r->running = true;
      r->cancel.emplace();
      // Copies of a stop_source share one state, so a cancel through the runner reaches the
      // thread.
      due.emplace_back(r, *r->cancel);
    }
  }
  for (auto& [r, cancel] : due) Spawn(r, cancel, false, timings_.scheduled);
}

// Neither `enabled` nor next_run is looked at, so a disabled job can be started by hand. The
// checks and the marking share one lock, so two calls cannot both start the same job.
Result<void> Scheduler::RunNow(const std::string& name, bool force) {
  std::shared_ptr<Runner> r;
  std::stop_source cancel;
  {
    std::unique_lock lk(mu_);
    auto it = jobs_.find(name);
    if (it == jobs_.end()) return Fail(Errorf("job {} not found", Quoted(name)));
    if (halted_) return Fail(kErrRestarting);
    r = it->second;
    if (r->running)
      return Fail(WithIssue("job_running", {{"job", name}}, Errorf("job {} already running", Quoted(name))));
    if (RestoreBlocksLocked(r->cfg.source))
      return Fail(WithIssue("restore_in_progress", {{"job", name}},
                            Errorf("job {}: a restore is writing into its source", Quoted(name))));
    r->running = true;
    r->cancel = cancel;
  }
  if (!Spawn(r, cancel, force, timings_.manual))
    return Fail(Wrapf(Error(kCanceled), "job {} not started: the agent is stopping: {}", Quoted(name)));
  return {};
}

// Clears the last outcome, makes the attempts without holding mu_, then records the result in one
// locked step, so Jobs() does not see half an outcome.
void Scheduler::RunJob(const std::shared_ptr<Runner>& r, bool force, const RetryPolicy& policy,
                       std::stop_token stop) {
  JobConfig job;
  {
    std::unique_lock lk(mu_);
    r->rec.last_err.clear();
    r->rec.last_err_issue.reset();
    r->rec.last_warn.clear();
    r->rec.last_warn_issue.reset();
    r->rec.retry_pending = false;
    r->takeover_owner.clear();
    r->takeover_label.clear();
    job = r->cfg;
  }
  auto snapshot = store_.Get();
  Logf("[scheduler] Starting job {}: {} → {}", Quoted(job.name), job.source, job.destination);
  // One set of counters serves all attempts of this run. Jobs() reads it through `prog` while the
  // transfer goes on.
  auto st = std::make_shared<TransferState>();
  {
    std::unique_lock lk(mu_);
    r->prog = st;
  }

  Result<void> res;
  for (int attempt = 1;; ++attempt) {
    JobConfig current;  // a reload between attempts counts from the next one
    {
      std::shared_lock lk(mu_);
      current = r->cfg;
    }
    // "job-passphrase" stores a new passphrase without a reload: the share
    // opens only with the one in the configuration now.
    auto latest = store_.Get();
    // Stops at the first job of that name, the same one Reload takes when a name is given twice.
    for (const auto& j : latest->jobs)
      if (j.name == current.name) {
        current.passphrase = j.passphrase;
        break;
      }
    res = run_(stop, *snapshot, current, force, *st);
    // The limit counts attempts, not pauses: with 6 the last pause follows attempt 5.
    if (res || !Retryable(res.error()) || attempt >= policy.attempts) break;
    auto delay = policy.Wait(attempt);
    Logf("[scheduler] Job {}: {} — retry {}/{} in {}", Quoted(job.name), res.error().message(), attempt + 1,
         policy.attempts, ShortDuration(delay));
    if (!clock_.WaitUntil(clock_.Now() + delay, stop)) {
      // The cancellation replaces the attempt's own error. It is not a retryable one, so the job
      // goes back to its regular slot.
      res = Fail(Wrapf(Error(kCanceled), "job interrupted: {}"));
      break;
    }
  }

  SysTime now = clock_.Now();
  {
    std::unique_lock lk(mu_);
    r->running = false;
    r->prog.reset();
    r->cancel.reset();
    // Set after failures too, so a failed run is not taken for a missed slot at the next start;
    // only retry_pending brings it back early.
    r->rec.last_run = now;
    r->next_run = NextRunTime(r->cfg.schedule, now);
    r->rec.last_used = st->used_bytes;
    r->rec.last_quota = st->quota_bytes;
    if (res) {
      Logf("[scheduler] Job {} finished", Quoted(job.name));
    } else if (const Error& err = res.error(); err.is(kErrSourceModified)) {
      r->rec.last_warn = err.message();
      r->rec.last_warn_issue = JobIssue(err, job.destination);
      Logf("[scheduler] Job {} finished with warning: {}", Quoted(job.name), err.message());
    } else {
      r->rec.last_err = err.message();
      r->rec.last_err_issue = JobIssue(err, job.destination);
      if (err.is(kErrInstanceMismatch)) {
        if (auto is = MismatchIssue(err)) {
          r->takeover_owner = is->args["owner"];
          r->takeover_label = is->args["label"];
        }
      }
      SysTime t = RescheduleAfterFailure(err, r->next_run, now);
      // Strictly earlier than the slot means a retry was chosen: a failure at 14:05 comes back at
      // 14:35, while an equal time is just the regular slot.
      if (t < r->next_run) {
        r->next_run = t;
        r->rec.retry_pending = true;
        Logf("[scheduler] Job {} failed: {} — retrying at {}", Quoted(job.name), err.message(), ClockTime(t));
      } else {
        Logf("[scheduler] Job {} failed: {}", Quoted(job.name), err.message());
      }
    }
  }
  // Called after mu_ is released, since SaveStates locks it again and a shared_mutex must not be
  // locked twice by one thread.
  SaveStates();
}

void Scheduler::SaveStates() {
  if (state_file_.empty()) return;
  // Taken before the table is copied, so a later writer cannot put older states over newer ones.
  // The file is written without mu_, and a removed job's record drops out with the next save.
  std::lock_guard save(save_mu_);
  SavedStates states;
  {
    std::shared_lock lk(mu_);
    for (const auto& [name, r] : jobs_) states[name] = r->rec;
  }
  // Nothing to tell anyone when it fails: the states then live in memory.
  (void)WriteFileAtomic(state_file_, EncodeJobStates(states), 0600);
}

// ---- restores, wiped shares, upgrades ---------------------------------------

bool Scheduler::RestoreBlocksLocked(const std::string& source) const {
  // The caller holds mu_; a shared lock is enough.
  if (source.empty()) return false;
  return std::any_of(restoring_.begin(), restoring_.end(),
                     [&](const std::string& dest) { return PathsConflict(source, dest); });
}

bool Scheduler::RestoreBlocks(const std::string& source) const {
  std::shared_lock lk(mu_);
  return RestoreBlocksLocked(source);
}

// The check for running jobs and the entry in restoring_ share one exclusive lock: a job is either
// seen running here, or sees the restore when it wants to start. Disabled jobs count as well,
// since RunNow could start them.
Result<RestoreLease> Scheduler::BeginRestore(const std::string& dest) {
  std::unique_lock lk(mu_);
  if (halted_) return Fail(kErrRestarting);
  std::vector<std::string> suspended;
  for (const auto& name : order_) {
    const Runner& r = *jobs_.at(name);
    if (r.cfg.source.empty() || !PathsConflict(r.cfg.source, dest)) continue;
    if (r.running)
      return Fail(WithIssue("restore_job_running", {{"job", name}},
                            Errorf("job {} is backing up the restore destination", Quoted(name))));
    suspended.push_back(name);
  }
  if (!suspended.empty()) {
    std::string names;
    for (const auto& n : suspended) names += (names.empty() ? "" : ", ") + n;
    Logf("[scheduler] Restore into {}: job(s) {} suspended until it ends", dest, names);
  }
  restoring_.push_back(dest);
  return RestoreLease(this, dest);
}

void Scheduler::EndRestore(const std::string& dest) {
  std::unique_lock lk(mu_);
  // Removes one entry only. Two restores into the same folder have two entries, and the jobs stay
  // blocked until both have ended.
  auto it = std::find(restoring_.begin(), restoring_.end(), dest);
  if (it != restoring_.end()) restoring_.erase(it);
}

void Scheduler::ForgetShareState(const std::string& agent_id, const std::string& share) {
  const std::string wanted = ShareOf(share);
  bool changed = false;
  {
    std::unique_lock lk(mu_);
    for (auto& [name, r] : jobs_) {
      const std::string& dest = r->cfg.destination;
      auto colon = dest.find(':');
      if (colon == std::string::npos || dest.substr(0, colon) != agent_id ||
          ShareOf(std::string_view(dest).substr(colon + 1)) != wanted)
        continue;
      JobRecord& rec = r->rec;
      // A job with nothing recorded is skipped, which saves a needless write of the state file.
      bool recorded = rec.last_used || rec.last_quota || !rec.last_err.empty() || !rec.last_warn.empty() ||
                      rec.last_run || !r->takeover_owner.empty() || !r->takeover_label.empty();
      if (!recorded) continue;
      rec.last_used = rec.last_quota = 0;
      rec.last_err.clear();
      rec.last_err_issue.reset();
      rec.last_warn.clear();
      rec.last_warn_issue.reset();
      // Without a last run, a restart does not take an earlier slot for a missed one.
      rec.last_run.reset();
      r->takeover_owner.clear();
      r->takeover_label.clear();
      changed = true;
    }
  }
  if (changed) SaveStates();
}

// Checking and setting under one exclusive lock leaves no gap for a start. A job counts as running
// from the moment it is marked, before its thread exists.
bool Scheduler::HaltForUpgrade() {
  std::unique_lock lk(mu_);
  if (!restoring_.empty()) return false;
  for (const auto& [name, r] : jobs_)
    if (r->running) return false;
  halted_ = true;
  return true;
}

// next_run was left alone during the halt, so jobs that came due meanwhile start at the next
// check.
void Scheduler::Resume() {
  std::unique_lock lk(mu_);
  halted_ = false;
}

}  // namespace nv
