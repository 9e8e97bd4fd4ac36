/*
 * Adds up the bytes of a restore from two places, a lock-free counter for files still being read
 * and a per-path record under the lock for finished ones, and reports their sum as its progress.
 */
#include "restore/progress.h"

#include <mutex>

namespace nv {

Json ToJson(const RestoreStatus& s) {
  Json j = Json::object();
  j["active"] = s.active;
  if (s.total_bytes != 0) j["total_bytes"] = s.total_bytes;
  j["done_bytes"] = s.done_bytes;
  if (s.done_files != 0) j["done_files"] = s.done_files;
  if (!s.file.empty()) j["file"] = s.file;
  return j;
}

void RestoreProgress::Begin(int64_t total) {
  std::unique_lock lock(mu_);
  active_ = true;
  total_ = total;
  written_.clear();
  write_sum_ = 0;
  inflight_.store(0);
  file_.clear();
}

void RestoreProgress::SetTotal(int64_t total) {
  std::unique_lock lock(mu_);
  total_ = total;
}

void RestoreProgress::OpenFile(const std::string& name) {
  std::unique_lock lock(mu_);
  file_ = name;
}

void RestoreProgress::Commit(const std::string& local_path, int64_t size, int64_t read) {
  std::unique_lock lock(mu_);
  int64_t& w = written_[local_path];
  // Only the difference to the path's last size is added: commits of 100 and then 80 move the sum
  // by 100 and then -20, leaving 80.
  write_sum_ += size - w;
  w = size;
  inflight_.fetch_sub(read, std::memory_order_relaxed);
}

void RestoreProgress::End() {
  std::unique_lock lock(mu_);
  active_ = false;
  inflight_.store(0);
  file_.clear();
}

RestoreStatus RestoreProgress::Status() const {
  std::shared_lock lock(mu_);
  RestoreStatus s{.active = active_, .total_bytes = total_, .file = file_};
  // A subtraction that arrives after Begin or End zeroed the counter can take it below zero, hence
  // the floor.
  s.done_bytes = std::max<int64_t>(0, inflight_.load(std::memory_order_relaxed)) + write_sum_;
  if (total_ > 0 && s.done_bytes > total_) s.done_bytes = total_;
  s.done_files = static_cast<int64_t>(written_.size());
  return s;
}

}  // namespace nv
