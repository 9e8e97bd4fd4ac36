#include "p2p/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "base/errors.h"
#include "base/log.h"
#include "net/stun.h"
#include "platform/waker.h"

namespace nv {
namespace {

constexpr auto kStunTimeout = std::chrono::seconds(8);
constexpr size_t kMaxStunAnswer = 1024;
// Only used to make the kernel pick the interface of the default route: a
// UDP connect sends nothing. Any stable public IPv4 address serves.
constexpr const char* kRouteProbeAddr = "8.8.8.8";

std::chrono::milliseconds Timeout(const StunOptions& o) {
  return o.timeout.count() > 0 ? o.timeout : std::chrono::milliseconds(kStunTimeout);
}

struct ExchangeFailure {
  enum Step { kResolve, kSend, kRead, kDecode, kNoAddress, kCanceled } step;
  Error err;
};

// One datagram from `fd`, waiting until `deadline`; with a stop that may
// fire, the wait also watches a waker that the stop wakes, and ends with
// kCanceled.
Result<size_t> Receive(int fd, std::span<uint8_t> buf, net::UdpAddr& from, std::chrono::steady_clock::time_point deadline,
                       std::stop_token stop) {
  using namespace std::chrono;
  if (!stop.stop_possible()) return net::RecvFrom(fd, buf, from, deadline);
  Waker waker = TRY(Waker::Create());
  std::stop_callback wake(stop, [&waker] { waker.Wake(); });
  while (!stop.stop_requested()) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() < 0) left = milliseconds(0);
    if (deadline > steady_clock::now() + left) left += milliseconds(1);  // never wake a fraction early
    pollfd fds[] = {{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (rc < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll"));
    if (rc <= 0 && steady_clock::now() < deadline) continue;
    if (fds[1].revents) continue;  // the loop condition sees the stop
    // Readable, or the deadline passed: the receive itself tells which (a
    // datagram that vanished meanwhile, such as a queued ICMP error, means
    // waiting on).
    bool ready = fds[0].revents != 0;
    auto n = net::RecvFrom(fd, buf, from, ready ? steady_clock::now() : deadline);
    if (!n && ready && n.error().is(kTimedOut) && steady_clock::now() < deadline) continue;
    return n;
  }
  return Fail(Error(kCanceled));
}

// One request, one answer. The answer must be a Binding success response to
// this very request: anything else read from the socket (a stray datagram,
// an answer forged without knowing the transaction id) is refused.
std::expected<net::UdpAddr, ExchangeFailure> Exchange(int fd, const std::string& server,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      std::stop_token stop) {
  using F = ExchangeFailure;
  auto to = net::ResolveUDP4(server);
  if (!to) return std::unexpected(F{F::kResolve, to.error()});
  auto req = stun::NewBindingRequest();
  if (!req) return std::unexpected(F{F::kSend, req.error()});
  auto wire = stun::Encode(*req);
  if (::sendto(fd, wire.data(), wire.size(), 0, to->sa(), to->len) < 0)
    return std::unexpected(F{F::kSend, Error::FromErrno(errno, fmt::format("write udp {}", to->String()))});
  std::vector<uint8_t> buf(kMaxStunAnswer);
  net::UdpAddr from;
  auto n = Receive(fd, buf, from, deadline, stop);
  if (!n && n.error().is(kCanceled)) return std::unexpected(F{F::kCanceled, n.error()});
  if (!n) return std::unexpected(F{F::kRead, n.error()});
  auto msg = stun::Decode(std::span(buf).first(*n));
  if (!msg) return std::unexpected(F{F::kDecode, msg.error()});
  if (msg->type != stun::kBindingSuccess)
    return std::unexpected(F{F::kDecode, Errorf("not a Binding success response (type 0x{:04x})", msg->type)});
  if (msg->transaction != req->transaction)
    return std::unexpected(F{F::kDecode, Error("answer to another transaction")});
  // XOR-MAPPED-ADDRESS first: NATs that rewrite addresses they see inside
  // packets leave it alone. A malformed one falls back to MAPPED-ADDRESS.
  for (uint16_t t : {stun::kAttrXorMappedAddress, stun::kAttrMappedAddress}) {
    auto a = msg->Address(t);
    if (a && *a) return **a;
  }
  return std::unexpected(F{F::kNoAddress, Error("mapped address not found")});
}

}  // namespace

std::string_view NatMappingName(NatMapping m) {
  switch (m) {
    case NatMapping::kUnknown: return "";
    case NatMapping::kNone: return "public";
    case NatMapping::kIndependent: return "independent";
    case NatMapping::kPerDestination: return "symmetric";
  }
  return "";
}

NatMapping NatMappingFromName(std::string_view name) {
  for (auto m : {NatMapping::kNone, NatMapping::kIndependent, NatMapping::kPerDestination})
    if (name == NatMappingName(m)) return m;
  return NatMapping::kUnknown;
}

bool PunchCannotWork(NatMapping a, NatMapping b) {
  auto hopeless = [](NatMapping self, NatMapping other) {
    return self == NatMapping::kPerDestination && (other == NatMapping::kIndependent || other == NatMapping::kPerDestination);
  };
  return hopeless(a, b) || hopeless(b, a);
}

std::string StunAltAddrFromRegistrar(std::string_view addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return std::string(addr) + ":3479";
  return net::JoinHostPort(hp->host, "3479");
}

namespace {

// The second STUN answer is awaited this long at most: the registrar answers
// both ports at once, and one that does not serve the second must cost
// every connection as little as possible.
constexpr auto kAltProbeWait = std::chrono::milliseconds(300);

// The mapping of `fd`, whose public endpoint towards the first STUN port is
// `first`: no NAT when the socket's own address is that endpoint, otherwise
// whatever the second port sees.
NatMapping ProbeMapping(int fd, std::string_view registrar_addr, const std::string& local, const net::UdpAddr& first,
                        std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  auto lh = net::SplitHostPort(local);
  auto fh = net::SplitHostPort(first.String());
  if (lh && fh && lh->host == fh->host) return NatMapping::kNone;
  deadline = std::min(deadline, std::chrono::steady_clock::now() + kAltProbeWait);
  auto second = Exchange(fd, StunAltAddrFromRegistrar(registrar_addr), deadline, stop);
  if (!second) {
    Debugf("[stun] second port: {}", second.error().err.message());
    return NatMapping::kUnknown;
  }
  return second->String() == first.String() ? NatMapping::kIndependent : NatMapping::kPerDestination;
}

}  // namespace

std::string StunAddrFromRegistrar(std::string_view addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return std::string(addr) + ":3478";
  return net::JoinHostPort(hp->host, "3478");
}

Result<UniqueFd> NewUDPConn() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Wrapf(Error::FromErrno(errno, "listen udp4 0.0.0.0:0"), "ListenUDP : {}"));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return Fail(Wrapf(Error::FromErrno(errno, "listen udp4 0.0.0.0:0"), "ListenUDP : {}"));
  return fd;
}

