// What a hostile or broken client can send the registrar, and the bounds it
// keeps: every bad request gets a clear ERROR and nothing leaks or hangs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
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
