// What a hostile or broken client can send the registrar, and the bounds it
// keeps: every bad request gets a clear ERROR and nothing leaks or hangs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "connect/enrollment.h"
#include "registrar_process.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using testing::RegistrarProcess;

// A raw client: TLS with a machine certificate, lines in and out.
struct RawClient {
  MachineKey key;
  TlsConn tls;

  static RawClient Dial(const RegistrarProcess& reg, const MachineKey* key = nullptr) {
    RawClient c;
    c.key = key ? MUST(MachineKey::FromPem(key->pem())) : MUST(NewMachineKey());
    auto cred = MUST(MachineCert(c.key));
    auto tls = TlsConn::Dial(reg.addr, {reg.pin}, &cred, 10s);
    EXPECT_TRUE(tls) << tls.error().message();
    if (tls) c.tls = std::move(*tls);
    c.tls.SetReadTimeout(10s);
    return c;
  }
  void Line(std::string_view s) { ASSERT_TRUE(tls.WriteAll(std::string(s) + "\n", 10s)); }
  // The next answer's code (type for non-errors).
  std::string Answer() {
    auto line = tls.ReadLine(kMaxLine);
    if (!line) return "<" + line.error().message() + ">";
    auto env = Envelope::Decode(*line);
    if (!env) return "<bad answer>";
    if (env->type != kMsgError) return env->type;
    return env->DecodePayload<ErrorPayload>()->code;
  }
  bool Closed() {
    auto line = tls.ReadLine(kMaxLine);
    return !line && line.error().is(kStreamEnded);
  }
};

std::string Env(std::string_view type, const Json& payload) { return NewEnvelope(type, payload).Encode(); }

TEST(RegistrarHostile, BadRequestsGetAnErrorAndTheConnectionStaysUsable) {
  auto reg = RegistrarProcess::Start();
  reg->AddAccount("alice@example.org", "pw");
  auto key = MUST(NewMachineKey());
  ASSERT_TRUE(EnrollWith(reg->registrar(), key, {.email = "alice@example.org", .password = "pw", .agent_id = "office"}));
  auto c = RawClient::Dial(*reg, &key);

  struct Case {
    const char* what;
    std::string line;
    const char* want;
  } cases[] = {
      {"not JSON", "hello", "bad_request"},
      {"JSON but not an object", "[1,2,3]", "bad_request"},
      {"type of the wrong kind", R"({"type":7,"payload":{}})", "bad_request"},
      {"unknown type", Env("SHUTDOWN", Json::object()), "unknown_type"},
      {"answer type sent as request", Env("OK", Json::object()), "unknown_type"},
      {"publish before login", Env(kMsgPublishEP, PublishEPPayload{"1.2.3.4:5", "1.2.3.4:5", std::string(64, 'a')}.ToJson()),
       "not_logged_in"},
      {"punch before login", Env(kMsgPunchReady, PunchReadyPayload{}.ToJson()), "not_logged_in"},
      {"enroll without password", Env(kMsgEnroll, Json{{"email", "a@b.c"}, {"agent_id", "x"}}), "invalid_request"},
      {"enroll with a huge e-mail", Env(kMsgEnroll, EnrollPayload{std::string(300, 'a') + "@b.c", "pw", "x"}.ToJson()),
       "invalid_request"},
      {"login", Env(kMsgLogin, ThisClient().ToJson()), "OK"},
      {"publish with a host name", Env(kMsgPublishEP, PublishEPPayload{"evil.example:5", "1.2.3.4:5", std::string(64, 'a')}.ToJson()),
       "invalid_request"},
      {"publish with port 0", Env(kMsgPublishEP, PublishEPPayload{"1.2.3.4:0", "1.2.3.4:5", std::string(64, 'a')}.ToJson()),
       "invalid_request"},
      {"publish with a short fingerprint", Env(kMsgPublishEP, PublishEPPayload{"1.2.3.4:5", "1.2.3.4:5", "abc"}.ToJson()),
       "invalid_request"},
      {"punch as responder before publishing", Env(kMsgPunchReady, PunchReadyPayload{}.ToJson()), "invalid_request"},
      {"request without a peer key", Env(kMsgRequestEP, RequestEPPayload{}.ToJson()), "invalid_request"},
      {"payload of the wrong shape", Env(kMsgRequestEP, Json::array()), "invalid_request"},
      {"still usable", Env(kMsgPublishEP, PublishEPPayload{"1.2.3.4:5", "10.0.0.1:5", std::string(64, 'a')}.ToJson()),
       "OK"},
  };
  for (auto& k : cases) {
    c.Line(k.line);
    EXPECT_EQ(c.Answer(), k.want) << k.what;
  }
}

