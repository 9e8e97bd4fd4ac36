// The long QUIC scenarios (CTest label "slow"): the responder's full open
// time-out, one 1 GiB stream, and bulk transfer over an impaired path.
//
// Bulk transfer over a path that loses, delays and reorders datagrams. The
// kernel here has no netem, so the impairment is a relay of our own on
// loopback: each datagram is dropped with probability 5 %, otherwise held
// 50 ms, one in ten 8 ms longer (so later datagrams overtake it), and passed
// on.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <future>
#include <queue>
#include <random>
#include <unistd.h>
#include <thread>

#include "p2p/framing.h"
#include "p2p/quic_session.h"
#include "testing/testing.h"
#include "p2p/tests/p2p_quic_testutil.h"

namespace nv::p2p {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

// Forwards between a client (whoever writes to `front`) and `server`
// through `back`, impairing every datagram.
class LossyRelay {
 public:
  // `loss` and `late` are probabilities from 0 to 1. `server` has to be an IPv4 address, because
  // Run sends with the size of a sockaddr_in.
  LossyRelay(sockaddr_storage server, double loss, std::chrono::milliseconds delay, double late,
             std::chrono::milliseconds lateness)
      : server_(server), loss_(loss), delay_(delay), late_(late), lateness_(lateness) {
    front_ = LoopbackUdp();
    back_ = LoopbackUdp();
    // Started last, since Run polls both sockets from its first round.
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  sockaddr_storage front() const { return LocalOf(front_.get()); }
  // The counters are atomic because tests read them while the relay thread is still running.
  uint64_t dropped() const { return dropped_; }
  uint64_t passed() const { return passed_; }
  uint64_t reordered() const { return reordered_; }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    // Arrival number, shared by both directions. Dropped datagrams get none.
    uint64_t seq;
    bool to_server;
    std::vector<uint8_t> bytes;
    // Together with std::greater this puts the datagram with the earliest due time on top of the
    // queue; the default order would put the latest there.
    bool operator>(const Held& o) const { return due > o.due; }
  };

