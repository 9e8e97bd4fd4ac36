// What the relay server sees of a relayed session: two hosts behind NAT
// routers, the packaged relay server on the public network, and every UDP
// packet of the public namespace captured while a QUIC stream of a known
// pattern crosses the relay. No 16 bytes of the pattern may appear in the
// capture, while the capture must hold the relayed traffic (and would show
// plaintext: a deliberate leak of the same pattern is found).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "crypto/primitives.h"
#include "p2p/tests/p2p_quic_testutil.h"
#include "p2p/turn.h"
#include "testing/netns.h"
#include "testing/testing.h"

namespace nv::p2p {
namespace {

using namespace std::chrono_literals;
using testing::NatLab;
using Bytes = std::vector<uint8_t>;

constexpr const char* kSecret = "capture-test-secret";
constexpr int kTurnPort = 3480;

struct UdpPacket {
  uint16_t sport = 0, dport = 0;
  Bytes payload;
};

// Every IPv4 UDP packet on every interface of a namespace, sent or
// received, from construction until Take() (which hands over what came so
// far and goes on).
class Capture {
 public:
  explicit Capture(const testing::Netns& ns) {
    std::promise<bool> opened;
    auto ready = opened.get_future();
    thread_ = ns.Spawn([this, &opened] {
      fd_ = UniqueFd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
      int big = 16 << 20;
      if (fd_) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
      opened.set_value(fd_.valid());
      if (!fd_) return;
      std::vector<uint8_t> buf(70000);
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
        if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
        const auto* ip = reinterpret_cast<const iphdr*>(buf.data());
        const size_t ihl = ip->ihl * 4u;
        if (ip->version != 4 || ip->protocol != IPPROTO_UDP || static_cast<size_t>(n) < ihl + sizeof(udphdr))
          continue;
        const auto* udp = reinterpret_cast<const udphdr*>(buf.data() + ihl);
        UdpPacket pkt{ntohs(udp->source), ntohs(udp->dest),
                      Bytes(buf.begin() + static_cast<ptrdiff_t>(ihl + sizeof(udphdr)), buf.begin() + n)};
        std::lock_guard lk(mu_);
        packets_.push_back(std::move(pkt));
      }
    });
    ok_ = ready.get();
  }
  ~Capture() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  std::vector<UdpPacket> Take() {
    std::this_thread::sleep_for(200ms);  // what is in flight lands first
    std::lock_guard lk(mu_);
    return std::exchange(packets_, {});
  }

