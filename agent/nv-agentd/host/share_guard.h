// One writing session per share, and what the requests of that session share
// while they write into it.
//
//   ShareGuard guard;                        // one per agent, owned by the daemon
//   ShareLease lease = guard.Acquire(share, {session_id, [s] { return s->Lost(); }});
//   if (!lease) ... "share_busy"
//   lease->meta ...                          // the share's metadata documents
//   ...
//   guard.ReleaseAll(session_id);            // when the session ends
//
// The requests of one session run in parallel (one task per stream), so
// everything they share about a share lives in its `ShareWork`: the
// metadata documents, the usage and the quota reservations, the run
// snapshot, the targets being received, pruning. A session that evicts a
// lost writer starts only once the lost writer's requests have finished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "config/agentconfig.h"
#include "host/meta_cache.h"

namespace nv {

// A session that may write into shares. Two writers are the same writer when
// their `id` is the same (the session object's address).
struct ShareWriter {
  const void* id = nullptr;
  std::function<bool()> lost;  // true once the session's connection has ended
};

class ShareWork {
 public:
  ShareWork() = default;
  ShareWork(const ShareWork&) = delete;
  ShareWork& operator=(const ShareWork&) = delete;
  ~ShareWork();

  // The share's metadata documents, written out by the guard's flusher.
  MetaCache meta;
  // Held by the verbs that walk or close a run ("put_manifest",
  // "sync_done"), one at a time per share.
  std::mutex run_mu;

  // Usage: bytes of mirrored files, as far as known.
  std::pair<int64_t, bool> Usage();
  void SetUsage(int64_t bytes);
  void AddUsage(int64_t delta);
  void ForgetUsage();

  // Quota admission of one incoming file that grows the share by `delta`:
  // usage (measured with `measure` when unknown) plus what admitted files
  // still being received will add, plus `delta`, must stay within `quota`.
  // On success the delta is held until Settle. `used` is the usage that
  // the refusal reports.
  bool Reserve(int64_t delta, int64_t quota, const std::function<int64_t()>& measure, int64_t* used);
  // The admitted file is done: drops its reservation and adds what it
  // really changed (0 when it was not stored).
  void Settle(int64_t reserved, int64_t stored_delta);

  // One request at a time per target path: a second one waits.
  class TargetLock {
   public:
    TargetLock(ShareWork& w, std::string path);
    ~TargetLock();
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;

   private:
    ShareWork& w_;
    std::string path_;
  };

  // Whether the share's folder `path` passed the safety check (no
  // protected folder in it) less than kSafeCheckReuse ago: a run of many
  // small files would otherwise resolve every folder again for each file.
  bool CheckedSafe(const std::string& path, std::chrono::steady_clock::time_point now);
  void NoteSafe(const std::string& path, std::chrono::steady_clock::time_point now);
  static constexpr std::chrono::seconds kSafeCheckReuse{1};

  // The snapshot the current run archives into (chosen by its manifest).
  void SetRunSnapshot(const std::string& name);
  std::string RunSnapshot();

  // Folders whose entries changed by a rename since the last SyncFolders.
  void NoteRename(const std::string& folder);
  // Makes those renames durable.
  void SyncFolders();

  // Asks for a pruning pass of `share`'s snapshots that keeps `keep` and
  // the run snapshot. At most one pass runs per share; a request while one
  // runs makes it run once more.
  void Prune(const ShareConfig& share, const std::string& keep);
  // Waits until no pass runs or is asked for (tests, shutdown).
  void WaitPruned();

  // Handlers of one writer at a time (see ShareGuard::Acquire).
  void Enter(const void* writer_id);
  void Leave();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t bytes_ = 0;
  bool known_ = false;
  int64_t reserved_ = 0;
  std::set<std::string> targets_;
  std::string run_snapshot_;
  std::string safe_path_;
  std::chrono::steady_clock::time_point safe_at_;
  std::set<std::string> renamed_in_;
  const void* active_writer_ = nullptr;
  int active_ = 0;
  // pruning
  bool prune_running_ = false;
  bool prune_again_ = false;
  ShareConfig prune_share_;
  std::set<std::string> prune_keep_;
  std::jthread pruner_;  // last: stopped and joined first
};

// What a request holds while it works on a share: the share's work, and
// its place among the requests of its writer.
class ShareLease {
 public:
  ShareLease() = default;
  explicit ShareLease(std::shared_ptr<ShareWork> w) : w_(std::move(w)) {}
  ShareLease(ShareLease&&) noexcept = default;
  ShareLease& operator=(ShareLease&& o) noexcept {
    if (this != &o) {
      if (w_) w_->Leave();
      w_ = std::move(o.w_);
    }
    return *this;
  }
  ~ShareLease() {
    if (w_) w_->Leave();
  }
  explicit operator bool() const { return w_ != nullptr; }
  ShareWork* operator->() const { return w_.get(); }
  ShareWork& operator*() const { return *w_; }

 private:
  std::shared_ptr<ShareWork> w_;
};

class ShareGuard {
 public:
  ShareGuard();
  ~ShareGuard();
  ShareGuard(const ShareGuard&) = delete;
  ShareGuard& operator=(const ShareGuard&) = delete;

  // Becomes (or stays) the share's writer; an empty lease while another
  // live session holds it. A lost holder is evicted (and the eviction
  // logged); the new writer's request then waits until the lost writer's
  // requests have finished, and starts with the usage unknown.
  ShareLease Acquire(const std::string& share, const ShareWriter& writer);
  std::pair<int64_t, bool> Usage(const std::string& share);
  void SetUsage(const std::string& share, int64_t bytes);
  void AddUsage(const std::string& share, int64_t delta);
  // Drops every share this writer holds, after writing out their metadata
  // and making their renames durable.
  void ReleaseAll(const void* writer_id);
  // True while a live session holds a share.
  bool Writing();
  // Writes out every share's pending metadata now.
  void FlushAll();

 private:
  struct State {
    ShareWriter owner;
    std::shared_ptr<ShareWork> work;
  };
  std::shared_ptr<ShareWork> Find(const std::string& share);

  std::mutex mu_;
  std::map<std::string, State> owners_;
  std::jthread flusher_;  // last: stopped and joined first
};

}  // namespace nv
