#include "p2p/punch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <atomic>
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
  // Debug lines included.
  LogCapture() {
    SetDebugLogging(true);
    SetLogOutput([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l.substr(20, l.size() - 21));
    });
  }
  ~LogCapture() {
    SetLogOutput([](std::string_view l) { fwrite(l.data(), 1, l.size(), stderr); });
    SetDebugLogging(false);
  }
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

int Count(const std::vector<Sock::Datagram>& ds, std::string_view what) {
  int n = 0;
  for (auto& d : ds) n += d.data == what;
  return n;
}

// Both sides on one machine, started together or one of them late (its
// registrar message came later): each finds the other as soon as both run,
// not after a fixed schedule.
TEST(HolePunch, TwoPeersFindEachOtherAsSoonAsBothRun) {
  struct Case {
    const char* name;
    std::chrono::milliseconds initiator_late, responder_late;
  } cases[] = {{"together", 0ms, 0ms}, {"responder late", 0ms, 400ms}, {"initiator late", 400ms, 0ms}};
  for (const auto& c : cases) {
    LogCapture logs;
    Sock a, b;
    const auto t0 = Clock::now();
    auto ra = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(c.initiator_late);
      return HolePunch(a.fd.get(), b.Addr(), "", true);
    });
    auto rb = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(c.responder_late);
      return HolePunch(b.fd.get(), a.Addr(), a.Addr(), false);
    });
    auto pa = ra.get(), pb = rb.get();
    const auto took = Clock::now() - t0 - std::max(c.initiator_late, c.responder_late);
    ASSERT_TRUE(pa) << c.name << ": " << pa.error().message();
    ASSERT_TRUE(pb) << c.name << ": " << pb.error().message();
    EXPECT_EQ(pa->String(), b.Addr()) << c.name;
    EXPECT_EQ(pb->String(), a.Addr()) << c.name;
    // The old fixed schedule alone took 1.55 s; a round trip is what it
    // takes now, and a loaded machine is given plenty.
    EXPECT_LT(took, 1000ms) << c.name;

    // The initiator ended at the responder's punch, the responder at the
    // initiator's answer to it.
    EXPECT_TRUE(logs.Has("[punch] ✓ NV_PUNCH received from " + b.Addr())) << c.name;
    EXPECT_TRUE(logs.Has("[punch] ✓ NV_PUNCH_ACK received from " + a.Addr())) << c.name;
    EXPECT_TRUE(logs.Has("[punch] public target: " + b.Addr())) << c.name;
    EXPECT_TRUE(logs.Has(fmt::format("[punch] socket=127.0.0.1:{} initiator=true", a.port))) << c.name;
    EXPECT_TRUE(logs.Has(fmt::format("[punch] socket=127.0.0.1:{} initiator=false", b.port))) << c.name;
    EXPECT_TRUE(logs.Has("[punch] → #1 to 1 target(s)")) << c.name;
  }
}

