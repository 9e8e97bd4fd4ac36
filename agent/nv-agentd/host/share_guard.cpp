/*
 * Lets one writer at a time hold a share and keeps the bookkeeping its requests need. ShareGuard
 * maps each held share to its owner and a ShareWork, which carries usage, reservations, target
 * locks, metadata and pruning. A request goes through Acquire, which settles ownership under the
 * guard's lock and then enters the ShareWork under that object's own lock. Slow disk work runs on
 * shared pointers or sets taken out under a lock, so the guard's map stays available meanwhile.
 * ReleaseAll ends a writer's ownership, after its requests have finished.
 */
#include "host/share_guard.h"

#include <chrono>
#include <vector>

#include "base/log.h"
#include "host/history.h"
#include "platform/platform.h"

namespace nv {

namespace {

using namespace std::chrono_literals;

// How long a changed metadata document may stay in memory only.
constexpr auto kMetaFlushAge = 2s;

}  // namespace

ShareWork::~ShareWork() {
  if (auto r = meta.Flush(); !r) Logf("[meta] Error writing metadata: {}", r.error().message());
}

std::pair<int64_t, bool> ShareWork::Usage() {
  std::lock_guard lk(mu_);
  return {bytes_, known_};
}

void ShareWork::SetUsage(int64_t bytes) {
  std::lock_guard lk(mu_);
  bytes_ = bytes;
  known_ = true;
}

// A total not yet measured is left alone, since the later measurement will count these bytes
// itself.
void ShareWork::AddUsage(int64_t delta) {
  std::lock_guard lk(mu_);
  if (known_) bytes_ += delta;
}

// Leaves reserved_ untouched, because requests still running will each give back their own
// reservation through Settle.
void ShareWork::ForgetUsage() {
  std::lock_guard lk(mu_);
  bytes_ = 0;
  known_ = false;
}

// Only the last path noted is remembered. A `now` earlier than the noted time, taken before
// another request's NoteSafe, counts as a miss, and a miss merely means checking again.
bool ShareWork::CheckedSafe(const std::string& path, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  return !safe_path_.empty() && safe_path_ == path && now >= safe_at_ && now - safe_at_ < kSafeCheckReuse;
}

void ShareWork::NoteSafe(const std::string& path, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  safe_path_ = path;
  safe_at_ = now;
}

bool ShareWork::Reserve(int64_t delta, int64_t quota, const std::function<int64_t()>& measure, int64_t* used) {
  std::unique_lock lk(mu_);
  if (!known_) {
    // Measured under the lock: two first requests must not both measure
    // and then both pass.
    bytes_ = measure();
    known_ = true;
  }
  *used = bytes_;
  // Reservations of unfinished requests count too. With quota 100, 60 stored and 30 reserved, a
  // delta of 10 passes (exactly 100) and 20 is refused. `used` reports just the stored 60.
  if (bytes_ + reserved_ + delta > quota) return false;
  reserved_ += delta;
  return true;
}

// Swaps a reservation for what was really stored: reserving 10 and storing 7 takes reserved_ down
// by 10 and bytes_ up by 7. A failed request must settle too, with 0 stored, or its share of the
// quota stays taken.
void ShareWork::Settle(int64_t reserved, int64_t stored_delta) {
  std::lock_guard lk(mu_);
  reserved_ -= reserved;
  if (known_) bytes_ += stored_delta;
}

ShareWork::TargetLock::TargetLock(ShareWork& w, std::string path) : w_(w), path_(std::move(path)) {
  std::unique_lock lk(w_.mu_);
  // Paths are compared as plain strings, so callers must spell a target the same way. Taking the
  // same path twice on one thread would wait forever.
  w_.cv_.wait(lk, [&] { return !w_.targets_.contains(path_); });
  w_.targets_.insert(path_);
}

ShareWork::TargetLock::~TargetLock() {
  std::lock_guard lk(w_.mu_);
  w_.targets_.erase(path_);
  w_.cv_.notify_all();
}

void ShareWork::SetRunSnapshot(const std::string& name) {
  std::lock_guard lk(mu_);
  run_snapshot_ = name;
}

std::string ShareWork::RunSnapshot() {
  std::lock_guard lk(mu_);
  return run_snapshot_;
}

void ShareWork::NoteRename(const std::string& folder) {
  std::lock_guard lk(mu_);
  renamed_in_.insert(folder);
}

void ShareWork::SyncFolders() {
  std::set<std::string> folders;
  {
    std::lock_guard lk(mu_);
    // Emptying the set first lets renames noted during the sync collect for the next one.
    folders.swap(renamed_in_);
  }
  platform::SyncDirs({folders.begin(), folders.end()});
}

void ShareWork::Prune(const ShareConfig& share, const std::string& keep) {
  std::lock_guard lk(mu_);
  prune_share_ = share;
  if (!keep.empty()) prune_keep_.insert(keep);
  if (prune_running_) {
    // Any number of requests during a pass merge into one further pass, using the latest share
    // settings and all the names to keep gathered so far.
    prune_again_ = true;
    return;
  }
  prune_running_ = true;
  if (pruner_.joinable()) pruner_.join();  // a finished pass: it no longer needs the lock
  pruner_ = std::jthread([this](std::stop_token st) {
    std::unique_lock lk(mu_);
    for (;;) {
      prune_again_ = false;
      ShareConfig share = prune_share_;
      std::set<std::string> keep = prune_keep_;
      if (!run_snapshot_.empty()) keep.insert(run_snapshot_);
      lk.unlock();
      PruneHistory(share, keep, st);
      lk.lock();
      if (!prune_again_ || st.stop_requested()) break;
    }
    // Cleared under the same lock hold that checked prune_again_, so no request can slip in
    // between and be lost.
    prune_running_ = false;
    prune_keep_.clear();
    cv_.notify_all();
  });
}

void ShareWork::WaitPruned() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !prune_running_; });
}

