// Two real agents of one account and the real registrar of this build, in a
// network namespace of the test's own: B reaches A by its agent id the way a
// backup does ("ping-peer"), and the faults a user meets on the way.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "testing/agent_fixture.h"
#include "testing/builtin_registrar.h"
#include "base/errors.h"
#include "connect/enrollment.h"
#include "connect/peer_client.h"
#include "peer/peer_protocol.h"
#include "rendezvous/protocol.h"
#include "p2p/discovery.h"
#include "../../../nvctl/tests/nvctl_run.h"

namespace nv {
namespace {

using testing::Count;

using namespace std::chrono_literals;
using testing::AgentHome;
using testing::Child;
using testing::WaitUntil;

constexpr const char* kPeerEmail = "owner@example.org";
constexpr const char* kPeerPassword = "a long and unique password";

size_t Entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
size_t Threads(pid_t pid) { return Entries(fmt::format("/proc/{}/task", pid)); }
size_t Fds(pid_t pid) { return Entries(fmt::format("/proc/{}/fd", pid)); }

class PeerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0 || !testing::PrivateLoopback()) GTEST_SKIP() << "needs root for a network namespace";
    std::string why;
    reg_ = testing::BuiltinRegistrar::Start(&why, /*stun=*/true);
    if (!reg_) GTEST_SKIP() << why;
    reg_->AddAccount(kPeerEmail, kPeerPassword);
    a_proc_.emplace(a_.StartReady());
    b_proc_.emplace(b_.StartReady());
    Enroll(a_, "alpha");
    Enroll(b_, "beta");
    ASSERT_TRUE(Call(a_, "server-enable", {{"enabled", true}}).ok);
    WaitServing(1);
  }

  IPCResponse Call(const AgentHome& h, const std::string& cmd, const Json& payload) {
    auto r = h.Call(cmd, payload);
    EXPECT_TRUE(r) << cmd;
    return r ? *r : IPCErr("no answer");
  }
  void Enroll(const AgentHome& h, const std::string& id) {
    auto r = Call(h, "set-identity", {{"email", kPeerEmail}, {"password", kPeerPassword}, {"agent_id", id}});
    ASSERT_TRUE(r.ok) << r.error << "\n" << reg_->Log();
  }
  // A's server loop has published its endpoint `n` times and waits.
  void WaitServing(size_t n) {
    bool waiting = WaitUntil([&] { return Count(a_.Log(), "[server] Waiting for PUNCH_GO") >= n; }, 30s);
    ASSERT_TRUE(waiting) << "A's log:\n" << a_.Log() << "\nregistrar:\n" << reg_->Log();
  }
  IPCResponse Ping() { return Call(b_, "ping-peer", {{"agent_id", "alpha"}}); }

  std::unique_ptr<testing::BuiltinRegistrar> reg_;
  AgentHome a_, b_;
  std::optional<Child> a_proc_, b_proc_;
};

TEST_F(PeerE2E, BPingsAByAgentIDAndBothLogTheSession) {
  auto r = Ping();
  ASSERT_TRUE(r.ok) << r.error << "\nA:\n" << a_.Log() << "\nB:\n" << b_.Log();
  EXPECT_EQ(r.data["peer"], PeerInfoText(ThisPeer()));
  EXPECT_GE(r.data["connect_ms"].get<int64_t>(), 0);
  EXPECT_GE(r.data["rtt_ms"].get<int64_t>(), 0);

  const std::string a_key = AgentKey(kPeerEmail, "alpha"), b_key = AgentKey(kPeerEmail, "beta");
  EXPECT_TRUE(WaitUntil([&] { return a_.Log().find("[server] Peer " + b_key + ": ") != std::string::npos; }, 10s))
      << a_.Log();
  std::string a_log = a_.Log();
  EXPECT_NE(a_log.find("[server] ✓ QUIC session established with "), std::string::npos) << a_log;
  EXPECT_NE(a_log.find("[server] Peer " + b_key + ": " + PeerInfoText(ThisPeer())), std::string::npos) << a_log;
  EXPECT_NE(b_.Log().find("[client] Peer " + a_key + ": " + PeerInfoText(ThisPeer())), std::string::npos)
      << b_.Log();
  // The ping closes its session; A serves again.
  WaitServing(2);
}

