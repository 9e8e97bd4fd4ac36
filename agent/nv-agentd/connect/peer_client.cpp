#include "connect/peer_client.h"

#include "base/errors.h"
#include "base/log.h"
#include "base/strings.h"
#include "peer/peer_protocol.h"
#include "rendezvous/protocol.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A wait `st` ended; the text is the one callers have always shown.
Error Canceled() { return Error::OfKind(kCanceled, "context canceled"); }

std::string_view MappingForLog(NatMapping m) {
  switch (m) {
    case NatMapping::kUnknown: return "mapping unknown";
    case NatMapping::kNone: return "none";
    case NatMapping::kIndependent: return "one port for every destination";
    case NatMapping::kPerDestination: return "a new port per destination";
  }
  return "";
}

int64_t MillisSince(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
}

}  // namespace

Result<Response> Exchange(p2p::Session& s, const Request& req, p2p::Deadline open_deadline,
                          p2p::Deadline answer_deadline) {
  auto stream = s.OpenStream(open_deadline);
  if (!stream) return Fail(ConnErr(s, Wrapf(stream.error(), "{} stream: {}", req.verb)));
  if (answer_deadline) stream->SetDeadline(answer_deadline);
  // A write failure shows as the read's failure: the peer cannot answer a
  // request it never received.
  // These requests carry no body: ending our side at once lets the peer
  // finish the stream cleanly after answering.
  if (p2p::WriteJSON(*stream, ToJson(req))) (void)stream->CloseWrite();
  auto answer = p2p::ReadJSON(*stream);
  if (!answer) return Fail(ConnErr(s, answer.error()));
  return ResponseFromJson(*answer);
}

std::string_view ConnectStepText(ConnectStep step) {
  switch (step) {
    case ConnectStep::kAskingRegistrar: return "asking the registrar";
    case ConnectStep::kOpeningPath: return "opening a path";
    case ConnectStep::kSecuring: return "securing the session";
  }
  return "";
}

std::string AgentIdOfKey(std::string_view peer_key) {
  // "email:agent_id": the first colon after the e-mail's domain begins.
  auto at = peer_key.find('@');
  auto colon = peer_key.find(':', at == std::string_view::npos ? 0 : at);
  return std::string(colon == std::string_view::npos ? peer_key : peer_key.substr(colon + 1));
}

Error PeerUnreachable(std::string_view agent_id, std::string_view reason) {
  std::string text;
  if (reason == kUnreachableSelf) {
    text = fmt::format("{:?} is this machine's own agent id: name another machine of the account", agent_id);
  } else if (reason == kUnreachableUnknown) {
    text = fmt::format("no agent {:?} is known in this account: check the agent id", agent_id);
  } else if (reason == kUnreachableNotOnline) {
    text = fmt::format(
        "agent {:?} is not online: that machine is off, its agent is not running, or it does not serve "
        "(turn serving on there)",
        agent_id);
  } else if (reason == kUnreachableNats) {
    text = fmt::format(
        "agent {:?} cannot be reached directly: both machines sit behind NAT routers that cannot be crossed, and "
        "no relay is set up",
        agent_id);
  } else {
    text = fmt::format(
        "agent {:?} did not answer: the other machine may have gone offline, or a firewall between the two "
        "machines blocks the connection",
        agent_id);
  }
  return WithIssue("peer_unreachable", {{"agent_id", std::string(agent_id)}, {"reason", std::string(reason)}},
                   Error::OfKind(kErrPeerUnreachable, std::move(text)));
}

