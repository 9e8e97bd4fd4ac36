// Bulk throughput of one QUIC stream next to TLS 1.3 over TCP with GnuTLS
// and the same cipher, measured in the same run. Prints figures; passes or
// fails nothing.
//
//   nv-bench-quic [--bytes N] [--runs N] [--max-packet N] [--cc NAMES] [--only quic|path|fixed|tcp]
//   nv-bench-quic --lossy [--seconds S] [--loss P] [--delay-ms D] [--runs N] [--cc NAMES]
//
// --send-buffer N and --retain-buffer N set the QUIC senders' buffers per
// stream: bytes not yet sent, and all bytes held until acknowledged
// (default: the sessions' own).
//
// On loopback each run moves --bytes through QUIC with packets sized by the
// path, through QUIC with packets of --max-packet bytes (1452 unless told),
// and through TLS over TCP; CPU time is the whole process (sender and
// receiver together), per GiB moved. With --lossy each run sends for
// --seconds through a link between two network namespaces that drops
// --loss of the packets each way and delays the rest by --delay-ms each way
// (p2p/tests/quic_lossy_link.h), and counts what arrived in that time.
// NAMES is a comma-separated list of reno, cubic, bbr, bbr2 (default: the
// sessions' own choice); each is run.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "p2p/cert.h"
#include "p2p/quic_session.h"
#include "p2p/tests/quic_lossy_link.h"

using namespace nv;
using namespace nv::p2p;
using testutil::LossyLink;