// A peer the registrar can already say is out of reach fails at once, with
// one plain sentence and the issue "peer_unreachable", before this agent
// runs STUN or makes a certificate; nvctl prints it as it is.
TEST_F(PeerE2E, AnAgentThatCannotBeMetFailsAtOnceWithAPlainSentence) {
  struct Case {
    const char* name;
    const AgentHome* from;
    const char* target;
    const char* reason;
    std::string text;
  };
  const std::string not_online =
      "agent \"beta\" is not online: that machine is off, its agent is not running, or it does not serve (turn "
      "serving on there)";
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const size_t stun_before = Count(c.from->Log(), "[stun] Interrogation");
    const auto t0 = std::chrono::steady_clock::now();
    auto run = testing::Run(testing::BinPath("nvctl"), c.from->Opts({"ping", c.target}));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err, "nvctl: peer_unreachable: " + c.text + "\n");
    EXPECT_EQ(run.out, "");
    // Well under a second when idle; generous for a loaded machine.
    EXPECT_LT(took, 5s);
    auto r = Call(*c.from, "ping-peer", {{"agent_id", c.target}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.text);
    ASSERT_TRUE(r.issue);
    EXPECT_EQ(r.issue->code, "peer_unreachable");
    EXPECT_EQ(r.issue->args["reason"], c.reason);
    EXPECT_EQ(r.issue->args["agent_id"], c.target);
    EXPECT_EQ(Count(c.from->Log(), "[stun] Interrogation"), stun_before) << c.from->Log();
  };
  for (const Case& c : {
           Case{"unknown agent", &b_, "nobody", "unknown_agent",
                "no agent \"nobody\" is known in this account: check the agent id"},
           Case{"itself", &b_, "beta", "self",
                "\"beta\" is this machine's own agent id: name another machine of the account"},
           // Enrolled, but never published an endpoint: it does not serve.
           Case{"never online", &a_, "beta", "not_online", not_online},
       })
    check(c);

  // Once B has reached A it has an endpoint at the registrar, but it is not
  // logged in any more: still not online.
  ASSERT_TRUE(Ping().ok);
  check(Case{"not serving", &a_, "beta", "not_online", not_online});

  auto bad = Call(b_, "ping-peer", Json::object());
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "invalid payload: agent_id required");
}

// A peer that is logged in and takes PUNCH_GO but never punches: B fails
// after the punch's silence limit with a sentence, not a time-out text;
// meanwhile nvctl on a terminal shows the step the agent is at, and erases
// it before the answer.
TEST_F(PeerE2E, APeerThatNeverAnswersFailsPlainlyAndNvctlShowsTheStepMeanwhile) {
  MachineKey key = MUST(NewMachineKey());
  ASSERT_TRUE(EnrollWith(DefaultRegistrar(), key,
                         EnrollRequest{.email = kPeerEmail, .password = kPeerPassword, .agent_id = "gamma"}));
  RegistrarConn conn = MUST(RegistrarConn::Dial(DefaultRegistrar().addr, DefaultRegistrar().pins, &key));
  ASSERT_TRUE(conn.Login());
  StunResult stun = MUST(StunDiscover(DefaultRegistrar().addr));
  ASSERT_TRUE(conn.PublishEP(stun.public_addr, stun.local_addr, stun.cert_fingerprint));
  // It starts to wait a moment after B asked, then stays silent.
  auto waiting = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(1500ms);
    return conn.SignalPunchReady("", 30s);
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto [status, shown] = nvctltest::NvctlOnTerminal(b_, {"ping", "gamma"}, "");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(status, 0);
  EXPECT_NE(shown.find("opening a path…"), std::string::npos) << shown;
  const std::string sentence =
      "nvctl: peer_unreachable: agent \"gamma\" did not answer: the other machine may have gone offline, or a firewall "
      "between the two machines blocks the connection";
  const size_t at = shown.find(sentence);
  ASSERT_NE(at, std::string::npos) << shown;
  EXPECT_EQ(shown.rfind("\r\x1b[K", at), at - 4) << "the spinner was not erased before the answer:\n" << shown;
  // The punch's silence limit (5 s) after PUNCH_GO, not its whole 20 s.
  EXPECT_LT(took, 15s);
  EXPECT_NE(b_.Log().find("hole punch : hole punch failed: "), std::string::npos) << b_.Log();
  ASSERT_TRUE(waiting.get());

  // Without a terminal, nothing but the answer.
  auto plain = testing::Run(testing::BinPath("nvctl"), b_.Opts({"ping", "alpha"}));
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(std::regex_match(plain.out, std::regex("alpha: .+ — connected in \\d+ ms, round trip \\d+ ms\n")))
      << plain.out;
  EXPECT_EQ(plain.err, "");
}

