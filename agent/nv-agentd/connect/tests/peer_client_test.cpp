// The initiator's side of a peer connection: the greeting over a real
// loopback QUIC pair, the lost-connection rule, and Connect through a real
// nv-registrar towards a responder built in the test from the transport
// pieces (what an agent's server loop does, reduced to one session).
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <fmt/ranges.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "../../../../registrar/tests/registrar_process.h"
#include "p2p/tests/p2p_quic_testutil.h"
#include "testing/builtin_registrar.h"
#include "crypto/primitives.h"
#include "base/errors.h"
#include "connect/enrollment.h"
#include "connect/peer_client.h"
#include "peer/peer_protocol.h"
#include "base/task.h"
#include "testing/testing.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using p2p::testutil::LogCapture;
using p2p::testutil::StartPair;

constexpr const char* kKey = "me@example.org:office";

// True when the gate can be taken within a second (and gives it back).
bool GateFree(RendezvousGate& g) {
  std::stop_source give_up;
  std::jthread timer([&](std::stop_token st) {
    if (SleepFor(1s, st)) give_up.request_stop();
  });
  auto r = g.Acquire(give_up.get_token());
  if (r) g.Release();
  return bool(r);
}

// ---- ConnErr -------------------------------------------------------------------------

TEST(ConnErr, KeepsRequestErrorsOnALiveSessionAndTurnsTheRestIntoConnectionLost) {
  auto pair = StartPair();
  ASSERT_TRUE(pair.client) << pair.client.error().message();
  ASSERT_TRUE(pair.server) << pair.server.error().message();
  p2p::Session& live = **pair.client;

  Error busy = Wrapf(Error(kErrShareBusy), "put: {}");
  Error same = ConnErr(live, busy);
  EXPECT_TRUE(same.is(kErrShareBusy));
  EXPECT_FALSE(same.is(kErrConnectionLost));
  EXPECT_EQ(same.message(), busy.message());

  // A transport error on a session that still looks alive is a lost connection.
  Error idle = ConnErr(live, Wrapf(Error(p2p::kIdleTimeout), "reading: {}"));
  EXPECT_TRUE(idle.is(kErrConnectionLost));
  EXPECT_EQ(idle.message(), "connection to the destination agent was lost: reading: timeout: no recent network activity");

  EXPECT_TRUE(ConnErr(live, Result<void>{}));

  // Once the session has ended, any error is the lost connection.
  (*pair.server)->Close(0, "bye");
  ASSERT_TRUE(live.WaitLost(p2p::Clock::now() + 10s));
  Error after = ConnErr(live, Error("EOF"));
  EXPECT_TRUE(after.is(kErrConnectionLost));
  EXPECT_EQ(after.message(), "connection to the destination agent was lost: EOF");
}

// ---- Greet ---------------------------------------------------------------------------

// What the test's responder does with the "hello" stream.
enum class Answer { kOkWithPeer, kUnknownVerb, kOtherError, kStreamEnd, kCloseSession };

struct GreetCase {
  const char* name;
  Answer answer;
  bool ok;                  // Greet succeeds
  bool stores;              // the session has a peer record afterwards
  std::string peer_text;    // its text form
  std::string log;          // a line the client logs
};

class GreetTest : public ::testing::TestWithParam<GreetCase> {};

