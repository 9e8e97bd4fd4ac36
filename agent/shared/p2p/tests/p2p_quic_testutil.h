// Helpers shared by the QUIC session tests: loopback sockets, a pinned pair
// of sessions, test data.
#pragma once

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "p2p/framing.h"
#include "p2p/quic_session.h"
#include "p2p/tests/quic_lossy_link.h"
#include "p2p/tests/transfer_data.h"

namespace nv::p2p::testutil {

using namespace std::chrono_literals;

inline UniqueFd LoopbackUdp() {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

inline sockaddr_storage LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss;
}

inline void SendDatagram(int from_fd, const sockaddr_storage& to, std::string_view bytes) {
  sendto(from_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
}

// Log lines written while it lives.
class LogCapture {
 public:
  // Debug lines included.
  LogCapture() {
    SetDebugLogging(true);
    SetLogOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_ += line;
    });
  }
  ~LogCapture() {
    SetLogOutput(nullptr);
    SetDebugLogging(false);
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// What each side of a test pair presents and expects. Defaults make a
// well-matched pair.
struct PairSpec {
  bool client_has_cert = true;
  std::string client_pins;  // empty: the server's real fingerprint
  std::string server_pins;  // empty: the client's real fingerprint
  QuicOptions opts;
};

struct Pair {
  Result<std::shared_ptr<Session>> client = Fail(Error("not started"));
  Result<std::shared_ptr<Session>> server = Fail(Error("not started"));
  sockaddr_storage client_addr{}, server_addr{};
};

// A pair on the given sockets (bound, and each able to reach the other).
inline Pair StartPairOn(UniqueFd cfd, UniqueFd sfd, const PairSpec& spec = {}) {
  EphemeralCert client_cert = MUST(GenerateEphemeralCert());
  EphemeralCert server_cert = MUST(GenerateEphemeralCert());
  std::string client_pins = spec.client_pins.empty() ? server_cert.fingerprint : spec.client_pins;
  std::string server_pins = spec.server_pins.empty() ? client_cert.fingerprint : spec.server_pins;
  if (!spec.client_has_cert) {
    client_cert.cert_pem.clear();
  }
  Pair p;
  p.client_addr = LocalOf(cfd.get());
  p.server_addr = LocalOf(sfd.get());
  auto server = std::async(std::launch::async, [&, fd = std::move(sfd)]() mutable {
    return StartQUIC(std::move(fd), p.client_addr, server_cert, server_pins, false, spec.opts);
  });
  p.client = StartQUIC(std::move(cfd), p.server_addr, client_cert, client_pins, true, spec.opts);
  p.server = server.get();
  return p;
}

inline Pair StartPair(const PairSpec& spec = {}) { return StartPairOn(LoopbackUdp(), LoopbackUdp(), spec); }

// Reads a stream to its end. A stream that stalls fails the read after a
// minute rather than hanging the test.
inline Result<std::vector<uint8_t>> ReadAll(Stream& s) {
  s.SetReadDeadline(Clock::now() + 60s);
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    size_t n = TRY(s.Read(buf));
    if (n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

// One stream of `bytes` from a to b over the link; the receiver answers
// with its digest.
//
// A stall fails it: no write taken and no byte read for `kStall`. Slow
// progress does not: across a lossy link the congestion controller now and
// then settles at a fraction of the link's speed (it reads more than 2 % of
// loss as congestion) and stays there, so a bound on the whole transfer would
// judge the library's controller, not whether every byte gets across.
// Progress is printed every 20 s, for the slow runs.
inline void SendAcross(const LossyLink& link, const QuicOptions& opts, size_t bytes) {
  constexpr auto kStall = 60s;
  EphemeralCert a = MUST(GenerateEphemeralCert());
  EphemeralCert b = MUST(GenerateEphemeralCert());
  auto bound = [](const char* ip) -> Result<UniqueFd> {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return Fail(LastErrno());
    return fd;
  };
  UniqueFd cfd = MUST(link.InA([&] { return bound(LossyLink::kAddrA); }));
  UniqueFd sfd = MUST(link.InB([&] { return bound(LossyLink::kAddrB); }));
  const sockaddr_storage caddr = LocalOf(cfd.get()), saddr = LocalOf(sfd.get());
  auto server_f = std::async(std::launch::async, [&, fd = std::move(sfd)]() mutable {
    return link.InB([&] { return StartQUIC(std::move(fd), caddr, b, a.fingerprint, false, opts); });
  });
  auto client = link.InA([&] { return StartQUIC(std::move(cfd), saddr, a, b.fingerprint, true, opts); });
  auto server = server_f.get();
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(server) << server.error().message();

  const std::vector<uint8_t> data = Pattern(bytes, uint32_t(bytes));
  auto sink = std::async(std::launch::async, [&]() -> Result<void> {
    Stream st = TRY((*server)->AcceptStream(Clock::now() + 60s));
    FuncReader guarded([&](std::span<uint8_t> buf) {
      st.SetReadDeadline(Clock::now() + kStall);
      return st.Read(buf);
    });
    Digested got = TRY(DigestToEnd(guarded));
    TRY(WriteJSON(st, Json{{"sha", got.sha256}, {"n", got.bytes}}));
    TRY(st.CloseWrite());
    return {};
  });
  auto st = (*client)->OpenStream();
  ASSERT_TRUE(st);
  const auto start = Clock::now();
  auto report = start + 20s;
  // Writes of odd sizes, so that no write lines up with a chunk or a packet.
  for (size_t off = 0, n = 777'777; off < data.size(); off += n) {
    st->SetWriteDeadline(Clock::now() + kStall);
    auto w = st->Write(std::span(data).subspan(off, std::min(n, data.size() - off)));
    // A stall is told apart from an ended connection, and the link says
    // how much it dropped.
    ASSERT_TRUE(w) << "after " << off << " of " << data.size() << " bytes: " << w.error().message()
                   << "; connection: " << ((*client)->Lost() ? (*client)->CloseError()->message() : "up")
                   << "; link passed " << link.passed() << " packets, dropped " << link.dropped();
    if (Clock::now() >= report) {
      report += 20s;
      fprintf(stderr, "%.0f s: %zu of %zu bytes written; link passed %llu packets, dropped %llu\n",
              std::chrono::duration<double>(Clock::now() - start).count(), std::min(off + n, data.size()), data.size(),
              (unsigned long long)link.passed(), (unsigned long long)link.dropped());
    }
  }
  ASSERT_TRUE(st->CloseWrite());
  st->SetReadDeadline(Clock::now() + kStall);
  auto answer = ReadJSON(*st);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)["n"], bytes);
  EXPECT_EQ((*answer)["sha"], Sha256(data));
  auto done = sink.get();
  EXPECT_TRUE(done) << done.error().message();
}

}  // namespace nv::p2p::testutil