TEST_F(PeerE2E, AMachineWithoutKeyFailsWithoutTouchingTheNetwork) {
  AgentHome c;
  Child proc = c.StartReady();
  auto cfg = Call(c, "get-config", nullptr).data;
  cfg["email"] = kPeerEmail;
  cfg["agent_id"] = "gamma";
  ASSERT_TRUE(Call(c, "set-config", cfg).ok);
  auto r = Call(c, "ping-peer", {{"agent_id", "alpha"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "no account configured");
  ASSERT_TRUE(r.issue);
  EXPECT_EQ(r.issue->code, "no_account");
  EXPECT_EQ(c.Log().find("[stun]"), std::string::npos) << c.Log();
  EXPECT_EQ(reg_->Log().find("gamma"), std::string::npos);
}

TEST_F(PeerE2E, ASessionWhosePeerDiesReportsTheConnectionLost) {
  // B here is the test itself, enrolled as "delta", so that it can hold the
  // session open while A dies.
  testing::TempDir dir;
  MachineKey key = MUST(NewMachineKey());
  ASSERT_TRUE(EnrollWith(DefaultRegistrar(), key,
                         EnrollRequest{.email = kPeerEmail, .password = kPeerPassword, .agent_id = "delta"}));
  ASSERT_TRUE(SaveMachineKey(dir / "machine.key", key));
  ClientConfig cfg{DefaultRegistrar(), kPeerEmail, "delta", dir / "machine.key"};
  const std::string a_key = AgentKey(kPeerEmail, "alpha");
  ConnectOptions opts;
  opts.quic.idle_timeout = 3s;
  opts.quic.keep_alive = 1s;
  RendezvousGate gate;
  EnrollmentState state;
  auto session = Connect({}, {gate, state}, cfg, a_key, opts);
  ASSERT_TRUE(session) << session.error().message() << "\nA:\n" << a_.Log();
  PeerSession greeted(*session);
  ASSERT_TRUE(Greet({}, greeted, a_key));
  EXPECT_EQ(greeted.PeerVersion(), ThisPeer().version);

  a_proc_->Signal(SIGKILL);
  a_proc_->Wait();

  auto st = (*session)->OpenStream(p2p::Clock::now() + 10s);
  Error err("no error");
  if (!st) {
    err = ConnErr(**session, st.error());
  } else {
    (void)p2p::WriteJSON(*st, ToJson(Request{.verb = "status"}));
    auto answer = p2p::ReadJSON(*st);
    ASSERT_FALSE(answer) << "a killed agent answered";
    err = ConnErr(**session, answer.error());
  }
  EXPECT_TRUE(err.is(kErrConnectionLost)) << err.message();
  EXPECT_TRUE(err.message().starts_with("connection to the destination agent was lost: ")) << err.message();
  (*session)->Close(0, "done");
}

TEST_F(PeerE2E, AfterARegistrarRestartAServesAgainAndBReachesIt) {
  ASSERT_TRUE(Ping().ok);
  WaitServing(2);
  size_t before = Count(a_.Log(), "[server] Waiting for PUNCH_GO");
  reg_->Stop();
  reg_->Launch();
  // A notices the lost registrar connection, retries within its delays and
  // publishes again.
  WaitServing(before + 1);
  auto r = Ping();
  EXPECT_TRUE(r.ok) << r.error << "\nA:\n" << a_.Log();
}

struct Usage {
  size_t a_threads, a_fds, b_threads, b_fds;
  bool operator==(const Usage&) const = default;
  bool Within(const Usage& o) const {
    return a_threads <= o.a_threads && a_fds <= o.a_fds && b_threads <= o.b_threads && b_fds <= o.b_fds;
  }
  std::string Text() const { return fmt::format("A {} threads {} fds, B {} threads {} fds", a_threads, a_fds, b_threads, b_fds); }
};

TEST_F(PeerE2E, TwentyPingsLeaveThreadsAndDescriptorsAsAfterTheFirst) {
  ASSERT_TRUE(Ping().ok);
  WaitServing(2);
  const pid_t a = a_proc_->pid(), b = b_proc_->pid();
  auto now = [&] { return Usage{Threads(a), Fds(a), Threads(b), Fds(b)}; };
  // A finished ping still unwinds for a moment on both sides (the control
  // connection's handler, the session's last packets): the reference is a
  // reading that holds still for half a second.
  Usage base = now();
  bool still = WaitUntil([&] {
    Usage first = now();
    std::this_thread::sleep_for(500ms);
    base = now();
    return base == first;
  }, 15s);
  ASSERT_TRUE(still) << "usage never settled after the first ping: " << base.Text();
  for (int i = 0; i < 19; ++i) {
    auto r = Ping();
    ASSERT_TRUE(r.ok) << "ping " << i + 2 << ": " << r.error << "\nA:\n" << a_.Log();
    WaitServing(3 + i);
  }
  // A leak grows with every ping; the same unwinding may still be under way.
  Usage after = now();
  bool settled = WaitUntil([&] { return (after = now()).Within(base); }, 15s);
  EXPECT_TRUE(settled) << "after the first ping " << base.Text() << "; after twenty " << after.Text();
}

}  // namespace
}  // namespace nv
