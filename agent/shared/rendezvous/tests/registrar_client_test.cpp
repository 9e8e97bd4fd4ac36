// The registrar client against a scripted registrar: a real TLS 1.3 server on
// loopback that answers what each test makes it answer, including what a
// correct registrar never sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "rendezvous/registrar_client.h"
#include "net/tls.h"
#include "rendezvous/tests/scripted_registrar.h"
#include "testing/testing.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::ScriptedRegistrar;

class RegistrarClient : public ::testing::Test {
 protected:
  void SetUp() override { key_ = MUST(NewMachineKey()); }
  void TearDown() override { SetReleaseObserver(nullptr); }
  RegistrarConn Dial(ScriptedRegistrar& r) {
    auto c = RegistrarConn::Dial(r.addr(), r.pins(), &key_);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : RegistrarConn();
  }
  MachineKey key_;
};

TEST_F(RegistrarClient, PinsAcceptEitherEntryAndPresentTheMachineKey) {
  ScriptedRegistrar r([](Script& s) {
    s.Expect("LOGIN");
    s.Send("OK", OKPayload{"welcome", std::nullopt}.ToJson());
  });
  // The registrar's pin is the second entry of the list.
  auto conn = RegistrarConn::Dial(r.addr(), {std::string(64, '0'), r.pin()}, &key_);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(conn->Login());
  conn->Close();
  EXPECT_EQ(r.client_pin(), MUST(KeyPin(key_.pem())));
}

TEST_F(RegistrarClient, UnknownRegistrarKeyFailsTheHandshakeNamingItsPin) {
  ScriptedRegistrar r([](Script&) { FAIL() << "the handshake must not complete"; });
  auto conn = RegistrarConn::Dial(r.addr(), {std::string(64, 'a'), std::string(64, 'b')}, &key_);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().is(kRegistrarKey));
  EXPECT_EQ(conn.error().message(),
            fmt::format("connecting to {}: registrar presented an unknown key ({})", r.addr(), r.pin()));
  EXPECT_FALSE(r.done());
}

TEST_F(RegistrarClient, DialFailureNamesTheAddress) {
  // A port nobody listens on: bind, learn the port, close.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  fd.reset();
  std::string addr = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  auto conn = RegistrarConn::Dial(addr, {std::string(64, 'a')}, &key_);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message().rfind("connecting to " + addr + ": ", 0), 0u) << conn.error().message();
  EXPECT_NE(conn.error().message().find("refused"), std::string::npos) << conn.error().message();
}

TEST_F(RegistrarClient, LoginSendsThisClientAndMapsEveryAnswer) {
  struct Case {
    const char* name;
    std::string type;
    Json payload;
    std::string want;             // empty: success
    const ErrorKind* kind;
  } cases[] = {
      {"ok", "OK", OKPayload{"hi", std::nullopt}.ToJson(), "", nullptr},
      {"invalid credentials", "ERROR", ErrorPayload{"invalid_credentials", "no"}.ToJson(),
       "login refused: invalid email or password", &kInvalidCredentials},
      {"agent id taken", "ERROR", ErrorPayload{"agent_id_taken", "x"}.ToJson(),
       "login refused: this agent_id is enrolled by another machine of the account", &kAgentIDTaken},
      {"not enrolled", "ERROR", ErrorPayload{"not_enrolled", "x"}.ToJson(),
       "login refused: this machine is not enrolled on the account", &kNotEnrolled},
      {"revoked", "ERROR", ErrorPayload{"machine_revoked", "x"}.ToJson(),
       "login refused: this machine has been revoked from the account", &kMachineRevoked},
      {"key rejected", "ERROR", ErrorPayload{"key_rejected", "x"}.ToJson(),
       "login refused: machine key rejected by the registrar", &kKeyRejected},
      {"too many attempts", "ERROR", ErrorPayload{"too_many_attempts", "wait"}.ToJson(),
       "login refused: too many failed attempts, try again later (wait)", &kTooManyAttempts},
      {"unknown code", "ERROR", ErrorPayload{"x", "y"}.ToJson(), "login refused: [x] y", nullptr},
      {"undecodable error payload", "ERROR", Json::array({1}), "login refused: [] ", nullptr},
      {"endpoint instead of ok", "ENDPOINT", EndpointPayload{}.ToJson(), "login: expected OK, received ENDPOINT",
       nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope seen;
    ScriptedRegistrar r([&](Script& s) {
      seen = s.Expect("LOGIN");
      s.Send(c.type, c.payload);
    });
    auto conn = Dial(r);
    auto got = conn.Login();
    conn.Close();
    r.Join();
    auto sent = seen.DecodePayload<LoginPayload>();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->version, ThisClient().version);
    EXPECT_EQ(sent->os, "linux");
    EXPECT_FALSE(sent->arch.empty());
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    if (c.kind) {
      EXPECT_TRUE(got.error().is(*c.kind));
    }
    EXPECT_EQ(got.error().kind(), c.kind);
  }
}

