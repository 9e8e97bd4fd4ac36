// One writing session per share, with the share's usage as far as known, and
// the one-slot gate that keeps the server loop and the clients from talking
// to the registrar at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/task.h"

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

// The process-wide instance.
ShareGuard& ShareWrites();

class RendezvousGate {
 public:
  // Waits for the slot; fails with "context canceled" when `st` fires first.
  Result<void> Acquire(std::stop_token st);
  void Release();

 private:
  Channel<int> slot_;
};

// The process-wide instance.
RendezvousGate& Rendezvous();

// Holds the gate for a scope.
class RendezvousHold {
 public:
  static Result<RendezvousHold> Take(std::stop_token st, RendezvousGate& g = Rendezvous()) {
    TRY(g.Acquire(st));
    return RendezvousHold(&g);
  }
  RendezvousHold(RendezvousHold&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
  ~RendezvousHold() {
    if (g_) g_->Release();
  }

 private:
  explicit RendezvousHold(RendezvousGate* g) : g_(g) {}
  RendezvousGate* g_;
};

}  // namespace nv
