#include "host/server.h"

#include <condition_variable>

#include "base/log.h"
#include "base/task.h"

namespace nv {

using namespace std::chrono_literals;

ServerOptions WithDefaultDelays(ServerOptions o) {
  if (o.not_enrolled_delay <= 0ms) o.not_enrolled_delay = 60s;
  if (o.error_delay <= 0ms) o.error_delay = 5s;
  if (o.setup_delay <= 0ms) o.setup_delay = 2s;
  return o;
}

// --- Controller ----------------------------------------------------------------

ServerController::ServerController(ServerParts parts, ServerOptions opts)
    : run_server_fn(RunServer), parts_(parts), opts_(WithDefaultDelays(std::move(opts))) {}

ServerController::~ServerController() {
  std::vector<std::jthread> finished;
  std::vector<Task> all;
  {
    std::lock_guard lk(mu_);
    StopLocked(finished);
    all.swap(retired_);
  }
  finished.clear();
  all.clear();  // joins the cancelled tasks, which no longer start sessions
  sessions_.CloseAll();
}

void ServerController::StopLocked(std::vector<std::jthread>& finished) {
  if (running_) {
    running_->thread.request_stop();
    retired_.push_back(std::move(*running_));
    running_.reset();
  }
  if (rc_) rc_->Close();
  rc_ = nullptr;
  rc_ticket_ = 0;
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(it->thread));
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

void ServerController::StartLocked() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto began = std::make_shared<bool>(false);
  RunServerFn fn = run_server_fn;
  running_ = Task{done, began, std::jthread([fn, done, began, this](std::stop_token st) {
                    fn(st, *this);
                    {
                      std::lock_guard lk(mu_);
                      *began = true;
                    }
                    began_cv_.notify_all();
                    done->store(true);
                  })};
}

void ServerController::Start() {
  std::vector<std::jthread> finished;  // joined once the lock is released
  std::lock_guard lk(mu_);
  StopLocked(finished);
  StartLocked();
}

bool ServerController::RestartAndWait(std::chrono::milliseconds bound) {
  std::vector<std::jthread> finished;
  std::unique_lock lk(mu_);
  StopLocked(finished);
  StartLocked();
  std::shared_ptr<bool> began = running_->began;
  return began_cv_.wait_for(lk, bound, [&] { return *began; });
}

void ServerController::Began(const std::stop_token& st) {
  {
    std::lock_guard lk(mu_);
    if (!running_ || running_->thread.get_stop_token() != st) return;
    *running_->began = true;
  }
  began_cv_.notify_all();
}

void ServerController::Stop() {
  std::vector<std::jthread> finished;
  std::lock_guard lk(mu_);
  StopLocked(finished);
}

uint64_t ServerController::SetRC(RegistrarConn* conn) {
  std::lock_guard lk(mu_);
  rc_ = conn;
  rc_ticket_ = ++next_ticket_;
  return rc_ticket_;
}

void ServerController::ClearRC(uint64_t ticket) {
  std::lock_guard lk(mu_);
  if (ticket != 0 && ticket == rc_ticket_) {
    rc_ = nullptr;
    rc_ticket_ = 0;
  }
}

bool ServerController::HasRC() {
  std::lock_guard lk(mu_);
  return rc_ != nullptr;
}

bool ServerController::Running() {
  std::lock_guard lk(mu_);
  return running_.has_value();
}

// --- Server task -------------------------------------------------------------

RetryPlan PlanRetry(const Error& err, const ServerOptions& opts) {
  if (err.is(kRendezvousRenew)) return {true, {}};
  if (err.message().find("timeout") != std::string::npos) return {true, {}};
  if (err.is(kNoAccount) || err.is(kNotEnrolled) || err.is(kMachineRevoked)) return {false, opts.not_enrolled_delay};
  return {false, opts.error_delay};
}

void RunServer(std::stop_token st, ServerController& ctl) {
  Logf("[server] Starting...");
  while (!st.stop_requested()) {
    AgentConfig cfg = *ctl.parts().store.Get();
    if (!cfg.Listening()) {
      Logf("[server] Disabled in config.");
      return;
    }
    ctl.Began(st);
    const CycleFn& fn = ctl.options().cycle;
    auto cycle = fn ? fn(st, cfg, ctl) : WaitAndServe(st, cfg, ctl);
    if (cycle) continue;
    if (st.stop_requested()) break;
    const Error& err = cycle.error();
    if (err.is(kRendezvousRenew)) {
      Logf("[server] {} — reconnecting", err.message());
      continue;
    }
    RetryPlan plan = PlanRetry(err, ctl.options());
    if (plan.immediate) {
      Logf("[server] Renouvellement certificat TLS...");
      continue;
    }
    Logf("[server] Error: {} — retrying in {}", err.message(), ShortDuration(plan.delay));
    if (!SleepFor(plan.delay, st)) return;
  }
  Logf("[server] Stopped.");
}

namespace {

// Forgets the cycle's registrar connection in the controller and closes it,
// on every way out of the cycle.
class RememberedRC {
 public:
  RememberedRC(ServerController& ctl, RegistrarConn& conn) : ctl_(ctl), conn_(conn), ticket_(ctl.SetRC(&conn)) {}
  ~RememberedRC() {
    ctl_.ClearRC(ticket_);
    conn_.Close();
  }

