// STUN and hole punching through real NAT routers: two hosts, each behind
// its own router namespace doing nftables masquerade, and a "public"
// namespace with a STUN server no one here wrote (the packaged turnserver).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <csignal>

#include "net/stun.h"
#include "p2p/punch.h"
#include "p2p/quic_session.h"
#include "p2p/discovery.h"
#include "testing/netns.h"
#include "testing/testing.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::NatLab;

// StunDiscover from inside `host`, retried while the server starts.
StunResult Discover(const testing::Netns& host) {
  Result<StunResult> r = Fail(Error("not tried"));
  host.Exec([&] {
    testing::WaitUntil([&] {
      r = StunDiscover(fmt::format("{}:4242", NatLab::kPublicServer), {.timeout = 300ms});
      return r.has_value();
    });
  });
  EXPECT_TRUE(r) << r.error().message();
  if (!r) throw std::runtime_error("StunDiscover failed: " + r.error().message());
  return std::move(*r);
}

// Reads from `fd` until a datagram other than a leftover punch arrives.
std::optional<std::pair<std::string, std::string>> ReadPayload(int fd) {
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (true) {
    uint8_t buf[512];
    net::UdpAddr from;
    auto n = net::RecvFrom(fd, buf, from, deadline);
    if (!n) return std::nullopt;
    std::string s(reinterpret_cast<char*>(buf), *n);
    if (s != p2p::kPunch && s != p2p::kPunchAck) return std::pair{s, from.String()};
  }
}

// The mapped address the STUN server on the lab's public address and
// `port` reports for `fd`, or empty when none answered within 300 ms.
std::string MappedBy(int fd, int port) {
  auto to = MUST(net::ResolveUDP4(fmt::format("{}:{}", NatLab::kPublicServer, port)));
  auto req = MUST(stun::NewBindingRequest());
  auto wire = stun::Encode(req);
  ::sendto(fd, wire.data(), wire.size(), 0, to.sa(), to.len);
  uint8_t buf[1024];
  net::UdpAddr from;
  auto n = net::RecvFrom(fd, buf, from, std::chrono::steady_clock::now() + 300ms);
  if (!n) return "";
  auto msg = stun::Decode(std::span<const uint8_t>(buf, *n));
  if (!msg || msg->transaction != req.transaction) return "";
  auto a = msg->Address(stun::kAttrXorMappedAddress);
  if (!a || !*a) return "";
  return (*a)->String();
}

struct Punched {
  Result<net::UdpAddr> a, b;
};

// Both hosts punch at the same moment, as PUNCH_GO makes them; host A
// initiates unless `a_initiates` is false.
// `a_late` / `b_late`: that side starts this much later, as when its
// PUNCH_GO arrives late.
Punched PunchBothWays(const NatLab& lab, const StunResult& a, const StunResult& b, p2p::PunchOptions opts = {},
                      bool a_initiates = true, std::chrono::milliseconds a_late = {},
                      std::chrono::milliseconds b_late = {}) {
  Punched p{Fail(Error("not run")), Fail(Error("not run"))};
  {
    auto ta = lab.host_a().Spawn([&] {
      std::this_thread::sleep_for(a_late);
      p.a = p2p::HolePunch(a.conn.get(), b.public_addr, b.local_addr, a_initiates, opts);
    });
    auto tb = lab.host_b().Spawn([&] {
      std::this_thread::sleep_for(b_late);
      p.b = p2p::HolePunch(b.conn.get(), a.public_addr, a.local_addr, !a_initiates, opts);
    });
  }
  return p;
}