TEST_F(RegistrarClient, PublishEPUnknownCodeKeepsContextCodeAndMessage) {
  ScriptedRegistrar r([](Script& s) {
    auto env = s.Expect("PUBLISH_EP");
    auto p = env.DecodePayload<PublishEPPayload>();
    EXPECT_EQ(p->public_addr, "198.51.100.7:5000");
    EXPECT_EQ(p->cert_fingerprint, std::string(64, 'f'));
    s.Send("ERROR", ErrorPayload{"x", "y"}.ToJson());
  });
  auto conn = Dial(r);
  auto got = conn.PublishEP("198.51.100.7:5000", "192.168.1.4:5000", std::string(64, 'f'));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "publish_ep refused: [x] y");
}

TEST_F(RegistrarClient, ReleaseObserverSeesEachCarriedReleaseOnce) {
  std::vector<ReleaseInfo> seen;
  SetReleaseObserver([&](const ReleaseInfo& r) { seen.push_back(r); });
  ReleaseInfo rel{"1.4.0", "https://example.invalid/nv.exe", 1234, std::string(64, 'c'), "1.0.0"};
  ScriptedRegistrar r([&](Script& s) {
    s.Expect("LOGIN");
    s.Send("OK", OKPayload{"no release", std::nullopt}.ToJson());
    s.Expect("PUBLISH_EP");
    s.Send("OK", OKPayload{"with release", rel}.ToJson());
    s.Expect("PUBLISH_EP");
    s.Send("OK", OKPayload{"same release again", rel}.ToJson());
  });
  auto conn = Dial(r);
  ASSERT_TRUE(conn.Login());
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(conn.PublishEP("1.2.3.4:5", "1.2.3.4:5", std::string(64, 'a')));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], rel);
  ASSERT_TRUE(conn.PublishEP("1.2.3.4:5", "1.2.3.4:5", std::string(64, 'a')));
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(RegistrarClient, RequestEPAnswers) {
  ScriptedRegistrar r([](Script& s) {
    EXPECT_EQ(s.Expect("REQUEST_EP").DecodePayload<RequestEPPayload>()->peer_key, "a@b.c:office");
    s.Send("ENDPOINT", EndpointPayload{"a@b.c:office", "1.2.3.4:5", "10.0.0.1:5", std::string(64, 'e'), true}.ToJson());
    s.Expect("REQUEST_EP");
    s.Send("ERROR", ErrorPayload{"not_found", "no such agent"}.ToJson());
    s.Expect("REQUEST_EP");
    s.Send("OK", OKPayload{}.ToJson());
    s.Expect("REQUEST_EP");
    s.Send("ENDPOINT", Json{{"online", "maybe"}});
  });
  auto conn = Dial(r);
  auto ep = conn.RequestEP("a@b.c:office");
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->public_addr, "1.2.3.4:5");
  EXPECT_EQ(ep->local_addr, "10.0.0.1:5");
  EXPECT_EQ(ep->cert_fingerprint, std::string(64, 'e'));
  auto err = conn.RequestEP("a@b.c:gone");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "[not_found] no such agent");
  auto wrong = conn.RequestEP("a@b.c:x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected ENDPOINT, received OK");
  EXPECT_FALSE(conn.RequestEP("a@b.c:y"));  // a payload that does not decode
}

TEST_F(RegistrarClient, ReadFailures) {
  struct Case {
    const char* name;
    std::function<void(Script&)> answer;
    std::string want_prefix;
  } cases[] = {
      {"closed stream", [](Script&) {}, "connection closed by the rendezvous"},
      {"not JSON", [](Script& s) { s.Raw("hello\n"); }, "invalid JSON: "},
      {"over 64 KiB",
       [](Script& s) {
         std::string line(70 * 1024, 'x');
         line += '\n';
         s.Raw(line);
       },
       "lecture rendezvous : line too long"},
      {"carriage return dropped", [](Script& s) { s.Raw(NewEnvelope("OK", OKPayload{}.ToJson()).Encode() + "\r\n"); },
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRegistrar r([&](Script& s) {
      s.Expect("LOGIN");
      c.answer(s);
    });
    auto conn = Dial(r);
    auto got = conn.Login();
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message().substr(0, c.want_prefix.size()), c.want_prefix) << got.error().message();
    }
    if (std::string(c.name) == "closed stream") {
      EXPECT_TRUE(got.error().is(kRendezvousClosed));
    }
  }
}

TEST_F(RegistrarClient, SignalPunchReadyGetsPunchGo) {
  PunchGoPayload go{"1.1.1.1:1", "2.2.2.2:2", "a@b.c:x", "a@b.c:y"};
  ScriptedRegistrar r([&](Script& s) {
    auto env = s.Expect("PUNCH_READY");
    EXPECT_EQ(env.DecodePayload<PunchReadyPayload>()->peer_key, "a@b.c:y");
    std::this_thread::sleep_for(100ms);
    s.Send("PUNCH_GO", go.ToJson());
  });
  auto conn = Dial(r);
  auto got = conn.SignalPunchReady("a@b.c:y", 10s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->initiator_addr, go.initiator_addr);
  EXPECT_EQ(got->responder_key, go.responder_key);
}

