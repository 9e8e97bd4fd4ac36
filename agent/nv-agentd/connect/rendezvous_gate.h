// The one-slot gate (one per agent, owned by the daemon) that keeps the server loop and the clients of this agent
// from talking to the registrar at the same time: the registrar knows one
// published endpoint per machine, so a client's LOGIN and PUBLISH_EP must not
// interleave with the server loop's.
//
//   auto hold = TRY(RendezvousHold::Take(st, gate));   // released at scope end
//   TRY(conn.Login());
//   TRY(conn.PublishEP(...));
#pragma once

#include <stop_token>
#include <utility>

#include "base/error.h"
#include "base/task.h"

namespace nv {

class RendezvousGate {
 public:
  // Waits for the slot; fails with kCanceled ("context canceled") when `st`
  // fires first.
  Result<void> Acquire(std::stop_token st);
  void Release();

 private:
  Channel<int> slot_;
};

// Holds the gate for a scope.
class RendezvousHold {
 public:
  static Result<RendezvousHold> Take(std::stop_token st, RendezvousGate& g) {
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