// Opens the pinned QUIC session between the two punched sockets (`a`
// dials, `b` accepts), checks that each side sees the other at the address
// its punch returned, and runs one request and answer over a stream.
void QuicBothWays(const testing::Netns& ns_a, StunResult& a, const net::UdpAddr& a_found, const testing::Netns& ns_b,
                  StunResult& b, const net::UdpAddr& b_found) {
  const std::string fp_a = a.cert_fingerprint, fp_b = b.cert_fingerprint;
  Result<std::shared_ptr<p2p::Session>> qa = Fail(Error("not run")), qb = Fail(Error("not run"));
  {
    auto tb = ns_b.Spawn([&] { qb = p2p::StartQUIC(std::move(b.conn), b_found.storage, b.tls_cert, fp_a, false); });
    auto ta = ns_a.Spawn([&] { qa = p2p::StartQUIC(std::move(a.conn), a_found.storage, a.tls_cert, fp_b, true); });
  }
  ASSERT_TRUE(qa) << qa.error().message();
  ASSERT_TRUE(qb) << qb.error().message();
  EXPECT_EQ((*qa)->RemoteAddr(), a_found.String());
  EXPECT_EQ((*qb)->RemoteAddr(), b_found.String());

  auto out = (*qa)->OpenStream();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(p2p::WriteJSON(*out, Json{{"verb", "hello"}, {"from", "A"}}));
  ASSERT_TRUE(out->CloseWrite());
  auto in = (*qb)->AcceptStream(p2p::Clock::now() + 5s);
  ASSERT_TRUE(in) << in.error().message();
  auto got = p2p::ReadJSON(*in);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["from"], "A");
  ASSERT_TRUE(p2p::WriteJSON(*in, Json{{"ok", true}}));
  ASSERT_TRUE(in->CloseWrite());
  auto answer = p2p::ReadJSON(*out);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)["ok"], true);
  (*qa)->Close(0, "done");
  EXPECT_TRUE((*qb)->WaitLost(p2p::Clock::now() + 5s));
}

class NatLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_SKIP_UNLESS_ROOT();
    if (!testing::Exists("/usr/bin/turnserver")) GTEST_SKIP() << "turnserver not installed; run scripts/setup";
  }
};

TEST_F(NatLabTest, StunPunchAndPinnedQuicThroughTwoNATsUseThePublicPath) {
  NatLab lab = NatLab::Create();
  testing::TempDir dir;
  auto stun_server = testing::StartStunServer(lab.pub(), dir.path(), NatLab::kPublicServer);

  StunResult a = Discover(lab.host_a());
  StunResult b = Discover(lab.host_b());
  const uint16_t pa = std::stoi(a.local_addr.substr(a.local_addr.rfind(':') + 1));
  const uint16_t pb = std::stoi(b.local_addr.substr(b.local_addr.rfind(':') + 1));
  // The STUN server saw the routers' public addresses; the masquerade kept
  // each socket's port.
  EXPECT_EQ(a.public_addr, fmt::format("{}:{}", NatLab::kRouterAPublic, pa));
  EXPECT_EQ(b.public_addr, fmt::format("{}:{}", NatLab::kRouterBPublic, pb));
  EXPECT_EQ(a.local_addr, fmt::format("{}:{}", NatLab::kHostA, pa));
  EXPECT_EQ(b.local_addr, fmt::format("{}:{}", NatLab::kHostB, pb));
  EXPECT_EQ(a.nat_type, "cone NAT — port preserved");
  EXPECT_EQ(b.nat_type, "cone NAT — port preserved");

  // A datagram from B before A punched: A's router drops it, and so keeps no
  // entry of its own that would clash with A's punches (see the next test).
  lab.host_b().Exec([&] {
    auto to = MUST(net::ResolveUDP4(a.public_addr));
    ::sendto(b.conn.get(), "early", 5, 0, to.sa(), to.len);
  });

  Punched p = PunchBothWays(lab, a, b);
  ASSERT_TRUE(p.a) << p.a.error().message();
  ASSERT_TRUE(p.b) << p.b.error().message();
  // Each side found the other through the NATs, at the address STUN gave.
  EXPECT_EQ(p.a->String(), b.public_addr);
  EXPECT_EQ(p.b->String(), a.public_addr);

  // The path carries data both ways; "early" never reached A.
  auto send = [](const StunResult& from, const net::UdpAddr& to, std::string_view what) {
    ::sendto(from.conn.get(), what.data(), what.size(), 0, to.sa(), to.len);
  };
  send(a, *p.a, "from A");
  send(b, *p.b, "from B");
  auto at_b = ReadPayload(b.conn.get());
  auto at_a = ReadPayload(a.conn.get());
  ASSERT_TRUE(at_b && at_a);
  EXPECT_EQ(at_b->first, "from A");
  EXPECT_EQ(at_b->second, a.public_addr);
  EXPECT_EQ(at_a->first, "from B");
  EXPECT_EQ(at_a->second, b.public_addr);

  // Then the pinned QUIC session on the same sockets, A dialling what its
  // punch found, B accepting; each side pins the other's fingerprint.
  QuicBothWays(lab.host_a(), a, *p.a, lab.host_b(), b, *p.b);

  // And the other way round, on fresh sockets: B asks for the connection.
  StunResult a2 = Discover(lab.host_a());
  StunResult b2 = Discover(lab.host_b());
  Punched q = PunchBothWays(lab, a2, b2, {}, /*a_initiates=*/false);
  ASSERT_TRUE(q.a) << q.a.error().message();
  ASSERT_TRUE(q.b) << q.b.error().message();
  EXPECT_EQ(q.a->String(), b2.public_addr);
  EXPECT_EQ(q.b->String(), a2.public_addr);
  QuicBothWays(lab.host_b(), b2, *q.b, lab.host_a(), a2, *q.a);
}

