// The peer's version record, kept per session on the agent's side, over a
// real loopback QUIC pair.
#include "connect/peer_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "p2p/tests/p2p_quic_testutil.h"

namespace nv {
namespace {

TEST(PeerSession, PeerRecordIsKeptPerSession) {
  auto pair = p2p::testutil::StartPair();
  ASSERT_TRUE(pair.client) << pair.client.error().message();
  ASSERT_TRUE(pair.server) << pair.server.error().message();
  PeerSession server(*pair.server), client(*pair.client);
  EXPECT_EQ(&server.transport(), pair.server->get());

  EXPECT_EQ(server.Peer(), std::nullopt);
  EXPECT_EQ(server.PeerVersion(), "");
  EXPECT_EQ(server.PeerProto(), 0);
  server.SetPeer(PeerInfo{.version = "0.9.7", .os = "linux", .arch = "amd64", .proto = 1});
  EXPECT_EQ(server.PeerVersion(), "0.9.7");
  EXPECT_EQ(server.PeerProto(), 1);
  EXPECT_EQ(client.Peer(), std::nullopt);
  // An agent older than the version exchange is stored as an empty record.
  server.SetPeer(PeerInfo{});
  ASSERT_TRUE(server.Peer());
  EXPECT_EQ(server.PeerVersion(), "");
  EXPECT_EQ(server.PeerProto(), 0);
  // Replaced while others read it.
  std::jthread writer([&] {
    for (int i = 0; i < 2000; i++) server.SetPeer(PeerInfo{.version = std::to_string(i), .proto = i});
  });
  for (int i = 0; i < 2000; i++) {
    auto p = server.Peer();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->version, p->proto == 0 && p->version.empty() ? "" : std::to_string(p->proto));
  }
}

}  // namespace
}  // namespace nv
