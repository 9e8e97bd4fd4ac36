// The sessions this agent serves: each runs on a task of its own, accepts
// the peer's streams and hands each to the peer dispatcher.
//
//   SessionSet sessions;
//   auto peer = std::make_shared<PeerSession>(session);
//   if (sessions.Add(session, key, [ctx, peer, key] { ServeSession(ctx, *peer, key); }) != SessionAdded::kServed)
//     session->Close(kSessionRefusedCode, "too many sessions");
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

// Sessions one peer (one peer key) may have served at once. A backup, a
// restore and a browse of one machine use three at most; more is a peer
// gone wrong, and each costs a pool of tasks and the transport's buffers.
inline constexpr size_t kSessionsPerPeer = 4;
// Requests of one session served at once (the size its pool of tasks may
// reach); further streams wait their turn. A sender keeps 16 "put"
// exchanges in flight by default.
inline constexpr size_t kRequestsPerSession = 16;
// The application code a session refused for that is closed with (0 is a
// normal end).
inline constexpr uint64_t kSessionRefusedCode = 1;

enum class SessionAdded { kServed, kPeerAtLimit, kNoThread };

// Sessions served by this agent, each on a task of its own. Closing the set
// closes every session still open and waits for their tasks.
class SessionSet {
 public:
  ~SessionSet() { CloseAll(); }
  // Runs `serve` on a new task; `session` is closed by CloseAll. Nothing is
  // started when `peer_key` has kSessionsPerPeer sessions served already, or
  // when no thread can be made (the caller closes the session then).
  SessionAdded Add(std::shared_ptr<p2p::Session> session, const std::string& peer_key, std::function<void()> serve);
  void CloseAll();
  // Tasks still serving a session.
  size_t Live();

 private:
  struct Entry {
    std::shared_ptr<p2p::Session> session;
    std::string peer_key;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread task;
  };
  void ReapLocked(std::vector<std::jthread>& finished);
  std::mutex mu_;
  std::list<Entry> entries_;
};

// Accepts the streams of one session and hands each to HandleStream on a
// task of the session's pool (one task per stream open at once, up to
// kRequestsPerSession), until the session ends; then releases the shares the
// session was writing (its writer id is the transport's address).
void ServeSession(const PeerServerContext& ctx, PeerSession& session, const std::string& peer_key);

}  // namespace nv