void ShareWork::Enter(const void* writer_id) {
  std::unique_lock lk(mu_);
  // After an eviction the new owner waits here until the old writer's last running request leaves;
  // requests of one writer run side by side.
  cv_.wait(lk, [&] { return active_ == 0 || active_writer_ == writer_id; });
  active_writer_ = writer_id;
  ++active_;
}

void ShareWork::Leave() {
  std::lock_guard lk(mu_);
  if (--active_ == 0) cv_.notify_all();
}

ShareGuard::ShareGuard()
    : flusher_([this](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        for (;;) {
          // The mutex and condition are local and the predicate is never true: this is a sleep
          // that a stop request cuts short.
          cv.wait_for(lk, st, kMetaFlushAge, [] { return false; });
          if (st.stop_requested()) return;
          std::vector<std::shared_ptr<ShareWork>> works;
          {
            std::lock_guard g(mu_);
            for (auto& [name, s] : owners_) works.push_back(s.work);
          }
          for (auto& w : works)
            if (auto r = w->meta.FlushIfOlder(kMetaFlushAge); !r)
              Logf("[meta] Error writing metadata: {}", r.error().message());
        }
      }) {}

ShareGuard::~ShareGuard() {
  flusher_.request_stop();
  if (flusher_.joinable()) flusher_.join();
  std::map<std::string, State> all;
  {
    std::lock_guard lk(mu_);
    all.swap(owners_);
  }
  // Metadata needs no flush here, as ~ShareWork writes it when the last reference goes.
  for (auto& [name, s] : all) s.work->SyncFolders();
}

ShareLease ShareGuard::Acquire(const std::string& share, const ShareWriter& writer) {
  std::shared_ptr<ShareWork> work;
  {
    std::lock_guard lk(mu_);
    auto it = owners_.find(share);
    if (it == owners_.end()) {
      it = owners_.emplace(share, State{writer, std::make_shared<ShareWork>()}).first;
    } else if (it->second.owner.id != writer.id) {
      // An owner without a `lost` callback is never evicted. The caller gets an empty lease while
      // the owner is alive.
      if (!it->second.owner.lost || !it->second.owner.lost()) return {};
      Logf("[server] Share {:?}: dead writer session evicted", share);
      it->second.owner = writer;
      // The ShareWork is kept so that the old writer's running requests still count in Enter, but
      // its total is measured afresh.
      it->second.work->ForgetUsage();
    }
    work = it->second.work;
  }
  // Called after the guard's lock is released, since the wait may be long and would otherwise
  // block every other share.
  work->Enter(writer.id);
  return ShareLease(std::move(work));
}

std::shared_ptr<ShareWork> ShareGuard::Find(const std::string& share) {
  std::lock_guard lk(mu_);
  auto it = owners_.find(share);
  return it == owners_.end() ? nullptr : it->second.work;
}

std::pair<int64_t, bool> ShareGuard::Usage(const std::string& share) {
  auto w = Find(share);
  return w ? w->Usage() : std::pair<int64_t, bool>{0, false};
}

void ShareGuard::SetUsage(const std::string& share, int64_t bytes) {
  if (auto w = Find(share)) w->SetUsage(bytes);
}

void ShareGuard::AddUsage(const std::string& share, int64_t delta) {
  if (auto w = Find(share)) w->AddUsage(delta);
}

void ShareGuard::ReleaseAll(const void* writer_id) {
  std::vector<std::shared_ptr<ShareWork>> released;
  {
    std::lock_guard lk(mu_);
    for (auto it = owners_.begin(); it != owners_.end();) {
      // A writer already evicted no longer matches, so its late release leaves the new owner's
      // entry in place.
      if (it->second.owner.id == writer_id) {
        released.push_back(std::move(it->second.work));
        it = owners_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : released) {
    if (auto r = w->meta.Flush(); !r) Logf("[meta] Error writing metadata: {}", r.error().message());
    w->SyncFolders();
  }
}

bool ShareGuard::Writing() {
  std::lock_guard lk(mu_);
  for (const auto& [name, st] : owners_)
    if (!st.owner.lost || !st.owner.lost()) return true;
  return false;
}

void ShareGuard::FlushAll() {
  std::vector<std::shared_ptr<ShareWork>> works;
  {
    std::lock_guard lk(mu_);
    for (auto& [name, s] : owners_) works.push_back(s.work);
  }
  for (auto& w : works) {
    if (auto r = w->meta.Flush(); !r) Logf("[meta] Error writing metadata: {}", r.error().message());
    w->SyncFolders();
  }
}

}  // namespace nv