// Per-datagram lines are debug detail: a normal log shows none of them.
TEST(HolePunch, SaysNothingAtNormalLevel) {
  std::vector<std::string> lines;
  std::mutex mu;
  SetLogOutput([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  Sock a, b;
  auto ra = std::async(std::launch::async, [&] { return HolePunch(a.fd.get(), b.Addr(), "", true); });
  auto pb = HolePunch(b.fd.get(), a.Addr(), "", false);
  auto pa = ra.get();
  SetLogOutput([](std::string_view l) { fwrite(l.data(), 1, l.size(), stderr); });
  ASSERT_TRUE(pa && pb);
  std::lock_guard lk(mu);
  EXPECT_TRUE(lines.empty()) << lines.front();
}

// What one side sends to a silent peer, observed by that peer listening on
// all local addresses: 127.0.0.1 stands for the peer's public endpoint and
// 127.0.0.2 for its local one, so the order of the two within a burst is
// visible. Nothing comes back, so the side gives up at the silence limit.
TEST(HolePunch, SendsToEveryTargetInOrderUntilTheSilenceLimit) {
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
      auto r = HolePunch(me.fd.get(), sub(c.pub), sub(c.local), c.initiator,
                         {.confirm_timeout = 20s, .silence_timeout = 400ms});
      auto took = std::chrono::system_clock::now() - start;
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(kTimedOut)) << c.name;
      EXPECT_EQ(r.error().message(), fmt::format("hole punch failed: read udp 127.0.0.1:{}: i/o timeout", me.port))
          << c.name;
      // The silence limit, not the whole one, ended it.
      EXPECT_GE(took, 400ms) << c.name;
      EXPECT_LT(took, 5s) << c.name;

      auto got = collector.get();
      ASSERT_GE(got.size(), 5 * c.seq.size()) << c.name << ": sending goes on while it waits";
      ASSERT_EQ(got.size() % c.seq.size(), 0u) << c.name;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].data, "NV_PUNCH") << c.name;
        EXPECT_EQ(got[i].from, me.Addr()) << c.name;
        EXPECT_EQ(got[i].to_ip, c.seq[i % c.seq.size()]) << c.name << " datagram " << i;
      }
      // The first burst leaves at once; the next ones keep to their
      // schedule, 25 ms apart at first, never a flood (a loaded machine may
      // send a burst late, never early).
      const size_t bursts = got.size() / c.seq.size();
      EXPECT_LT(got.front().at - start, 300ms) << c.name;
      for (size_t k = 1; k < std::min<size_t>(bursts, 10); ++k)
        EXPECT_GE(got[k * c.seq.size()].at - got.front().at, k * 25ms - 2ms) << c.name << " burst " << k;
      EXPECT_LE(bursts, 20u) << c.name;

      for (auto line : c.log) {
        auto at = line.find_last_of(' ');
        line = line.substr(0, at + 1) + sub(line.substr(at + 1));
        EXPECT_TRUE(logs.Has(line)) << c.name << ": " << line;
      }
    });
  }
  runs.clear();
  EXPECT_TRUE(logs.Has("[punch] → #5 to 2 target(s)"));
}

// A responder that hears the peer's punches but never gets an answer (its
// own datagrams do not reach the peer) keeps trying for the whole limit,
// answering every punch, then fails with the time-out.
TEST(HolePunch, AResponderThatIsHeardNeverGivesUpAtTheSilenceLimit) {
  Sock me, peer;
  std::atomic<bool> done{false};
  std::jthread punches([&] {
    // A punch every 100 ms, never an answer.
    while (!done) {
      peer.SendTo("NV_PUNCH", me);
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto t0 = Clock::now();
  auto r = HolePunch(me.fd.get(), peer.Addr(), "", false, {.confirm_timeout = 900ms, .silence_timeout = 200ms});
  const auto took = Clock::now() - t0;
  done = true;
  punches.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTimedOut)) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("hole punch failed: ")) << r.error().message();
  EXPECT_GE(took, 900ms);
  auto got = peer.Drain(100ms);
  EXPECT_GE(Count(got, "NV_PUNCH_ACK"), 5) << "every punch read is answered";
  EXPECT_GE(Count(got, "NV_PUNCH"), 5) << "and it kept punching";
}

// A stop (the agent shutting down) ends the punch wherever it is: before
// the first burst, early while punching, or late in the wait for the peer.
TEST(HolePunch, AStopEndsThePunchAtAnyPhase) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stop_after;  // negative: already stopped
  } cases[] = {
      {"before it starts", -1ms},
      {"early", 60ms},
      {"late", 2500ms},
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
    const auto t0 = Clock::now();
    auto r = HolePunch(me.fd.get(), observer.Addr(), "", true,
                       {.confirm_timeout = 60s, .silence_timeout = 60s, .stop = stop.get_token()});
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(kCanceled)) << c.name << ": " << r.error().message();
    EXPECT_LT(took, std::max(c.stop_after, 0ms) + 1s) << c.name;
    if (c.stop_after < 0ms) {
      EXPECT_TRUE(observer.Drain(100ms).empty()) << c.name;
    }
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