// One side's fire arrives late: the early side's punches are dropped by
// the late side's router until the late side sends its own, and the early
// side must still be punching and listening then. Either role may be late.
TEST_F(NatLabTest, APunchWorksWhenOneSideStartsLate) {
  NatLab lab = NatLab::Create();
  testing::TempDir dir;
  auto stun_server = testing::StartStunServer(lab.pub(), dir.path(), NatLab::kPublicServer);
  struct Case {
    const char* name;
    std::chrono::milliseconds a_late, b_late;  // A initiates
  } cases[] = {{"responder late", 0ms, 600ms}, {"initiator late", 600ms, 0ms}};
  for (const auto& c : cases) {
    StunResult a = Discover(lab.host_a());
    StunResult b = Discover(lab.host_b());
    const auto t0 = std::chrono::steady_clock::now();
    Punched p = PunchBothWays(lab, a, b, {}, true, c.a_late, c.b_late);
    const auto took = std::chrono::steady_clock::now() - t0 - std::max(c.a_late, c.b_late);
    ASSERT_TRUE(p.a) << c.name << ": " << p.a.error().message();
    ASSERT_TRUE(p.b) << c.name << ": " << p.b.error().message();
    EXPECT_EQ(p.a->String(), b.public_addr) << c.name;
    EXPECT_EQ(p.b->String(), a.public_addr) << c.name;
    // Within a few of the early side's pauses after the late one starts.
    EXPECT_LT(took, 1500ms) << c.name;
    QuicBothWays(lab.host_a(), a, *p.a, lab.host_b(), b, *p.b);
  }
}

// Two machines behind the same router: the router does not loop the
// public endpoints back inside, so the local endpoints carry the path.
TEST_F(NatLabTest, MachinesOnOneNetworkMeetOnTheirLocalEndpoints) {
  NatLab lab = NatLab::Create({.second_host_a = true});
  testing::TempDir dir;
  auto stun_server = testing::StartStunServer(lab.pub(), dir.path(), NatLab::kPublicServer);
  StunResult a = Discover(lab.host_a());
  StunResult c = Discover(lab.host_a2());
  ASSERT_TRUE(a.public_addr.starts_with(std::string(NatLab::kRouterAPublic) + ":")) << a.public_addr;
  ASSERT_TRUE(c.public_addr.starts_with(std::string(NatLab::kRouterAPublic) + ":")) << c.public_addr;
  ASSERT_TRUE(c.local_addr.starts_with(std::string(NatLab::kHostA2) + ":")) << c.local_addr;

  Result<net::UdpAddr> pa = Fail(Error("not run")), pc = Fail(Error("not run"));
  {
    auto ta = lab.host_a().Spawn([&] { pa = p2p::HolePunch(a.conn.get(), c.public_addr, c.local_addr, true); });
    auto tc = lab.host_a2().Spawn([&] { pc = p2p::HolePunch(c.conn.get(), a.public_addr, a.local_addr, false); });
  }
  ASSERT_TRUE(pa) << pa.error().message();
  ASSERT_TRUE(pc) << pc.error().message();
  EXPECT_EQ(pa->String(), c.local_addr);
  EXPECT_EQ(pc->String(), a.local_addr);
  QuicBothWays(lab.host_a(), a, *pa, lab.host_a2(), c, *pc);
}

