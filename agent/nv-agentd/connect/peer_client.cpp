#include "connect/peer_client.h"

#include "base/errors.h"
#include "base/log.h"
#include "peer/peer_protocol.h"
#include "rendezvous/protocol.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A wait `st` ended; the text is the one callers have always shown.
Error Canceled() { return Error::OfKind(kCanceled, "context canceled"); }

int64_t MillisSince(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
}

// One request and its answer on a new stream, errors classified by ConnErr.
Result<Response> Exchange(p2p::Session& s, const Request& req, p2p::Deadline open_deadline) {
  auto stream = s.OpenStream(open_deadline);
  if (!stream) return Fail(ConnErr(s, Wrapf(stream.error(), "{} stream: {}", req.verb)));
  // A write failure shows as the read's failure: the peer cannot answer a
  // request it never received.
  // These requests carry no body: ending our side at once lets the peer
  // finish the stream cleanly after answering.
  if (p2p::WriteJSON(*stream, ToJson(req))) (void)stream->CloseWrite();
  auto answer = p2p::ReadJSON(*stream);
  if (!answer) return Fail(ConnErr(s, answer.error()));
  return ResponseFromJson(*answer);
}

}  // namespace

std::string AgentIdOfKey(std::string_view peer_key) {
  // "email:agent_id": the agent id follows the first colon after the '@'.
  auto at = peer_key.find('@');
  auto colon = peer_key.find(':', at == std::string_view::npos ? 0 : at);
  return std::string(colon == std::string_view::npos ? peer_key : peer_key.substr(colon + 1));
}

Result<std::shared_ptr<p2p::Session>> Connect(std::stop_token st, const ClientParts& parts, const ClientConfig& cfg,
                                              std::string_view peer_key, const ConnectOptions& opts) {
  // Held until we return, on every way out: the server loop's own LOGIN and
  // PUBLISH_EP must not interleave with ours on the registrar.
  auto hold = TRY(RendezvousHold::Take(st, parts.gate));

  MachineKey key = TRY(LoadAgentMachineKey(cfg.key_path));

  // Owns the UDP socket until QUIC takes it over; closed on every failure.
  StunOptions stun_opts = opts.stun;
  stun_opts.stop = st;
  StunResult stun = TRY_CTX(StunDiscover(cfg.registrar.addr, stun_opts), "STUN : {}");
  Logf("[client] NAT: {} (public {}, local {})", stun.nat_type, stun.public_addr, stun.local_addr);

  RegistrarConn reg =
      TRY_CTX(RegistrarConn::Dial(cfg.registrar.addr, cfg.registrar.pins, &key, st), "rendezvous : {}");
  reg.SetReadTimeout(opts.answer_timeout.count() ? opts.answer_timeout
                                                 : std::chrono::milliseconds(kRegistrarAnswerTimeout));

  auto login = reg.Login();
  parts.enrollment.Note(login);
  if (!login) return Fail(Wrapf(login.error(), "login : {}"));

  // Taken before publishing, so that the peer learns it with the rest; the
  // direct path is still tried first.
  std::unique_ptr<p2p::RelayLink> relay = OpenRelay(reg.Relay(), st, opts.turn);
  TRY_CTX(reg.PublishEP(stun.public_addr, stun.local_addr, stun.cert_fingerprint,
                        relay ? relay->relayed_addr() : std::string()),
          "publish_ep : {}");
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

  p2p::PunchOptions punch = opts.punch;
  punch.stop = st;
  p2p::QuicOptions quic = opts.quic;
  quic.stop = st;
  auto direct = [&]() -> Result<std::shared_ptr<p2p::Session>> {
    net::UdpAddr peer_addr =
        TRY_CTX(p2p::HolePunch(stun.conn.get(), go->responder_addr, ep.local_addr, /*is_initiator=*/true, punch),
                "hole punch : {}");
    return TRY_CTX(p2p::StartQUIC(std::move(stun.conn), peer_addr.storage, stun.tls_cert, ep.cert_fingerprint,
                                  /*is_initiator=*/true, quic),
                   "QUIC : {}");
  }();
  if (direct) {
    Logf("[client] QUIC session established with {} ({})", (*direct)->RemoteAddr(), peer_key);
    reg.Close();
    return direct;
  }
  if (st.stop_requested()) return Fail(direct.error());
  // The peer's side failed the same way at about the same moment, and
  // turns to the relay too.
  if (auto missing = RelayMissing(relay.get(), ep.relay_addr); !missing.empty()) {
    if (relay || !ep.relay_addr.empty()) Logf("[client] no relay to fall back on: {}", missing);
    return Fail(direct.error());
  }
  Logf("[client] direct path failed ({}) — trying the relay", direct.error().message());
  auto relayed = StartRelayedQUIC(std::move(relay), ep.relay_addr, stun.tls_cert, ep.cert_fingerprint,
                                  /*is_initiator=*/true, quic);
  if (st.stop_requested()) return Fail(Wrapf(Canceled(), "relay : {}"));
  if (!relayed) return Fail(RelayFailed(AgentIdOfKey(peer_key), direct.error(), relayed.error()));
  Logf("[client] QUIC session established through the relay ({})", peer_key);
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
    Logf("[client] hello {}: {} — peer version unknown", peer_key, resp->error);
    return {};
  }
  peer.SetPeer(record);
  Logf("[client] Peer {}: {}", peer_key, PeerInfoText(record));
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