// What ends the initiator's punch: any datagram of the peer, the first one
// decides, and the peer gets one acknowledgement (the answer to its punch,
// or word that it is heard). A STUN message (a late answer to our own
// discovery) is not the peer and is passed over.
TEST(HolePunch, TheInitiatorTakesThePeersFirstDatagramAndAnswersOnlyPunches) {
  struct Case {
    std::string reply;  // what the peer sends back when the first punch reaches it
    std::string log;
  } cases[] = {
      {"NV_PUNCH", "[punch] ✓ NV_PUNCH received from "},
      {"NV_PUNCH_ACK", "[punch] ✓ NV_PUNCH_ACK received from "},  // a peer that only acknowledges
      {"NV_PUNCHX", "[punch] ✓ Data received from "},
      {"NV_PUNCH_AC", "[punch] ✓ Data received from "},
      {std::string("\xc0\x00\x00\x00\x01", 5), "[punch] ✓ Data received from "},  // a QUIC long header
      {"", "[punch] ✓ Data received from "},
      {"NV_PUNCH" + std::string(1000, 'x'), "[punch] ✓ Data received from "},  // beyond the 512-byte read
  };
  LogCapture logs;
  std::vector<std::jthread> runs;
  for (auto& c : cases) {
    runs.emplace_back([&c, &logs] {
      Sock me, peer, stun_server;
      std::jthread replier([&] {
        auto first = peer.RecvOne(2000ms);
        EXPECT_TRUE(first && first->data == "NV_PUNCH");
        // A STUN answer from elsewhere reaches the socket first.
        auto answer = stun::Encode(MUST(stun::NewBindingRequest()));
        answer[0] = 0x01;  // a Binding success response: type 0x0101
        stun_server.SendTo(std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()), me);
        std::this_thread::sleep_for(20ms);
        peer.SendTo(c.reply, me);
      });
      auto r = HolePunch(me.fd.get(), peer.Addr(), "", true, {.confirm_timeout = 2000ms});
      replier.join();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->String(), peer.Addr());
      EXPECT_TRUE(logs.Has(c.log + peer.Addr())) << c.log;
      EXPECT_TRUE(logs.Has("[punch] STUN message from " + stun_server.Addr() + " ignored"));
      auto rest = peer.Drain(100ms);
      EXPECT_EQ(Count(rest, "NV_PUNCH_ACK"), 1) << c.log;
      EXPECT_EQ(rest.size(), size_t(Count(rest, "NV_PUNCH") + Count(rest, "NV_PUNCH_ACK")));
    });
  }
  runs.clear();
}

// The responder ends only with proof that the peer hears it: an answer to
// its punches or the peer's first QUIC packet. A punch alone is answered
// and the punching goes on.
TEST(HolePunch, TheResponderWaitsForProofThatItIsHeard) {
  for (std::string proof : {"NV_PUNCH_ACK", "\xc0\x00\x00\x00\x01"}) {
    Sock me, peer;
    auto r = std::async(std::launch::async,
                        [&] { return HolePunch(me.fd.get(), peer.Addr(), "", false, {.confirm_timeout = 5s}); });
    ASSERT_TRUE(peer.RecvOne(2000ms));
    peer.SendTo("NV_PUNCH", me);
    EXPECT_EQ(r.wait_for(300ms), std::future_status::timeout) << "a punch alone ended the responder";
    auto got = peer.Drain(50ms);
    EXPECT_GE(Count(got, "NV_PUNCH_ACK"), 1);
    EXPECT_GE(Count(got, "NV_PUNCH"), 1) << "it stopped punching";
    peer.SendTo(proof, me);
    ASSERT_EQ(r.wait_for(2s), std::future_status::ready);
    auto found = r.get();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->String(), peer.Addr());
  }
}

}  // namespace
}  // namespace nv::p2p