Result<std::shared_ptr<p2p::Session>> Connect(std::stop_token st, const ClientParts& parts, const ClientConfig& cfg,
                                              std::string_view peer_key, const ConnectOptions& opts) {
  auto step = [&](ConnectStep s) {
    if (opts.on_step) opts.on_step(s);
  };
  const auto t0 = SteadyClock::now();
  const std::string agent_id = AgentIdOfKey(peer_key);
  step(ConnectStep::kAskingRegistrar);
  // Held until we return, on every way out: the server loop's own LOGIN and
  // PUBLISH_EP must not interleave with ours on the registrar.
  auto hold = TRY(RendezvousHold::Take(st, parts.gate));

  MachineKey key = TRY(LoadAgentMachineKey(cfg.key_path));
  if (peer_key == AgentKey(cfg.email, cfg.agent_id)) return Fail(PeerUnreachable(agent_id, kUnreachableSelf));

  RegistrarConn reg =
      TRY_CTX(RegistrarConn::Dial(cfg.registrar.addr, cfg.registrar.pins, &key, st), "rendezvous : {}");
  reg.SetReadTimeout(opts.answer_timeout.count() ? opts.answer_timeout
                                                 : std::chrono::milliseconds(kRegistrarAnswerTimeout));

  auto login = reg.Login();
  parts.enrollment.Note(login);
  if (!login) return Fail(Wrapf(login.error(), "login : {}"));

  // The registrar knows at once whether the peer can be met at all: ask it
  // before the STUN exchange and the certificate, which only serve a peer
  // that is there.
  auto known = reg.RequestEP(peer_key);
  if (!known) {
    if (known.error().is(kPeerNotFound) || known.error().is(kPeerNotOnline)) {
      Logf("[client] {}: request_ep : {}", peer_key, known.error().message());
      return Fail(PeerUnreachable(agent_id, known.error().is(kPeerNotFound) ? kUnreachableUnknown
                                                                           : kUnreachableNotOnline));
    }
    return Fail(Wrapf(known.error(), "request_ep : {}"));
  }
  if (!known->online) {
    Logf("[client] {}: the registrar has its endpoint {} but it is not logged in", peer_key, known->public_addr);
    return Fail(PeerUnreachable(agent_id, kUnreachableNotOnline));
  }

  step(ConnectStep::kOpeningPath);
  // Owns the UDP socket until QUIC takes it over; closed on every failure.
  StunOptions stun_opts = opts.stun;
  stun_opts.stop = st;
  StunResult stun = TRY_CTX(StunDiscover(cfg.registrar.addr, stun_opts), "STUN : {}");

  // Taken before publishing, so that the peer learns it with the rest.
  std::unique_ptr<p2p::RelayLink> relay = OpenRelay(reg.Relay(), st, opts.turn);
  TRY_CTX(reg.PublishEP(stun.public_addr, stun.local_addr, stun.cert_fingerprint, NatMappingName(stun.mapping),
                        relay ? relay->relayed_addr() : std::string()),
          "publish_ep : {}");
  // Again, now that we are published: the peer may have begun a new wait
  // (a new socket) meanwhile.
  EndpointPayload ep = TRY_CTX(reg.RequestEP(peer_key), "request_ep : {}");

  // PUNCH_READY has its own limit; the per-read limit would cut it short.
  reg.SetReadTimeout(0ms);
  auto punch_timeout =
      opts.punch_ready_timeout.count() ? opts.punch_ready_timeout : std::chrono::milliseconds(kPunchReadyTimeout);
  // From here on a stop must not wait out the rendezvous's, the punch's or
  // the handshake's time limits.
  auto go = [&] {
    std::stop_callback close_on_stop(st, [&reg] { reg.Close(); });
    return reg.SignalPunchReady(peer_key, punch_timeout);
  }();
  if (st.stop_requested()) return Fail(Wrapf(Canceled(), "punch_ready : {}"));
  if (!go) return Fail(Wrapf(go.error(), "punch_ready : {}"));

  DirectPeer peer{.cert = &stun.tls_cert,
                  .own = stun.mapping,
                  .peer_public = go->responder_addr,
                  .peer = ep,
                  .initiator = true,
                  .punched = [&] { step(ConnectStep::kSecuring); }};
  // A punch known not to cross returns at once, without a packet sent; the
  // peer sees the same two NAT kinds and skips it too.
  auto direct = TryDirect(st, stun.conn, peer, opts.punch, opts.quic);
  if (!direct) return Fail(Wrapf(Canceled(), "hole punch : {}"));
  if (direct->session) {
    Logf("[client] Connected to {} at {} in {} ms (NAT here: {}; punch {} ms)", peer_key,
         direct->session->RemoteAddr(), MillisSince(t0), MappingForLog(stun.mapping), direct->punch_ms);
    reg.Close();
    return std::move(direct->session);
  }
  Logf("[client] {}: {}", peer_key, direct->detail->message());
  if (auto missing = RelayMissing(relay.get(), ep.relay_addr); !missing.empty()) {
    if (relay || !ep.relay_addr.empty()) Logf("[client] no relay to fall back on: {}", missing);
    switch (direct->failure) {
      case DirectFailure::kNatsCannotMeet: return Fail(PeerUnreachable(agent_id, kUnreachableNats));
      case DirectFailure::kNoAnswer: return Fail(PeerUnreachable(agent_id, kUnreachableNoAnswer));
      default: return Fail(*direct->detail);
    }
  }
  // The peer failed the same way at about the same moment (or skipped the
  // same hopeless punch), and turns to the relay too.
  Debugf("[client] {}: trying the relay", peer_key);
  p2p::QuicOptions quic = opts.quic;
  quic.stop = st;
  auto relayed = StartRelayedQUIC(std::move(relay), ep.relay_addr, stun.tls_cert, ep.cert_fingerprint,
                                  /*is_initiator=*/true, quic);
  if (st.stop_requested()) return Fail(Wrapf(Canceled(), "relay : {}"));
  if (!relayed) return Fail(RelayFailed(agent_id, *direct->detail, relayed.error()));
  Logf("[client] Connected to {} through the relay in {} ms (NAT here: {})", peer_key, MillisSince(t0),
       MappingForLog(stun.mapping));
  reg.Close();
  return relayed;
}

