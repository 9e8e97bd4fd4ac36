/*
 * Speaks the registrar protocol over one TLS connection, one request and one answer at a time.
 * Requests leave through Send, answers arrive through ReadEnvelope, and an ERROR answer becomes an
 * error value. A timed wait for PUNCH_GO reads on a second thread, so the connection state sits in
 * a shared Impl whose reading flag keeps other reads away until that thread is done. AwaitPunchGo
 * adds renewal and cancellation to the untimed wait. The release observer is process-wide, under
 * its own mutex.
 */
#include "rendezvous/registrar_client.h"

#include "base/strings.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <variant>

#include "build_config.h"
#include "base/task.h"

namespace nv {
namespace {

std::mutex g_observer_mu;
std::shared_ptr<const std::function<void(const ReleaseInfo&)>> g_observer;

// Copies the pointer under the lock and lets the call happen outside it. An observer may thus call
// SetReleaseObserver itself, and stays alive if replaced while running.
std::shared_ptr<const std::function<void(const ReleaseInfo&)>> Observer() {
  std::lock_guard lk(g_observer_mu);
  return g_observer;
}

}  // namespace


namespace {

// The context goes into the text while the wrapped kind keeps its identity, so err.is still
// matches.
Error Refused(std::string_view context, const ErrorKind& kind) {
  return Error::Wrap(fmt::format("{} refused: {}", context, kind.message), Error(kind));
}

using PunchResult = Result<PunchGoPayload>;

// Takes the stream rather than the connection, so the background reader can use it while Read
// refuses other callers.
Result<Envelope> ReadEnvelope(TlsConn& tls) {
  auto line = tls.ReadLine(kMaxLine);
  if (!line) {
    if (line.error().is(kStreamEnded)) return Fail(kRendezvousClosed);
    return Fail(Wrapf(line.error(), "lecture rendezvous : {}"));
  }
  auto env = Envelope::Decode(*line);
  if (!env) return Fail(Wrapf(env.error(), "invalid JSON: {}"));
  return env;
}

PunchResult PunchResultOf(Result<Envelope> env) {
  if (!env) return Fail(env.error());
  if (env->type == kMsgError) {
    // An ERROR with an undecodable payload still fails, with empty code and text.
    auto p = env->DecodePayload<ErrorPayload>().value_or(ErrorPayload{});
    return Fail(Errorf("[{}] {}", p.code, p.message));
  }
  if (env->type == kMsgPunchGo) return env->DecodePayload<PunchGoPayload>().value_or(PunchGoPayload{});
  return Fail(Errorf("expected PUNCH_GO, received {}", env->type));
}

}  // namespace

LoginPayload ThisClient() { return LoginPayload{NV_VERSION, NV_OS_NAME, NV_ARCH_NAME}; }

// An empty function is stored as a null pointer, which CheckOK tests before calling. A call
// already under way may still run the old observer after this returns.
void SetReleaseObserver(std::function<void(const ReleaseInfo&)> f) {
  auto p = f ? std::make_shared<const std::function<void(const ReleaseInfo&)>>(std::move(f)) : nullptr;
  std::lock_guard lk(g_observer_mu);
  g_observer = std::move(p);
}

// Held by the connection and, during a timed wait, by the reader thread too. close_mu guards the
// thread handle; reading is atomic because it is tested without that lock.
struct RegistrarConn::Impl {
  TlsConn tls;
  std::thread reader;  // the reader a timed SignalPunchReady left behind
  std::atomic<bool> reading{false};  // that reader still waits for its answer
  std::mutex close_mu;
  std::optional<RelayGrant> relay;  // from the last LOGIN's answer
};

RegistrarConn::RegistrarConn() = default;
RegistrarConn::RegistrarConn(RegistrarConn&&) noexcept = default;
// Closes the old connection first. Dropping the pointer alone would leave a waiting reader, which
// holds the state too, blocked on the old stream.
RegistrarConn& RegistrarConn::operator=(RegistrarConn&& o) noexcept {
  if (this != &o) {
    Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
RegistrarConn::~RegistrarConn() { Close(); }

Result<RegistrarConn> RegistrarConn::Dial(std::string_view addr, const std::vector<std::string>& pins,
                                          const MachineKey* key, std::stop_token stop) {
  std::optional<TlsCredential> cred;
  // A null key means no client certificate is presented. cred must live until TlsConn::Dial
  // returns, as it is passed by pointer.
  if (key) cred = TRY(MachineCert(*key));
  auto tls = TlsConn::Dial(addr, pins, cred ? &*cred : nullptr, kDialTimeout, std::move(stop));
  if (!tls) return Fail(Wrapf(tls.error(), "connecting to {}: {}", addr));
  RegistrarConn c;
  c.impl_ = std::make_shared<Impl>();
  c.impl_->tls = std::move(*tls);
  return c;
}

// The pins are the built-in registrar's whatever addr says, so another address must show one of
// the same keys.
Result<RegistrarConn> RegistrarDial(std::string_view addr, const MachineKey& key, std::stop_token stop) {
  return RegistrarConn::Dial(addr, DefaultRegistrar().pins, &key, std::move(stop));
}

// Shuts the stream down before joining, since a reader blocked without a limit ends only then. The
// lock keeps SignalPunchReady from replacing the thread handle meanwhile, and the id test prevents
// a self-join. impl_ stays set, so Relay still answers afterwards.
void RegistrarConn::Close() {
  if (!impl_) return;
  impl_->tls.Shutdown();
  std::lock_guard lk(impl_->close_mu);
  if (impl_->reader.joinable() && impl_->reader.get_id() != std::this_thread::get_id()) impl_->reader.join();
}

Result<void> RegistrarConn::Send(std::string_view type, const Json& payload) {
  if (!impl_) return Fail(Error("use of closed connection"));
  std::string line = NewEnvelope(type, payload).Encode();
  line += '\n';
  return impl_->tls.WriteAll(line, kWriteTimeout);
}

Result<Envelope> RegistrarConn::Read() {
  if (!impl_) return Fail(Error("use of closed connection"));
  // Two readers would split the stream between them.
  if (impl_->reading) return Fail(Error("a PUNCH_READY answer is still awaited on this connection"));
  return ReadEnvelope(impl_->tls);
}

void RegistrarConn::SetReadTimeout(std::chrono::milliseconds t) {
  if (impl_) impl_->tls.SetReadTimeout(t);
}

Result<void> RegistrarConn::ExpectOK(std::string_view context) {
  Envelope env = TRY(Read());
  return CheckOK(env, context);
}

// Known codes become fixed kinds, so callers compare identity; other codes survive only in the
// text. An OK counts even when its payload cannot be decoded.
Result<void> RegistrarConn::CheckOK(const Envelope& env, std::string_view context) {
  if (env.type == kMsgError) {
    auto p = env.DecodePayload<ErrorPayload>().value_or(ErrorPayload{});
    if (p.code == "invalid_credentials") return Fail(Refused(context, kInvalidCredentials));
    if (p.code == "agent_id_taken") return Fail(Refused(context, kAgentIDTaken));
    if (p.code == "not_enrolled") return Fail(Refused(context, kNotEnrolled));
    if (p.code == "machine_revoked") return Fail(Refused(context, kMachineRevoked));
    if (p.code == "key_rejected") return Fail(Refused(context, kKeyRejected));
    if (p.code == "too_many_attempts")
      return Fail(Error::Wrap(fmt::format("{} refused: {} ({})", context, kTooManyAttempts.message, p.message),
                              Error(kTooManyAttempts)));
    return Fail(Errorf("{} refused: [{}] {}", context, p.code, p.message));
  }
  if (env.type == kMsgOK) {
    auto p = env.DecodePayload<OKPayload>();
    if (p && p->release) {
      if (auto obs = Observer()) (*obs)(ReleaseInfo(*p->release));
    }
    return {};
  }
  return Fail(Errorf("{}: expected OK, received {}", context, env.type));
}

Result<void> RegistrarConn::Login() {
  TRY(Send(kMsgLogin, ThisClient().ToJson()));
  // Read here rather than in ExpectOK: only a login's answer grants relay
  // credentials.
  Envelope env = TRY(Read());
  // An OK without a grant clears the one from an earlier login.
  if (env.type == kMsgOK)
    if (auto p = env.DecodePayload<OKPayload>(); p && impl_) impl_->relay = p->relay;
  return CheckOK(env, "login");
}

std::optional<RelayGrant> RegistrarConn::Relay() const { return impl_ ? impl_->relay : std::nullopt; }

Result<void> RegistrarConn::PublishEP(std::string_view public_addr, std::string_view local_addr,
                                      std::string_view cert_fingerprint, std::string_view nat,
                                      std::string_view relay_addr) {
  // Positional, in the struct's field order: nat comes before relay_addr, though ToJson writes
  // them the other way round. All five are strings, so a swap would still compile.
  PublishEPPayload p{std::string(public_addr), std::string(local_addr), std::string(cert_fingerprint),
                     std::string(nat), std::string(relay_addr)};
  TRY(Send(kMsgPublishEP, p.ToJson()));
  return ExpectOK("publish_ep");
}

Result<EndpointPayload> RegistrarConn::RequestEP(std::string_view peer_key) {
  TRY(Send(kMsgRequestEP, RequestEPPayload{std::string(peer_key)}.ToJson()));
  Envelope env = TRY(Read());
  if (env.type == kMsgError) {
    auto p = env.DecodePayload<ErrorPayload>().value_or(ErrorPayload{});
    std::string text = fmt::format("[{}] {}", p.code, p.message);
    if (p.code == "not_found") return Fail(Error::OfKind(kPeerNotFound, std::move(text)));
    if (p.code == "offline") return Fail(Error::OfKind(kPeerNotOnline, std::move(text)));
    return Fail(Error(std::move(text)));
  }
  if (env.type == kMsgEndpoint) return env.DecodePayload<EndpointPayload>();
  return Fail(Errorf("expected ENDPOINT, received {}", env.type));
}

// Without a limit the calling thread reads. With one, a background thread reads and this call
// waits on a channel. After a time-out that thread stays, and Read and further calls here fail
// until its read ends.
Result<PunchGoPayload> RegistrarConn::SignalPunchReady(std::string_view peer_key, std::chrono::milliseconds timeout) {
  if (impl_ && impl_->reading) return Fail(Error("a PUNCH_READY answer is still awaited on this connection"));
  TRY(Send(kMsgPunchReady, PunchReadyPayload{std::string(peer_key)}.ToJson()));
  if (timeout.count() == 0) return PunchResultOf(Read());

  auto result = std::make_shared<Channel<PunchResult>>();
  {
    std::lock_guard lk(impl_->close_mu);
    if (impl_->reader.joinable()) impl_->reader.join();  // ended: `reading` is false
    // Set before the thread starts, so no Read can slip in between.
    impl_->reading = true;
    // Holds the connection state, not `this`: the owner may move the
    // connection while the reader still waits. Close joins it.
    impl_->reader = std::thread([impl = impl_, result] {
      auto r = PunchResultOf(ReadEnvelope(impl->tls));
      // Cleared before the result is handed over; otherwise a caller that already has its answer
      // could still be refused its next Read.
      impl->reading = false;
      result->TrySend(std::move(r));
    });
  }
  auto got = result->ReceiveFor(timeout);
  if (!got) return Fail(Errorf("timeout {} — the peer did not connect", ShortDuration(timeout)));
  return std::move(*got);
}

std::string RegistrarIssue(const Error& err) {
  if (err.is(kInvalidCredentials)) return "invalid_credentials";
  if (err.is(kAgentIDTaken)) return "agent_id_taken";
  if (err.is(kRegistrarUnreachable)) return "registrar_unreachable";
  if (err.is(kTooManyAttempts)) return "too_many_attempts";
  if (err.is(kNotEnrolled)) return "not_enrolled";
  if (err.is(kMachineRevoked)) return "machine_revoked";
  return "";
}

std::string RenewReason(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point previous,
                        std::chrono::system_clock::time_point now) {
  using std::chrono::seconds;
  // Tested first, so it wins when both apply: ticks at 590 s and 890 s lie 300 s apart and give
  // "wake from sleep", although 600 s have passed too. A gap of exactly 120 s does not count.
  if (now - previous > seconds(120)) return "wake from sleep";
  if (now - start < seconds(600)) return "";
  return "periodic";
}

// Runs a ticker and a SignalPunchReady on two threads and acts on the first event in the queue. A
// punch answer, good or bad, leaves conn open; renewal and cancellation close it.
Result<PunchGoPayload> AwaitPunchGo(std::stop_token st, RegistrarConn& conn, AwaitOptions opts) {
  using Clock = std::chrono::system_clock;
  auto tick = opts.tick.count() > 0 ? opts.tick : std::chrono::milliseconds(30'000);
  auto start = opts.start == Clock::time_point{} ? Clock::now() : opts.start;

  // One queue for the three ways the wait can end; whoever comes first wins.
  struct Cancelled {};
  using Event = std::variant<PunchResult, std::string, Cancelled>;
  auto events = std::make_shared<Channel<Event>>();
  std::stop_source child;
  // Runs at once when st is already stopped, so the queue and child must exist before it.
  std::stop_callback on_parent(st, [&] {
    child.request_stop();
    events->TrySend(Cancelled{});
  });

  std::jthread watcher([events, tick, start, token = child.get_token()] {
    // The first gap is measured from start, later ones from the last tick. A tick above 120 s
    // would itself read as a sleep.
    auto previous = start;
    while (SleepFor(tick, token)) {
      auto now = Clock::now();
      std::string reason = RenewReason(start, previous, now);
      if (!reason.empty()) {
        events->Send(std::move(reason), token);
        return;
      }
      previous = now;
    }
  });
  auto punch_result = std::make_shared<Channel<PunchResult>>();
  std::jthread puncher([&conn, events, punch_result] {
    auto r = conn.SignalPunchReady("", std::chrono::milliseconds(0));
    // Offered to the waiter first; kept aside when the waiter already left.
    if (!events->TrySend(Event(r))) punch_result->Send(std::move(r));
  });

  auto first = events->Receive();
  // Ends the ticker on every path. It watches this token, not its jthread's own, so the joining
  // destructor would otherwise wait for a renewal reason.
  child.request_stop();
  // Closing must come before the join, because the puncher reads without a limit of its own. The
  // join must come before the return, because that thread refers to the caller's conn.
  auto finish = [&](Error e) -> Result<PunchGoPayload> {
    conn.Close();
    puncher.join();  // its read fails now; the result is discarded
    return Fail(std::move(e));
  };
  if (!first) return finish(Error::OfKind(kCanceled, "rendezvous wait cancelled"));
  if (auto* r = std::get_if<PunchResult>(&*first)) {
    puncher.join();
    return std::move(*r);
  }
  if (auto* reason = std::get_if<std::string>(&*first))
    return finish(Error::Wrap(fmt::format("{}: {}", kRendezvousRenew.message, *reason), Error(kRendezvousRenew)));
  return finish(Error::OfKind(kCanceled, "rendezvous wait cancelled"));
}

}  // namespace nv