namespace {

// The size of one application read or write, the same for QUIC and TCP so that neither gains from
// larger calls.
constexpr size_t kChunk = 256 * 1024;

// The units differ on purpose to match the labels: MBps divides by 10^6, CpuPerGiB by 2^30. For 1
// GiB in 2 s with 3 s of CPU they give 536.9 MB/s and 3.00 CPU s/GiB.
struct Figures {
  double seconds = 0;
  double cpu = 0;
  uint64_t bytes = 0;  // what arrived
  double MBps() const { return double(bytes) / seconds / 1e6; }
  double CpuPerGiB() const { return cpu / (double(bytes) / double(1ull << 30)); }
};

// User plus system time of all threads so far; callers take the difference of two readings.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The port stays 0 from the zeroed address, so the kernel picks a free one; Local reads it back
// for the peer to use.
Result<UniqueFd> Socket(int type, const char* ip) {
  UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(LastErrno());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return Fail(LastErrno());
  return fd;
}

sockaddr_storage Local(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss;
}

// Where a measurement runs: loopback in this namespace, or the two ends of
// a lossy link.
struct Place {
  // Null means loopback. The pointer is borrowed, so the link must outlive the Place.
  const LossyLink* link = nullptr;
  const char* client_ip() const { return link ? LossyLink::kAddrA : "127.0.0.1"; }
  const char* server_ip() const { return link ? LossyLink::kAddrB : "127.0.0.1"; }
  // Runs f in the client end's namespace, or directly on loopback. A socket belongs to the
  // namespace it was created in, so once made here it can be used from a thread in another one.
  template <typename F>
  auto AtClient(F&& f) const {
    return link ? link->InA(std::forward<F>(f)) : f();
  }
  template <typename F>
  auto AtServer(F&& f) const {
    return link ? link->InB(std::forward<F>(f)) : f();
  }
};

// How much a run moves: a fixed amount, or whatever arrives before a
// deadline.
struct Amount {
  // When time is set the run is timed and bytes is not looked at.
  uint64_t bytes = 0;
  std::optional<std::chrono::seconds> time;
};

// Starts a session at each end, sends over one stream from this thread and counts on a second one.
// A fixed amount ends with the receiver's one-byte answer, a timed run at the deadline. The cipher
// argument receives the client's whole TLS description, from which main cuts the name.
Result<Figures> RunQuic(const Place& at, const Amount& amount, const QuicOptions& opts, std::string& cipher) {
  EphemeralCert a = TRY(GenerateEphemeralCert());
  EphemeralCert b = TRY(GenerateEphemeralCert());
  UniqueFd cfd = TRY(at.AtClient([&] { return Socket(SOCK_DGRAM, at.client_ip()); }));
  UniqueFd sfd = TRY(at.AtServer([&] { return Socket(SOCK_DGRAM, at.server_ip()); }));
  // Both sockets must be bound before either session starts, since each StartQUIC is given the
  // other's address and port.
  const sockaddr_storage caddr = Local(cfd.get()), saddr = Local(sfd.get());
  // The sessions start in their ends' namespaces: the route to the peer
  // decides the packet size there.
  auto server_f = std::async(std::launch::async, [&, fd = std::move(sfd)]() mutable {
    return at.AtServer([&] { return StartQUIC(std::move(fd), caddr, b, a.fingerprint, false, opts); });
  });
  // The client starts here while the server starts on its own thread, so neither call has to
  // return before the other is made. Each end is given the fingerprint of the other's certificate.
  auto client = TRY(at.AtClient([&] { return StartQUIC(std::move(cfd), saddr, a, b.fingerprint, true, opts); }));
  auto server = TRY(server_f.get());
  cipher = client->TlsDescription();

  // Read after both sessions are up, so that certificates and handshakes do not count in the
  // figures.
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  // An empty deadline means a run by amount; the code below tests it to tell the two modes apart.
  const Deadline until = amount.time ? Deadline(t0 + *amount.time) : std::nullopt;
  auto sink = std::async(std::launch::async, [&]() -> Result<uint64_t> {
    Stream st = TRY(server->AcceptStream());
    st.SetReadDeadline(until);
    std::vector<uint8_t> buf(kChunk);
    uint64_t got = 0;
    for (;;) {
      auto n = st.Read(buf);
      // In a timed run the deadline is the normal end, so the count so far is the result and not
      // an error.
      if (!n && until && n.error().is(kDeadlineExceeded)) return got;
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      got += *n;
    }
    // Sent after the end of the stream was read, so the client's clock stops once the data has
    // arrived and not when it was merely handed to the session.
    TRY(st.Write(std::vector<uint8_t>{1}));
    TRY(st.CloseWrite());
    return got;
  });
  Stream st = TRY(client->OpenStream());
  st.SetWriteDeadline(until);
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  // A fixed amount is cut to fit at the end: 600000 bytes go out as 262144, 262144 and 75712. A
  // timed run writes whole chunks until the write deadline ends it.
  for (uint64_t sent = 0; until || sent < amount.bytes; sent += kChunk) {
    auto w = st.Write(std::span(chunk).first(until ? kChunk : std::min<uint64_t>(kChunk, amount.bytes - sent)));
    if (!w && until && w.error().is(kDeadlineExceeded)) break;
    if (!w) return Fail(w.error());
  }
  // Closing the sending side is what makes the sink's Read return 0; without it the sink would
  // never answer and the wait for the byte would not end.
  if (!until) {
    TRY(st.CloseWrite());
    std::vector<uint8_t> ack(1);
    TRY(st.Read(ack));
  }
  const uint64_t got = TRY(sink.get());
  // A timed run is divided by its set length, not by the moment the threads noticed the deadline,
  // because the sink counted nothing after it.
  const auto t1 = until ? *until : std::chrono::steady_clock::now();
  if (!until && got != amount.bytes) return Fail(Errorf("receiver got {} bytes of {}", got, amount.bytes));
  const double cpu = CpuSeconds() - cpu0;
  client->Close(0, "done");
  return Figures{std::chrono::duration<double>(t1 - t0).count(), cpu, got};
}

// Frees the session before the credentials, because GnuTLS keeps a pointer to the credentials in
// the session and does not copy them. The null checks cover a setup that stopped halfway.
struct Tls {
  gnutls_session_t s = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ~Tls() {
    if (s) gnutls_deinit(s);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// Sets up one end and completes its handshake on a connected socket. It blocks until the peer
// answers, so the two ends must run on different threads.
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
  // Returning 0 accepts the certificate the peer shows. Both ends are in this process and use one
  // made for this run.
  gnutls_session_set_verify_function(t.s, [](gnutls_session_t) { return 0; });
  gnutls_transport_set_int(t.s, fd);
  // A non-fatal result, such as an interrupted call, means the handshake is to be called again;
  // only a fatal one ends it as a failure.
  do {
    rc = gnutls_handshake(t.s);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  if (rc < 0) return Fail(Errorf("TLS handshake: {}", gnutls_strerror(rc)));
  return {};
}

// Waits on a blocked send or receive at most this long, to look at the
// deadline again.
void SetTimeouts(int fd) {
  // The second field is in microseconds: 100'000 is 100 ms. A call that runs into it comes back as
  // GNUTLS_E_AGAIN, and the loops in RunTcp then check the clock before they retry.
  timeval tv{0, 100'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The TCP counterpart of RunQuic: the same chunk size, one sending and one counting thread, and a
// clock that starts after the handshake. The desc argument receives GnuTLS's description of the
// session.
Result<Figures> RunTcp(const Place& at, const Amount& amount, const std::string& cc, const std::string& cipher,
                       std::string& desc) {
  EphemeralCert cert = TRY(GenerateEphemeralCert());
  UniqueFd lfd = TRY(at.AtServer([&] { return Socket(SOCK_STREAM, at.server_ip()); }));
  if (listen(lfd.get(), 1) < 0) return Fail(LastErrno());
  const sockaddr_storage addr = Local(lfd.get());
  // Removes all versions and ciphers and adds back one of each, so the handshake either uses this
  // cipher or fails; it cannot settle on another.
  const std::string priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+" + cipher;
  UniqueFd cfd = TRY(at.AtClient([&] { return Socket(SOCK_STREAM, at.client_ip()); }));
  // Set before connecting, and on the listening socket because Linux passes its congestion control
  // on to the sockets it accepts.
  for (int fd : {lfd.get(), cfd.get()}) {
    if (!cc.empty() && setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc.data(), socklen_t(cc.size())) < 0) {
      return Fail(Error::FromErrno(errno, "TCP_CONGESTION " + cc));
    }
  }
  // The kernel completes the connection through the listen backlog, so one thread can connect
  // first and accept afterwards.
  if (connect(cfd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_in)) < 0) return Fail(LastErrno());
  UniqueFd sfd(accept(lfd.get(), nullptr, nullptr));
  // Declared after the sockets, so the sessions are released before the descriptors they use.
  Tls server, client;
  // Each handshake waits for messages from the other, hence the server's on a second thread while
  // the client's runs here.
  auto hs = std::async(std::launch::async, [&] { return SetupTls(server, cert, true, sfd.get(), priority); });
  TRY(SetupTls(client, cert, false, cfd.get(), priority));
  TRY(hs.get());
  char* d = gnutls_session_get_desc(client.s);
  desc = d ? d : "";
  gnutls_free(d);
  const bool timed = amount.time.has_value();
  if (timed) {
    SetTimeouts(cfd.get());
    SetTimeouts(sfd.get());
  }

  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  // Equals t0 in a run by amount, where over() checks timed first and does not use it.
  const auto until = t0 + amount.time.value_or(std::chrono::seconds(0));
  auto over = [&] { return timed && std::chrono::steady_clock::now() >= until; };
  auto sink = std::async(std::launch::async, [&]() -> uint64_t {
    std::vector<uint8_t> buf(kChunk);
    uint64_t got = 0;
    // A fixed amount ends by count, so the sender need not close the TLS session for the sink to
    // finish.
    while ((timed || got < amount.bytes) && !over()) {
      ssize_t n = gnutls_record_recv(server.s, buf.data(), buf.size());
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) break;
      got += uint64_t(n);
    }
    return got;
  });
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  // The step is left out of the loop head because a send may take less than it is given: a TLS
  // record holds at most 16384 bytes, so a 262144-byte chunk needs 16 calls or more.
  for (uint64_t sent = 0; (timed || sent < amount.bytes) && !over();) {
    ssize_t n = gnutls_record_send(client.s, chunk.data(), timed ? kChunk : std::min<uint64_t>(kChunk, amount.bytes - sent));
    // Nothing has been added to sent, so the retry passes the same data and size, as GnuTLS
    // requires after an interrupted send.
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return Fail(Errorf("TLS send: {}", gnutls_strerror(int(n))));
    sent += uint64_t(n);
  }
  const uint64_t got = sink.get();
  const auto t1 = timed ? until : std::chrono::steady_clock::now();
  const double cpu = CpuSeconds() - cpu0;
  if (!timed && got != amount.bytes) return Fail(Errorf("receiver got {} bytes of {}", got, amount.bytes));
  return Figures{std::chrono::duration<double>(t1 - t0).count(), cpu, got};
}

// Takes a copy because it sorts. An even count gives the mean of the two middle values: 1, 2, 3,
// 10 gives 2.5. An empty list gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The names --cc accepts; main also searches it by value to label the cases.
const std::map<std::string, Congestion> kCongestion = {
    {"reno", Congestion::kReno}, {"cubic", Congestion::kCubic}, {"bbr", Congestion::kBbr}, {"bbr2", Congestion::kBbr2}};

// One measured case: its name, how it runs, and its figures over the runs.
struct Case {
  // The opts are used by QUIC cases and tcp_cc by TCP ones. The two lists grow by one entry per
  // run, and the medians are taken from them.
  std::string name;
  bool tcp = false;
  std::string tcp_cc;  // TCP's congestion control; empty: the system's
  QuicOptions opts;
  std::vector<double> mbps, cpu;
};

void PrintRun(const Case& c, const Figures& f, bool cpu) {
  std::printf("  %-26s %8.1f MB/s", c.name.c_str(), f.MBps());
  if (cpu) std::printf("  %5.2f CPU s/GiB", f.CpuPerGiB());
  std::printf("  (%llu bytes in %.2f s)\n", static_cast<unsigned long long>(f.bytes), f.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 1ull << 30;
  int runs = 1;
  size_t max_packet = 1452;
  uint64_t send_buffer = 0;
  uint64_t retain_buffer = 0;
  std::string only, cc_list;
  bool lossy = false;
  int seconds = 20;
  double loss = 0.05;
  int delay_ms = 50;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Steps i past the value as well, so the loop does not read it as an option of its own.
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--bytes") bytes = std::stoull(next());
    else if (a == "--runs") runs = std::max(1, std::stoi(next()));
    else if (a == "--max-packet") max_packet = std::stoul(next());
    else if (a == "--only") only = next();
    else if (a == "--cc") cc_list = next();
    else if (a == "--send-buffer") send_buffer = std::stoull(next());
    else if (a == "--retain-buffer") retain_buffer = std::stoull(next());
    else if (a == "--lossy") lossy = true;
    else if (a == "--seconds") seconds = std::stoi(next());
    else if (a == "--loss") loss = std::stod(next());
    else if (a == "--delay-ms") delay_ms = std::stoi(next());
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  SetLogOutput(nullptr);

  std::vector<Congestion> ccs;
  // For "bbr,cubic" the first pass takes positions 0 to 2 and moves to 4; the second finds no
  // comma, uses the length 9 as the end and stops at 10. An empty name between two commas is
  // refused like an unknown one.
  for (size_t pos = 0; pos < cc_list.size();) {
    size_t comma = cc_list.find(',', pos);
    if (comma == std::string::npos) comma = cc_list.size();
    auto it = kCongestion.find(cc_list.substr(pos, comma - pos));
    if (it == kCongestion.end()) {
      std::fprintf(stderr, "unknown congestion control in %s\n", cc_list.c_str());
      return 2;
    }
    ccs.push_back(it->second);
    pos = comma + 1;
  }
  // Keeps at least one entry, so the loop that builds the QUIC cases runs even without --cc.
  if (ccs.empty()) ccs.push_back(Congestion::kDefault);
  auto cc_name = [](Congestion c) -> std::string {
    for (auto& [n, v] : kCongestion) {
      if (v == c) return n;
    }
    return "default";
  };

  std::vector<Case> cases;
  if (only != "tcp") {
    for (Congestion c : ccs) {
      // Leaves max_packet at the default of QuicOptions; that is the only setting in which the two
      // cases differ.
      Case path{.name = "QUIC", .opts = {.send_buffer = send_buffer, .retain_buffer = retain_buffer, .congestion = c}};
      Case fixed{.name = "QUIC", .opts = {.send_buffer = send_buffer, .retain_buffer = retain_buffer, .max_packet = max_packet, .congestion = c}};
      const std::string suffix = c == Congestion::kDefault ? "" : " " + cc_name(c);
      // The suffix starts with a space: with bbr the name is "QUIC bbr" on a lossy link and "QUIC,
      // path-sized packets bbr" on loopback.
      path.name += lossy ? suffix : ", path-sized packets" + suffix;
      fixed.name += fmt::format(", {}-byte packets{}", max_packet, suffix);
      if (only != "fixed") cases.push_back(path);
      if (!lossy && only != "path") cases.push_back(fixed);
    }
  }
  // The TCP cases must come after the QUIC ones, because they use the cipher name that main takes
  // from a QUIC run's description.
  if (only.empty() || only == "tcp") {
    std::ifstream f("/proc/sys/net/ipv4/tcp_congestion_control");
    std::string sys;
    f >> sys;
    // Ratios are taken against the first: TCP as this system runs it.
    cases.push_back(Case{.name = "TLS/TCP " + sys, .tcp = true});
    if (lossy && sys != "cubic") cases.push_back(Case{.name = "TLS/TCP cubic", .tcp = true, .tcp_cc = "cubic"});
  }

  std::unique_ptr<LossyLink> link;
  if (lossy) {
    auto l = LossyLink::Create({.loss = loss, .delay = std::chrono::milliseconds(delay_ms)});
    if (!l) {
      std::fprintf(stderr, "lossy link: %s (needs root)\n", l.error().message().c_str());
      return 1;
    }
    link = std::move(*l);
    std::printf("Lossy link: %.1f %% loss and %d ms delay each way, %d s per case\n", loss * 100, delay_ms, seconds);
  }
  const Place at{link.get()};
  const Amount amount = lossy ? Amount{.time = std::chrono::seconds(seconds)} : Amount{.bytes = bytes};

  // The starting value holds when no QUIC case has run, as with --only tcp. Once replaced, it
  // carries over to later cases and runs.
  std::string cipher = "AES-256-GCM";
  for (int run = 1; run <= runs; run++) {
    std::printf("run %d of %d, load average %s\n", run, runs, LoadAverage().c_str());
    for (Case& c : cases) {
      std::string desc;
      // A failed case ends the program with status 1, so the medians below come from complete
      // runs.
      auto r = c.tcp ? RunTcp(at, amount, c.tcp_cc, cipher, desc) : RunQuic(at, amount, c.opts, desc);
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", c.name.c_str(), r.error().message().c_str());
        return 1;
      }
      if (!c.tcp) {
        // TLS over TCP uses the cipher QUIC negotiated: the last "(...)".
        auto open = desc.rfind('(');
        auto close = desc.rfind(')');
        // For a description ending in "-(AES-256-GCM)" this gives "AES-256-GCM". Without a pair of
        // parentheses the earlier name stays.
        if (open != std::string::npos && close > open) cipher = desc.substr(open + 1, close - open - 1);
      }
      PrintRun(c, *r, !lossy);
      c.mbps.push_back(r->MBps());
      c.cpu.push_back(r->CpuPerGiB());
      // Shows each result as soon as it is there, even when the output goes to a pipe or file and
      // is buffered.
      std::fflush(stdout);
    }
  }
  std::printf("medians of %d run%s (cipher %s), load average now %s\n", runs, runs == 1 ? "" : "s", cipher.c_str(),
              LoadAverage().c_str());
  const Case* tcp = nullptr;
  for (const Case& c : cases) {
    // Keeps the first TCP case, the one with the system's congestion control, as the base of the
    // ratios; it stays null when --only left TCP out.
    if (c.tcp && !tcp) tcp = &c;
  }
  for (const Case& c : cases) {
    std::printf("  %-26s %8.1f MB/s", c.name.c_str(), Median(c.mbps));
    if (!lossy) std::printf("  %5.2f CPU s/GiB", Median(c.cpu));
    if (tcp && !c.tcp) {
      // A ratio of the two medians, not a median of per-run ratios: 300 MB/s against 400 prints
      // 0.75.
      std::printf("  = %.2f of TLS/TCP", Median(c.mbps) / Median(tcp->mbps));
      if (!lossy) std::printf(", %.2fx its CPU", Median(c.cpu) / Median(tcp->cpu));
    }
    std::printf("\n");
  }
  if (link) {
    std::printf("link: %llu packets passed, %llu dropped; full UDP receive buffers dropped %llu (a) and %llu (b)\n",
                static_cast<unsigned long long>(link->passed()), static_cast<unsigned long long>(link->dropped()),
                static_cast<unsigned long long>(link->ReceiveBufferDropsA()),
                static_cast<unsigned long long>(link->ReceiveBufferDropsB()));
  }
  return 0;
}
