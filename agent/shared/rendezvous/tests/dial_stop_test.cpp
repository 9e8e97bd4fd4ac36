// A stop ends the registrar dial at once, in both of its waits: a listener
// that takes the TCP connection but never speaks TLS (the handshake waits),
// and a listener whose queue is full (the connection itself waits).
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
#include "net/tls.h"
#include "rendezvous/registrar_client.h"
#include "testing/testing.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP listener on loopback that never accepts: the kernel completes
// connections into its queue (up to `backlog` + 1 of them), and nothing
// ever answers on them.
class SilentListener {
 public:
  explicit SilentListener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  }
  const std::string& addr() const { return addr_; }
  // Takes the one place of a queue of length 0 with a connection nobody
  // accepts: the next connection's SYN is dropped, its connect waits.
  void FillQueue() {
    filler_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(::connect(filler_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }

 private:
  UniqueFd fd_, filler_;
  std::string addr_;
};

// Requests a stop once `delay` has passed (the dial waits by then).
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

const std::vector<std::string> kSomePin{std::string(64, 'a')};

TEST(DialStop, AStopEndsTheHandshakeWithAListenerThatNeverSpeaksTls) {
  SilentListener listener(8);
  MachineKey key = MUST(NewMachineKey());
  const size_t fds = testing::OpenFds();
  {
    StopAfter stop(200ms);
    auto start = Clock::now();
    auto r = RegistrarConn::Dial(listener.addr(), kSomePin, &key, stop.token());  // the 15 s limit applies
    auto waited = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kCanceled)) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("connecting to " + listener.addr() + ": ")) << r.error().message();
    EXPECT_LT(waited, 5s) << "the stop waited for the time limit";
  }
  {
    StopAfter stop(200ms);
    auto start = Clock::now();
    auto r = TlsConn::Dial(listener.addr(), kSomePin, nullptr, 15s, stop.token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kCanceled)) << r.error().message();
    EXPECT_LT(Clock::now() - start, 5s);
  }
  EXPECT_EQ(testing::OpenFds(), fds) << "every socket of the dials closed";

  // A stop that could come but does not: the handshake's own limit ends it.
  std::stop_source never;
  auto r = TlsConn::Dial(listener.addr(), kSomePin, nullptr, 300ms, never.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTimedOut)) << r.error().message();
  EXPECT_EQ(r.error().message(), "TLS handshake: i/o timeout");
}

TEST(DialStop, AStopEndsAConnectionTheListenerNeverTakes) {
  SilentListener listener(0);
  listener.FillQueue();
  // Without a stop the connection itself is what times out...
  auto waits = TlsConn::Dial(listener.addr(), kSomePin, nullptr, 300ms);
  ASSERT_FALSE(waits);
  EXPECT_EQ(waits.error().message(), "dial tcp " + listener.addr() + ": i/o timeout");
  // ...and a stop ends that wait.
  StopAfter stop(200ms);
  auto start = Clock::now();
  auto r = TlsConn::Dial(listener.addr(), kSomePin, nullptr, 15s, stop.token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(DialStop, AStopAlreadyRequestedDialsNothing) {
  SilentListener listener(8);
  std::stop_source stop;
  stop.request_stop();
  MachineKey key = MUST(NewMachineKey());
  auto r = RegistrarDial(listener.addr(), key, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled)) << r.error().message();
}

}  // namespace
}  // namespace nv
