#include "server.h"

#include "base/strings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "password.h"
#include "rendezvous/protocol.h"
#include "net/tls.h"
#include "stun.h"

namespace nv::registrar {
namespace {

constexpr std::chrono::seconds kWriteDeadline{10};

Result<sockaddr_storage> ParseListen(const std::string& addr, socklen_t& len, int socktype) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(Errorf("listen address {}: missing port", addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  struct addrinfo hints {};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = socktype;
  struct addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail(Errorf("listen address {}: {}", addr, gai_strerror(rc)));
  sockaddr_storage ss{};
  std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return ss;
}

Result<std::pair<UniqueFd, std::string>> Bind(const std::string& addr, int socktype) {
  socklen_t len = 0;
  auto ss = TRY(ParseListen(addr, len, socktype));
  UniqueFd fd(::socket(ss.ss_family, socktype | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Fail(Error::FromErrno(errno, fmt::format("bind {}", addr)));
  if (socktype == SOCK_STREAM && ::listen(fd.get(), 1024) != 0)
    return Fail(Error::FromErrno(errno, fmt::format("listen {}", addr)));
  if (socktype == SOCK_DGRAM) {
    // Answers must leave from the address the request reached.
    if (ss.ss_family == AF_INET)
      ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    else
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen);
  return std::pair{std::move(fd), SockaddrText(&bound)};
}

// "a.b.c.d:port" with a port in 1..65535.
bool IsIPv4Endpoint(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon + 1 >= s.size() || s.size() - colon - 1 > 5) return false;
  std::string ip = s.substr(0, colon);
  in_addr a{};
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  int port = 0;
  for (size_t i = colon + 1; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    port = port * 10 + (s[i] - '0');
  }
  return port >= 1 && port <= 65535;
}

bool IsFingerprint(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}


std::string HostOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

struct Endpoint {
  std::string public_addr, local_addr, fingerprint;
};

}  // namespace

struct Session : std::enable_shared_from_this<Session> {
  TlsConn tls;
  std::string remote;
  std::mutex write_mu;
  std::atomic<bool> closed{false};
  // Set by LOGIN or CHECK.
  std::optional<Machine> machine;
  std::string peer_key;

  Result<void> Send(std::string_view type, const Json& payload) {
    std::string line = NewEnvelope(type, payload).Encode();
    line += '\n';
    std::lock_guard lk(write_mu);
    return tls.WriteAll(line, kWriteDeadline);
  }
  Result<void> SendError(std::string code, std::string message) {
    return Send(kMsgError, ErrorPayload{std::move(code), std::move(message)}.ToJson());
  }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Store& store;
  TlsServer tls;
  ServerOptions opts;
  AttemptLimiter limiter;
  std::vector<UniqueFd> tcp_fds, udp_fds;
  std::vector<std::string> tcp_addrs, udp_addrs;
  UniqueFd wake;
  std::atomic<bool> stopping{false};
  std::thread acceptor, stun;

  std::mutex mu;
  std::condition_variable cv;
  size_t live = 0;  // connection threads running
  std::set<int> handshaking;
  std::set<std::shared_ptr<Session>> sessions;
  std::map<std::string, Endpoint> endpoints;
  std::map<std::string, int> online;
  std::map<std::string, std::weak_ptr<Session>> waiting;

  Impl(Store& s, TlsServer t, ServerOptions o) : store(s), tls(std::move(t)), opts(std::move(o)), limiter(opts.limits) {}

  // --- threads ---------------------------------------------------------------

  // Waits on `fds` (and the wake descriptor, which ends the wait) until the
  // service stops, handing each descriptor with input to `ready`.
  void PollLoop(const std::vector<UniqueFd>& fds, const std::function<void(int)>& ready) {
    std::vector<pollfd> pfds;
    for (auto& fd : fds) pfds.push_back({fd.get(), POLLIN, 0});
    pfds.push_back({wake.get(), POLLIN, 0});
    while (!stopping) {
      if (::poll(pfds.data(), pfds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        Logf("[registrar] poll: {}", std::strerror(errno));
        return;
      }
      if (pfds.back().revents) return;
      for (size_t i = 0; i + 1 < pfds.size(); ++i)
        if (pfds[i].revents & POLLIN) ready(pfds[i].fd);
    }
  }

  void AcceptLoop() {
    PollLoop(tcp_fds, [this](int listener) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      UniqueFd fd(::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
      }
      {
        std::lock_guard lk(mu);
        if (live >= opts.max_conns) return;  // over the bound: closed at once
        ++live;
      }
      std::thread(&Impl::Connection, shared_from_this(), std::move(fd), SockaddrText(&ss)).detach();
    });
  }

  void StunLoop() {
    PollLoop(udp_fds, [](int fd) { AnswerStun(fd); });
  }

  static void AnswerStun(int fd) {
    uint8_t buf[1500];
    sockaddr_storage from{};
    alignas(cmsghdr) char control[256];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n <= 0) return;
    auto answer = StunAnswer(std::span<const uint8_t>(buf, static_cast<size_t>(n)), from);
    if (!answer) return;

    alignas(cmsghdr) char out_control[256] = {};
    msghdr out{};
    iovec oiov{answer->data(), answer->size()};
    out.msg_name = &from;
    out.msg_namelen = msg.msg_namelen;
    out.msg_iov = &oiov;
    out.msg_iovlen = 1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo in{};
        std::memcpy(&in, CMSG_DATA(c), sizeof in);
        in_pktinfo reply{};
        reply.ipi_spec_dst = in.ipi_addr;
        out.msg_control = out_control;
        out.msg_controllen = CMSG_SPACE(sizeof reply);
        cmsghdr* oc = CMSG_FIRSTHDR(&out);
        oc->cmsg_level = IPPROTO_IP;
        oc->cmsg_type = IP_PKTINFO;
        oc->cmsg_len = CMSG_LEN(sizeof reply);
        std::memcpy(CMSG_DATA(oc), &reply, sizeof reply);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo in6{};
        std::memcpy(&in6, CMSG_DATA(c), sizeof in6);
        out.msg_control = out_control;
        out.msg_controllen = CMSG_SPACE(sizeof in6);
        cmsghdr* oc = CMSG_FIRSTHDR(&out);
        oc->cmsg_level = IPPROTO_IPV6;
        oc->cmsg_type = IPV6_PKTINFO;
        oc->cmsg_len = CMSG_LEN(sizeof in6);
        std::memcpy(CMSG_DATA(oc), &in6, sizeof in6);
      }
    }
    (void)::sendmsg(fd, &out, MSG_DONTWAIT);
  }

