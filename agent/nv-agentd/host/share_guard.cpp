#include "host/share_guard.h"

#include "base/log.h"

namespace nv {

bool ShareGuard::Acquire(const std::string& share, const ShareWriter& writer) {
  std::lock_guard lk(mu_);
  auto it = owners_.find(share);
  if (it != owners_.end()) {
    if (it->second.owner.id == writer.id) return true;
    if (!it->second.owner.lost || !it->second.owner.lost()) return false;
    Logf("[server] Share {:?}: dead writer session evicted", share);
  }
  owners_[share] = State{writer, 0, false};
  return true;
}

std::pair<int64_t, bool> ShareGuard::Usage(const std::string& share) {
  std::lock_guard lk(mu_);
  auto it = owners_.find(share);
  if (it == owners_.end()) return {0, false};
  return {it->second.bytes, it->second.known};
}

void ShareGuard::SetUsage(const std::string& share, int64_t bytes) {
  std::lock_guard lk(mu_);
  auto it = owners_.find(share);
  if (it == owners_.end()) return;
  it->second.bytes = bytes;
  it->second.known = true;
}

void ShareGuard::AddUsage(const std::string& share, int64_t delta) {
  std::lock_guard lk(mu_);
  auto it = owners_.find(share);
  if (it == owners_.end() || !it->second.known) return;
  it->second.bytes += delta;
}

void ShareGuard::ReleaseAll(const void* writer_id) {
  std::lock_guard lk(mu_);
  std::erase_if(owners_, [&](const auto& kv) { return kv.second.owner.id == writer_id; });
}

bool ShareGuard::Writing() {
  std::lock_guard lk(mu_);
  for (const auto& [name, st] : owners_)
    if (!st.owner.lost || !st.owner.lost()) return true;
  return false;
}

}  // namespace nv