  void Run(std::stop_token st) {
    // The fixed seed repeats the sequence of draws, but which datagram meets which draw still
    // depends on timing.
    std::mt19937_64 rng(20240501);
    std::uniform_real_distribution<double> coin(0, 1);
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
    sockaddr_storage client{};
    bool have_client = false;
    // Highest arrival number sent on so far, per direction: index 0 towards the server, 1 towards
    // the client.
    uint64_t seq = 0, last_out[2] = {0, 0};
    std::vector<uint8_t> buf(65536);
    while (!st.stop_requested()) {
      // Upper bound for the wait, so a stop request is noticed within about 20 ms even when no
      // traffic arrives.
      int timeout = 20;
      if (!held.empty()) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(held.top().due - Clock::now());
        // An overdue datagram gives a negative wait, which becomes 0. Less than a millisecond also
        // truncates to 0, so the loop then polls without sleeping until the datagram is due.
        timeout = int(std::clamp<long>(wait.count(), 0, 20));
      }
      pollfd fds[2] = {{front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}};
      poll(fds, 2, timeout);
      for (int side = 0; side < 2; side++) {
        if (!(fds[side].revents & POLLIN)) continue;
        // Empties the socket before moving on; MSG_DONTWAIT makes recvfrom return -1 once nothing
        // is left.
        for (;;) {
          sockaddr_storage from{};
          socklen_t len = sizeof from;
          ssize_t n = recvfrom(fds[side].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          if (side == 0) {
            // The latest sender on the front socket counts as the client, even if this datagram is
            // dropped next. Answers from the server go to that address.
            client = from;
            have_client = true;
          }
          if (coin(rng) < loss_) {
            dropped_++;
            continue;
          }
          // With 50 ms delay and 8 ms lateness, a late datagram arriving at 0 ms is due at 58 ms,
          // and a punctual one arriving at 5 ms is due at 55 ms and overtakes it.
          const auto extra = coin(rng) < late_ ? lateness_ : 0ms;
          held.push(Held{Clock::now() + delay_ + extra, ++seq, side == 0,
                         std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
        }
      }
      while (!held.empty() && held.top().due <= Clock::now()) {
        // A reference into the queue, so pop has to wait until the datagram has been sent and
        // counted.
        const Held& h = held.top();
        const int dir = h.to_server ? 0 : 1;
        // Counts a datagram that leaves after a later arrival in the same direction. If 1, 3, 2 go
        // out, 2 is below the recorded 3 and counts once; the maximum below keeps 3 as the mark.
        if (h.seq < last_out[dir]) reordered_++;
        last_out[dir] = std::max(last_out[dir], h.seq);
        if (h.to_server) {
          // Sent from the back socket, so the server sees that as its peer's address and its
          // answers come in on side 1.
          sendto(back_.get(), h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
                 sizeof(sockaddr_in));
        } else if (have_client) {
          sendto(front_.get(), h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                 sizeof(sockaddr_in));
        }
        passed_++;
        held.pop();
      }
    }
  }

  UniqueFd front_, back_;
  sockaddr_storage server_;
  double loss_;
  std::chrono::milliseconds delay_;
  double late_;
  std::chrono::milliseconds lateness_;
  std::atomic<uint64_t> dropped_{0}, passed_{0}, reordered_{0};
  // Declared last and therefore destroyed first: its destructor requests the stop and joins while
  // the sockets and counters that Run uses still exist.
  std::jthread thread_;
};

TEST(QuicSlow, ResponderGivesUpAfterFifteenSeconds) {
  EphemeralCert cert = MUST(GenerateEphemeralCert());
  UniqueFd fd = LoopbackUdp();
  const sockaddr_storage addr = LocalOf(fd.get());
  // Strays that are not QUIC (late punch datagrams) do not count as a
  // connection.
  UniqueFd stray = LoopbackUdp();
  // Declared after `stray` and `addr`, so the thread is joined before either goes away, also when
  // an assertion returns early.
  std::jthread noise([&](std::stop_token st) {
    while (!st.stop_requested()) {
      SendDatagram(stray.get(), addr, "NV_PUNCH");
      SendDatagram(stray.get(), addr, std::string(1300, 'x'));
      std::this_thread::sleep_for(500ms);
    }
  });
  const auto start = Clock::now();
  // The pin is a dummy of the right length. No peer ever completes a handshake, so it is not
  // compared with anything.
  auto s = StartQUIC(std::move(fd), LocalOf(stray.get()), cert, std::string(64, 'a'), false);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "QUIC accept : deadline exceeded");
  EXPECT_TRUE(s.error().is(kDeadlineExceeded));
  // The lower bound shows that the strays did not end the wait early; the upper one leaves two
  // seconds for scheduling.
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 17s);
}


TEST(QuicSlow, OneGibibyteStreamMatchesItsDigest) {
  Pair p = StartPair();
  ASSERT_TRUE(p.client && p.server);
  constexpr uint64_t kTotal = 1ull << 30;
  constexpr size_t kBlock = 1 << 20;
  // Every mebibyte differs, so a lost, doubled or misplaced block changes
  // the digest.
  auto block = [](uint64_t i) {
    // `i` is a byte offset, not a block number: offset 3 MiB gives seed 4.
    std::vector<uint8_t> b = Pattern(kBlock, uint32_t(i / kBlock) + 1);
    return b;
  };
  // The receiver needs its own thread. A gibibyte is far more than the stream window holds, so
  // without a reader the writes below would block.
  auto sink = std::async(std::launch::async, [&]() -> Result<std::pair<std::string, uint64_t>> {
    Stream st = TRY((*p.server)->AcceptStream(Clock::now() + 30s));
    Digested got = TRY(DigestToEnd(st));
    return std::pair{got.sha256, got.bytes};
  });
  gnutls_hash_hd_t h;
  gnutls_hash_init(&h, GNUTLS_DIG_SHA256);
  auto st = (*p.client)->OpenStream();
  ASSERT_TRUE(st);
  for (uint64_t off = 0; off < kTotal; off += kBlock) {
    auto b = block(off);
    // Hashed block by block as it is sent, so the sender never holds the whole gibibyte in memory.
    gnutls_hash(h, b.data(), b.size());
    ASSERT_TRUE(st->Write(b));
  }
  // Marks the end of the stream, which DigestToEnd on the other side reads up to.
  ASSERT_TRUE(st->CloseWrite());
  uint8_t d[32];
  // Writes the digest into `d` and also frees the handle.
  gnutls_hash_deinit(h, d);
  auto got = sink.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->second, kTotal);
  EXPECT_EQ(got->first, crypto::HexEncode(d));
}