  void Connection(UniqueFd fd, std::string remote) {
    int raw = fd.get();
    {
      std::lock_guard lk(mu);
      handshaking.insert(raw);
    }
    auto tls_conn = tls.Accept(std::move(fd), remote, opts.idle_timeout);
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(mu);
      handshaking.erase(raw);
      if (tls_conn) {
        s = std::make_shared<Session>();
        s->tls = std::move(*tls_conn);
        s->remote = remote;
        sessions.insert(s);
        if (stopping) s->tls.Shutdown();
      }
    }
    if (s) {
      s->tls.SetReadTimeout(opts.idle_timeout);
      Serve(*s);
      s->closed = true;
      s->tls.Shutdown();
    }
    std::lock_guard lk(mu);
    if (s) {
      sessions.erase(s);
      if (!s->peer_key.empty()) {
        auto w = waiting.find(s->peer_key);
        if (w != waiting.end() && w->second.lock() == s) waiting.erase(w);
        if (--online[s->peer_key] <= 0) online.erase(s->peer_key);
      }
    }
    --live;
    cv.notify_all();
  }

  // --- requests --------------------------------------------------------------

  void Serve(Session& s) {
    while (true) {
      auto line = s.tls.ReadLine(kMaxLine);
      if (!line) {
        if (line.error().is(kLineTooLong)) (void)s.SendError("line_too_long", "a line may hold at most 64 KiB");
        return;
      }
      auto env = Envelope::Decode(*line);
      Result<void> sent;
      if (!env)
        sent = s.SendError("bad_request", "invalid JSON envelope");
      else
        sent = Dispatch(s, *env);
      if (!sent) return;
    }
  }

  Result<void> Dispatch(Session& s, const Envelope& env) {
    const std::string& t = env.type;
    if (t == kMsgEnroll) return Enroll(s, env);
    if (t == kMsgLogin || t == kMsgCheck) return Login(s, t == kMsgCheck);
    if (t == kMsgPublishEP || t == kMsgRequestEP || t == kMsgPunchReady) {
      if (!s.machine) return s.SendError("not_logged_in", "send LOGIN first");
      // The verdict may have changed since LOGIN (revoked, taken over).
      auto m = store.FindMachine(s.tls.peer_pin());
      if (!m) return Internal(s, m.error());
      if (!*m || (*m)->id != s.machine->id) return s.SendError("not_enrolled", "this machine is not enrolled");
      if ((*m)->revoked) return s.SendError("machine_revoked", "this machine has been revoked");
      if (t == kMsgPublishEP) return PublishEP(s, env);
      if (t == kMsgRequestEP) return RequestEP(s, env);
      return PunchReady(s, env);
    }
    std::string shown = t.substr(0, 32);
    return s.SendError("unknown_type", fmt::format("unknown message type {:?}", shown));
  }

  Result<void> Internal(Session& s, const Error& e) {
    Logf("[registrar] storage: {}", e.message());
    return s.SendError("internal", "registrar storage failure");
  }

  Result<void> OK(Session& s, std::string message) {
    OKPayload ok{std::move(message), std::nullopt};
    auto rel = store.GetRelease();
    if (rel) ok.release = *rel;
    return s.Send(kMsgOK, ok.ToJson());
  }

  Result<void> Enroll(Session& s, const Envelope& env) {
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

    std::string host = HostOf(s.remote);
    if (auto until = limiter.Blocked(email, host)) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(*until - std::chrono::system_clock::now()).count();
      return s.SendError("too_many_attempts",
                         fmt::format("retry after {} (in {}s)",
                                     Rfc3339Nano(std::chrono::time_point_cast<std::chrono::seconds>(*until)),
                                     std::max<int64_t>(1, secs)));
    }
    auto account = store.FindAccount(email);
    if (!account) return Internal(s, account.error());
    bool ok;
    if (*account) {
      ok = VerifyPassword((*account)->password_hash, password);
    } else {
      BurnPasswordTime(password);
      ok = false;
    }
    if (!ok) {
      limiter.Failed(email, host);
      Logf("[registrar] enrollment of {} refused from {}: invalid credentials", email, host);
      return s.SendError("invalid_credentials", "invalid email or password");
    }
    limiter.Succeeded(email);
    auto outcome = store.Enroll((*account)->id, s.tls.peer_pin(), agent_id, p->replace);
    if (!outcome) return Internal(s, outcome.error());
    switch (*outcome) {
      case EnrollOutcome::kKeyRejected:
        return s.SendError("key_rejected", "this machine key cannot be enrolled on the account");
      case EnrollOutcome::kAgentIDTaken:
        return s.SendError("agent_id_taken", "this agent_id is enrolled by another machine of the account");
      case EnrollOutcome::kEnrolled:
        break;
    }
    Logf("[registrar] enrolled {}:{} (key {})", email, agent_id, s.tls.peer_pin().substr(0, 16));
    return OK(s, "enrolled");
  }

  Result<void> Login(Session& s, bool check) {
    auto m = store.FindMachine(s.tls.peer_pin());
    if (!m) return Internal(s, m.error());
    if (!*m) return s.SendError("not_enrolled", "this machine is not enrolled");
    if ((*m)->revoked) return s.SendError("machine_revoked", "this machine has been revoked");
    (void)store.Touch((*m)->id);
    if (!check && !s.machine) {
      std::string key = AgentKey((*m)->email, (*m)->agent_id);
      {
        std::lock_guard lk(mu);
        s.machine = **m;
        s.peer_key = key;
        ++online[key];
      }
      // Logged in: a responder may now wait as long as it likes.
      s.tls.SetReadTimeout(std::chrono::milliseconds(0));
    }
    return OK(s, check ? "enrolled" : "logged in");
  }

  Result<void> PublishEP(Session& s, const Envelope& env) {
    auto p = env.DecodePayload<PublishEPPayload>();
    if (!p || !IsIPv4Endpoint(p->public_addr) || !IsIPv4Endpoint(p->local_addr) || !IsFingerprint(p->cert_fingerprint))
      return s.SendError("invalid_request", "PUBLISH_EP needs two ipv4:port addresses and a 64-digit fingerprint");
    {
      std::lock_guard lk(mu);
      endpoints[s.peer_key] = Endpoint{p->public_addr, p->local_addr, p->cert_fingerprint};
    }
    return OK(s, "published");
  }

  // The agent part of a peer key of the caller's own account, or empty.
  std::string OwnAccountAgent(const Session& s, const std::string& peer_key) {
    std::string prefix = s.machine->email + ":";
    if (peer_key.size() <= prefix.size() || peer_key.compare(0, prefix.size(), prefix) != 0) return {};
    return peer_key.substr(prefix.size());
  }

  Result<void> RequestEP(Session& s, const Envelope& env) {
    auto p = env.DecodePayload<RequestEPPayload>();
    if (!p || p->peer_key.empty()) return s.SendError("invalid_request", "REQUEST_EP needs a peer_key");
    // Another account's agents and unknown ones look the same: not found.
    std::optional<EndpointPayload> out;
    {
      std::lock_guard lk(mu);
      auto it = OwnAccountAgent(s, p->peer_key).empty() ? endpoints.end() : endpoints.find(p->peer_key);
      if (it != endpoints.end())
        out = EndpointPayload{p->peer_key, it->second.public_addr, it->second.local_addr, it->second.fingerprint,
                              online.contains(p->peer_key)};
    }
    if (!out) return s.SendError("not_found", "no endpoint known for that agent");
    return s.Send(kMsgEndpoint, out->ToJson());
  }

  Result<void> PunchReady(Session& s, const Envelope& env) {
    auto p = env.DecodePayload<PunchReadyPayload>();
    if (!p) return s.SendError("invalid_request", "malformed PUNCH_READY payload");
    std::unique_lock lk(mu);
    if (!endpoints.contains(s.peer_key)) {
      lk.unlock();
      return s.SendError("invalid_request", "publish an endpoint first");
    }
    if (p->peer_key.empty()) {
      // Responder: the answer is the PUNCH_GO an initiator's request sends.
      waiting[s.peer_key] = s.weak_from_this();
      cv.notify_all();
      return {};
    }
    if (OwnAccountAgent(s, p->peer_key).empty() || p->peer_key == s.peer_key) {
      lk.unlock();
      return s.SendError("not_found", "no such agent");
    }
    auto ready = [&]() -> std::shared_ptr<Session> {
      auto it = waiting.find(p->peer_key);
      if (it == waiting.end()) return nullptr;
      auto r = it->second.lock();
      if (!r || r->closed || !endpoints.contains(p->peer_key)) return nullptr;
      return r;
    };
    std::shared_ptr<Session> responder;
    // The responder may be between two waits (it renews its login now and
    // then): give it a moment.
    cv.wait_for(lk, opts.match_wait, [&] { return stopping || (responder = ready()) != nullptr; });
    if (!responder) {
      lk.unlock();
      return s.SendError("peer_offline", "the peer is not waiting for a connection");
    }
    waiting.erase(p->peer_key);
    PunchGoPayload go{endpoints[s.peer_key].public_addr, endpoints[p->peer_key].public_addr, s.peer_key,
                      p->peer_key};
    lk.unlock();
    if (auto r = responder->Send(kMsgPunchGo, go.ToJson()); !r) {
      responder->tls.Shutdown();
      return s.SendError("peer_offline", "the peer is not waiting for a connection");
    }
    return s.Send(kMsgPunchGo, go.ToJson());
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(Store& store, const TlsCredential& cred, ServerOptions opts) {
  if (opts.listen.empty()) opts.listen = {"0.0.0.0:4242"};
  if (opts.stun.empty()) opts.stun = {"0.0.0.0:3478"};
  if (opts.stun.size() == 1 && opts.stun[0] == "off") opts.stun.clear();
  if (opts.max_conns == 0) opts.max_conns = 4096;
  if (opts.idle_timeout.count() == 0) opts.idle_timeout = std::chrono::seconds(30);
  if (opts.match_wait.count() == 0) opts.match_wait = std::chrono::seconds(20);
  auto tls = TRY(TlsServer::Create(cred));
  auto impl = std::make_shared<Impl>(store, std::move(tls), opts);
  impl->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return Fail(Error::FromErrno(errno, "eventfd"));
  for (auto& a : opts.listen) {
    auto [fd, bound] = TRY(Bind(a, SOCK_STREAM));
    impl->tcp_fds.push_back(std::move(fd));
    impl->tcp_addrs.push_back(bound);
  }
  for (auto& a : opts.stun) {
    auto [fd, bound] = TRY(Bind(a, SOCK_DGRAM));
    impl->udp_fds.push_back(std::move(fd));
    impl->udp_addrs.push_back(bound);
  }
  impl->acceptor = std::thread(&Impl::AcceptLoop, impl.get());
  if (!impl->udp_fds.empty()) impl->stun = std::thread(&Impl::StunLoop, impl.get());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::vector<std::string>& Server::tcp_addrs() const { return impl_->tcp_addrs; }
const std::vector<std::string>& Server::udp_addrs() const { return impl_->udp_addrs; }

void Server::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  if (impl_->stun.joinable()) impl_->stun.join();
  std::unique_lock lk(impl_->mu);
  for (int fd : impl_->handshaking) ::shutdown(fd, SHUT_RDWR);
  for (auto& s : impl_->sessions) s->tls.Shutdown();
  impl_->cv.notify_all();
  // Every connection thread ends within its write deadline or handshake
  // limit; wait for all of them, since they use the store.
  while (!impl_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return impl_->live == 0; }))
    Logf("[registrar] stopping: {} connections still closing", impl_->live);
}

}  // namespace nv::registrar
