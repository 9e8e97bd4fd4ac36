// Two real agents across every pairing of the lab's four kinds of network
// (public, a NAT that keeps ports, a NAT with a new port per destination, a
// home NAT behind a carrier's), with the registrar and the packaged relay
// server on the public side: B pings A, which serves. Every pair connects:
// directly where punching can cross both sides, through the relay where it
// cannot. The table of paths and connect times is printed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "control/ipc.h"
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
constexpr const char* kSecret = "matrix-relay-secret";

struct Row {
  NatKind a, b;
  bool ok = false;
  std::string path;  // "direct", "relay", or what failed
  int64_t connect_ms = 0;
  std::string detail;
};

// What the ping answered, for the cases that check its failure.
struct PingOutcome {
  std::optional<IPCResponse> answer;
  std::string a_log, b_log;
};

Row RunPair(NatKind ka, NatKind kb, std::vector<std::string> relay_args = {}, PingOutcome* outcome = nullptr) {
  Row row{ka, kb};
  NatLab lab = NatLab::Create({.side_a = ka, .side_b = kb});
  testing::TempDir dir;
  testing::WriteFile(dir / "relay.secret", std::string(kSecret) + "\n");
  auto relay = testing::StartTurnServer(
      lab.pub(), dir.path(),
      {.ip = NatLab::kPublicServer, .port = 3480, .secret = kSecret, .extra_args = std::move(relay_args)});
  if (!relay) {
    row.path = "no turnserver";
    return row;
  }
  std::string why;
  auto reg = testing::BuiltinRegistrar::Start(
      &why, /*stun=*/true, "natlab", &lab.pub(),
      {"--relay", fmt::format("{}:3480", NatLab::kPublicServer), "--relay-secret-file", dir / "relay.secret"});
  if (!reg) {
    row.path = why;
    return row;
  }
  reg->AddAccount(kLabEmail, kLabPassword);

  testing::LabAgents agents(lab);
  if (std::string failed = agents.EnrollAndServe(*reg); !failed.empty()) {
    row.path = failed.substr(0, failed.find(':'));
    row.detail = failed;
    return row;
  }
  AgentHome& a = agents.a;
  AgentHome& b = agents.b;
  auto r = b.Call("ping-peer", Json{{"agent_id", "alpha"}});
  const std::string blog = b.Log();
  if (outcome) {
    outcome->answer = r;
    outcome->b_log = blog;
    WaitUntil([&] { return a.Log().find("[server] relay: ") != std::string::npos; }, 20s);
    outcome->a_log = a.Log();
  }
  if (!r || !r->ok) {
    row.path = "failed";
    row.detail = (r ? r->error : "no answer") + "\nB:\n" + blog + "\nA:\n" + a.Log();
    return row;
  }
  row.ok = r->data.value("peer", "") == PeerInfoText(ThisPeer());
  row.connect_ms = r->data.value("connect_ms", int64_t{0});
  if (blog.find("[client] Connected to owner@example.org:alpha through the relay in") != std::string::npos)
    row.path = "relay";
  else if (blog.find("[client] Connected to owner@example.org:alpha at ") != std::string::npos)
    row.path = "direct";
  else
    row.path = "unknown";
  // A pair that cannot be punched is known to be so from the two NAT kinds
  // the registrar hands on: it goes to the relay at once, without first
  // sitting out a punch's silence limit (5 s).
  if (row.path == "relay" && (blog.find("punching cannot cross them") == std::string::npos || row.connect_ms >= 4000)) {
    row.ok = false;
    row.detail = fmt::format("a punch was tried before the relay ({} ms)\nB:\n{}", row.connect_ms, blog);
  }
  // The serving side says which way its session came too.
  const bool a_relayed = WaitUntil(
      [&] { return a.Log().find("[relay] ✓ QUIC session through the relay") != std::string::npos; }, 2s);
  if ((row.path == "relay") != a_relayed) {
    row.ok = false;
    row.detail = "the two sides disagree on the path\nB:\n" + blog + "\nA:\n" + a.Log();
  }
  // Neither side ever shows the relay's password in its log.
  if (blog.find(kSecret) != std::string::npos || a.Log().find(kSecret) != std::string::npos) {
    row.ok = false;
    row.detail = "the relay secret is in an agent's log";
  }
  return row;
}

