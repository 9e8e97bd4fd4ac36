// The progress of the restore under way, for "restore-progress": one
// record for the whole agent (a second restore started meanwhile resets
// it).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "base/json.h"

namespace nv {

struct RestoreStatus {
  bool active = false;
  int64_t total_bytes = 0;  // 0: not known
  int64_t done_bytes = 0;
  int64_t done_files = 0;
  std::string file;  // base name of the file being read
};
// `active`, `total_bytes` (left out when 0), `done_bytes`, `done_files`
// (left out when 0), `file` (left out when empty).
Json ToJson(const RestoreStatus& s);

class RestoreProgress {
 public:
  void Begin(int64_t total);
  void SetTotal(int64_t total);
  // Several files may be read at once; the last one opened is shown.
  void OpenFile(const std::string& name);
  // Bytes read so far of files not committed yet; any thread, no lock.
  void AddInflight(int64_t n) { inflight_.fetch_add(n, std::memory_order_relaxed); }
  // A file is in place (written, or found identical): `size` stored bytes,
  // `read` of which were counted as in flight. A path committed twice
  // counts once, with its last size.
  void Commit(const std::string& local_path, int64_t size, int64_t read);
  // A file given up: its bytes in flight no longer count.
  void AbortFile(int64_t read) { inflight_.fetch_sub(read, std::memory_order_relaxed); }
  void End();
  RestoreStatus Status() const;

 private:
  mutable std::shared_mutex mu_;
  bool active_ = false;
  int64_t total_ = 0;
  std::map<std::string, int64_t> written_;
  int64_t write_sum_ = 0;
  std::string file_;
  std::atomic<int64_t> inflight_{0};
};

}  // namespace nv