// Routers that only masquerade: the initiator's first punch reaches B's
// router before B has sent anything and leaves a conntrack entry there for
// the router itself; B's own punches towards A then clash with it and leave
// under a new public port, which A's router does not expect. Neither side
// hears the other. What the product must do then is fail cleanly on both
// sides, with the time-out, and leave the sockets to their owners.
TEST_F(NatLabTest, WithoutTheDropRuleAnEarlyPunchSpoilsTheMappingAndBothSidesFailCleanly) {
  NatLab lab = NatLab::Create({.drop_unsolicited = false});
  testing::TempDir dir;
  auto stun_server = testing::StartStunServer(lab.pub(), dir.path(), NatLab::kPublicServer);
  StunResult a = Discover(lab.host_a());
  StunResult b = Discover(lab.host_b());
  // B starts late enough that A's first punch is surely there before any
  // of B's, however busy the machine.
  Punched p = PunchBothWays(lab, a, b, {.confirm_timeout = 1s}, true, {}, 500ms);
  for (auto* r : {&p.a, &p.b}) {
    ASSERT_FALSE(*r) << (*r)->String();
    EXPECT_TRUE(r->error().is(kTimedOut)) << r->error().message();
    EXPECT_TRUE(r->error().message().starts_with("hole punch failed: read udp 0.0.0.0:")) << r->error().message();
  }
  // The sockets are still open and usable (the caller closes them).
  lab.host_a().Exec([&] {
    auto again = STUNProbe(a.conn.get(), fmt::format("{}:4242", NatLab::kPublicServer));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->public_addr, a.public_addr);
  });
}

// What each kind of side looks like from the public network: one socket
// asks two STUN servers (two destinations) for its mapped address.
TEST_F(NatLabTest, EachKindOfSideMapsOneSocketAsItsRoutersWould) {
  using testing::NatKind;
  struct Case {
    NatKind kind;
    bool same_port_everywhere;  // endpoint-independent mapping
    bool port_kept;             // the public port is the socket's own
  };
  for (Case c : {Case{NatKind::kPublic, true, true}, Case{NatKind::kPreserving, true, true},
                 Case{NatKind::kSymmetric, false, false}, Case{NatKind::kDoubleNat, true, true}}) {
    SCOPED_TRACE(testing::NatKindName(c.kind));
    NatLab lab = NatLab::Create({.side_a = c.kind, .side_b = NatKind::kPreserving});
    testing::TempDir dir1, dir2;
    auto stun1 = testing::StartStunServer(lab.pub(), dir1.path(), NatLab::kPublicServer, 3478);
    auto stun2 = testing::StartStunServer(lab.pub(), dir2.path(), NatLab::kPublicServer, 3479);
    ASSERT_TRUE(stun1 && stun2);
    std::string local, seen1, seen2;
    lab.host_a().Exec([&] {
      UniqueFd fd = MUST(NewUDPConn());
      // Each server needs a moment to bind; a retry towards the same server
      // reuses the flow, so even a symmetric NAT keeps its port meanwhile.
      // (A loaded machine may take many seconds to start them.)
      testing::WaitUntil([&] { return !(seen1 = MappedBy(fd.get(), 3478)).empty(); }, 30s);
      testing::WaitUntil([&] { return !(seen2 = MappedBy(fd.get(), 3479)).empty(); }, 30s);
      local = RealLocalAddr(fd.get());
    });
    ASSERT_FALSE(seen1.empty() || seen2.empty());
    auto port = [](const std::string& ep) { return ep.substr(ep.rfind(':') + 1); };
    auto host = [](const std::string& ep) { return ep.substr(0, ep.rfind(':')); };
    EXPECT_EQ(host(local), lab.host_a_ip());
    EXPECT_EQ(host(seen1), lab.public_ip_a());
    EXPECT_EQ(host(seen2), lab.public_ip_a());
    EXPECT_EQ(port(seen1) == port(seen2), c.same_port_everywhere) << seen1 << " " << seen2;
    EXPECT_EQ(port(local) == port(seen1), c.port_kept) << local << " " << seen1;
  }
}

TEST_F(NatLabTest, TearingDownRemovesNamespacesAndTheirProcesses) {
  std::vector<std::string> names;
  std::optional<NatLab> lab = NatLab::Create({.second_host_a = true});
  for (auto* ns : {&lab->pub(), &lab->router_a(), &lab->router_b(), &lab->host_a(), &lab->host_a2(), &lab->host_b()})
    names.push_back(ns->name());
  auto r = lab->host_a().Run("/usr/sbin/ip", {"-o", "addr", "show", "eth0"});
  EXPECT_NE(r.out.find(NatLab::kHostA), std::string::npos) << r.out;
  // A process still running inside a namespace when the lab goes, as a
  // failed test leaves it.
  testing::TempDir dir;
  Child sleeper = lab->host_a().Start("/bin/sleep", {.args = {"60"}, .output_dir = dir.path()});
  EXPECT_FALSE(sleeper.Wait(0ms).has_value());
  lab.reset();
  EXPECT_EQ(sleeper.Wait(2s), 128 + SIGKILL);
  for (auto& n : names) EXPECT_FALSE(std::filesystem::exists("/run/netns/" + n)) << n;
}

}  // namespace
}  // namespace nv