 private:
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::mutex mu_;
  std::vector<UdpPacket> packets_;
  std::jthread thread_;
};

// How many packets hold some 16-byte window of `secret`.
size_t PacketsShowing(const std::vector<UdpPacket>& packets, const Bytes& secret) {
  std::unordered_set<std::string_view> windows;
  const auto* base = reinterpret_cast<const char*>(secret.data());
  for (size_t i = 0; i + 16 <= secret.size(); ++i) windows.insert(std::string_view(base + i, 16));
  size_t hits = 0;
  for (const auto& p : packets) {
    const auto* d = reinterpret_cast<const char*>(p.payload.data());
    for (size_t i = 0; i + 16 <= p.payload.size(); ++i) {
      if (windows.contains(std::string_view(d + i, 16))) {
        ++hits;
        break;
      }
    }
  }
  return hits;
}

TurnServer Credentials(std::string_view id) {
  const int64_t expiry =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  std::string user = fmt::format("{}:{}", expiry, id);
  auto mac = crypto::HmacSha1(crypto::AsBytes(kSecret), crypto::AsBytes(user));
  return {fmt::format("{}:{}", NatLab::kPublicServer, kTurnPort), user, crypto::Base64Encode(mac, crypto::Base64::kStd)};
}

TEST(RelayCapture, TheRelayServerSeesOnlyCiphertext) {
  NV_SKIP_UNLESS_ROOT();
  NatLab lab = NatLab::Create();
  testing::TempDir dir;
  auto relay = testing::StartTurnServer(
      lab.pub(), dir.path(), {.ip = NatLab::kPublicServer, .port = kTurnPort, .secret = kSecret});
  if (!relay) GTEST_SKIP() << "turnserver is not installed";
  Capture cap(lab.pub());
  ASSERT_TRUE(cap.ok());

  // Each side's sockets belong to its own host's namespace.
  std::unique_ptr<RelayLink> la, lb;
  lab.host_a().Exec([&] { la = MUST(RelayLink::Open(Credentials("m1"))); });
  lab.host_b().Exec([&] { lb = MUST(RelayLink::Open(Credentials("m2"))); });
  RelayLink::Local qa, qb;
  lab.host_a().Exec([&] { qa = MUST(la->Start(MUST(net::ResolveUDP4(lb->relayed_addr())))); });
  lab.host_b().Exec([&] { qb = MUST(lb->Start(MUST(net::ResolveUDP4(la->relayed_addr())))); });

  const Bytes secret = testutil::Pattern(512 * 1024, 2024);
  // Packets as the agent sizes them through a relay.
  QuicOptions relayed;
  relayed.max_packet = kRelayedPacket;
  EphemeralCert ca = MUST(GenerateEphemeralCert()), cb = MUST(GenerateEphemeralCert());
  std::promise<Result<Bytes>> received;
  auto got = received.get_future();
  auto server = lab.host_a().Spawn([&] {
    auto s = StartQUIC(std::move(qa.socket), qa.peer.storage, ca, cb.fingerprint, false, relayed);
    if (!s) return received.set_value(Fail(s.error()));
    auto st = (*s)->AcceptStream(Clock::now() + 20s);
    if (!st) return received.set_value(Fail(st.error()));
    received.set_value(testutil::ReadAll(*st));
    std::this_thread::sleep_for(300ms);
  });
  lab.host_b().Exec([&] {
    auto s = StartQUIC(std::move(qb.socket), qb.peer.storage, cb, ca.fingerprint, true, relayed);
    ASSERT_TRUE(s) << s.error().message();
    auto st = MUST((*s)->OpenStream(Clock::now() + 10s));
    ASSERT_TRUE(st.Write(secret));
    ASSERT_TRUE(st.CloseWrite());
    ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
    (*s)->Close(0, "done");
  });
  server.join();
  auto arrived = got.get();
  ASSERT_TRUE(arrived) << arrived.error().message();
  ASSERT_TRUE(*arrived == secret) << "the stream arrived changed";

  std::vector<UdpPacket> session = cap.Take();
  size_t to_relay = 0, relayed_bytes = 0;
  for (const auto& p : session) {
    if (p.dport == kTurnPort || p.sport == kTurnPort) {
      ++to_relay;
      relayed_bytes += p.payload.size();
    }
  }
  // The stream went through the relay server: at least its size in
  // packets to and from the relay's port.
  EXPECT_GT(to_relay, 200u);
  EXPECT_GT(relayed_bytes, secret.size());
  EXPECT_GT(la->received(), 200u);
  EXPECT_EQ(PacketsShowing(session, secret), 0u) << "plaintext of the stream crossed the public network";

  // The same search finds plaintext when there is some: a Send indication
  // carries its data as it is.
  lab.host_a().Exec([&] {
    TurnClient leak = MUST(TurnClient::Allocate(Credentials("m3")));
    ASSERT_TRUE(leak.Permit(MUST(net::ResolveUDP4(lb->relayed_addr()))));
    ASSERT_TRUE(leak.Send(MUST(net::ResolveUDP4(lb->relayed_addr())), Bytes(secret.begin() + 1000, secret.begin() + 1100)));
  });
  std::vector<UdpPacket> leaked = cap.Take();
  EXPECT_GE(PacketsShowing(leaked, secret), 1u);
}

}  // namespace
}  // namespace nv::p2p