TEST(QuicSlow, SixtyFourMebibytesCrossALossyPathIntact) {
  EphemeralCert a = MUST(GenerateEphemeralCert());
  EphemeralCert b = MUST(GenerateEphemeralCert());
  UniqueFd cfd = LoopbackUdp(), sfd = LoopbackUdp();
  // Dropping 5 % means about one datagram lost for 19 passed on. The check at the end asks for
  // more than one in 40, which leaves room for chance.
  LossyRelay relay(LocalOf(sfd.get()), 0.05, 50ms, 0.1, 8ms);
  const sockaddr_storage front = relay.front();
  // Both ends must run at once, because StartQUIC returns only when the session is open or has
  // failed. The responder is given the front address, although its datagrams arrive from the
  // relay's back socket.
  auto server_f = std::async(std::launch::async, [&, fd = std::move(sfd)]() mutable {
    return StartQUIC(std::move(fd), front, b, a.fingerprint, false);
  });
  auto client = StartQUIC(std::move(cfd), front, a, b.fingerprint, true);
  auto server = server_f.get();
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(server) << server.error().message();

  constexpr size_t kTotal = 64 << 20;
  std::vector<uint8_t> data(kTotal);
  std::mt19937 gen(7);
  // The total is a multiple of 4, so the last copy ends exactly at the end of the buffer.
  for (size_t i = 0; i < kTotal; i += 4) {
    uint32_t v = gen();
    std::memcpy(&data[i], &v, 4);
  }
  uint8_t want[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), want);

  auto sink = std::async(std::launch::async, [&]() -> Result<Json> {
    Stream st = TRY((*server)->AcceptStream(Clock::now() + 60s));
    Digested got = TRY(DigestToEnd(st));
    // The answer goes back on the same stream: the client has ended its sending direction, and the
    // other one is still open.
    TRY(WriteJSON(st, Json{{"sha", got.sha256}, {"n", got.bytes}}));
    TRY(st.CloseWrite());
    std::vector<uint8_t> one(1);
    (void)st.Read(one);
    return Json{};
  });
  auto st = (*client)->OpenStream();
  ASSERT_TRUE(st);
  for (size_t off = 0; off < kTotal; off += 1 << 20) {
    ASSERT_TRUE(st->Write(std::span(data).subspan(off, 1 << 20)));
  }
  ASSERT_TRUE(st->CloseWrite());
  auto answer = ReadJSON(*st);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)["n"], kTotal);
  EXPECT_EQ((*answer)["sha"], crypto::HexEncode(want));
  st->CancelRead(0);
  auto done = sink.get();
  EXPECT_TRUE(done) << done.error().message();
  // The path really was lossy and out of order.
  EXPECT_GT(relay.dropped(), relay.passed() / 40);
  EXPECT_GT(relay.reordered(), 0u);
  std::printf("relay: %llu passed, %llu dropped, %llu reordered\n", (unsigned long long)relay.passed(),
              (unsigned long long)relay.dropped(), (unsigned long long)relay.reordered());
}

// The same through a link of IP packets between two namespaces (5 % lost
// each way, 50 ms each way), with the congestion control peers use. About
// one run in a hundred, that controller settles at some 65 kB/s on this link
// instead of tens of MB/s (see SendAcross): 16 MiB still gets across in
// minutes then, within the test's time.
TEST(QuicSlow, SixteenMebibytesCrossALossyLinkIntact) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // Create yields a result that holds a pointer, hence the double dereference below.
  auto link = LossyLink::Create({.loss = 0.05, .delay = 50ms});
  ASSERT_TRUE(link) << link.error().message();
  SendAcross(**link, {}, 16 << 20);
  // The link really lost packets.
  EXPECT_GT((*link)->dropped(), (*link)->passed() / 40);
}