std::string RealLocalAddr(int conn) {
  std::string own = net::LocalAddrString(conn);
  auto hp = net::SplitHostPort(own);
  if (!hp) return own;
  UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return own;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  ::inet_pton(AF_INET, kRouteProbeAddr, &dst.sin_addr);
  if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return own;
  auto route = net::SplitHostPort(net::LocalAddrString(probe.get()));
  if (!route) return own;
  return net::JoinHostPort(route->host, hp->port);
}

bool IsPrivate(std::string_view ip) {
  std::string s(ip);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) {
    // An IPv4 address written in its IPv6-mapped form is still that address.
    in6_addr a6{};
    if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    std::memcpy(&a, a6.s6_addr + 12, 4);
  }
  const uint32_t v = ntohl(a.s_addr);
  auto in = [&](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10);
}

namespace {

// An IP address in a canonical byte form, or empty when `s` is not one.
std::string ParseIP(const std::string& s) {
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) == 1) {
    in6_addr m{};
    m.s6_addr[10] = m.s6_addr[11] = 0xff;
    std::memcpy(m.s6_addr + 12, &a, 4);
    return std::string(reinterpret_cast<const char*>(m.s6_addr), 16);
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) return std::string(reinterpret_cast<const char*>(a6.s6_addr), 16);
  return "";
}

}  // namespace

