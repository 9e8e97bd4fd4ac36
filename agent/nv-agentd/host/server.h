// The hosting side of the agent: the server task that waits, through the
// registrar, for other agents of the account to ask for a session, and the
// sessions it serves (see README.md for the cycle and its retries).
//
//   ServerController server({store, enrollment, gate, guard}, {.key_path = paths.MachineKey()});
//   if (store.Get()->Listening()) server.Start();
//   ...
//   server.Restart();  // after a change of serving or identity
//   server.Stop();     // sessions already established live on
//
// The daemon keeps one controller. Its destructor stops the task, closes the
// sessions still open and waits for every task it started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "base/error.h"
#include "connect/enrollment.h"
#include "connect/rendezvous_gate.h"
#include "p2p/punch.h"
#include "p2p/quic_session.h"
#include "p2p/turn.h"
#include "host/peer_dispatch.h"
#include "host/serving.h"
#include "host/sessions.h"
#include "rendezvous/registrar_client.h"
#include "p2p/discovery.h"

namespace nv {

class ServerController;

// One registration cycle; `WaitAndServe` unless a test replaces it.
using CycleFn = std::function<Result<void>(std::stop_token, const AgentConfig&, ServerController&)>;

// The parts of the agent the server works with, owned by the daemon and
// shared with the rest of the agent.
struct ServerParts {
  ConfigStore& store;           // read afresh for every cycle and every request
  EnrollmentState& enrollment;  // told the registrar's verdict on each login
  RendezvousGate& gate;         // held around each exchange with the registrar
  ShareGuard& guard;            // the writers of the shares the sessions serve
};

// Settings of the server task. Zero durations mean the production values;
// tests shorten them.
struct ServerOptions {
  std::string key_path;                       // the machine key
  Registrar registrar = DefaultRegistrar();
  std::vector<std::string> protected_folders; // for share path safety
  // Before a new cycle after an error: not enrolled (60 s), anything else (5 s).
  std::chrono::milliseconds not_enrolled_delay{};
  std::chrono::milliseconds error_delay{};
  // Before a new UDP socket after a failed socket, probe or publication (2 s).
  std::chrono::milliseconds setup_delay{};
  // How long a stream's request header may take (zero: kHeaderDeadline).
  std::chrono::milliseconds header_deadline{};
  AwaitOptions await;      // renewal ticks while waiting for PUNCH_GO
  p2p::PunchOptions punch;
  p2p::QuicOptions quic;
  p2p::TurnOptions turn;
  StunOptions stun;
  CycleFn cycle;                          // empty: WaitAndServe
};

// The three retry delays with zeros replaced by 60 s, 5 s and 2 s.
ServerOptions WithDefaultDelays(ServerOptions o);

// The server task's body; `RunServer` unless a test replaces it.
using RunServerFn = std::function<void(std::stop_token, ServerController&)>;

class ServerController final : public Serving {
 public:
  explicit ServerController(ServerParts parts, ServerOptions opts = {});
  ~ServerController() override;
  ServerController(const ServerController&) = delete;
  ServerController& operator=(const ServerController&) = delete;

  // Cancels the running task (closing its registrar connection) and starts
  // `run_server_fn` anew on a task of its own.
  void Start();
  // Cancels the running task and closes its registrar connection, which
  // interrupts a wait for PUNCH_GO at once. Does not wait for the task and
  // does not end established sessions.
  void Stop() override;
  void Restart() override { Start(); }
  bool RestartAndWait(std::chrono::milliseconds bound) override;

  // Called by the server task `st` belongs to once it has read the
  // configuration and begins its first cycle: what RestartAndWait waits for.
  // A task that ends counts as begun. Calls from a replaced task are ignored.
  void Began(const std::stop_token& st);

  // Remembers the running cycle's registrar connection (closed by Stop) and
  // returns the ticket that forgets it.
  uint64_t SetRC(RegistrarConn* conn);
  // Forgets the connection remembered under `ticket`; a newer cycle's
  // connection stays remembered.
  void ClearRC(uint64_t ticket);
  // True while a connection is remembered (for tests).
  bool HasRC();

  // True between Start and Stop.
  bool Running();

  const ServerParts& parts() const { return parts_; }
  const ServerOptions& options() const { return opts_; }
  SessionSet& sessions() { return sessions_; }

  // What Start runs; set before the first Start.
  RunServerFn run_server_fn;

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<bool> began;  // guarded by mu_
    std::jthread thread;
  };
  void StopLocked(std::vector<std::jthread>& finished);
  void StartLocked();

  ServerParts parts_;
  ServerOptions opts_;
  std::mutex mu_;
  std::condition_variable_any began_cv_;
  std::optional<Task> running_;
  std::vector<Task> retired_;  // cancelled tasks not yet finished
  RegistrarConn* rc_ = nullptr;
  uint64_t rc_ticket_ = 0;
  uint64_t next_ticket_ = 0;
  SessionSet sessions_;  // declared last: closed first on destruction
};

// The server task: registration cycles until `st` fires or the configuration
// no longer asks for serving, with the retry delays of `ctl.options()`.
void RunServer(std::stop_token st, ServerController& ctl);

// The wait for PUNCH_GO ended without a peer (the registrar connection
// closed, or the registrar answered something else): the cycle ends, wrapping
// the wait's own error, and the next one starts at once.
inline const ErrorKind kPunchWaitEnded{"the wait for PUNCH_GO ended"};

// How one failed cycle is followed up, decided by the error's identities:
// at once after a renewal (kRendezvousRenew), the end of a wait for PUNCH_GO
// (kPunchWaitEnded) or a time limit (kTimedOut, kDeadlineExceeded); after
// `not_enrolled_delay` without an account or enrollment; after `error_delay`
// otherwise. Split out so the choice can be tested on its own.
struct RetryPlan {
  bool immediate = false;
  std::chrono::milliseconds delay{};
};
RetryPlan PlanRetry(const Error& err, const ServerOptions& opts);

// One registration cycle: machine key, certificate, registrar login, then
// endpoint publications and sessions until the registrar connection fails.
Result<void> WaitAndServe(std::stop_token st, const AgentConfig& cfg, ServerController& ctl);

}  // namespace nv
