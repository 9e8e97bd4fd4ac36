// A service's sockets over loopback: listening, accepting, answering
// datagrams, the poll loop and its waker, and a handshake that a stop ends.
#include "net/listen.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "crypto/cert.h"
#include "net/tls.h"

namespace nv::net {
namespace {

using namespace std::chrono_literals;

// Turns the text a listener reports into an address that connect and sendto can use.
UdpAddr Loopback(const std::string& bound) { return MUST(ParseAddr(bound)); }

// A client socket on 127.0.0.1, so that its address is what a server sees.
UniqueFd Socket(int type) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd);
  // Port 0 lets the system choose a free port, so tests running side by side do not collide;
  // LocalAddr tells which one it was.
  UdpAddr local = MUST(ParseAddr("127.0.0.1:0"));
  EXPECT_EQ(::bind(fd.get(), local.sa(), local.len), 0);
  // Ten seconds at most for a receive: a missing answer then fails the test instead of hanging it.
  struct timeval tv {10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The local address of a client socket.
std::string LocalAddr(int fd) {
  // Goes through AddrText, so the result can be compared directly with the text of the peer a
  // server saw.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  return AddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

TEST(NetListen, TcpListenersReportTheirAddressAndAcceptedPeers) {
  auto l = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  UdpAddr bound = Loopback(l->addr);
  EXPECT_EQ(bound.IP(), "127.0.0.1");
  EXPECT_NE(bound.port(), 0) << "port 0 is reported as the port the system chose";

  UniqueFd client = Socket(SOCK_STREAM);
  // This returns before AcceptConn is called, because the kernel completes the connection into the
  // listener's queue. One thread can therefore play both sides.
  ASSERT_EQ(::connect(client.get(), bound.sa(), bound.len), 0);
  auto conn = AcceptConn(l->fd.get());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->peer.String(), LocalAddr(client.get()));
  ASSERT_EQ(::send(conn->fd.get(), "hi", 2, 0), 2);
  char buf[2];
  // MSG_WAITALL holds out for both bytes even if they arrive apart.
  EXPECT_EQ(::recv(client.get(), buf, 2, MSG_WAITALL), 2);

  // The same port twice is refused, naming the address.
  auto twice = ListenTcp(l->addr);
  // The first listener is still open in `l`, so its port is taken.
  ASSERT_FALSE(twice);
  // rfind from position 0 tests for a prefix; the rest of the message is left open, and the cause
  // is checked through the error number.
  EXPECT_EQ(twice.error().message().rfind("bind " + l->addr + ": ", 0), 0u) << twice.error().message();
  EXPECT_EQ(twice.error().errnum(), EADDRINUSE);

  // No host: every IPv4 address.
  auto any = ListenTcp(":0");
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_EQ(Loopback(any->addr).IP(), "0.0.0.0");
  // In turn: no port, a name instead of a numeric address, and a port above 65535.
  for (const char* bad : {"127.0.0.1", "localhost:0", "127.0.0.1:99999"}) EXPECT_FALSE(ListenTcp(bad)) << bad;
}

TEST(NetListen, DatagramsAreAnsweredToTheirSenderAndThePollLoopEndsOnItsWaker) {
  auto udp = ListenUdp("127.0.0.1:0");
  ASSERT_TRUE(udp) << udp.error().message();
  UdpAddr server = Loopback(udp->addr);
  auto stop = MUST(Waker::Create());
  // Counted on the loop's thread and read on the test's, hence atomic; the two strings below are
  // shared the same way and take the mutex.
  std::atomic<int> handed{0};
  std::mutex mu;
  std::string seen_sender, seen_arrival;
  auto answer = [&](std::span<const uint8_t> d, const UdpAddr& from,
                    const UdpAddr& to) -> std::optional<std::vector<uint8_t>> {
    {
      std::lock_guard lk(mu);
      seen_sender = from.String();
      seen_arrival = to.String();
    }
    std::string text(d.begin(), d.end());
    // No value means no reply, which the "quiet" datagram relies on.
    if (text == "quiet") return std::nullopt;
    std::string reply = "re: " + text;
    return std::vector<uint8_t>(reply.begin(), reply.end());
  };
  // Two loops on one waker: both end when it is woken.
  auto other = MUST(ListenUdp("127.0.0.1:0"));
  // Gets no datagrams at all, so the waker is the one thing that can end this loop without an
  // error.
  std::jthread idle([&] {
    const int fds[] = {other.fd.get()};
    EXPECT_TRUE(PollLoop(fds, stop, [](int) {}));
  });
  std::jthread loop([&] {
    const int fds[] = {udp->fd.get()};
    EXPECT_TRUE(PollLoop(fds, stop, [&](int fd) {
      ++handed;
      AnswerDatagram(fd, answer);
    }));
  });

  UniqueFd client = Socket(SOCK_DGRAM);
  // "quiet" goes first on purpose: if it were answered, that reply would be the first to arrive
  // and the check for "re: ping" would fail.
  for (std::string msg : {"quiet", "ping"})
    ASSERT_EQ(::sendto(client.get(), msg.data(), msg.size(), 0, server.sa(), server.len), ssize_t(msg.size()));
  char buf[64];
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(client.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_GT(n, 0) << "no answer";
  EXPECT_EQ(std::string(buf, n), "re: ping") << "the unanswered datagram got an answer";
  // The client's socket is not connected, so it would accept a reply from another address too; the
  // source has to be compared here.
  EXPECT_EQ(AddrText(reinterpret_cast<sockaddr*>(&from), len), udp->addr) << "answered from another address";
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen_sender, LocalAddr(client.get()));
    EXPECT_EQ(seen_arrival, udp->addr) << "the address the datagram reached";
  }
  // Two datagrams, two calls, as AnswerDatagram reads one at a time. The count is already final,
  // because the loop raises it before it sends the reply received above.
  EXPECT_EQ(handed.load(), 2);

