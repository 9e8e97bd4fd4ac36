#include "host/server.h"

#include "connect/relay_path.h"

#include <fmt/format.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/task.h"
#include "connect/direct_path.h"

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
  // A renewal, the end of a wait for PUNCH_GO, or a time limit on the way to
  // the registrar: a fresh certificate and a new login at once.
  for (const ErrorKind* now : {&kRendezvousRenew, &kPunchWaitEnded, &kTimedOut, &kDeadlineExceeded})
    if (err.is(*now)) return {true, {}};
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

// A cycle that ends because `st` fired; the text is the one the log has
// always shown.
Error Canceled() { return Error::OfKind(kCanceled, "context canceled"); }

}  // namespace

Result<void> WaitAndServe(std::stop_token st, const AgentConfig&, ServerController& ctl) {
  const ServerOptions& o = ctl.options();
  const ServerParts& parts = ctl.parts();
  const Registrar& reg = o.registrar;

  // Both blocking steps below (STUN: up to 8 s, the dial: up to 15 s) end at
  // once when `st` fires.
  StunOptions stun = o.stun;
  stun.stop = st;

  MachineKey key = TRY(LoadAgentMachineKey(o.key_path));
  // The discovery socket only served to learn the mapping; the certificate
  // serves every session of this cycle.
  StunResult disc = TRY_CTX(StunDiscover(reg.addr, stun), "STUN/TLS : {}");
  disc.conn.reset();

  RegistrarConn conn = TRY_CTX(RegistrarConn::Dial(reg.addr, reg.pins, &key, st), "rendezvous dial : {}");
  RememberedRC remembered(ctl, conn);
  {
    auto hold = TRY(RendezvousHold::Take(st, parts.gate));
    auto login = conn.Login();
    parts.enrollment.Note(login);
    if (!login) return Fail(Wrapf(login.error(), "login : {}"));
  }

  PeerServerContext ctx{.store = parts.store,
                        .guard = parts.guard,
                        .protected_folders = o.protected_folders,
                        .header_deadline = o.header_deadline.count() ? o.header_deadline : kHeaderDeadline};
  // Said once per login, and again only when it changes.
  std::optional<NatMapping> told_mapping;
  for (;;) {
    if (st.stop_requested()) return Fail(Canceled());
    auto udp = NewUDPConn();
    if (!udp) {
      Logf("[server] UDP socket: {} — retrying", udp.error().message());
      if (!SleepFor(o.setup_delay, st)) return Fail(Canceled());
      continue;
    }
    auto ends = STUNProbe(udp->get(), reg.addr, stun);
    if (st.stop_requested()) return Fail(Canceled());
    if (!ends) {
      udp->reset();
      Logf("[server] STUN probe: {} — retrying", ends.error().message());
      if (!SleepFor(o.setup_delay, st)) return Fail(Canceled());
      continue;
    }
    // A fresh relayed address per wait, like the socket: published with it,
    // used only when the direct path fails.
    std::unique_ptr<p2p::RelayLink> relay = OpenRelay(conn.Relay(), st, o.turn);
    if (st.stop_requested()) return Fail(Canceled());
    {
      auto hold = RendezvousHold::Take(st, parts.gate);
      if (!hold) return Fail(hold.error());
      auto pub = conn.PublishEP(ends->public_addr, ends->local_addr, disc.cert_fingerprint,
                                NatMappingName(ends->mapping), relay ? relay->relayed_addr() : std::string());
      if (!pub) {
        udp->reset();
        Logf("[server] publish_ep: {} — retrying", pub.error().message());
        if (!SleepFor(o.setup_delay, st)) return Fail(Canceled());
        continue;
      }
    }
    if (told_mapping != ends->mapping) {
      told_mapping = ends->mapping;
      Logf("[server] NAT: {} (local {}, public {})",
           ends->mapping == NatMapping::kUnknown ? std::string("mapping unknown")
                                                 : fmt::format("mapping {}", NatMappingName(ends->mapping)),
           ends->local_addr, ends->public_addr);
    }
    Logf("[server] Waiting for PUNCH_GO... (public={})", ends->public_addr);
    auto go = AwaitPunchGo(st, conn, o.await);
    if (!go) {
      if (go.error().is(kRendezvousRenew)) return Fail(go.error());
      return Fail(Error::Wrap(kPunchWaitEnded, fmt::format("{}: {}", kPunchWaitEnded.message, go.error().message()),
                              go.error()));
    }
    Debugf("[server] PUNCH_GO received — initiator: {}", go->initiator_key);
    auto ep = conn.RequestEP(go->initiator_key);
    if (!ep) {
      Logf("[server] RequestEP: {} — retrying", ep.error().message());
      continue;
    }
    // A stop must not wait out the punch's or the handshake's time limits.
    DirectPeer peer{.cert = &disc.tls_cert,
                    .own = ends->mapping,
                    .peer_public = go->initiator_addr,
                    .peer = *ep,
                    .initiator = false};
    auto direct = TryDirect(st, *udp, peer, o.punch, o.quic);
    if (st.stop_requested() || !direct) return Fail(Canceled());
    std::shared_ptr<p2p::Session> session = std::move(direct->session);
    if (session) {
      Logf("[server] ✓ QUIC session established with {} at {} (punch {} ms)", go->initiator_key,
           session->RemoteAddr(), direct->punch_ms);
    } else {
      // The initiator reached the same outcome from the same facts (a punch
      // known not to cross is skipped by both; a failed one fails for both at
      // about the same moment), and turns to the relay now too. Without one
      // it tells its user why; here it is one more cycle.
      if (!RelayMissing(relay.get(), ep->relay_addr).empty()) {
        Logf("[server] no direct path to {}: {} — waiting again", go->initiator_key, direct->detail->message());
        continue;
      }
      Logf("[server] no direct path to {}: {} — trying the relay", go->initiator_key, direct->detail->message());
      p2p::QuicOptions quic = o.quic;
      quic.stop = st;
      auto relayed =
          StartRelayedQUIC(std::move(relay), ep->relay_addr, disc.tls_cert, ep->cert_fingerprint, false, quic);
      if (st.stop_requested()) return Fail(Canceled());
      if (!relayed) {
        Logf("[server] relay: {} — waiting again", relayed.error().message());
        continue;
      }
      session = std::move(*relayed);
      Logf("[server] ✓ QUIC session established with {} through the relay", go->initiator_key);
    }
    std::shared_ptr<p2p::Session> s = session;
    auto served = std::make_shared<PeerSession>(s);
    std::string peer_key = go->initiator_key;
    // The session owns the socket and closes it when its last user is gone.
    switch (ctl.sessions().Add(s, peer_key, [ctx, served, peer_key] { ServeSession(ctx, *served, peer_key); })) {
      case SessionAdded::kServed:
        break;
      case SessionAdded::kPeerAtLimit:
        Logf("[server] Session with {} refused: {} sessions of it served already", peer_key, kSessionsPerPeer);
        s->Close(kSessionRefusedCode, "too many sessions");
        break;
      case SessionAdded::kNoThread:
        Logf("[server] Session with {} refused: no thread for it", peer_key);
        s->Close(kSessionRefusedCode, "no thread");
        break;
    }
  }
}

}  // namespace nv
