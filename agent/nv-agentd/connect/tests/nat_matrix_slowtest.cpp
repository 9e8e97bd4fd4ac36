// Two real agents across every pairing of the lab's four kinds of network
// (public, a NAT that keeps ports, a NAT with a new port per destination,
// a home NAT behind a carrier's), no relay: B pings A, which serves. Where
// punching can work, the agents meet directly; where it cannot (a NAT with
// a new port per destination on one side and any NAT on the other), the
// ping fails at once with "peer_unreachable" and a sentence that says why,
// instead of waiting out the punch.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/log.h"
#include "peer/peer_protocol.h"
#include "rendezvous/protocol.h"
#include "testing/agent_fixture.h"
#include "connect/tests/lab_agents.h"
#include "testing/builtin_registrar.h"
#include "testing/netns.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using testing::AgentHome;
using testing::Count;
using testing::NatKind;
using testing::NatLab;
using testing::WaitUntil;

using testing::kLabEmail;
using testing::kLabPassword;

struct Pairing {
  NatKind a, b;  // A serves, B pings
};

std::string Name(const ::testing::TestParamInfo<Pairing>& p) {
  return fmt::format("{}_to_{}", testing::NatKindName(p.param.b), testing::NatKindName(p.param.a));
}

class NatMatrix : public ::testing::TestWithParam<Pairing> {};

TEST_P(NatMatrix, PairsThatCanMeetDoAndTheOthersFailAtOnceSayingWhy) {
  NV_SKIP_UNLESS_ROOT();
  const Pairing p = GetParam();
  NatLab lab = NatLab::Create({.side_a = p.a, .side_b = p.b});
  std::string why;
  auto reg = testing::BuiltinRegistrar::Start(&why, /*stun=*/true, "natlab", &lab.pub());
  if (!reg) GTEST_SKIP() << why;
  reg->AddAccount(kLabEmail, kLabPassword);

  testing::LabAgents agents(lab);
  const std::string failed = agents.EnrollAndServe(*reg);
  ASSERT_EQ(failed, "") << failed;
  AgentHome& a = agents.a;
  AgentHome& b = agents.b;

  // Each side learnt its NAT from the registrar's two STUN ports.
  const char* a_nat = p.a == NatKind::kPublic      ? "mapping public"
                      : p.a == NatKind::kSymmetric ? "mapping symmetric"
                                                   : "mapping independent";
  EXPECT_NE(a.Log().find(fmt::format("[server] NAT: {} (local {}:", a_nat, lab.host_a_ip())), std::string::npos)
      << a.Log();

  const auto t0 = std::chrono::steady_clock::now();
  auto r = b.Call("ping-peer", Json{{"agent_id", "alpha"}});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << "no answer";
  const std::string a_key = AgentKey(kLabEmail, "alpha"), b_key = AgentKey(kLabEmail, "beta");
  if (testing::Punchable(p.a, p.b)) {
    ASSERT_TRUE(r->ok) << r->error << "\nA:\n" << a.Log() << "\nB:\n" << b.Log();
    EXPECT_EQ(r->data["peer"], PeerInfoText(ThisPeer()));
    // The session is direct: B reached A at the address A's side shows the
    // public network.
    EXPECT_NE(b.Log().find(fmt::format("[client] Connected to {} at {}:", a_key, lab.public_ip_a())),
              std::string::npos)
        << b.Log();
    EXPECT_TRUE(WaitUntil([&] { return a.Log().find("[server] Peer " + b_key + ": ") != std::string::npos; }, 10s))
        << a.Log();
  } else {
    ASSERT_FALSE(r->ok) << "B reached A through NATs that punching cannot cross\nB:\n" << b.Log();
    EXPECT_EQ(r->error,
              "agent \"alpha\" cannot be reached directly: both machines sit behind NAT routers that cannot be "
              "crossed, and no relay is set up");
    ASSERT_TRUE(r->issue);
    EXPECT_EQ(r->issue->code, "peer_unreachable");
    EXPECT_EQ(r->issue->args["reason"], "nat");
    // Known before punching: no waiting out of a punch that cannot work.
    EXPECT_LT(took, 5s);
    // The technical detail is in the log, and A went back to waiting.
    EXPECT_NE(b.Log().find("no direct path: NAT here maps"), std::string::npos) << b.Log();
    EXPECT_TRUE(WaitUntil([&] { return Count(a.Log(), "[server] Waiting for PUNCH_GO") >= 2; }, 10s)) << a.Log();
    EXPECT_EQ(Count(a.Log(), "[punch] → #"), 0u) << a.Log();
  }
}

std::vector<Pairing> AllPairings() {
  std::vector<Pairing> out;
  for (NatKind a : {NatKind::kPublic, NatKind::kPreserving, NatKind::kSymmetric, NatKind::kDoubleNat})
    for (NatKind b : {NatKind::kPublic, NatKind::kPreserving, NatKind::kSymmetric, NatKind::kDoubleNat})
      out.push_back({a, b});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Lab, NatMatrix, ::testing::ValuesIn(AllPairings()), Name);

}  // namespace
}  // namespace nv