 private:
  ServerController& ctl_;
  RegistrarConn& conn_;
  uint64_t ticket_;
};

// Runs a blocking step that takes no cancellation token (STUN exchanges,
// the registrar dial: up to 15 s) on a helper task, so that a stop is not
// held up by it. When `st` fires first the cycle goes on without the result;
// the helper finishes on its own and drops what it made. `fn` must own
// everything it touches.
template <typename T, typename F>
Result<T> Interruptible(std::stop_token st, F fn) {
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<T>> result;
  };
  auto state = std::make_shared<State>();
  std::thread([state, fn = std::move(fn)]() mutable {
    Result<T> r = fn();
    std::lock_guard lk(state->mu);
    state->result.emplace(std::move(r));
    state->cv.notify_all();
  }).detach();
  std::unique_lock lk(state->mu);
  if (!state->cv.wait(lk, st, [&] { return state->result.has_value(); })) return Fail(Error("context canceled"));
  return std::move(*state->result);
}

}  // namespace

Result<void> WaitAndServe(std::stop_token st, const AgentConfig&, ServerController& ctl) {
  const ServerOptions& o = ctl.options();
  const ServerParts& parts = ctl.parts();
  const Registrar& reg = o.registrar;

  MachineKey key = TRY(LoadAgentMachineKey(o.key_path));
  // The discovery socket only served to learn the mapping; the certificate
  // serves every session of this cycle.
  StunResult disc = TRY_CTX(Interruptible<StunResult>(st, [addr = reg.addr, opts = o.stun] {
                              return StunDiscover(addr, opts);
                            }),
                            "STUN/TLS : {}");
  disc.conn.reset();

  auto shared_key = std::make_shared<MachineKey>(std::move(key));
  RegistrarConn conn = TRY_CTX(Interruptible<RegistrarConn>(st, [addr = reg.addr, pins = reg.pins, shared_key] {
                                 return RegistrarConn::Dial(addr, pins, shared_key.get());
                               }),
                               "rendezvous dial : {}");
  RememberedRC remembered(ctl, conn);
  {
    auto hold = TRY(RendezvousHold::Take(st, parts.gate));
    auto login = conn.Login();
    parts.enrollment.Note(login);
    if (!login) return Fail(Wrapf(login.error(), "login : {}"));
  }

  PeerServerContext ctx{.store = parts.store, .guard = parts.guard, .protected_folders = o.protected_folders};
  for (;;) {
    if (st.stop_requested()) return Fail(Error("context canceled"));
    auto udp = NewUDPConn();
    if (!udp) {
      Logf("[server] UDP socket: {} — retrying", udp.error().message());
      if (!SleepFor(o.setup_delay, st)) return Fail(Error("context canceled"));
      continue;
    }
    // The probe's helper shares the socket, so that a stop in the middle
    // never leaves it using a closed (or reused) descriptor.
    auto sock = std::make_shared<UniqueFd>(std::move(*udp));
    auto ends = Interruptible<StunEndpoints>(st, [sock, addr = reg.addr, opts = o.stun] {
      return STUNProbe(sock->get(), addr, opts);
    });
    if (st.stop_requested()) return Fail(Error("context canceled"));
    *udp = std::move(*sock);
    if (!ends) {
      udp->reset();
      Logf("[server] STUN probe: {} — retrying", ends.error().message());
      if (!SleepFor(o.setup_delay, st)) return Fail(Error("context canceled"));
      continue;
    }
    {
      auto hold = RendezvousHold::Take(st, parts.gate);
      if (!hold) return Fail(hold.error());
      auto pub = conn.PublishEP(ends->public_addr, ends->local_addr, disc.cert_fingerprint);
      if (!pub) {
        udp->reset();
        Logf("[server] publish_ep: {} — retrying", pub.error().message());
        if (!SleepFor(o.setup_delay, st)) return Fail(Error("context canceled"));
        continue;
      }
    }
    Logf("[server] Waiting for PUNCH_GO... (public={})", ends->public_addr);
    auto go = AwaitPunchGo(st, conn, o.await);
    if (!go) {
      if (go.error().is(kRendezvousRenew)) return Fail(go.error());
      return Fail(Error("timeout"));
    }
    Logf("[server] PUNCH_GO received — initiator: {}", go->initiator_key);
    auto ep = conn.RequestEP(go->initiator_key);
    if (!ep) {
      Logf("[server] RequestEP: {} — retrying", ep.error().message());
      continue;
    }
    // A stop must not wait out the punch's or the handshake's time limits.
    p2p::PunchOptions punch = o.punch;
    punch.stop = st;
    auto peer = p2p::HolePunch(udp->get(), go->initiator_addr, ep->local_addr, false, punch);
    if (st.stop_requested()) return Fail(Error("context canceled"));
    if (!peer) {
      Logf("[server] hole punch: {} — retrying", peer.error().message());
      continue;
    }
    p2p::QuicOptions quic = o.quic;
    quic.stop = st;
    auto session = p2p::StartQUIC(std::move(*udp), peer->storage, disc.tls_cert, ep->cert_fingerprint, false, quic);
    if (st.stop_requested()) return Fail(Error("context canceled"));
    if (!session) {
      Logf("[server] QUIC: {} — retrying", session.error().message());
      continue;
    }
    Logf("[server] ✓ QUIC session established with {}", go->initiator_key);
    std::shared_ptr<p2p::Session> s = *session;
    auto served = std::make_shared<PeerSession>(s);
    std::string peer_key = go->initiator_key;
    // The session owns the socket and closes it when its last user is gone.
    ctl.sessions().Add(s, [ctx, served, peer_key] { ServeSession(ctx, *served, peer_key); });
  }
}

}  // namespace nv
