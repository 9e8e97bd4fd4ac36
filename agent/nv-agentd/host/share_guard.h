// One writing session per share, with the share's usage as far as known.
//
//   ShareGuard guard;                       // one per agent, owned by the daemon
//   if (!guard.Acquire(share, {session_id, [s] { return s->Lost(); }})) ... "share_busy"
//   ...
//   guard.ReleaseAll(session_id);           // when the session ends
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace nv {

// A session that may write into shares. Two writers are the same writer when
// their `id` is the same (the session object's address).
struct ShareWriter {
  const void* id = nullptr;
  std::function<bool()> lost;  // true once the session's connection has ended
};

class ShareGuard {
 public:
  // Becomes (or stays) the share's writer; false while another live session
  // holds it. A lost holder is evicted (and the eviction logged).
  bool Acquire(const std::string& share, const ShareWriter& writer);
  std::pair<int64_t, bool> Usage(const std::string& share);
  void SetUsage(const std::string& share, int64_t bytes);
  void AddUsage(const std::string& share, int64_t delta);
  // Drops every share this writer holds.
  void ReleaseAll(const void* writer_id);
  // True while a live session holds a share.
  bool Writing();

 private:
  struct State {
    ShareWriter owner;
    int64_t bytes = 0;
    bool known = false;
  };
  std::mutex mu_;
  std::map<std::string, State> owners_;
};

}  // namespace nv
