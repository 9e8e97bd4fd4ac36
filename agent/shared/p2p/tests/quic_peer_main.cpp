// A peer agent's transport for tests that need the other end in another
// process (to kill it, or to place it in another network namespace).
//
//   nv-quic-peer --bind IP:PORT --dir DIR --name NAME --peer-name OTHER
//                [--initiator --peer IP:PORT] [--mode echo|sink]
//                [--idle-ms N] [--keepalive-ms N] [--send N]
//
// It writes DIR/NAME.addr and DIR/NAME.fp (its socket's address and its
// certificate's fingerprint), waits for DIR/OTHER.fp, opens the session,
// then serves every stream the peer opens: "echo" sends back what it reads,
// "sink" answers with the SHA-256 (hex) and byte count of what it read.
// With --send N (initiator), it instead opens one stream, sends N bytes of
// PeerBlock data (tests/transfer_data.h), prints the peer's answer on standard output and exits.
// Files appear whole (written under another name, then renamed).
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/primitives.h"
#include "base/log.h"
#include "p2p/quic_session.h"
#include "p2p/tests/transfer_data.h"

using namespace nv;
using namespace nv::p2p;

namespace {

void WriteWhole(const std::string& path, const std::string& text) {
  {
    std::ofstream f(path + ".tmp");
    f << text;
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 1500; i++) {
    std::ifstream f(path);
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      return ss.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

int SendAndReport(Session& s, uint64_t n) {
  auto st = s.OpenStream();
  if (!st) return 1;
  for (uint64_t off = 0, i = 0; off < n; off += 1 << 20, i++) {
    auto b = testutil::PeerBlock(i);
    auto w = st->Write(std::span(b).first(std::min<uint64_t>(b.size(), n - off)));
    if (!w) {
      std::fprintf(stderr, "send: %s\n", w.error().message().c_str());
      return 1;
    }
  }
  if (!st->CloseWrite()) return 1;
  auto answer = ReadJSON(*st);
  if (!answer) {
    std::fprintf(stderr, "answer: %s\n", answer.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", json::Dump(*answer).c_str());
  std::fflush(stdout);
  s.Close(0, "done");
  return 0;
}

void Serve(Stream st, const std::string& mode) {
  std::vector<uint8_t> buf(256 * 1024);
  if (mode == "echo") {
    for (;;) {
      auto n = st.Read(buf);
      if (!n || *n == 0) break;
      if (!st.Write({buf.data(), *n})) return;
    }
    (void)st.CloseWrite();
    return;
  }
  auto got = testutil::DigestToEnd(st);
  if (!got) {
    Logf("[peer] read failed: {}", got.error().message());
    return;
  }
  (void)WriteJSON(st, Json{{"sha256", got->sha256}, {"bytes", got->bytes}});
  (void)st.CloseWrite();
  // Keep the stream until the peer has read the answer.
  (void)st.Read(buf);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bind_addr = "127.0.0.1:0", dir, name, peer_name, peer_addr, mode = "echo";
  bool initiator = false;
  uint64_t send_bytes = 0;
  QuicOptions opts;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--bind") bind_addr = next();
    else if (a == "--dir") dir = next();
    else if (a == "--name") name = next();
    else if (a == "--peer-name") peer_name = next();
    else if (a == "--peer") peer_addr = next();
    else if (a == "--initiator") initiator = true;
    else if (a == "--mode") mode = next();
    else if (a == "--idle-ms") opts.idle_timeout = std::chrono::milliseconds(std::stoi(next()));
    else if (a == "--keepalive-ms") opts.keep_alive = std::chrono::milliseconds(std::stoi(next()));
    else if (a == "--send") send_bytes = std::stoull(next());
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  auto bind_to = ParseAddr(bind_addr);
  if (!bind_to) {
    std::fprintf(stderr, "%s\n", bind_to.error().message().c_str());
    return 2;
  }
  UniqueFd fd(socket(bind_to->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&*bind_to), sizeof(sockaddr_in)) != 0) {
    std::perror("bind");
    return 1;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
  auto cert = GenerateEphemeralCert();
  if (!cert) return 1;
  WriteWhole(dir + "/" + name + ".addr", AddrString(local));
  WriteWhole(dir + "/" + name + ".fp", cert->fingerprint);
  const std::string pin = WaitForFile(dir + "/" + peer_name + ".fp");
  if (pin.empty()) return 1;
  sockaddr_storage peer{};
  if (initiator) {
    auto p = ParseAddr(peer_addr);
    if (!p) return 2;
    peer = *p;
  }
  auto session = StartQUIC(std::move(fd), peer, *cert, pin, initiator, opts);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().message().c_str());
    return 1;
  }
  if (send_bytes > 0) return SendAndReport(**session, send_bytes);
  std::vector<std::jthread> tasks;
  for (;;) {
    auto st = (*session)->AcceptStream();
    if (!st) break;
    tasks.emplace_back([s = std::move(*st), mode]() mutable { Serve(std::move(s), mode); });
  }
  return 0;
}