TEST_F(RegistrarClient, SignalPunchReadyErrorsAndClosedStream) {
  ScriptedRegistrar r([](Script& s) {
    s.Expect("PUNCH_READY");
    s.Send("ERROR", ErrorPayload{"peer_offline", "not waiting"}.ToJson());
    s.Expect("PUNCH_READY");
    s.Send("OK", OKPayload{}.ToJson());
    s.Expect("PUNCH_READY");
    // then the registrar goes away while the client waits
  });
  auto conn = Dial(r);
  auto e1 = conn.SignalPunchReady("a@b.c:y", 10s);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().message(), "[peer_offline] not waiting");
  auto e2 = conn.SignalPunchReady("a@b.c:y", 10s);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message(), "expected PUNCH_GO, received OK");
  auto e3 = conn.SignalPunchReady("a@b.c:y", 10s);
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().message(), "connection closed by the rendezvous");
}

TEST_F(RegistrarClient, SignalPunchReadyTimesOutAndCloseEndsTheReader) {
  std::atomic<bool> client_closed{false};
  ScriptedRegistrar r([&](Script& s) {
    s.Expect("PUNCH_READY");
    client_closed = s.AwaitClose();  // silent until the client goes
  });
  auto conn = Dial(r);
  auto t0 = std::chrono::steady_clock::now();
  auto got = conn.SignalPunchReady("a@b.c:y", 400ms);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "timeout 400ms — the peer did not connect");
  EXPECT_GE(waited, 400ms);
  // The reader still owns the stream: a second wait is refused, not raced.
  auto again = conn.SignalPunchReady("a@b.c:y", 100ms);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("still awaited"), std::string::npos) << again.error().message();
  conn.Close();  // joins the reader: returns only once it ended
  r.Join();
  EXPECT_TRUE(client_closed);
}

TEST_F(RegistrarClient, AwaitPunchGoReturnsTheGo) {
  ScriptedRegistrar r([](Script& s) {
    EXPECT_EQ(s.Expect("PUNCH_READY").DecodePayload<PunchReadyPayload>()->peer_key, "");
    std::this_thread::sleep_for(200ms);
    s.Send("PUNCH_GO", PunchGoPayload{"1.1.1.1:1", "2.2.2.2:2", "a@b.c:x", "a@b.c:y"}.ToJson());
  });
  auto conn = Dial(r);
  std::stop_source stop;
  auto got = AwaitPunchGo(stop.get_token(), conn, {.tick = 50ms});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->initiator_key, "a@b.c:x");
}

// The watch starts its "previous tick" at `start`: a start long past reads as
// a wall-clock jump, as after a machine slept.
TEST_F(RegistrarClient, AwaitPunchGoRenewsAfterAClockJumpAndClosesTheConnection) {
  std::atomic<bool> client_closed{false};
  ScriptedRegistrar r([&](Script& s) {
    s.Expect("PUNCH_READY");
    client_closed = s.AwaitClose();
  });
  auto conn = Dial(r);
  std::stop_source stop;
  auto got = AwaitPunchGo(stop.get_token(), conn,
                          {.tick = 20ms, .start = std::chrono::system_clock::now() - std::chrono::seconds(601)});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kRendezvousRenew));
  EXPECT_EQ(got.error().message(), "rendezvous renewal: wake from sleep");
  r.Join();
  EXPECT_TRUE(client_closed);
}

TEST_F(RegistrarClient, AwaitPunchGoEndsOnCancellationAndOnAClosedStream) {
  {
    ScriptedRegistrar r([](Script& s) {
      s.Expect("PUNCH_READY");
      s.AwaitClose();
    });
    auto conn = Dial(r);
    std::stop_source stop;
    std::thread canceller([&] {
      std::this_thread::sleep_for(150ms);
      stop.request_stop();
    });
    auto got = AwaitPunchGo(stop.get_token(), conn, {.tick = 10s});
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().is(kRendezvousRenew));
  }
  {
    ScriptedRegistrar r([](Script& s) { s.Expect("PUNCH_READY"); });
    auto conn = Dial(r);
    std::stop_source stop;
    auto got = AwaitPunchGo(stop.get_token(), conn, {.tick = 10s});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "connection closed by the rendezvous");
  }
}

TEST(RegistrarIssue, MapsThroughWrapping) {
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {Wrapf(Error(kInvalidCredentials), "enroll refused: {}"), "invalid_credentials"},
      {Wrapf(Error(kAgentIDTaken), "x: {}"), "agent_id_taken"},
      {Wrapf(Error(kRegistrarUnreachable), "x: {}"), "registrar_unreachable"},
      {Error(kTooManyAttempts), "too_many_attempts"},
      {Error(kNotEnrolled), "not_enrolled"},
      {Wrapf(Wrapf(Error(kMachineRevoked), "a: {}"), "b: {}"), "machine_revoked"},
      {Error(kKeyRejected), ""},
      {Error("invalid email or password"), ""},  // same text, not the value
  };
  for (auto& c : cases) EXPECT_EQ(RegistrarIssue(c.err), c.want) << c.err.message();
}

}  // namespace
}  // namespace nv
