// A stop ends NAT discovery at once. The STUN port is fixed (3478 beside the
// registrar), so each case runs in a private network namespace where a bound
// UDP socket on that port reads nothing and answers nothing.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "base/errors.h"
#include "base/task.h"
#include "p2p/discovery.h"
#include "testing/netns.h"
#include "testing/testing.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A STUN server that never answers, on 127.0.0.1:3478.
UniqueFd SilentServer() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3478);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Requests a stop once `delay` has passed (the exchange is under way by then).
class StopAfter {
 public:
  explicit StopAfter(std::chrono::milliseconds delay)
      : timer_([this, delay](std::stop_token own) {
          if (SleepFor(delay, own)) source_.request_stop();
        }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread timer_;
};

TEST(DiscoveryStop, AStopEndsTheExchangeWithASilentServerAtOnce) {
  NV_SKIP_UNLESS_ROOT();
  testing::RunInPrivateNetns([] {
    UniqueFd server = SilentServer();
    const size_t fds = testing::OpenFds();
    {
      StopAfter stop(200ms);
      auto start = Clock::now();
      auto r = StunDiscover("127.0.0.1:4242", {.stop = stop.token()});  // the 8 s limit applies
      auto waited = Clock::now() - start;
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(kCanceled)) << r.error().message();
      EXPECT_FALSE(r.error().is(kTimedOut)) << r.error().message();
      EXPECT_LT(waited, 4s) << "the stop waited for the time limit";
    }
    EXPECT_EQ(testing::OpenFds(), fds) << "the socket (and the waker) closed";

    // The probe on the caller's socket: the same, and the socket stays open.
    UniqueFd conn = MUST(NewUDPConn());
    StopAfter stop(200ms);
    auto start = Clock::now();
    auto p = STUNProbe(conn.get(), "127.0.0.1", {.stop = stop.token()});
    auto waited = Clock::now() - start;
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(kCanceled)) << p.error().message();
    EXPECT_LT(waited, 4s);
    EXPECT_EQ(::send(conn.get(), "x", 1, 0), -1);  // still a socket (not connected: send needs an address)
    EXPECT_EQ(errno, EDESTADDRREQ);
  });
}

TEST(DiscoveryStop, AStopAlreadyRequestedEndsTheExchangeBeforeAnyWait) {
  NV_SKIP_UNLESS_ROOT();
  testing::RunInPrivateNetns([] {
    UniqueFd server = SilentServer();
    std::stop_source stop;
    stop.request_stop();
    auto r = StunDiscover("127.0.0.1:4242", {.timeout = 30s, .stop = stop.get_token()});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kCanceled)) << r.error().message();
  });
}

// A stop that could come but does not: the time limit and its text stay.
TEST(DiscoveryStop, WithoutTheStopTheTimeLimitStillEndsTheExchange) {
  NV_SKIP_UNLESS_ROOT();
  testing::RunInPrivateNetns([] {
    UniqueFd server = SilentServer();
    std::stop_source never;
    auto start = Clock::now();
    auto r = StunDiscover("127.0.0.1:4242", {.timeout = 300ms, .stop = never.get_token()});
    auto waited = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kTimedOut)) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("timeout STUN (127.0.0.1:3478) : read udp 0.0.0.0:"))
        << r.error().message();
    EXPECT_GE(waited, 300ms);

    UniqueFd conn = MUST(NewUDPConn());
    auto p = STUNProbe(conn.get(), "127.0.0.1", {.timeout = 200ms, .stop = never.get_token()});
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with("timeout STUN : read udp 0.0.0.0:")) << p.error().message();
  });
}

}  // namespace
}  // namespace nv
