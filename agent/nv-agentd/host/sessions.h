// The sessions this agent serves: each runs on a task of its own, accepts
// the peer's streams and hands each to the peer dispatcher.
//
//   SessionSet sessions;
//   auto peer = std::make_shared<PeerSession>(session);
//   sessions.Add(session, [ctx, peer, key] { ServeSession(ctx, *peer, key); });
//   ...
//   sessions.CloseAll();   // on shutdown: closes what is still open, waits for the tasks
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/peer_dispatch.h"
#include "p2p/quic_session.h"

namespace nv {

// Sessions served by this agent, each on a task of its own. Closing the set
// closes every session still open and waits for their tasks.
class SessionSet {
 public:
  ~SessionSet() { CloseAll(); }
  // Runs `serve` on a new task; `session` is closed by CloseAll.
  void Add(std::shared_ptr<p2p::Session> session, std::function<void()> serve);
  void CloseAll();
  // Tasks still serving a session.
  size_t Live();

 private:
  struct Entry {
    std::shared_ptr<p2p::Session> session;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread task;
  };
  void ReapLocked(std::vector<std::jthread>& finished);
  std::mutex mu_;
  std::list<Entry> entries_;
};

// Accepts the streams of one session and hands each to HandleStream on a
// task of the session's pool (one task per stream open at once), until the
// session ends; then releases the shares the
// session was writing (its writer id is the transport's address).
void ServeSession(const PeerServerContext& ctx, PeerSession& session, const std::string& peer_key);

}  // namespace nv