// A relay that grants addresses but will not relay between them (its own
// public address is a denied peer): the direct path fails, the relay's
// channel is refused, and the ping fails with "peer_unreachable" naming both
// causes, while the serving side goes back to waiting.
TEST(RelayFallback, ARelayThatWillNotCarryEndsInPeerUnreachable) {
  NV_SKIP_UNLESS_ROOT();
  PingOutcome out;
  Row row = RunPair(NatKind::kPreserving, NatKind::kSymmetric,
                    {"--denied-peer-ip", fmt::format("{0}-{0}", NatLab::kPublicServer)}, &out);
  ASSERT_TRUE(out.answer) << row.path << "\n" << row.detail;
  ASSERT_FALSE(out.answer->ok) << out.b_log;
  ASSERT_TRUE(out.answer->issue) << out.answer->error;
  EXPECT_EQ(out.answer->issue->code, "peer_unreachable");
  EXPECT_EQ(out.answer->issue->args["reason"], "relay_failed");
  // Both sides know the two NAT kinds from the registrar, so neither wastes
  // a punch before turning to the relay.
  EXPECT_NE(out.answer->error.find("could not be reached, neither directly (no direct path: NAT here maps symmetric, "
                                   "the peer's independent"),
            std::string::npos)
      << out.answer->error;
  EXPECT_NE(out.a_log.find("punching cannot cross them — trying the relay"), std::string::npos) << out.a_log;
  EXPECT_NE(out.answer->error.find("nor through the relay (relay server 198.51.100.1:3480: channel bind refused: 403"),
            std::string::npos)
      << out.answer->error;
  EXPECT_NE(out.a_log.find("[server] relay: "), std::string::npos) << out.a_log;
}

// One serving side's row of the matrix per test, so that each stays well
// under a minute however slow a punch that cannot work is to give up.
class RelayMatrix : public ::testing::TestWithParam<NatKind> {};

TEST_P(RelayMatrix, EveryPairConnectsDirectWhereItCanAndThroughTheRelayOtherwise) {
  NV_SKIP_UNLESS_ROOT();
  const NatKind ka = GetParam();
  std::vector<Row> rows;
  for (NatKind kb : {NatKind::kPublic, NatKind::kPreserving, NatKind::kSymmetric, NatKind::kDoubleNat})
    rows.push_back(RunPair(ka, kb));

  std::string table = fmt::format("\n{:<12} {:<12} {:<8} {:>10}\n", "A (serves)", "B (pings)", "path", "connect");
  for (const Row& r : rows)
    table += fmt::format("{:<12} {:<12} {:<8} {:>8}ms\n", testing::NatKindName(r.a), testing::NatKindName(r.b),
                         r.path, r.connect_ms);
  std::fputs(table.c_str(), stdout);
  std::fflush(stdout);

  for (const Row& r : rows) {
    const std::string name = fmt::format("{} to {}", testing::NatKindName(r.b), testing::NatKindName(r.a));
    EXPECT_TRUE(r.ok) << name << ": " << r.path << "\n" << r.detail;
    EXPECT_EQ(r.path, testing::Punchable(r.a, r.b) ? "direct" : "relay") << name << "\n" << r.detail;
  }
}

INSTANTIATE_TEST_SUITE_P(Lab, RelayMatrix,
                         ::testing::Values(NatKind::kPublic, NatKind::kPreserving, NatKind::kSymmetric,
                                           NatKind::kDoubleNat),
                         [](const ::testing::TestParamInfo<NatKind>& p) {
                           return std::string("serving_") + testing::NatKindName(p.param);
                         });

}  // namespace
}  // namespace nv