// Two network namespaces joined by a veth pair, each dropping 5 % of the
// UDP datagrams it sends (nftables; the kernel has no netem for delay).
class LossyNamespaces {
 public:
  LossyNamespaces() {
    // The process id in the names keeps test processes running at the same time from colliding.
    const std::string id = std::to_string(getpid());
    a_ = "nvqa" + id;
    b_ = "nvqb" + id;
    // The order matters: namespaces, then the link between them, addresses, interfaces up, and the
    // loss rules last. The first failing step skips the rest and leaves ok_ false.
    ok_ = Ip({"netns", "add", a_}) && Ip({"netns", "add", b_}) &&
          Ip({"link", "add", "va" + id, "netns", a_, "type", "veth", "peer", "name", "vb" + id, "netns", b_}) &&
          Ip({"-n", a_, "addr", "add", "10.77.0.1/24", "dev", "va" + id}) &&
          Ip({"-n", b_, "addr", "add", "10.77.0.2/24", "dev", "vb" + id}) &&
          Ip({"-n", a_, "link", "set", "va" + id, "up"}) && Ip({"-n", b_, "link", "set", "vb" + id, "up"}) &&
          Lossy(a_) && Lossy(b_);
  }
  // Also runs after a setup that failed halfway, so the results are ignored: a namespace may not
  // exist. Deleting one takes its interface and rules with it.
  ~LossyNamespaces() {
    Ip({"netns", "del", a_});
    Ip({"netns", "del", b_});
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  static bool Ip(std::vector<std::string> args) {
    return testing::Run("/usr/sbin/ip", {.args = std::move(args)}).status == 0;
  }
  static bool Lossy(const std::string& ns) {
    // The random number runs from 0 to 99, so "< 5" matches five in a hundred. The rule sits on
    // the output hook, so a datagram can be dropped once, at its sender. `counter` stands before
    // `drop` and records each match for the check at the end of the test.
    const std::string rules =
        "table inet lossy {\n"
        "  chain out {\n"
        "    type filter hook output priority 0;\n"
        "    meta l4proto udp numgen random mod 100 < 5 counter drop\n"
        "  }\n"
        "}\n";
    return testing::Run("/usr/sbin/ip", {.args = {"netns", "exec", ns, "/usr/sbin/nft", "-f", "-"},
                                         .stdin_data = rules})
               .status == 0;
  }
  std::string a_, b_;
  bool ok_ = false;
};

TEST(QuicSlow, SixtyFourMebibytesBetweenLossyNamespacesArriveIntact) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // Declared before the two child processes, so it is destroyed after them.
  LossyNamespaces ns;
  ASSERT_TRUE(ns.ok()) << "could not build the namespaces";
  testing::TempDir dir;
  const std::string peer = testing::BinPath("nv-quic-peer");
  // Both programs get the same directory and mirrored names: each one's --peer-name is the other's
  // --name.
  auto sink = testing::Child::Start("/usr/sbin/ip", {.args = {"netns", "exec", ns.b(), peer, "--bind",
                                                               "10.77.0.2:4433", "--dir", dir.path(), "--name", "b",
                                                               "--peer-name", "a", "--mode", "sink"}});
  constexpr uint64_t kTotal = 64ull << 20;
  auto source = testing::Child::Start(
      "/usr/sbin/ip", {.args = {"netns", "exec", ns.a(), peer, "--bind", "10.77.0.1:0", "--dir", dir.path(), "--name",
                                "a", "--peer-name", "b", "--initiator", "--peer", "10.77.0.2:4433", "--send",
                                std::to_string(kTotal)}});
  auto status = source.Wait(std::chrono::seconds(240));
  ASSERT_TRUE(status) << "transfer did not finish";
  ASSERT_EQ(*status, 0) << source.Stderr() << sink.Stderr();
  auto answer = json::Parse(source.Stdout());
  ASSERT_TRUE(answer) << source.Stdout();

  gnutls_hash_hd_t h;
  gnutls_hash_init(&h, GNUTLS_DIG_SHA256);
  // 64 rounds, one per mebibyte. The expected digest is rebuilt here from PeerBlock, so it agrees
  // only if the source program sends those same blocks in that order.
  for (uint64_t i = 0; i < kTotal >> 20; i++) {
    auto b = PeerBlock(i);
    gnutls_hash(h, b.data(), b.size());
  }
  uint8_t d[32];
  gnutls_hash_deinit(h, d);
  EXPECT_EQ((*answer)["bytes"], kTotal);
  EXPECT_EQ((*answer)["sha256"], crypto::HexEncode(d));
  // The loss rule really dropped datagrams.
  auto counters = testing::Run("/usr/sbin/ip", {.args = {"netns", "exec", ns.a(), "/usr/sbin/nft", "list", "ruleset"}});
  // nft prints the counter as "packets N bytes M", so finding "packets 0 " means the rule never
  // matched. The rules listed are those of the sending side, where the bulk data leaves.
  EXPECT_EQ(counters.out.find("packets 0 "), std::string::npos) << counters.out;
}

}  // namespace
}  // namespace nv::p2p
