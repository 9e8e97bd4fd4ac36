#include "p2p/punch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "p2p/quic_session.h"
#include "platform/fd.h"
#include "net/stun.h"

namespace nv::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects log lines (without their timestamp) while it lives.
class LogCapture {
 public:
  LogCapture() {
    SetLogOutput([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l.substr(20, l.size() - 21));
    });
  }
  ~LogCapture() { SetLogOutput([](std::string_view l) { fwrite(l.data(), 1, l.size(), stderr); }); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(const std::string& line) {
    for (auto& l : Lines())
      if (l == line) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A UDP socket on 127.0.0.1 that the test drives by hand.
struct Sock {
  UniqueFd fd;
  uint16_t port = 0;
  explicit Sock(bool any = false) {
    fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Arrival times stamped by the kernel, immune to a late reader thread.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  std::string Addr(const char* ip = "127.0.0.1") const { return fmt::format("{}:{}", ip, port); }
  void SendTo(std::string_view what, const Sock& to) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd.get(), what.data(), what.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  struct Datagram {
    std::string data;
    std::string from;
    std::string to_ip;  // the address it was sent to
    std::chrono::system_clock::time_point at;  // when the kernel received it
  };
  // The next datagram, waiting `wait` at most.
  std::optional<Datagram> RecvOne(std::chrono::milliseconds wait) const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[2048];
    char ctrl[256];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof ctrl;
    ssize_t n = ::recvmsg(fd.get(), &mh, 0);
    if (n < 0) return std::nullopt;
    Datagram d{std::string(buf, n), net::UdpAddr::From(reinterpret_cast<sockaddr*>(&from), mh.msg_namelen).String(), "",
               {}};
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        auto* pi = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
        char ip[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &pi->ipi_addr, ip, sizeof ip);
        d.to_ip = ip;
      }
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        d.at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
      }
    }
    return d;
  }
  // Every datagram that arrives within `quiet` of the previous one.
  std::vector<Datagram> Drain(std::chrono::milliseconds quiet) const {
    std::vector<Datagram> out;
    while (auto d = RecvOne(quiet)) out.push_back(std::move(*d));
    return out;
  }
};

TEST(HolePunch, TwoPeersFindEachOtherAndAcknowledgeOnce) {
  LogCapture logs;
  Sock a, b;
  auto ra = std::async(std::launch::async, [&] { return HolePunch(a.fd.get(), b.Addr(), "", true); });
  auto rb = std::async(std::launch::async, [&] { return HolePunch(b.fd.get(), a.Addr(), a.Addr(), false); });
  auto pa = ra.get(), pb = rb.get();
  ASSERT_TRUE(pa) << pa.error().message();
  ASSERT_TRUE(pb) << pb.error().message();
  EXPECT_EQ(pa->String(), b.Addr());
  EXPECT_EQ(pb->String(), a.Addr());

  // Each read took the peer's first punch and answered it once; what is left
  // queued (for the QUIC layer to discard) is the other nine punches and one
  // acknowledgement.
  for (Sock* s : {&a, &b}) {
    auto rest = s->Drain(300ms);
    int punches = 0, acks = 0;
    for (auto& d : rest) {
      punches += d.data == "NV_PUNCH";
      acks += d.data == "NV_PUNCH_ACK";
    }
    EXPECT_EQ(punches, 9);
    EXPECT_EQ(acks, 1);
    EXPECT_EQ(rest.size(), 10u);
  }

  EXPECT_TRUE(logs.Has("[punch] public target: " + b.Addr()));
  EXPECT_TRUE(logs.Has(fmt::format("[punch] socket=127.0.0.1:{} initiator=true", a.port)));
  EXPECT_TRUE(logs.Has(fmt::format("[punch] socket=127.0.0.1:{} initiator=false", b.port)));
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(logs.Has(fmt::format("[punch] → #{} to 1 target(s)", i)));
  EXPECT_TRUE(logs.Has("[punch] Waiting for confirmation (timeout 20s)..."));
  EXPECT_TRUE(logs.Has("[punch] ✓ NV_PUNCH received from " + b.Addr()));
  EXPECT_TRUE(logs.Has("[punch] ✓ NV_PUNCH received from " + a.Addr()));
}