TEST_P(GreetTest, StoresWhatThePeerSaysAndFailsOnlyOnALostConnection) {
  const GreetCase& c = GetParam();
  auto pair = StartPair();
  ASSERT_TRUE(pair.client && pair.server);
  auto server = *pair.server;
  LogCapture logs;

  const PeerInfo theirs{"9.8.7", "linux", "arm64", 3};
  auto responder = std::async(std::launch::async, [&]() -> Result<Request> {
    auto st = TRY(server->AcceptStream(p2p::Clock::now() + 10s));
    Json j = TRY(p2p::ReadJSON(st));
    Request req = TRY(RequestFromJson(j));
    switch (c.answer) {
      case Answer::kOkWithPeer: {
        Response r = Response::Ok();
        r.peer = theirs;
        TRY(p2p::WriteJSON(st, ToJson(r)));
        break;
      }
      case Answer::kUnknownVerb:
        TRY(p2p::WriteJSON(st, ToJson(Response::Err("unknown_verb"))));
        break;
      case Answer::kOtherError:
        TRY(p2p::WriteJSON(st, ToJson(Response::Err("internal_error"))));
        break;
      case Answer::kStreamEnd:
        break;
      case Answer::kCloseSession:
        server->Close(0, "going away");
        return req;
    }
    // The client may already have its answer and have let go of the stream
    // (it stops reading): ending our side can then fail, harmlessly.
    (void)st.CloseWrite();
    // Keep the stream until the client has read its end.
    server->WaitLost(p2p::Clock::now() + 200ms);
    return req;
  });

  PeerSession client(*pair.client);
  auto r = Greet({}, client, kKey);
  auto req = responder.get();
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->verb, "hello");
  ASSERT_TRUE(req->peer);
  EXPECT_EQ(*req->peer, ThisPeer());

  EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error().message());
  if (!c.ok) {
    EXPECT_TRUE(r.error().is(kErrConnectionLost)) << r.error().message();
  }
  auto stored = client.Peer();
  EXPECT_EQ(stored.has_value(), c.stores);
  if (stored) {
    EXPECT_EQ(PeerInfoText(*stored), c.peer_text);
  }
  if (c.answer == Answer::kUnknownVerb) {
    EXPECT_EQ(client.PeerVersion(), "");
  }
  EXPECT_NE(logs.text().find(c.log), std::string::npos) << logs.text();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GreetTest,
    ::testing::Values(
        GreetCase{"ok", Answer::kOkWithPeer, true, true, "9.8.7 linux/arm64, proto 3",
                  "[client] Peer me@example.org:office: 9.8.7 linux/arm64, proto 3"},
        GreetCase{"unknown_verb", Answer::kUnknownVerb, true, true, "version unknown (older than version exchange)",
                  "[client] Peer me@example.org:office: version unknown (older than version exchange)"},
        GreetCase{"other_error", Answer::kOtherError, true, false, "",
                  "[client] hello me@example.org:office: internal_error — peer version unknown"},
        GreetCase{"stream_end", Answer::kStreamEnd, true, false, "",
                  "[client] hello me@example.org:office: EOF — peer version unknown"},
        GreetCase{"session_closed", Answer::kCloseSession, false, false, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Connect -------------------------------------------------------------------------

TEST(Connect, WithoutAMachineKeyFailsBeforeAnyTraffic) {
  testing::TempDir dir;
  // A registrar address that would notice a connection attempt.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  ClientConfig cfg{Registrar{fmt::format("127.0.0.1:{}", ntohs(a.sin_port)), {std::string(64, 'a')}, {}},
                   "me@example.org", "laptop", dir / "machine.key"};

  RendezvousGate gate;
  EnrollmentState state;
  LogCapture logs;
  auto r = Connect({}, {gate, state}, cfg, kKey);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrNoAccount));
  EXPECT_EQ(r.error().message(), "no account configured");
  EXPECT_EQ(::accept(listener.get(), nullptr, nullptr), -1) << "the registrar was contacted";
  EXPECT_EQ(logs.text().find("[stun]"), std::string::npos) << logs.text();
  EXPECT_TRUE(GateFree(gate));
}

TEST(Connect, ACanceledWaitForTheGateReturnsTheCancellation) {
  RendezvousGate gate;
  EnrollmentState state;
  ASSERT_TRUE(gate.Acquire({}));  // the server loop holds it
  std::stop_source stop;
  auto r = std::async(std::launch::async, [&] {
    return Connect(stop.get_token(), {gate, state}, ClientConfig{}, kKey);
  });
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  auto res = r.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "context canceled");
  gate.Release();
}

// A real registrar inside a network namespace of the test's own, with its
// STUN service on the port agents derive from the registrar's address, and
// two enrolled machines of one account.
class ConnectThroughRegistrar : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "owner@example.org";
  static constexpr const char* kPassword = "correct horse battery";

  void SetUp() override {
    if (::getuid() != 0 || !testing::PrivateLoopback()) GTEST_SKIP() << "needs root for a network namespace";
    reg_ = testing::RegistrarProcess::Start({"--stun", "127.0.0.1:3478"});
    ASSERT_FALSE(reg_->addr.empty());
    reg_->AddAccount(kEmail, kPassword);
    registrar_ = reg_->registrar();
    for (const char* id : {"laptop", "office"}) {
      MachineKey key = MUST(NewMachineKey());
      auto r = EnrollWith(registrar_, key, EnrollRequest{.email = kEmail, .password = kPassword, .agent_id = id});
      ASSERT_TRUE(r) << r.error().message() << "\n" << reg_->Log();
      keys_.emplace(id, std::move(key));
    }
    // The initiator loads its key from a file, as the agent does.
    ASSERT_TRUE(SaveMachineKey(dir_ / "machine.key", keys_.at("laptop")));
    cfg_ = ClientConfig{registrar_, kEmail, "laptop", dir_ / "machine.key"};
  }

  // The target's side, reduced: log in, publish, wait for PUNCH_GO, punch,
  // open QUIC and answer the requests of one session ("hello" with a record,
  // anything else "ok"). With `wait` false it publishes and never waits.
  std::future<Result<std::vector<std::string>>> Responder(bool wait = true) {
    ready_ = std::promise<void>();
    return std::async(std::launch::async, [this, wait]() -> Result<std::vector<std::string>> {
      StunResult stun = TRY(StunDiscover(registrar_.addr));
      RegistrarConn conn = TRY(RegistrarConn::Dial(registrar_.addr, registrar_.pins, &keys_.at("office")));
      TRY(conn.Login());
      TRY(conn.PublishEP(stun.public_addr, stun.local_addr, stun.cert_fingerprint));
      ready_.set_value();
      if (!wait) {
        std::this_thread::sleep_for(2s);
        return std::vector<std::string>{};
      }
      PunchGoPayload go = TRY(conn.SignalPunchReady("", 20s));
      EndpointPayload ep = TRY(conn.RequestEP(go.initiator_key));
      conn.Close();
      auto peer = TRY(p2p::HolePunch(stun.conn.get(), go.initiator_addr, ep.local_addr, false));
      auto s = TRY(p2p::StartQUIC(std::move(stun.conn), peer.storage, stun.tls_cert, ep.cert_fingerprint, false));
      std::vector<std::string> verbs;
      std::vector<p2p::Stream> answered;  // kept until the client is done with them
      for (;;) {
        auto st = s->AcceptStream(p2p::Clock::now() + 20s);
        if (!st) break;  // the client closed the session
        Request req = TRY(RequestFromJson(TRY(p2p::ReadJSON(*st))));
        verbs.push_back(req.verb);
        Response r = Response::Ok();
        if (req.verb == "hello") r.peer = PeerInfo{"1.2.3", "linux", "amd64", 1};
        TRY(p2p::WriteJSON(*st, ToJson(r)));
        // The client may have read the answer and let go of the stream.
        (void)st->CloseWrite();
        answered.push_back(std::move(*st));
      }
      return verbs;
    });
  }

  std::string Target() const { return AgentKey(kEmail, "office"); }

  std::unique_ptr<testing::RegistrarProcess> reg_;
  Registrar registrar_;
  std::map<std::string, MachineKey> keys_;
  testing::TempDir dir_;
  ClientConfig cfg_;
  std::promise<void> ready_;
};

