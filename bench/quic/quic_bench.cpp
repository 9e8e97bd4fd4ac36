// Bulk throughput of one QUIC stream over loopback, next to TLS 1.3 over TCP
// with GnuTLS and the same cipher, measured in the same run. Prints figures;
// passes or fails nothing.
//
//   nv-bench-quic [--bytes N] [--only quic|tcp]
//
// CPU time is the whole process (sender and receiver together), per GiB
// moved.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "p2p/cert.h"
#include "p2p/quic_session.h"

using namespace nv;
using namespace nv::p2p;

namespace {

constexpr size_t kChunk = 256 * 1024;

struct Figures {
  double seconds = 0;
  double cpu = 0;
};

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

UniqueFd Udp() {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

sockaddr_storage Local(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss;
}

Result<Figures> RunQuic(uint64_t bytes, std::string& cipher) {
  EphemeralCert a = TRY(GenerateEphemeralCert());
  EphemeralCert b = TRY(GenerateEphemeralCert());
  UniqueFd cfd = Udp(), sfd = Udp();
  const sockaddr_storage caddr = Local(cfd.get()), saddr = Local(sfd.get());
  auto server_f = std::async(std::launch::async, [&, fd = std::move(sfd)]() mutable {
    return StartQUIC(std::move(fd), caddr, b, a.fingerprint, false);
  });
  auto client = TRY(StartQUIC(std::move(cfd), saddr, a, b.fingerprint, true));
  auto server = TRY(server_f.get());
  cipher = client->TlsDescription();

  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto sink = std::async(std::launch::async, [&]() -> Result<uint64_t> {
    Stream st = TRY(server->AcceptStream());
    std::vector<uint8_t> buf(kChunk);
    uint64_t got = 0;
    for (;;) {
      size_t n = TRY(st.Read(buf));
      if (n == 0) break;
      got += n;
    }
    TRY(st.Write(std::vector<uint8_t>{1}));
    TRY(st.CloseWrite());
    return got;
  });
  Stream st = TRY(client->OpenStream());
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  for (uint64_t sent = 0; sent < bytes; sent += kChunk) {
    TRY(st.Write(std::span(chunk).first(std::min<uint64_t>(kChunk, bytes - sent))));
  }
  TRY(st.CloseWrite());
  std::vector<uint8_t> ack(1);
  TRY(st.Read(ack));
  const uint64_t got = TRY(sink.get());
  const auto t1 = std::chrono::steady_clock::now();
  if (got != bytes) return Fail(Errorf("receiver got {} bytes of {}", got, bytes));
  client->Close(0, "done");
  return Figures{std::chrono::duration<double>(t1 - t0).count(), CpuSeconds() - cpu0};
}

struct Tls {
  gnutls_session_t s = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ~Tls() {
    if (s) gnutls_deinit(s);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

Result<void> SetupTls(Tls& t, const EphemeralCert& cert, bool server, int fd, const std::string& priority) {
  gnutls_certificate_allocate_credentials(&t.cred);
  gnutls_datum_t c{reinterpret_cast<uint8_t*>(const_cast<char*>(cert.cert_pem.data())),
                   unsigned(cert.cert_pem.size())};
  gnutls_datum_t k{const_cast<uint8_t*>(cert.key_pem.data()), unsigned(cert.key_pem.size())};
  gnutls_certificate_set_x509_key_mem2(t.cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
  gnutls_init(&t.s, server ? GNUTLS_SERVER : GNUTLS_CLIENT);
  int rc = gnutls_priority_set_direct(t.s, priority.c_str(), nullptr);
  if (rc < 0) return Fail(Errorf("priority {}: {}", priority, gnutls_strerror(rc)));
  gnutls_credentials_set(t.s, GNUTLS_CRD_CERTIFICATE, t.cred);
  gnutls_session_set_verify_function(t.s, [](gnutls_session_t) { return 0; });
  gnutls_transport_set_int(t.s, fd);
  do {
    rc = gnutls_handshake(t.s);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  if (rc < 0) return Fail(Errorf("TLS handshake: {}", gnutls_strerror(rc)));
  return {};
}

Result<Figures> RunTcp(uint64_t bytes, const std::string& cipher, std::string& desc) {
  EphemeralCert cert = TRY(GenerateEphemeralCert());
  UniqueFd lfd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(lfd.get(), 1) < 0) {
    return Fail(LastErrno());
  }
  const sockaddr_storage addr = Local(lfd.get());
  const std::string priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+" + cipher;
  UniqueFd cfd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(cfd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_in)) < 0) return Fail(LastErrno());
  UniqueFd sfd(accept(lfd.get(), nullptr, nullptr));
  Tls server, client;
  auto hs = std::async(std::launch::async, [&] { return SetupTls(server, cert, true, sfd.get(), priority); });
  TRY(SetupTls(client, cert, false, cfd.get(), priority));
  TRY(hs.get());
  char* d = gnutls_session_get_desc(client.s);
  desc = d ? d : "";
  gnutls_free(d);

  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto sink = std::async(std::launch::async, [&]() -> uint64_t {
    std::vector<uint8_t> buf(kChunk);
    uint64_t got = 0;
    while (got < bytes) {
      ssize_t n = gnutls_record_recv(server.s, buf.data(), buf.size());
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) break;
      got += uint64_t(n);
    }
    return got;
  });
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  for (uint64_t sent = 0; sent < bytes;) {
    ssize_t n = gnutls_record_send(client.s, chunk.data(), std::min<uint64_t>(kChunk, bytes - sent));
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return Fail(Errorf("TLS send: {}", gnutls_strerror(int(n))));
    sent += uint64_t(n);
  }
  const uint64_t got = sink.get();
  const auto t1 = std::chrono::steady_clock::now();
  if (got != bytes) return Fail(Errorf("receiver got {} bytes of {}", got, bytes));
  return Figures{std::chrono::duration<double>(t1 - t0).count(), CpuSeconds() - cpu0};
}

void Print(const char* what, const std::string& desc, uint64_t bytes, const Figures& f) {
  const double gib = double(bytes) / double(1ull << 30);
  std::printf("%-8s %s\n         %llu bytes in %.2f s = %.1f MB/s, CPU %.2f s per GiB (both ends)\n", what,
              desc.c_str(), static_cast<unsigned long long>(bytes), f.seconds, double(bytes) / f.seconds / 1e6,
              f.cpu / gib);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 1ull << 30;
  std::string only;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc) bytes = std::stoull(argv[++i]);
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
  }
  SetLogOutput(nullptr);
  std::string quic_desc, tcp_desc;
  std::string cipher = "AES-256-GCM";
  Figures q{}, t{};
  if (only != "tcp") {
    auto r = RunQuic(bytes, quic_desc);
    if (!r) {
      std::fprintf(stderr, "QUIC: %s\n", r.error().message().c_str());
      return 1;
    }
    q = *r;
    Print("QUIC", quic_desc, bytes, q);
    // The cipher QUIC negotiated is the last "(...)" of its description.
    auto open = quic_desc.rfind('(');
    auto close = quic_desc.rfind(')');
    if (open != std::string::npos && close > open) cipher = quic_desc.substr(open + 1, close - open - 1);
  }
  if (only != "quic") {
    auto r = RunTcp(bytes, cipher, tcp_desc);
    if (!r) {
      std::fprintf(stderr, "TLS/TCP: %s\n", r.error().message().c_str());
      return 1;
    }
    t = *r;
    Print("TLS/TCP", tcp_desc, bytes, t);
  }
  if (only.empty()) {
    std::printf("QUIC / TLS-over-TCP: throughput %.2f, CPU per GiB %.2f\n", t.seconds / q.seconds, q.cpu / t.cpu);
  }
  return 0;
}