// What one side sends, observed by a silent peer that listens on all local
// addresses: 127.0.0.1 stands for the peer's public endpoint and 127.0.0.2
// for its local one, so the order of the two within a burst is visible.
TEST(HolePunch, SendsTenBurstsToEveryTargetInOrderThenTimesOut) {
  struct Case {
    std::string name;
    bool initiator;
    std::string pub, local;         // "P" and "L" stand for the observer's two endpoints
    std::vector<std::string> seq;   // destination of each datagram of one burst
    std::vector<std::string> log;   // target lines
  } cases[] = {
      {"public only", true, "P", "", {"127.0.0.1"}, {"[punch] public target: P"}},
      {"local equals public", false, "P", "P", {"127.0.0.1"}, {"[punch] public target: P"}},
      {"both", true, "P", "L", {"127.0.0.1", "127.0.0.2"}, {"[punch] public target: P", "[punch] local target:  L"}},
      {"public unresolvable", false, "[::1]:4000", "L", {"127.0.0.2"}, {"[punch] local target:  L"}},
      {"public without port", true, "127.0.0.1", "L", {"127.0.0.2"}, {"[punch] local target:  L"}},
  };
  LogCapture logs;
  std::vector<std::jthread> runs;
  for (auto& c : cases) {
    runs.emplace_back([&c, &logs] {
      Sock observer(/*any=*/true), me;
      auto sub = [&](std::string s) {
        if (s == "P") return observer.Addr("127.0.0.1");
        if (s == "L") return observer.Addr("127.0.0.2");
        return s;
      };
      // Collected as they arrive, for their timing.
      auto collector = std::async(std::launch::async, [&] { return observer.Drain(700ms); });
      auto start = std::chrono::system_clock::now();
      auto r = HolePunch(me.fd.get(), sub(c.pub), sub(c.local), c.initiator, {.confirm_timeout = 300ms});
      auto took = std::chrono::system_clock::now() - start;
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(kTimedOut)) << c.name;
      EXPECT_EQ(r.error().message(), fmt::format("hole punch failed: read udp 127.0.0.1:{}: i/o timeout", me.port))
          << c.name;

      auto got = collector.get();
      ASSERT_EQ(got.size(), 10 * c.seq.size()) << c.name;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].data, "NV_PUNCH") << c.name;
        EXPECT_EQ(got[i].from, me.Addr()) << c.name;
        EXPECT_EQ(got[i].to_ip, c.seq[i % c.seq.size()]) << c.name << " datagram " << i;
      }
      // Lower bounds only: a loaded machine may be late, never early.
      auto first_delay = c.initiator ? 50ms : 120ms;
      EXPECT_GE(got.front().at - start, first_delay) << c.name;
      for (size_t burst = 1; burst < 10; ++burst)
        EXPECT_GE(got[burst * c.seq.size()].at - got[(burst - 1) * c.seq.size()].at, 145ms) << c.name;
      EXPECT_GE(took, first_delay + 10 * 150ms + 300ms) << c.name;

      for (auto line : c.log) {
        auto at = line.find_last_of(' ');
        line = line.substr(0, at + 1) + sub(line.substr(at + 1));
        EXPECT_TRUE(logs.Has(line)) << c.name << ": " << line;
      }
    });
  }
  runs.clear();
  EXPECT_TRUE(logs.Has("[punch] → #10 to 2 target(s)"));
  EXPECT_TRUE(logs.Has("[punch] Waiting for confirmation (timeout 300ms)..."));
}

// A stop (the agent shutting down) ends the punch wherever it is: before
// the first burst, between bursts, or in the long wait for the peer.
TEST(HolePunch, AStopEndsThePunchAtAnyPhase) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stop_after;  // negative: already stopped
    size_t max_sent;
  } cases[] = {
      {"before it starts", -1ms, 0},
      {"between bursts", 200ms, 9},
      {"waiting for the peer", 2500ms, 10},
  };
  for (const auto& c : cases) {
    Sock observer, me;
    std::stop_source stop;
    if (c.stop_after < 0ms) stop.request_stop();
    std::jthread stopper([&](std::stop_token) {
      if (c.stop_after >= 0ms) {
        std::this_thread::sleep_for(c.stop_after);
        stop.request_stop();
      }
    });
    auto r = HolePunch(me.fd.get(), observer.Addr(), "", true, {.confirm_timeout = 60s, .stop = stop.get_token()});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(kCanceled)) << c.name << ": " << r.error().message();
    EXPECT_LE(observer.Drain(100ms).size(), c.max_sent) << c.name;
  }
}

TEST(HolePunch, NoUsableAddressFailsBeforeSendingAnything) {
  LogCapture logs;
  Sock me;
  for (auto [pub, local] : {std::pair{"", ""}, {"[::1]:5000", ""}, {"no-port", "[fe80::1]:9"}, {"1.2.3.4:99999", ""}}) {
    auto r = HolePunch(me.fd.get(), pub, local, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no valid address for the peer");
  }
  // It stopped before announcing the socket, the first step of sending.
  EXPECT_TRUE(logs.Lines().empty());
}

// The first datagram that reached the socket decides, whatever it is; only
// a punch gets an acknowledgement.
TEST(HolePunch, FirstDatagramDecidesAndOnlyAPunchIsAcknowledged) {
  struct Case {
    std::string reply;  // what the peer sends back when the first punch reaches it
    std::string log;
    bool acked;
  } cases[] = {
      {"NV_PUNCH", "[punch] ✓ NV_PUNCH received from ", true},
      {"NV_PUNCH_ACK", "[punch] ✓ NV_PUNCH_ACK received from ", false},  // a peer that only acknowledges
      {"NV_PUNCHX", "[punch] ✓ Data received from ", false},
      {"NV_PUNCH_AC", "[punch] ✓ Data received from ", false},
      {std::string("\xc0\x00\x00\x00\x01", 5), "[punch] ✓ Data received from ", false},  // a QUIC long header
      {"", "[punch] ✓ Data received from ", false},
      {"NV_PUNCH" + std::string(1000, 'x'), "[punch] ✓ Data received from ", false},  // beyond the 512-byte read
  };
  LogCapture logs;
  std::vector<std::jthread> runs;
  for (auto& c : cases) {
    runs.emplace_back([&c, &logs] {
      Sock me, peer;
      std::jthread replier([&] {
        auto first = peer.RecvOne(2000ms);
        EXPECT_TRUE(first && first->data == "NV_PUNCH");
        peer.SendTo(c.reply, me);
      });
      auto r = HolePunch(me.fd.get(), peer.Addr(), "", true, {.confirm_timeout = 1000ms});
      replier.join();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->String(), peer.Addr());
      EXPECT_TRUE(logs.Has(c.log + peer.Addr())) << c.log;
      auto rest = peer.Drain(100ms);
      int punches = 0, acks = 0;
      for (auto& d : rest) {
        punches += d.data == "NV_PUNCH";
        acks += d.data == "NV_PUNCH_ACK";
      }
      EXPECT_EQ(punches, 9) << c.log;
      EXPECT_EQ(acks, c.acked ? 1 : 0) << c.log;
      EXPECT_EQ(rest.size(), size_t(punches + acks));
    });
  }
  runs.clear();
}

}  // namespace
}  // namespace nv::p2p