TEST(RegistrarHostile, AnOverlongLineIsRefusedAndTheConnectionClosed) {
  auto reg = RegistrarProcess::Start();
  auto c = RawClient::Dial(*reg);
  ASSERT_TRUE(c.tls.WriteAll(std::string(65 * 1024, 'x'), 10s));
  EXPECT_EQ(c.Answer(), "line_too_long");
  EXPECT_TRUE(c.Closed());
  // The registrar itself is fine.
  auto d = RawClient::Dial(*reg);
  d.Line(Env(kMsgLogin, ThisClient().ToJson()));
  EXPECT_EQ(d.Answer(), "not_enrolled");
}

TEST(RegistrarHostile, IdleUnauthenticatedConnectionsAreClosedButALoggedInOneWaits) {
  auto reg = RegistrarProcess::Start({"--idle-timeout", "1"});
  reg->AddAccount("alice@example.org", "pw");
  auto key = MUST(NewMachineKey());
  ASSERT_TRUE(EnrollWith(reg->registrar(), key, {.email = "alice@example.org", .password = "pw", .agent_id = "office"}));

  // Plain TCP that never starts TLS.
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(reg->addr.substr(reg->addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(tcp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // TLS but silent.
  auto silent = RawClient::Dial(*reg);
  // Logged in, then silent: a responder may wait as long as it likes.
  auto waiting = RawClient::Dial(*reg, &key);
  waiting.Line(Env(kMsgLogin, ThisClient().ToJson()));
  ASSERT_EQ(waiting.Answer(), "OK");

  EXPECT_TRUE(silent.Closed());
  struct timeval tv {5, 0};
  ::setsockopt(tcp.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  EXPECT_EQ(::recv(tcp.get(), &b, 1, 0), 0) << "plain TCP connection still open";

  std::this_thread::sleep_for(1500ms);
  waiting.Line(Env(kMsgPublishEP, PublishEPPayload{"1.2.3.4:5", "10.0.0.1:5", std::string(64, 'a')}.ToJson()));
  EXPECT_EQ(waiting.Answer(), "OK");
}

TEST(RegistrarHostile, ConnectionsAreBounded) {
  auto reg = RegistrarProcess::Start({"--max-conns", "3"});
  std::vector<RawClient> held;
  for (int i = 0; i < 3; ++i) held.push_back(RawClient::Dial(*reg));
  for (auto& h : held) {
    h.Line(Env("PING", Json::object()));
    ASSERT_EQ(h.Answer(), "unknown_type");
  }
  auto cred = MUST(MachineCert(MUST(NewMachineKey())));
  EXPECT_FALSE(TlsConn::Dial(reg->addr, {reg->pin}, &cred, 5s)) << "a fourth connection was served";
  held.pop_back();  // one leaves: room again
  EXPECT_TRUE(testing::WaitUntil([&] { return TlsConn::Dial(reg->addr, {reg->pin}, &cred, 5s).has_value(); }));
}

// Wrong passwords sent at the same moment on many connections: each is
// counted from the moment it is let through, so no more are judged than the
// limits allow, however many arrive together.
TEST(RegistrarHostile, SimultaneousWrongPasswordsAreHeldToTheLimits) {
  struct Case {
    const char* what;
    int attempts;
    bool one_email;  // else a fresh e-mail each: only the address limit applies
    int judged;      // invalid_credentials answers at most (the limit)
  } cases[] = {
      {"one e-mail", 12, true, 5},
      {"one source address", 30, false, 20},
  };
  for (const auto& k : cases) {
    auto reg = RegistrarProcess::Start();
    reg->AddAccount("alice@example.org", "pw");
    std::vector<RawClient> clients;
    for (int i = 0; i < k.attempts; ++i) clients.push_back(RawClient::Dial(*reg));
    // All requests out before any answer is read.
    for (int i = 0; i < k.attempts; ++i) {
      std::string email = k.one_email ? "alice@example.org" : fmt::format("u{}@example.org", i);
      clients[i].Line(Env(kMsgEnroll, EnrollPayload{email, "wrong", "office"}.ToJson()));
    }
    std::map<std::string, int> answers;
    for (auto& c : clients) ++answers[c.Answer()];
    EXPECT_EQ(answers["invalid_credentials"], k.judged) << k.what;
    EXPECT_EQ(answers["too_many_attempts"], k.attempts - k.judged) << k.what;
    // The limit stays reached once the verdicts are in, right password or not.
    auto late = RawClient::Dial(*reg);
    late.Line(Env(kMsgEnroll, EnrollPayload{"alice@example.org", "pw", "office"}.ToJson()));
    EXPECT_EQ(late.Answer(), "too_many_attempts") << k.what;
  }
}

// Every text a client sends stays inside its own log line: none can start a
// line of its own, and no control character reaches the log raw.
TEST(RegistrarHostile, ClientTextCannotForgeOrCorruptLogLines) {
  auto reg = RegistrarProcess::Start();
  reg->AddAccount("alice@example.org", "pw");
  const std::string forged = "\n2026/01/01 00:00:00 [registrar] enrolled mallory@example.org:root (key 0000)";
  struct Case {
    const char* what;
    std::string email, password, agent_id;
    const char* want;
    const char* logged;  // how the text reads in the log
  } cases[] = {
      {"unknown e-mail with a line in it", "x@example.org" + forged, "pw", "a", "invalid_credentials",
       "x@example.org\\x0a2026/01/01 00:00:00 [registrar] enrolled mallory"},
      {"NUL, escape and bell in the e-mail", std::string("y@example.org\0\x1b[2J\x07", 19), "pw", "a",
       "invalid_credentials", "y@example.org\\x00\\x1b[2j\\x07 refused"},
      {"agent id of a machine that enrolls", "alice@example.org", "pw", "office" + forged + "\r\x1b]0;t\x07", "OK",
       "alice@example.org:office\\x0a2026/01/01 00:00:00 [registrar] enrolled mallory@example.org:root (key "
       "0000)\\x0d\\x1b]0;t\\x07 (key "},
  };
  for (const auto& k : cases) {
    auto c = RawClient::Dial(*reg);
    c.Line(Env(kMsgEnroll, EnrollPayload{k.email, k.password, k.agent_id}.ToJson()));
    EXPECT_EQ(c.Answer(), k.want) << k.what;
  }
  std::string log;
  ASSERT_TRUE(testing::WaitUntil([&] {
    log = reg->Log();
    return log.find("enrolled alice@example.org:office") != std::string::npos;
  })) << log;
  for (const auto& k : cases) EXPECT_NE(log.find(k.logged), std::string::npos) << k.what << "\n" << log;
  EXPECT_EQ(log.find("\n2026/01/01"), std::string::npos) << "a forged line:\n" << log;
  for (char raw : {'\0', '\x1b', '\x07', '\r'})
    EXPECT_EQ(log.find(raw), std::string::npos) << "raw control character " << int(raw) << " in the log";
  // Every line is one the registrar wrote: its own time stamp, then its tag.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[registrar\] )"))) << line;
}

// A plain TCP connection to the registrar from a loopback address of our
// choice (127.0.0.x: each one a source of its own).
UniqueFd ConnectFrom(const std::string& source, const RegistrarProcess& reg) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(reg.addr.substr(reg.addr.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << source;
  return fd;
}

// True once the other side has closed `fd` (end of stream or reset).
bool PeerClosed(int fd) {
  char b[256];
  while (true) {
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Clients that trickle a byte now and then, before any login, from several
// addresses at once: each connection is closed at its one deadline however
// it trickles, a source holds only a few at a time, and a real agent still
// logs in meanwhile.
TEST(RegistrarHostile, TricklingClientsNeitherKeepTheirSlotsNorKeepAgentsOut) {
  using Clock = std::chrono::steady_clock;
  constexpr int kSources = 5, kPerSource = 8, kCap = 4;
  constexpr std::chrono::milliseconds kDeadline = 2s, kTrickle = 300ms, kFlood = 5s;
  auto reg = RegistrarProcess::Start({"--idle-timeout", "2", "--max-unauth-per-addr", std::to_string(kCap),
                                      "--max-conns", std::to_string(kSources * kPerSource)});
  reg->AddAccount("alice@example.org", "pw");
  auto key = MUST(NewMachineKey());
  ASSERT_TRUE(EnrollWith(reg->registrar(), key, {.email = "alice@example.org", .password = "pw", .agent_id = "office"}));
  std::this_thread::sleep_for(200ms);  // the enrollment's thread is gone
  const auto before = reg->Now();

  struct Trickler {
    std::string source;
    UniqueFd fd;
    Clock::time_point opened;
    std::optional<Clock::duration> closed_after;
  };
  std::vector<Trickler> flood;
  // Bytes of a handshake that never completes: the start of a ClientHello.
  const uint8_t hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  for (int s = 0; s < kSources; ++s)
    for (int i = 0; i < kPerSource; ++i) {
      std::string source = fmt::format("127.0.0.{}", s + 2);
      flood.push_back({source, ConnectFrom(source, *reg), Clock::now(), std::nullopt});
    }
  // One more that completes its handshake and then trickles blanks of a
  // request that never ends, from the agent's own address.
  auto tls_trickler = RawClient::Dial(*reg);
  const auto tls_opened = Clock::now();
  std::optional<Clock::duration> tls_closed_after;
  std::jthread tls_reader([&] {
    tls_trickler.tls.SetReadTimeout(10s);
    if (tls_trickler.Closed()) tls_closed_after = Clock::now() - tls_opened;
  });

  RegistrarProcess::Figures during;
  std::optional<Result<void>> login;
  Clock::duration login_took{};
  const auto start = Clock::now();
  size_t sent = 0;
  while (Clock::now() - start < kFlood) {
    for (auto& t : flood) {
      if (t.closed_after) continue;
      if (PeerClosed(t.fd.get())) {
        t.closed_after = Clock::now() - t.opened;
        continue;
      }
      (void)::send(t.fd.get(), &hello[sent % sizeof hello], 1, MSG_NOSIGNAL);
    }
    (void)tls_trickler.tls.WriteAll(" ", 1s);
    ++sent;
    if (!login && Clock::now() - start >= 1s) {
      // Mid-flood: the slots of the flood are all held now.
      during = reg->Now();
      const auto t0 = Clock::now();
      auto conn = RegistrarConn::Dial(reg->addr, {reg->pin}, &key);
      login = conn ? conn->Login() : Result<void>(Fail(conn.error()));
      login_took = Clock::now() - t0;
    }
    std::this_thread::sleep_for(kTrickle);
  }
  tls_reader.join();
  std::this_thread::sleep_for(500ms);
  const auto after = reg->Now();
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("trickle flood (%d sources x %d connections, cap %d, deadline 2 s): before %s; during %s; after %s; "
              "agent login during the flood took %lld ms\n",
              kSources, kPerSource, kCap, before.Text().c_str(), during.Text().c_str(), after.Text().c_str(),
              static_cast<long long>(ms(login_took)));

  ASSERT_TRUE(login.has_value());
  EXPECT_TRUE(*login) << login->error().message();
  EXPECT_LT(login_took, 2s);
  std::map<std::string, int> refused, held;
  for (auto& t : flood) {
    ASSERT_TRUE(t.closed_after) << "a connection from " << t.source << " still open after " << ms(kFlood) << " ms";
    if (*t.closed_after < 1s)
      ++refused[t.source];
    else
      ++held[t.source];
    EXPECT_LT(*t.closed_after, kDeadline + 1500ms) << "a connection from " << t.source << " outlived its deadline";
  }
  for (int s = 0; s < kSources; ++s) {
    std::string source = fmt::format("127.0.0.{}", s + 2);
    EXPECT_EQ(held[source], kCap) << source;
    EXPECT_EQ(refused[source], kPerSource - kCap) << source;
  }
  ASSERT_TRUE(tls_closed_after) << "the trickling TLS client was never closed";
  EXPECT_GE(*tls_closed_after, kDeadline / 2) << "closed long before its deadline";
  EXPECT_LT(*tls_closed_after, kDeadline + 1500ms);
  EXPECT_GE(during.threads, before.threads + kSources * kCap) << "the flood was not being served";
  EXPECT_LE(after.threads, before.threads + 1) << "threads of the flood still running";
}

// Bursts of simultaneous enrollments each run a password hash of tens of
// MiB: once they are over, the registrar's memory is back near idle.
TEST(RegistrarHostile, MemoryReturnsAfterBurstsOfPasswordChecks) {
  // One account per connection of a burst: attempts being judged count
  // against their e-mail's limit (5) and their address's (20).
  constexpr int kRounds = 3, kBurst = 16;
  auto reg = RegistrarProcess::Start();
  for (int i = 0; i < kBurst; ++i) reg->AddAccount(fmt::format("u{}@example.org", i), "pw");
  const auto idle = reg->Now();
  long peak_kib = 0;
  std::atomic<bool> sampling{true};
  std::jthread sampler([&] {
    while (sampling) {
      peak_kib = std::max(peak_kib, reg->Now().rss_kib);
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < kRounds; ++r) {
    std::vector<RawClient> clients;
    for (int i = 0; i < kBurst; ++i) clients.push_back(RawClient::Dial(*reg));
    for (int i = 0; i < kBurst; ++i)
      clients[i].Line(Env(kMsgEnroll, EnrollPayload{fmt::format("u{}@example.org", i), "pw", fmt::format("m{}", r)}.ToJson()));
    for (auto& c : clients) EXPECT_EQ(c.Answer(), "OK");
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  sampling = false;
  sampler.join();
  std::this_thread::sleep_for(500ms);
  const auto after = reg->Now();
  std::printf("password bursts (%d x %d enrollments, %lld ms): idle %s; peak VmRSS %ld MiB; after %s\n", kRounds,
              kBurst, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              idle.Text().c_str(), peak_kib / 1024, after.Text().c_str());
  // At most four hashes of 19 MiB at a time, and none kept afterwards.
  if (testing::kMemoryBoundsHold) {
    EXPECT_LT(peak_kib, idle.rss_kib + 4 * 19 * 1024 + 32 * 1024);
    EXPECT_LT(after.rss_kib, idle.rss_kib + 24 * 1024) << "memory kept after the bursts";
  }
}

TEST(RegistrarHostile, StopsPromptlyWithAWaitingResponder) {
  auto reg = RegistrarProcess::Start();
  reg->AddAccount("alice@example.org", "pw");
  auto key = MUST(NewMachineKey());
  ASSERT_TRUE(EnrollWith(reg->registrar(), key, {.email = "alice@example.org", .password = "pw", .agent_id = "office"}));
  auto conn = MUST(RegistrarConn::Dial(reg->addr, {reg->pin}, &key));
  ASSERT_TRUE(conn.Login());
  ASSERT_TRUE(conn.PublishEP("1.2.3.4:5", "10.0.0.1:5", std::string(64, 'a')));
  auto waiting = std::async(std::launch::async, [&] { return conn.SignalPunchReady("", 0ms); });
  std::this_thread::sleep_for(200ms);
  reg->child->Signal(SIGTERM);
  auto status = reg->child->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << reg->Log();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kRendezvousClosed)) << got.error().message();
}

}  // namespace
}  // namespace nv
