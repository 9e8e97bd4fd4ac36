// Two real agents, each behind a NAT router of its own, and the registrar
// on the public side: the agents are the test build nv-agentd-natlab, which
// finds its registrar at the lab's public address with the lab's keys. The
// public side has no route to either private network, so a session that
// forms is a direct one through both routers' public addresses.
#include <gtest/gtest.h>

#include <regex>

#include "testing/agent_fixture.h"
#include "connect/tests/lab_agents.h"
#include "testing/builtin_registrar.h"
#include "peer/peer_protocol.h"
#include "rendezvous/protocol.h"
#include "testing/netns.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using testing::AgentHome;
using testing::Count;
using testing::NatLab;
using testing::WaitUntil;

using testing::kLabEmail;
using testing::kLabPassword;

// The first address:port that follows `prefix` in `log`, or empty.
std::string AddrAfter(const std::string& log, const std::string& prefix) {
  auto at = log.find(prefix);
  if (at == std::string::npos) return {};
  std::smatch m;
  std::string rest = log.substr(at + prefix.size(), 64);
  if (!std::regex_search(rest, m, std::regex(R"(^(\d+\.\d+\.\d+\.\d+):\d+)"))) return {};
  return m[1];
}

TEST(NatE2E, AgentsBehindTwoNATsMeetDirectlyOnTheRoutersPublicAddresses) {
  NV_SKIP_UNLESS_ROOT();
  NatLab lab = NatLab::Create();
  std::string why;
  auto reg = testing::BuiltinRegistrar::Start(&why, /*stun=*/true, "natlab", &lab.pub());
  if (!reg) GTEST_SKIP() << why;
  reg->AddAccount(kLabEmail, kLabPassword);

  testing::LabAgents agents(lab);
  const std::string failed = agents.EnrollAndServe(*reg);
  ASSERT_EQ(failed, "") << failed;
  AgentHome& a = agents.a;
  AgentHome& b = agents.b;

  auto r = b.Call("ping-peer", Json{{"agent_id", "alpha"}});
  ASSERT_TRUE(r && r->ok) << (r ? r->error : "no answer") << "\nA:\n" << a.Log() << "\nB:\n" << b.Log();
  EXPECT_EQ(r->data["peer"], PeerInfoText(ThisPeer()));

  const std::string a_key = AgentKey(kLabEmail, "alpha"), b_key = AgentKey(kLabEmail, "beta");
  ASSERT_TRUE(WaitUntil([&] { return a.Log().find("[server] Peer " + b_key + ": ") != std::string::npos; }, 10s))
      << a.Log();
  const std::string a_log = a.Log(), b_log = b.Log();
  // Each agent learnt its router's public address, and that is the address
  // the other side reached.
  EXPECT_EQ(AddrAfter(a_log, "[server] Waiting for PUNCH_GO... (public="), NatLab::kRouterAPublic) << a_log;
  EXPECT_EQ(AddrAfter(b_log, "  public="), NatLab::kRouterBPublic) << b_log;
  EXPECT_EQ(AddrAfter(b_log, "[client] Connected to " + a_key + " at "), NatLab::kRouterAPublic) << b_log;
  std::smatch from;
  ASSERT_TRUE(std::regex_search(a_log, from, std::regex(R"(\[punch\] ✓ \S+ received from (\d+\.\d+\.\d+\.\d+):)")))
      << a_log;
  EXPECT_EQ(from[1], NatLab::kRouterBPublic) << a_log;
  EXPECT_NE(a_log.find("[server] ✓ QUIC session established with " + b_key), std::string::npos) << a_log;
  EXPECT_NE(a_log.find("[server] Peer " + b_key + ": " + PeerInfoText(ThisPeer())), std::string::npos) << a_log;
  EXPECT_NE(b_log.find("[client] Peer " + a_key + ": " + PeerInfoText(ThisPeer())), std::string::npos) << b_log;
}

}  // namespace
}  // namespace nv