TEST_F(ConnectThroughRegistrar, PingConnectsGreetsMeasuresAndCloses) {
  auto responder = Responder();
  ready_.get_future().wait();
  LogCapture logs;
  RendezvousGate gate;
  EnrollmentState state;
  auto r = PingPeer({}, {gate, state}, cfg_, "office");
  ASSERT_TRUE(r) << r.error().message() << "\n" << logs.text() << "\nregistrar:\n" << reg_->Log();
  EXPECT_EQ(r->peer, "1.2.3 linux/amd64, proto 1");
  EXPECT_GE(r->connect_ms, 0);
  EXPECT_GE(r->rtt_ms, 0);
  auto verbs = responder.get();
  ASSERT_TRUE(verbs) << verbs.error().message();
  EXPECT_EQ(*verbs, (std::vector<std::string>{"hello", "status"}));
  EXPECT_NE(logs.text().find("[client] Peer owner@example.org:office: 1.2.3 linux/amd64, proto 1"), std::string::npos)
      << logs.text();
}

// At the normal level a connection that works is one line: where, how long,
// the NAT. Its steps (STUN, the punch's datagrams, the handshake) are debug
// detail.
TEST_F(ConnectThroughRegistrar, AWorkingConnectionIsOneLineAtNormalLevel) {
  auto responder = Responder();
  ready_.get_future().wait();
  std::mutex mu;
  std::vector<std::string> lines;
  SetDebugLogging(false);
  SetLogOutput([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l.substr(20));  // without the time stamp
  });
  RendezvousGate gate;
  EnrollmentState state;
  auto s = Connect({}, {gate, state}, cfg_, Target());
  ASSERT_TRUE(s) << s.error().message();
  (*s)->Close(0, "done");
  ASSERT_TRUE(responder.get());
  SetLogOutput(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(lines, ""));
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[client\] Connected to owner@example\.org:office at 127\.0\.0\.1:\d+ in \d+ ms )"
                           R"(\(NAT here: .+; punch \d+ ms\)\n)")))
      << lines[0];
}

TEST_F(ConnectThroughRegistrar, StepFailuresCarryTheirPrefixAndFreeTheGate) {
  RendezvousGate gate;
  EnrollmentState state;
  // An agent id the registrar does not know: a plain sentence with its
  // issue, not a step's technical text.
  auto unknown = Connect({}, {gate, state}, cfg_, AgentKey(kEmail, "nobody"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(kErrPeerUnreachable)) << unknown.error().message();
  EXPECT_EQ(unknown.error().message(), "no agent \"nobody\" is known in this account: check the agent id");
  auto issue = IssueOf(unknown.error());
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->code, "peer_unreachable");
  EXPECT_EQ(issue->args["reason"], "unknown_agent");

  // A target that published but whose server loop does not wait.
  auto responder = Responder(/*wait=*/false);
  ready_.get_future().wait();
  auto silent = Connect({}, {gate, state}, cfg_, Target(), {.punch_ready_timeout = 1s});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "punch_ready : timeout 1s — the peer did not connect");
  ASSERT_TRUE(responder.get());

  // Every way out released the gate.
  EXPECT_TRUE(GateFree(gate));
}

TEST_F(ConnectThroughRegistrar, ARevokedMachineIsRecordedAndReportedAsALoginFailure) {
  reg_->Revoke(kEmail, "laptop");
  EnrollmentState state;
  RendezvousGate gate;
  auto r = Connect({}, {gate, state}, cfg_, Target());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrMachineRevoked));
  EXPECT_EQ(r.error().message(), "login : login refused: this machine has been revoked from the account");
  EXPECT_EQ(state.Get(), "machine_revoked");
  EXPECT_TRUE(GateFree(gate));
}

}  // namespace
}  // namespace nv
