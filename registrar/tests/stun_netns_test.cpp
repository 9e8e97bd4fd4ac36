// The STUN port answers from the address each request reached, even when
// bound to all addresses: a NAT drops answers from any other address. Runs
// in a private network namespace of its own, where 127.0.0.2 is as local as
// 127.0.0.1 but not the address the kernel would pick for a reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "net/addr.h"
#include "registrar_process.h"

namespace nv {
namespace {

bool PrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return testing::Run("/usr/sbin/ip", {.args = {"link", "set", "lo", "up"}}).status == 0;
}

TEST(StunAddress, AnswersLeaveFromTheAddressTheRequestReached) {
  if (!PrivateNetwork()) GTEST_SKIP() << "no permission for a private network namespace";
  testing::TempDir dir;
  auto kg = testing::Run(testing::BinPath("nv-registrar"), {.args = {"keygen", "--key", dir / "k.key"}});
  ASSERT_EQ(kg.status, 0) << kg.err;
  auto reg = testing::Child::Start(testing::BinPath("nv-registrar"),
                                   {.args = {"serve", "--db", dir / "r.db", "--key", dir / "k.key", "--listen",
                                             "127.0.0.1:0", "--stun", "0.0.0.0:3478"}});
  ASSERT_TRUE(testing::WaitUntil([&] { return reg.Stderr().find("STUN listening on") != std::string::npos; }))
      << reg.Stderr();

  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  struct timeval tv {5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  for (const char* target : {"127.0.0.2", "127.0.0.1", "127.0.0.3"}) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3478);
    inet_pton(AF_INET, target, &to.sin_addr);
    uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_EQ(::sendto(fd.get(), req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 20);
    uint8_t buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GE(n, 20) << "no answer to a request for " << target;
    char got[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, got, sizeof got);
    EXPECT_STREQ(got, target);
    EXPECT_EQ(ntohs(from.sin_port), 3478);
    EXPECT_EQ(buf[0] << 8 | buf[1], 0x0101);
  }
}

// A request whose source is the very address it reached can only have come
// from the registrar's host, or from someone forging that source to turn the
// registrar against itself: it is not answered. The host's clients ask over
// loopback and are answered.
TEST(StunAddress, RequestsFromTheRegistrarsOwnAddressAreNotAnswered) {
  if (!PrivateNetwork()) GTEST_SKIP() << "no permission for a private network namespace";
  ASSERT_EQ(testing::Run("/usr/sbin/ip", {.args = {"addr", "add", "10.77.0.1/32", "dev", "lo"}}).status, 0);
  testing::TempDir dir;
  auto kg = testing::Run(testing::BinPath("nv-registrar"), {.args = {"keygen", "--key", dir / "k.key"}});
  ASSERT_EQ(kg.status, 0) << kg.err;
  auto reg = testing::Child::Start(testing::BinPath("nv-registrar"),
                                   {.args = {"serve", "--db", dir / "r.db", "--key", dir / "k.key", "--listen",
                                             "127.0.0.1:0", "--stun", "0.0.0.0:3478"}});
  ASSERT_TRUE(testing::WaitUntil([&] { return reg.Stderr().find("STUN listening on") != std::string::npos; }))
      << reg.Stderr();

  struct Case {
    const char* source;
    bool answered;
  } cases[] = {
      {"10.77.0.1", false},
      {"127.0.0.1", true},
  };
  for (const auto& c : cases) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, c.source, &local.sin_addr);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << c.source;
    struct timeval tv {1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3478);
    inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
    uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_EQ(::sendto(fd.get(), req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 20);
    uint8_t buf[512];
    EXPECT_EQ(::recv(fd.get(), buf, sizeof buf, 0) >= 20, c.answered) << "from " << c.source;
  }
  EXPECT_TRUE(reg.Running());
}

