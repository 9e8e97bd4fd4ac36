// A real agent serving through a real registrar (inside a private network
// namespace), with the test itself as the initiating agent: login, endpoint
// publication, PUNCH_GO, hole punch, pinned QUIC session.
#pragma once

#include <gtest/gtest.h>

#include "testing/agent_fixture.h"
#include "testing/builtin_registrar.h"
#include "connect/enrollment.h"
#include "p2p/punch.h"
#include "p2p/quic_session.h"
#include "peer/peer_protocol.h"
#include "rendezvous/registrar_client.h"
#include "p2p/discovery.h"

namespace nv::testing {

using namespace std::chrono_literals;

constexpr const char* kEmail = "owner@example.org";
constexpr const char* kPassword = "Tr0ub4dor&3-unique";

// The sending machine's side of a meeting with the agent `target`
// ("email:agent_id"), up to the punch: its STUN socket and certificate, the
// agent's published endpoint and the PUNCH_GO that names its address.
struct PunchReady {
  StunResult stun;
  EndpointPayload ep;
  PunchGoPayload go;
};

inline PunchReady MeetThroughRegistrar(const MachineKey& key, const std::string& target) {
  const Registrar& reg = DefaultRegistrar();
  auto stun = MUST(StunDiscover(reg.addr));
  auto conn = MUST(RegistrarDial(reg.addr, key));
  EXPECT_TRUE(conn.Login());
  EXPECT_TRUE(conn.PublishEP(stun.public_addr, stun.local_addr, stun.cert_fingerprint));
  auto ep = MUST(conn.RequestEP(target));
  auto go = MUST(conn.SignalPunchReady(target, 30s));
  conn.Close();
  return PunchReady{std::move(stun), std::move(ep), std::move(go)};
}

// Opens a session to the agent `target` as the enrolled machine `key`, the
// way a sending agent does: registrar, STUN, punch, QUIC.
inline std::shared_ptr<p2p::Session> ConnectAs(const MachineKey& key, const std::string& target,
                                               p2p::QuicOptions opts = {}) {
  PunchReady m = MeetThroughRegistrar(key, target);
  auto peer = MUST(p2p::HolePunch(m.stun.conn.get(), m.go.responder_addr, m.ep.local_addr, true));
  return MUST(p2p::StartQUIC(std::move(m.stun.conn), peer.storage, m.stun.tls_cert, m.ep.cert_fingerprint, true, opts));
}

class ServingAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0 || !testing::PrivateLoopback()) GTEST_SKIP() << "needs root for a network namespace";
    std::string why;
    reg_ = testing::BuiltinRegistrar::Start(&why, /*with_stun=*/true);
    if (!reg_) GTEST_SKIP() << why;
    reg_->AddAccount(kEmail, kPassword);
    ::mkdir((share_dir_ / "docs").c_str(), 0755);
    agent_.emplace(home_.StartReady([&](const Child::Options& o) { return Child::Start(BinPath(program_), o); }));
    auto id = home_.Call("set-identity", Json{{"email", kEmail}, {"password", kPassword}, {"agent_id", "nas"}});
    ASSERT_TRUE(id && id->ok) << (id ? id->error : "no answer");
    auto share = home_.Call("share-add", Json{{"name", "docs"}, {"path", share_dir_ / "docs"}});
    ASSERT_TRUE(share && share->ok) << (share ? share->error : "no answer");
    auto on = home_.Call("server-enable", Json{{"enabled", true}});
    ASSERT_TRUE(on && on->ok) << (on ? on->error : "no answer");
    ASSERT_TRUE(WaitsForPeers(1)) << home_.Log() << "\nregistrar:\n" << reg_->Log();

    // This test is a second machine of the same account.
    key_ = MUST(NewMachineKey());
    ASSERT_TRUE(EnrollWith(DefaultRegistrar(), key_, {.email = kEmail, .password = kPassword, .agent_id = "pc2"}));
  }

  bool WaitsForPeers(size_t times) {
    return WaitUntil([&] { return Count(home_.Log(), "[server] Waiting for PUNCH_GO... (public=127.0.0.1:") >= times; },
                     20s);
  }

  // Connects to the agent the way a backup client does.
  std::shared_ptr<p2p::Session> Connect() { return ConnectAs(key_, AgentKey(kEmail, "nas")); }

  static Response Ask(p2p::Session& s, const Request& req) {
    auto st = MUST(s.OpenStream(p2p::Clock::now() + 10s));
    st.SetDeadline(p2p::Clock::now() + 10s);
    EXPECT_TRUE(p2p::WriteJSON(st, ToJson(req)));
    // The agent may answer and stop reading before our end of the stream
    // goes out, which fails the close; the answer is what counts.
    (void)st.CloseWrite();
    return MUST(ResponseFromJson(MUST(p2p::ReadJSON(st))));
  }

  // The agent program; a fixture may choose the build with short waits.
  std::string program_ = "nv-agentd";
  std::unique_ptr<testing::BuiltinRegistrar> reg_;
  testing::TempDir share_dir_;
  AgentHome home_;
  std::optional<Child> agent_;
  MachineKey key_;
};

}  // namespace nv::testing
