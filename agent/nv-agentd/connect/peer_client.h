// The agent as initiator: reaching another agent of the same account by its
// agent id, greeting it, and telling a lost connection from a refused request.
//
// Every client activity (backup, restore, remote share commands, "ping-peer")
// starts the same way: log in to the registrar, exchange endpoints, punch,
// open QUIC, then say "hello" so the session learns the peer's version.
//
//   PeerSession s(TRY_CTX(Connect(st, {gate, enrollment}, cfg, AgentKey(cfg.email, "office")), "{}"));
//   if (auto g = Greet(st, s, key); !g) { s.transport().Close(0, "hello failed"); return Fail(g.error()); }
//   ... each exchange passes its stream errors through ConnErr(s.transport(), err) ...
//   s.transport().Close(0, "done");
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connect/enrollment.h"
#include "connect/peer_session.h"
#include "connect/rendezvous_gate.h"
#include "p2p/punch.h"
#include "p2p/quic_session.h"
#include "peer/peer_protocol.h"
#include "rendezvous/registrar_client.h"
#include "p2p/discovery.h"
#include "connect/relay_path.h"
#include "connect/direct_path.h"
#include <functional>

namespace nv {

// The registrar's answers to LOGIN, PUBLISH_EP and REQUEST_EP come within
// milliseconds from a live registrar. Waiting for them without end would hold
// the rendezvous gate, and with it this agent's own server loop, for as long
// as a half-dead registrar keeps the TCP connection open. 15 s matches the
// dial limit: a registrar that needed longer to answer would already have
// failed the dial.
inline constexpr std::chrono::seconds kRegistrarAnswerTimeout{15};
// How long the target's server loop has to answer PUNCH_READY with PUNCH_GO.
inline constexpr std::chrono::seconds kPunchReadyTimeout{30};

// What Connect needs to know about this agent.
struct ClientConfig {
  Registrar registrar;   // production: DefaultRegistrar()
  std::string email;     // normalised account e-mail
  std::string agent_id;  // this agent's id
  std::string key_path;  // the machine key file
};

// The agent's shared parts a connection takes part in, owned by the daemon.
struct ClientParts {
  RendezvousGate& gate;         // held from the first registrar exchange to the end of Connect
  EnrollmentState& enrollment;  // told the registrar's verdict on the login
};

// The steps of a connection, as a user may be shown them while they last.
enum class ConnectStep { kAskingRegistrar, kOpeningPath, kSecuring };
// "asking the registrar", "opening a path", "securing the session".
std::string_view ConnectStepText(ConnectStep step);

// Why another agent cannot be reached, the "reason" of the issue
// "peer_unreachable" that PeerUnreachable builds.
inline constexpr std::string_view kUnreachableSelf = "self";            // our own agent id
inline constexpr std::string_view kUnreachableUnknown = "unknown_agent";  // not in the account
inline constexpr std::string_view kUnreachableNotOnline = "not_online";   // not logged in: off, or not serving
inline constexpr std::string_view kUnreachableNats = "nat";              // NATs punching cannot cross
inline constexpr std::string_view kUnreachableNoAnswer = "no_answer";     // the punch heard nothing

// kErrPeerUnreachable with one sentence a user understands (naming the
// agent id) and the issue "peer_unreachable" with "agent_id" and "reason".
Error PeerUnreachable(std::string_view agent_id, std::string_view reason);

// The agent id of a peer key ("email:agent_id").
std::string AgentIdOfKey(std::string_view peer_key);

// Knobs for tests; zero / null means the production value.
struct ConnectOptions {
  std::chrono::milliseconds punch_ready_timeout{};  // 30 s
  std::chrono::milliseconds answer_timeout{};       // kRegistrarAnswerTimeout
  StunOptions stun;
  p2p::PunchOptions punch;
  p2p::QuicOptions quic;
  p2p::TurnOptions turn;
  // Told each step as it begins, on the connecting task.
  std::function<void(ConnectStep)> on_step;
};

// Opens a QUIC session with the agent whose registrar key is `peer_key`.
// The registrar is asked about the peer first (LOGIN, REQUEST_EP); only a
// peer that is there costs a STUN exchange and a certificate (then
// PUBLISH_EP, REQUEST_EP again, PUNCH_READY, the direct attempt).
// `st` ends every wait early with kCanceled (the rendezvous gate, which is
// held until the call returns, the STUN exchange, the registrar dial,
// PUNCH_READY, the punch and the handshake; not the registrar's short
// answers, which have their own limit). Each step's failure is wrapped with
// its prefix ("STUN : ", "rendezvous : ", "login : ", "publish_ep : ",
// "request_ep : ", "punch_ready : ", "QUIC : "); a missing machine key is
// kNoAccount, returned before any network traffic. A peer that cannot be
// reached is PeerUnreachable: our own id, one the registrar does not know or
// knows to be offline (within a registrar round trip), or, when no relay
// carries us, NATs known not to meet or a punch that heard nothing (the
// technical detail goes to the log). When the registrar runs a relay and
// both sides have an address on it, QUIC goes through the relay instead of a
// punch known not to cross, or after a failed direct attempt; when the relay
// fails too the reason is "relay_failed". The caller owns the
// session and closes it.
Result<std::shared_ptr<p2p::Session>> Connect(std::stop_token st, const ClientParts& parts, const ClientConfig& cfg,
                                              std::string_view peer_key, const ConnectOptions& opts = {});

// Says "hello" on a new stream and stores the peer's version record in
// `session`. Fails only when the connection is lost (kErrConnectionLost); a
// peer that answers anything else is served all the same, with no record.
// `st` bounds the opening of the stream.
Result<void> Greet(std::stop_token st, PeerSession& session, std::string_view peer_key);

// One request without a body and its answer, on a new stream of `s`; errors
// are classified by ConnErr. `open_deadline` bounds the opening of the
// stream, `answer_deadline` (when set) the writing and the reading.
Result<Response> Exchange(p2p::Session& s, const Request& req, p2p::Deadline open_deadline,
                          p2p::Deadline answer_deadline = std::nullopt);

// The error a client exchange reports: `err` unchanged while the session lives
// and the error is about the request; otherwise kErrConnectionLost followed by
// ": " and the transport's message.
Error ConnErr(const p2p::Session& session, const Error& err);
Result<void> ConnErr(const p2p::Session& session, const Result<void>& r);

// The agent id of a peer key ("email:agent_id").
std::string AgentIdOfKey(std::string_view peer_key);

// What "ping-peer" answers.
struct PingResult {
  std::string peer;     // PeerInfoText of the greeting's record
  int64_t connect_ms = 0;
  int64_t rtt_ms = 0;   // one "status" exchange on the open session
};

// Connects to `agent_id` of this account, greets it, measures one request's
// round trip, and closes the session with code 0.
Result<PingResult> PingPeer(std::stop_token st, const ClientParts& parts, const ClientConfig& cfg,
                            std::string_view agent_id, const ConnectOptions& opts = {});

}  // namespace nv
