// A real agent serving through a real registrar (inside a private network
// namespace), with the test itself as the initiating agent: login, endpoint
// publication, PUNCH_GO, hole punch, pinned QUIC session, requests.
#include <gtest/gtest.h>

#include "host/tests/serving_agent.h"

namespace nv {
namespace {

using testing::ServingAgent;
using testing::kEmail;

using testing::Count;

using namespace std::chrono_literals;
using testing::AgentHome;
using testing::Child;
using testing::WaitUntil;

TEST_F(ServingAgent, ServesASessionAndKeepsWaitingForTheNext) {
  std::string log = home_.Log();
  EXPECT_NE(log.find("[server] Starting..."), std::string::npos) << log;

  auto s = Connect();
  Response hello = Ask(*s, Request{.verb = "hello", .peer = PeerInfo{"1.2.3", "linux", "amd64", 1}});
  EXPECT_EQ(hello.status, "ok");
  ASSERT_TRUE(hello.peer);
  EXPECT_EQ(hello.peer->proto, 1);
  Response status = Ask(*s, Request{.verb = "status"});
  ASSERT_EQ(status.entries.size(), 1u);
  EXPECT_EQ(status.entries[0].name, "docs");
  s->Close(0, "done");

  ASSERT_TRUE(WaitUntil([&] { return home_.Log().find("[server] Session ended normally") != std::string::npos; }, 10s))
      << home_.Log();
  log = home_.Log();
  EXPECT_NE(log.find("[server] PUNCH_GO received — initiator: owner@example.org:pc2"), std::string::npos) << log;
  EXPECT_NE(log.find("[server] ✓ QUIC session established with owner@example.org:pc2"), std::string::npos) << log;
  EXPECT_NE(log.find("[server] Peer owner@example.org:pc2: 1.2.3 linux/amd64, proto 1"), std::string::npos) << log;
  // Back to waiting for the next peer, with a fresh socket.
  EXPECT_TRUE(WaitsForPeers(2)) << log;

  // And the next peer is served too.
  auto again = Connect();
  EXPECT_EQ(Ask(*again, Request{.verb = "hello"}).status, "ok");
  again->Close(0, "done");
}

TEST_F(ServingAgent, RestartKeepsEstablishedSessionsAndLogsInAgain) {
  auto s = Connect();
  EXPECT_EQ(Ask(*s, Request{.verb = "hello"}).status, "ok");

  auto r = home_.Call("restart-server");
  ASSERT_TRUE(r && r->ok);
  EXPECT_TRUE(r->data.is_null());
  ASSERT_TRUE(WaitUntil([&] { return Count(home_.Log(), "[server] Starting...") >= 2; }, 10s)) << home_.Log();
  EXPECT_TRUE(WaitsForPeers(2)) << home_.Log();

  // The session from before the restart is still served.
  EXPECT_EQ(Ask(*s, Request{.verb = "status"}).entries.size(), 1u);
  EXPECT_FALSE(s->Lost());
  s->Close(0, "done");

  // Serving off: the task ends; the agent says so.
  auto off = home_.Call("server-enable", Json{{"enabled", false}});
  ASSERT_TRUE(off && off->ok);
  EXPECT_TRUE(WaitUntil([&] { return home_.Log().find("[server] Disabled in config.") != std::string::npos; }, 10s))
      << home_.Log();
}

TEST_F(ServingAgent, ShutdownEndsOpenSessions) {
  auto s = Connect();
  EXPECT_EQ(Ask(*s, Request{.verb = "hello"}).status, "ok");
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
  EXPECT_TRUE(s->WaitLost(p2p::Clock::now() + 10s));
}

// Stopping the agent while its server loop punches towards a peer, or waits
// for that peer's QUIC handshake, ends the agent without waiting out the
// 20 s and 15 s limits of those phases.
TEST_F(ServingAgent, AStopDuringHolePunchOrHandshakeEndsTheAgentPromptly) {
  struct Case {
    const char* name;
    bool punch;            // the peer punches too (and then never dials)
    const char* phase;     // A's log line that shows where it waits
  } cases[] = {
      {"punch", false, "[punch] → #1 "},
      {"handshake", true, "[quic] Listen on"},
  };
  const std::string target = AgentKey(kEmail, "nas");
  for (const auto& c : cases) {
    if (!agent_) {
      agent_.emplace(home_.StartReady());
      ASSERT_TRUE(WaitUntil([&] { return Count(home_.Log(), "[server] Waiting for PUNCH_GO") >= 2; }, 20s))
          << home_.Log();
    }
    const size_t before = Count(home_.Log(), c.phase);
    testing::PunchReady m = testing::MeetThroughRegistrar(key_, target);
    ASSERT_FALSE(HasFailure()) << c.name << ": the registrar exchange";
    if (c.punch) {
      ASSERT_TRUE(p2p::HolePunch(m.stun.conn.get(), m.go.responder_addr, m.ep.local_addr, true)) << c.name;
    }
    ASSERT_TRUE(WaitUntil([&] { return Count(home_.Log(), c.phase) > before; }, 10s)) << c.name << "\n" << home_.Log();

    agent_->Signal(SIGTERM);
    auto status = agent_->Wait(8s);
    EXPECT_EQ(status, std::optional<int>(0)) << c.name << ": the agent waited out the phase\n" << home_.Log();
    if (!status) agent_->Signal(SIGKILL), agent_->Wait();
    agent_.reset();
    EXPECT_EQ(home_.Log().find("[server] hole punch: operation was canceled"), std::string::npos) << home_.Log();
  }
}

}  // namespace
}  // namespace nv