  // One wake for both threads: were the waker drained by the first loop to see it, the other join
  // could block forever.
  stop.Wake();
  loop.join();
  idle.join();
}

// A client that connects and never starts its handshake: a stop ends the
// server's wait at once, not after the handshake's time limit (a minute).
TEST(TlsServerAccept, AStopEndsAWaitingHandshake) {
  auto key = MUST(GeneratePrivateKey(KeyAlgorithm::kEd25519));
  auto cred = MUST(SelfSignedCert(key.view(), {.common_name = "test", .client_auth = false, .server_auth = true}));
  auto server = MUST(TlsServer::Create(cred));
  auto l = MUST(ListenTcp("127.0.0.1:0"));
  UdpAddr bound = Loopback(l.addr);
  UniqueFd silent = Socket(SOCK_STREAM);
  ASSERT_EQ(::connect(silent.get(), bound.sa(), bound.len), 0);
  auto conn = MUST(AcceptConn(l.fd.get()));

  std::stop_source stop;
  // Accept blocks, so it runs on its own thread while this one requests the stop. The lambda holds
  // references to `conn` and `server`, which must outlive it.
  auto accepted = std::async(std::launch::async, [&] {
    return server.Accept(std::move(conn.fd), conn.peer.String(), 60s, stop.get_token());
  });
  stop.request_stop();
  // The 10 seconds are well below the 60 given to Accept, so running into the handshake's own
  // limit cannot pass for a prompt stop.
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready) << "the handshake outlived the stop";
  // A stopped handshake comes back as a failed result, not as a connection.
  EXPECT_FALSE(accepted.get());

  // Already stopped: the handshake does not even wait.
  UniqueFd late = Socket(SOCK_STREAM);
  ASSERT_EQ(::connect(late.get(), bound.sa(), bound.len), 0);
  auto late_conn = MUST(AcceptConn(l.fd.get()));
  auto r = std::async(std::launch::async, [&] {
    // The same stop source, already triggered, so the token reads as stopped before Accept is
    // entered.
    return server.Accept(std::move(late_conn.fd), late_conn.peer.String(), 60s, stop.get_token());
  });
  ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(r.get());
}

}  // namespace
}  // namespace nv::net