Result<void> Greet(std::stop_token st, PeerSession& peer, std::string_view peer_key) {
  p2p::Session& session = peer.transport();
  if (st.stop_requested()) {
    // A lost session still reads as one; otherwise the stop is the reason.
    Error canceled = Wrapf(Canceled(), "hello stream: {}");
    return Fail(session.Lost() ? ConnErr(session, canceled) : canceled);
  }
  // The peer allows many streams at once, so opening waits only when it is
  // already saturated with our own; the open limit of a session bounds that.
  auto stream = session.OpenStream(p2p::Clock::now() + std::chrono::seconds(15));
  if (!stream) return Fail(ConnErr(session, Wrapf(stream.error(), "hello stream: {}")));

  Request req{.verb = "hello", .peer = ThisPeer()};
  if (p2p::WriteJSON(*stream, ToJson(req))) (void)stream->CloseWrite();
  auto answer = p2p::ReadJSON(*stream);
  if (!answer) {
    Error e = ConnErr(session, answer.error());
    if (e.is(kErrConnectionLost)) return Fail(e);
    Logf("[client] hello {}: {} — peer version unknown", peer_key, answer.error().message());
    return {};
  }
  auto resp = ResponseFromJson(*answer);
  if (!resp) {
    Logf("[client] hello {}: {} — peer version unknown", peer_key, resp.error().message());
    return {};
  }
  PeerInfo record;
  if (resp->status == "ok" && resp->peer) {
    record = *resp->peer;
  } else if (resp->error == "unknown_verb") {
    record = PeerInfo{};  // the peer predates the version exchange
  } else {
    Logf("[client] hello {}: {} — peer version unknown", peer_key, TextPrefix(resp->error, PeerSession::kPeerTextMax));
    return {};
  }
  peer.SetPeer(record);
  Logf("[client] Peer {}: {}", peer_key, PeerInfoText(peer.Peer().value_or(PeerInfo{})));
  return {};
}

Error ConnErr(const p2p::Session& session, const Error& err) {
  if (!session.Lost() && !p2p::IsConnError(err)) return err;
  return Error::OfKind(kErrConnectionLost, fmt::format("{}: {}", kErrConnectionLost.message, err.message()));
}

Result<void> ConnErr(const p2p::Session& session, const Result<void>& r) {
  if (r) return {};
  return Fail(ConnErr(session, r.error()));
}

Result<PingResult> PingPeer(std::stop_token st, const ClientParts& parts, const ClientConfig& cfg,
                            std::string_view agent_id, const ConnectOptions& opts) {
  const std::string peer_key = AgentKey(cfg.email, agent_id);
  auto t0 = SteadyClock::now();
  PeerSession session(TRY(Connect(st, parts, cfg, peer_key, opts)));
  PingResult out;
  out.connect_ms = MillisSince(t0);
  // Whatever happens next, the peer learns that we are done.
  struct Closer {
    p2p::Session& s;
    ~Closer() { s.Close(0, "done"); }
  } closer{session.transport()};

  TRY(Greet(st, session, peer_key));
  auto peer = session.Peer();
  out.peer = PeerInfoText(peer.value_or(PeerInfo{}));
  if (!peer) out.peer = "version unknown";

  auto t1 = SteadyClock::now();
  Response status =
      TRY(Exchange(session.transport(), Request{.verb = "status"}, p2p::Clock::now() + std::chrono::seconds(15)));
  out.rtt_ms = MillisSince(t1);
  if (status.status != "ok") Logf("[client] status {}: {}", peer_key, status.error);
  return out;
}

}  // namespace nv