std::string AnalyzeNAT(std::string_view local, std::string_view public_addr) {
  auto l = net::SplitHostPort(local).value_or(net::HostPort{});
  auto p = net::SplitHostPort(public_addr).value_or(net::HostPort{});
  std::string lip = ParseIP(l.host), pip = ParseIP(p.host);
  if (!lip.empty() && !pip.empty() && lip == pip) return "none (direct public IP)";
  if (lip.empty() || !IsPrivate(l.host)) return "undetermined type";
  if (l.port == p.port) return "cone NAT — port preserved";
  return "NAT detected — port remapped";
}

Result<StunEndpoints> STUNProbe(int conn, std::string_view registrar_addr, StunOptions opts) {
  const std::string server = StunAddrFromRegistrar(registrar_addr);
  auto deadline = std::chrono::steady_clock::now() + Timeout(opts);
  auto r = Exchange(conn, server, deadline, opts.stop);
  if (!r) {
    using F = ExchangeFailure;
    Error& e = r.error().err;
    switch (r.error().step) {
      case F::kCanceled: return Fail(e);
      case F::kResolve: return Fail(Wrapf(e, "STUN DNS resolution: {}"));
      case F::kSend: return Fail(Wrapf(e, "STUN send: {}"));
      case F::kRead: return Fail(Wrapf(e, "timeout STUN : {}"));
      case F::kDecode: return Fail(Wrapf(e, "STUN decoding: {}"));
      case F::kNoAddress: return Fail(e);
    }
  }
  StunEndpoints out{RealLocalAddr(conn), r->String()};
  out.mapping = ProbeMapping(conn, registrar_addr, out.local_addr, *r, deadline, opts.stop);
  return out;
}

Result<StunResult> StunDiscover(std::string_view registrar_addr, StunOptions opts) {
  // The key pair takes a few milliseconds; the STUN round trip runs meanwhile.
  auto cert_job = std::async(std::launch::async, [] {
    auto c = p2p::GenerateEphemeralCert();
    if (c) Debugf("[tls] Ephemeral certificate generated — fingerprint: {}...", c->fingerprint.substr(0, 16));
    return c;
  });
  const std::string server = StunAddrFromRegistrar(registrar_addr);
  Debugf("[stun] Interrogation : {}", server);

  auto conn = NewUDPConn();
  auto deadline = std::chrono::steady_clock::now() + Timeout(opts);
  std::optional<std::expected<net::UdpAddr, ExchangeFailure>> exchanged;
  if (conn) exchanged = Exchange(conn->get(), server, deadline, opts.stop);

  auto cert = cert_job.get();
  if (!cert) return Fail(Wrapf(cert.error(), "generating TLS certificate: {}"));
  if (!conn) return Fail(conn.error());
  auto& mapped = *exchanged;
  if (!mapped) {
    using F = ExchangeFailure;
    Error& e = mapped.error().err;
    switch (mapped.error().step) {
      case F::kCanceled: return Fail(e);
      case F::kResolve: return Fail(Wrapf(e, "STUN DNS resolution: {}"));
      case F::kSend: return Fail(Wrapf(e, "STUN send: {}"));
      case F::kRead: return Fail(Wrapf(e, "timeout STUN ({}) : {}", server));
      case F::kDecode: return Fail(Wrapf(e, "STUN decoding: {}"));
      case F::kNoAddress: return Fail(Error("mapped address not found in STUN response"));
    }
  }
  StunResult r;
  r.conn = std::move(*conn);
  r.public_addr = mapped->String();
  r.local_addr = RealLocalAddr(r.conn.get());
  r.nat_type = AnalyzeNAT(r.local_addr, r.public_addr);
  r.mapping = ProbeMapping(r.conn.get(), registrar_addr, r.local_addr, *mapped, deadline, opts.stop);
  r.cert_fingerprint = cert->fingerprint;
  r.tls_cert = std::move(*cert);
  Debugf("[stun] local={}  public={}  NAT={}", r.local_addr, r.public_addr, r.nat_type);
  return r;
}

}  // namespace nv