// A UDP socket of the test bound to `local` ("ip" or "ip:port"), waiting
// at most 300 ms for each datagram.
UniqueFd UdpFrom(const std::string& local) {
  auto a = MUST(net::ParseAddr(local.find(':') == std::string::npos ? local + ":0" : local));
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(fd.get(), a.sa(), a.len), 0) << local << ": " << std::strerror(errno);
  struct timeval tv {0, 300'000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

const uint8_t kBindingRequest[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void Ask(int fd, const net::UdpAddr& stun) {
  ASSERT_EQ(::sendto(fd, kBindingRequest, sizeof kBindingRequest, 0, stun.sa(), stun.len), 20);
}

// Answers that arrive until 300 ms pass without one; their bytes in `bytes`.
int Answers(int fd, size_t* bytes = nullptr) {
  int n = 0;
  uint8_t buf[512];
  while (true) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return n;
    ++n;
    if (bytes) *bytes += static_cast<size_t>(got);
  }
}

// A flood of Binding requests from one source gets a burst of answers, then
// a trickle, while another source is answered all along; the host's own
// clients on loopback are not held to it.
TEST(StunAddress, AnswersPerSourceAreBounded) {
  if (!PrivateNetwork()) GTEST_SKIP() << "no permission for a private network namespace";
  for (const char* a : {"10.77.0.1/32", "10.77.0.2/32", "10.77.0.3/32"})
    ASSERT_EQ(testing::Run("/usr/sbin/ip", {.args = {"addr", "add", a, "dev", "lo"}}).status, 0) << a;
  using Clock = std::chrono::steady_clock;
  constexpr int kRequests = 400, kRate = 10, kBurst = 20;
  testing::TempDir dir;
  auto kg = testing::Run(testing::BinPath("nv-registrar"), {.args = {"keygen", "--key", dir / "k.key"}});
  ASSERT_EQ(kg.status, 0) << kg.err;
  auto reg = testing::Child::Start(
      testing::BinPath("nv-registrar"),
      {.args = {"serve", "--db", dir / "r.db", "--key", dir / "k.key", "--listen", "127.0.0.1:0", "--stun",
                "0.0.0.0:3478", "--stun-rate", std::to_string(kRate), "--stun-burst", std::to_string(kBurst)}});
  ASSERT_TRUE(testing::WaitUntil([&] { return reg.Stderr().find("STUN listening on") != std::string::npos; }))
      << reg.Stderr();
  auto figures = [&] {
    std::string status = testing::ReadFileOr(fmt::format("/proc/{}/status", reg.pid()));
    std::smatch t, r;
    std::regex_search(status, t, std::regex(R"(\nThreads:\s+(\d+))"));
    std::regex_search(status, r, std::regex(R"(\nVmRSS:\s+(\d+) kB)"));
    return fmt::format("{} threads, VmRSS {} MiB", t.size() > 1 ? t[1].str() : "?",
                       r.size() > 1 ? std::stol(r[1]) / 1024 : -1);
  };
  const auto stun = MUST(net::ParseAddr("10.77.0.1:3478"));
  const std::string before = figures();

  UniqueFd flooder = UdpFrom("10.77.0.2"), other = UdpFrom("10.77.0.3"), local = UdpFrom("127.0.0.1");
  const auto t0 = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    Ask(flooder.get(), stun);
    // In the middle of the flood (at its end, the registrar's receive
    // buffer may be full and the kernel drop it).
    if (i == kBurst * 2) Ask(other.get(), stun);
  }
  const double sending = std::chrono::duration<double>(Clock::now() - t0).count();
  size_t answered_bytes = 0;
  const int answered = Answers(flooder.get(), &answered_bytes);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string during = figures();
  EXPECT_EQ(Answers(other.get()), 1) << "another source was not answered during the flood";
  std::printf("STUN flood: %d requests (%zu bytes) in %.3f s from one source: %d answers (%zu bytes, %.2f times the "
              "flood's bytes); registrar before %s, during %s\n",
              kRequests, kRequests * sizeof kBindingRequest, sending, answered, answered_bytes,
              static_cast<double>(answered_bytes) / static_cast<double>(kRequests * sizeof kBindingRequest),
              before.c_str(), during.c_str());
  EXPECT_GE(answered, kBurst);
  EXPECT_LE(answered, kBurst + static_cast<int>(kRate * elapsed) + 1);

  // The host's own client asks over loopback as often as it likes.
  const auto stun_lo = MUST(net::ParseAddr("127.0.0.1:3478"));
  for (int i = 0; i < 2 * kBurst; ++i) Ask(local.get(), stun_lo);
  EXPECT_EQ(Answers(local.get()), 2 * kBurst);

  // Not even loopback is answered from the registrar's own TLS port.
  std::smatch tls;
  const std::string log = reg.Stderr();
  ASSERT_TRUE(std::regex_search(log, tls, std::regex(R"(TLS listening on (\S+))"))) << log;
  UniqueFd itself = UdpFrom(tls[1].str());
  Ask(itself.get(), stun_lo);
  EXPECT_EQ(Answers(itself.get()), 0) << "answered a request from the registrar's own service address";

  // Quiet for a while, the flooding source is answered again.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Ask(flooder.get(), stun);
  EXPECT_EQ(Answers(flooder.get()), 1) << "the bucket did not refill";
  EXPECT_TRUE(reg.Running());
}

}  // namespace
}  // namespace nv
