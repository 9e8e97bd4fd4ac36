#include "requests.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/strings.h"
#include "crypto/primitives.h"
#include "password.h"

namespace nv::registrar {
namespace {

constexpr std::chrono::seconds kWriteDeadline{10};

// The rendezvous's refusals on the wire: code, and the refusal's own text.
struct WireRefusal {
  const ErrorKind* kind;
  const char* code;
};
const WireRefusal kRefusals[] = {
    {&kNotPublished, "invalid_request"},
    {&kNoSuchAgent, "not_found"},
    {&kPeerOffline, "peer_offline"},
};

// A public or local endpoint as PUBLISH_EP must give it: "a.b.c.d:port",
// port 1 to 65535. Peers dial it as it is.
bool IsIPv4Endpoint(const std::string& s) {
  auto a = net::ParseAddr(s);
  return a && a->is_v4() && a->port() != 0;
}

bool IsFingerprint(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// One connection. Shared with the PUNCH_GO delivery an initiator's thread
// may run, which is why writes take a lock.
struct Requests::Session : std::enable_shared_from_this<Session> {
  Session(TlsConn c, const net::UdpAddr& p, const std::function<void()>& l) : tls(std::move(c)), peer(p), logged_in(l) {}

  TlsConn tls;
  net::UdpAddr peer;
  const std::function<void()>& logged_in;  // the listener's, valid during Serve
  std::mutex write_mu;
  // Set by LOGIN (not CHECK).
  std::optional<Machine> machine;
  std::optional<Rendezvous::Member> member;

  Result<void> Send(std::string_view type, const Json& payload) {
    std::string line = NewEnvelope(type, payload).Encode();
    line += '\n';
    std::lock_guard lk(write_mu);
    return tls.WriteAll(line, kWriteDeadline);
  }
  Result<void> SendError(std::string code, std::string message) {
    return Send(kMsgError, ErrorPayload{std::move(code), std::move(message)}.ToJson());
  }
  // Answers a refusal of the rendezvous with its code.
  Result<void> Refuse(const Error& e) {
    for (const auto& r : kRefusals)
      if (e.is(*r.kind)) return SendError(r.code, std::string(r.kind->message));
    return SendError("internal", "registrar failure");
  }
};

Requests::Requests(Store& store, Rendezvous& rendezvous, RequestOptions opts)
    : store_(store), rendezvous_(rendezvous), opts_(std::move(opts)), limiter_(opts_.limits) {
  if (opts_.idle_timeout.count() == 0) opts_.idle_timeout = std::chrono::seconds(30);
}

void Requests::Serve(TlsConn conn, const net::UdpAddr& peer, std::stop_token st,
                     const std::function<void()>& logged_in) {
  auto s = std::make_shared<Session>(std::move(conn), peer, logged_in);
  std::stop_callback on_stop(st, [&tls = s->tls] { tls.Shutdown(); });
  s->tls.SetReadTimeout(opts_.idle_timeout);
  while (true) {
    auto line = s->tls.ReadLine(kMaxLine);
    if (!line) {
      if (line.error().is(kLineTooLong)) (void)s->SendError("line_too_long", "a line may hold at most 64 KiB");
      break;
    }
    auto env = Envelope::Decode(*line);
    Result<void> sent;
    if (!env)
      sent = s->SendError("bad_request", "invalid JSON envelope");
    else
      sent = Dispatch(*s, *env, st);
    if (!sent) break;
  }
  // Out of the rendezvous first, so that no PUNCH_GO is handed to a
  // connection that is closing.
  s->member.reset();
  s->tls.Shutdown();
}

Result<void> Requests::Dispatch(Session& s, const Envelope& env, std::stop_token st) {
  const std::string& t = env.type;
  if (t == kMsgEnroll) return Enroll(s, env);
  if (t == kMsgLogin || t == kMsgCheck) return Login(s, t == kMsgCheck);
  if (t == kMsgPublishEP || t == kMsgRequestEP || t == kMsgPunchReady) {
    if (!s.machine) return s.SendError("not_logged_in", "send LOGIN first");
    // The verdict may have changed since LOGIN (revoked, taken over).
    auto m = store_.FindMachine(s.tls.peer_pin());
    if (!m) return Internal(s, m.error());
    if (!*m || (*m)->id != s.machine->id) return s.SendError("not_enrolled", "this machine is not enrolled");
    if ((*m)->revoked) return s.SendError("machine_revoked", "this machine has been revoked");
    if (t == kMsgPublishEP) return PublishEP(s, env);
    if (t == kMsgRequestEP) return RequestEP(s, env);
    return PunchReady(s, env, st);
  }
  std::string shown = t.substr(0, 32);
  return s.SendError("unknown_type", fmt::format("unknown message type {:?}", shown));
}

Result<void> Requests::Internal(Session& s, const Error& e) {
  Logf("[registrar] storage: {}", e.message());
  return s.SendError("internal", "registrar storage failure");
}

Result<void> Requests::OK(Session& s, std::string message, std::optional<RelayGrant> relay) {
  OKPayload ok{std::move(message), std::nullopt, std::move(relay)};
  auto rel = store_.GetRelease();
  if (rel) ok.release = *rel;
  return s.Send(kMsgOK, ok.ToJson());
}

Result<void> Requests::Enroll(Session& s, const Envelope& env) {
  auto p = env.DecodePayload<EnrollPayload>();
  if (!p) return s.SendError("invalid_request", "malformed ENROLL payload");
  std::string email = NormalizeEmail(p->email);
  std::string agent_id = Trim(p->agent_id);
  std::string password = std::move(p->password);
  struct WipePassword {
    std::string& pw;
    ~WipePassword() { crypto::Wipe(pw.data(), pw.size()); }
  } wipe{password};
  if (email.empty() || password.empty() || agent_id.empty())
    return s.SendError("invalid_request", "email, password and agent_id are required");
  if (email.size() > 254 || agent_id.size() > 128 || password.size() > 1024)
    return s.SendError("invalid_request", "email, password or agent_id too long");

  std::string host = s.peer.IP();
  // Counted from here, before the hash: attempts that arrive together are
  // held to the limits as if they came one by one.
  auto attempt = limiter_.Begin(email, host);
  if (!attempt) {
    auto until = attempt.error();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::system_clock::now()).count();
    return s.SendError("too_many_attempts",
                       fmt::format("retry after {} (in {}s)",
                                   Rfc3339Nano(std::chrono::time_point_cast<std::chrono::seconds>(until)),
                                   std::max<int64_t>(1, secs)));
  }
  auto account = store_.FindAccount(email);
  if (!account) return Internal(s, account.error());
  bool ok;
  if (*account) {
    ok = VerifyPassword((*account)->password_hash, password);
  } else {
    BurnPasswordTime(password);
    ok = false;
  }
  if (!ok) {
    attempt->Failed();
    Logf("[registrar] enrollment of {} refused from {}: invalid credentials", LogSafe(email), host);
    return s.SendError("invalid_credentials", "invalid email or password");
  }
  attempt->Succeeded();
  auto outcome = store_.Enroll((*account)->id, s.tls.peer_pin(), agent_id, p->replace);
  if (!outcome) return Internal(s, outcome.error());
  switch (*outcome) {
    case EnrollOutcome::kKeyRejected:
      return s.SendError("key_rejected", "this machine key cannot be enrolled on the account");
    case EnrollOutcome::kAgentIDTaken:
      return s.SendError("agent_id_taken", "this agent_id is enrolled by another machine of the account");
    case EnrollOutcome::kEnrolled:
      break;
  }
  Logf("[registrar] enrolled {}:{} (key {})", LogSafe(email), LogSafe(agent_id), s.tls.peer_pin().substr(0, 16));
  return OK(s, "enrolled");
}

Result<void> Requests::Login(Session& s, bool check) {
  auto m = store_.FindMachine(s.tls.peer_pin());
  if (!m) return Internal(s, m.error());
  if (!*m) return s.SendError("not_enrolled", "this machine is not enrolled");
  if ((*m)->revoked) return s.SendError("machine_revoked", "this machine has been revoked");
  (void)store_.Touch((*m)->id);
  if (!check && !s.machine) {
    s.member.emplace(rendezvous_.Join((*m)->email, (*m)->agent_id));
    s.machine = **m;
    // Logged in: a responder may now wait as long as it likes.
    s.tls.SetReadTimeout(std::chrono::milliseconds(0));
    s.logged_in();
  }
  if (check) return OK(s, "enrolled");
  // The machine's number, not its e-mail or agent id: the relay server
  // logs user names, and needs no more than a stable id to tell its users
  // apart.
  std::optional<RelayGrant> grant;
  if (opts_.relay) grant = IssueRelayGrant(*opts_.relay, fmt::format("m{}", (*m)->id), std::chrono::system_clock::now());
  return OK(s, "logged in", std::move(grant));
}

Result<void> Requests::PublishEP(Session& s, const Envelope& env) {
  auto p = env.DecodePayload<PublishEPPayload>();
  if (!p || !IsIPv4Endpoint(p->public_addr) || !IsIPv4Endpoint(p->local_addr) || !IsFingerprint(p->cert_fingerprint))
    return s.SendError("invalid_request", "PUBLISH_EP needs two ipv4:port addresses and a 64-digit fingerprint");
  if (!p->relay_addr.empty() && !IsIPv4Endpoint(p->relay_addr))
    return s.SendError("invalid_request", "relay_addr must be an ipv4:port address");
  // The NAT word is only relayed; one the agents do not know reads as unknown.
  std::string nat = p->nat == "public" || p->nat == "independent" || p->nat == "symmetric" ? p->nat : "";
  rendezvous_.Publish(*s.member, {p->public_addr, p->local_addr, p->cert_fingerprint, std::move(nat), p->relay_addr});
  return OK(s, "published");
}

Result<void> Requests::RequestEP(Session& s, const Envelope& env) {
  auto p = env.DecodePayload<RequestEPPayload>();
  if (!p || p->peer_key.empty()) return s.SendError("invalid_request", "REQUEST_EP needs a peer_key");
  // Another account's agents and unknown ones look the same: not found.
  auto out = rendezvous_.Endpoint(*s.member, p->peer_key);
  if (!out) {
    // A machine of the account that never published (it does not serve,
    // and has not connected anywhere since the registrar started) is told
    // apart, so that its peers can say so at once.
    const std::string own = s.member->email() + ":";
    if (s.machine && p->peer_key.starts_with(own)) {
      auto known = store_.HasAgent(s.machine->account_id, p->peer_key.substr(own.size()));
      if (known && *known) return s.SendError("offline", "that agent is not online");
    }
    return s.SendError("not_found", "no endpoint known for that agent");
  }
  return s.Send(kMsgEndpoint, out->ToJson());
}

Result<void> Requests::PunchReady(Session& s, const Envelope& env, std::stop_token st) {
  auto p = env.DecodePayload<PunchReadyPayload>();
  if (!p) return s.SendError("invalid_request", "malformed PUNCH_READY payload");
  if (p->peer_key.empty()) {
    // Responder: the answer is the PUNCH_GO an initiator's request sends,
    // from the initiator's thread. A connection that cannot take it is
    // closed, so that its agent notices and logs in again.
    auto deliver = [weak = s.weak_from_this()](const PunchGoPayload& go) -> Result<void> {
      auto session = weak.lock();
      if (!session) return Fail(Error("connection closed"));
      auto sent = session->Send(kMsgPunchGo, go.ToJson());
      if (!sent) session->tls.Shutdown();
      return sent;
    };
    if (auto waiting = rendezvous_.Wait(*s.member, deliver); !waiting) return s.Refuse(waiting.error());
    return {};
  }
  auto go = rendezvous_.Punch(*s.member, p->peer_key, st);
  if (!go) return s.Refuse(go.error());
  return s.Send(kMsgPunchGo, go->ToJson());
}

}  // namespace nv::registrar
