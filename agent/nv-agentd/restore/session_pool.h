// Sessions with other agents kept for reuse by browsing and restores.
//
// Opening a session costs a registrar round trip and a punch, more than a
// second; browsing a share folder by folder would pay it at every click. A
// session given back stays open for the next request to the same agent
// until it has been idle for a while, the agent stops, or the peer loses
// it. One request at a time uses a session: a second request while the
// first holds it opens its own.
//
//   PeerSessions pool(parts, DefaultRegistrar(), key_path, stop);
//   SessionLease s = TRY(pool.Take(st, deadline, *cfg, "office"));
//   ... exchanges on *s ...
//   // the lease's end gives the session back (or closes it when lost)
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/agentconfig.h"
#include "connect/peer_client.h"
#include "connect/peer_session.h"

namespace nv {

class PeerSessions;

// One request's use of a session.
class SessionLease {
 public:
  SessionLease(SessionLease&& o) noexcept;
  SessionLease& operator=(SessionLease&&) = delete;
  SessionLease(const SessionLease&) = delete;
  ~SessionLease();

  PeerSession& operator*() const { return *session_; }
  PeerSession* operator->() const { return session_.get(); }
  // The session is not given back for reuse (its state is in doubt: a
  // stream was abandoned mid-file, an answer made no sense).
  // Any thread may call it.
  void Discard() { reuse_.store(false); }

 private:
  friend class PeerSessions;
  SessionLease(PeerSessions* pool, std::string key, std::shared_ptr<PeerSession> s)
      : pool_(pool), key_(std::move(key)), session_(std::move(s)) {}
  PeerSessions* pool_;
  std::string key_;
  std::shared_ptr<PeerSession> session_;
  std::atomic<bool> reuse_{true};
};

class PeerSessions {
 public:
  // `stop` is the agent's: it ends connection attempts. `idle` is how long
  // an unused session stays open.
  PeerSessions(ClientParts parts, Registrar registrar, std::string key_path, std::stop_token stop,
               ConnectOptions opts = {}, std::chrono::milliseconds idle = std::chrono::seconds(60));
  ~PeerSessions();  // closes every kept session
  PeerSessions(const PeerSessions&) = delete;
  PeerSessions& operator=(const PeerSessions&) = delete;

  // A greeted session with `agent_id` of the account of `cfg`: a kept one
  // that is still alive, or a new one. Errors as Connect and Greet give
  // them (a missing account is kErrNoAccount). `st`, the agent's stop and
  // `deadline` end the attempt (kCanceled).
  Result<SessionLease> Take(std::stop_token st, std::chrono::steady_clock::time_point deadline,
                            const AgentConfig& cfg, const std::string& agent_id);

  // Closes every kept session (an identity change, the agent stopping).
  void CloseIdle();
  // Sessions kept for reuse right now.
  size_t IdleCount() const;

 private:
  friend class SessionLease;
  struct Kept {
    std::string key;
    std::shared_ptr<PeerSession> session;
    std::chrono::steady_clock::time_point since;
  };
  void GiveBack(const std::string& key, std::shared_ptr<PeerSession> s, bool reuse);
  void Reap(std::stop_token st);

  ClientParts parts_;
  Registrar registrar_;
  std::string key_path_;
  std::stop_token stop_;
  ConnectOptions opts_;
  std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Kept> kept_;  // guarded by mu_
  std::jthread reaper_;
};

}  // namespace nv
