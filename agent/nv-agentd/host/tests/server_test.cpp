// The server controller and the server task's retry logic, with the
// registration cycle replaced where a real registrar is not the point.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "p2p/tests/p2p_quic_testutil.h"
#include "rendezvous/tests/scripted_registrar.h"
#include "config/config_store.h"
#include "host/server.h"
#include "testing/testing.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using p2p::testutil::LogCapture;
using testing::WaitUntil;

// What a registration cycle returns when its wait for PUNCH_GO ended with
// `cause`.
Error PunchWaitEnded(Error cause) {
  return Error::Wrap(kPunchWaitEnded, fmt::format("{}: {}", kPunchWaitEnded.message, cause.message()), cause);
}

AgentConfig Serving(bool enabled, std::string admin_key = {}) {
  AgentConfig c;
  c.email = "owner@example.org";
  c.agent_id = "nas";
  c.server = ServerConfig{.enabled = enabled};
  if (!admin_key.empty()) c.remote_admin = RemoteAdminConfig{.key = admin_key};
  return c;
}

class ServerTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the agent: a write to a connection the other side closed fails
    // instead of killing the process.
    ::signal(SIGPIPE, SIG_IGN);
    store_ = MUST(ConfigStore::Open(dir_ / "agentd.toml"));
    ASSERT_TRUE(store_->Set(Serving(true)));
  }
  // A controller whose cycles return the queued outcomes one by one, then
  // block until cancelled.
  std::unique_ptr<ServerController> Controller(ServerOptions o = {}) {
    o.cycle = [this](std::stop_token st, const AgentConfig&, ServerController&) -> Result<void> {
      std::unique_lock lk(mu_);
      ++cycles_;
      cv_.notify_all();
      if (!outcomes_.empty()) {
        std::optional<Error> e = std::move(outcomes_.front());
        outcomes_.pop_front();
        if (e) return Fail(std::move(*e));
        return {};
      }
      cv_.wait(lk, st, [] { return false; });
      return Fail(Error::OfKind(kCanceled, "context canceled"));
    };
    return std::make_unique<ServerController>(Parts(), std::move(o));
  }
  // The agent's parts, as the daemon hands them to the controller.
  ServerParts Parts() { return {*store_, enrollment_, gate_, guard_}; }
  // Queues a failed cycle (nullopt: one that ends cleanly).
  void Queue(std::optional<Error> e) {
    std::lock_guard lk(mu_);
    outcomes_.push_back(std::move(e));
  }
  bool CyclesReach(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return cycles_ >= n; });
  }
  int Cycles() {
    std::lock_guard lk(mu_);
    return cycles_;
  }

  testing::TempDir dir_;
  std::unique_ptr<ConfigStore> store_;
  EnrollmentState enrollment_;
  RendezvousGate gate_;
  ShareGuard guard_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::optional<Error>> outcomes_;
  int cycles_ = 0;
};

TEST_F(ServerTask, ImmediateRetriesAfterRenewalAndTimeouts) {
  LogCapture log;
  Queue(Wrapf(Error(kRendezvousRenew), "{}: periodic"));
  Queue(Wrapf(Error::OfKind(kTimedOut, "read tcp 10.0.0.2:50000->10.0.0.1:4242: i/o timeout"), "login : {}"));
  Queue(PunchWaitEnded(Error(kRendezvousClosed)));
  Queue(std::nullopt);  // a cycle that ends cleanly starts the next at once too
  // Any wait would be seen: these delays outlast the test.
  auto ctl = Controller({.not_enrolled_delay = 1h, .error_delay = 1h, .setup_delay = 1h});
  ctl->Start();
  ASSERT_TRUE(CyclesReach(5)) << log.text();
  std::string text = log.text();
  EXPECT_NE(text.find("[server] Starting..."), std::string::npos);
  EXPECT_NE(text.find("[server] rendezvous renewal: periodic — reconnecting"), std::string::npos) << text;
  size_t first = text.find("[server] Renouvellement certificat TLS...");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("[server] Renouvellement certificat TLS...", first + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("retrying in"), std::string::npos) << text;
  ctl->Stop();
  EXPECT_TRUE(WaitUntil([&] { return log.text().find("[server] Stopped.") != std::string::npos; }, 10s));
}

TEST_F(ServerTask, RetryDelaysFollowTheError) {
  ServerOptions o = WithDefaultDelays({});
  EXPECT_EQ(o.not_enrolled_delay, 60s);
  EXPECT_EQ(o.error_delay, 5s);
  EXPECT_EQ(o.setup_delay, 2s);
  struct Case {
    Error err;
    bool immediate;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {Error(kNoAccount), false, 60s},
      {Wrapf(Error(kNotEnrolled), "login : {}"), false, 60s},
      {Wrapf(Error(kMachineRevoked), "login : {}"), false, 60s},
      {Error("rendezvous dial : connecting to reg:4242: connection refused"), false, 5s},
      {Wrapf(Error::OfKind(kTimedOut, "read udp 0.0.0.0:41000: i/o timeout"), "STUN/TLS : timeout STUN (reg:3478) : {}"),
       true, 0s},
      {Wrapf(Error::OfKind(kTimedOut, "dial tcp reg:4242: i/o timeout"), "rendezvous dial : connecting to reg:4242: {}"),
       true, 0s},
      {Wrapf(Error(kDeadlineExceeded), "QUIC : {}"), true, 0s},
      {Wrapf(Error(kRendezvousRenew), "{}: wake from sleep"), true, 0s},
      // The end of a wait for PUNCH_GO, whatever ended it; the same closed
      // connection during the login waits.
      {PunchWaitEnded(Error(kRendezvousClosed)), true, 0s},
      {PunchWaitEnded(Error("[busy] try later")), true, 0s},
      {Wrapf(Error(kRendezvousClosed), "login : {}"), false, 5s},
      // Identity decides, never text.
      {Error("login : lecture rendezvous : read: i/o timeout"), false, 5s},
      {Error("timeout"), false, 5s},
  };
  for (const auto& c : cases) {
    RetryPlan p = PlanRetry(c.err, o);
    EXPECT_EQ(p.immediate, c.immediate) << c.err.message();
    if (!c.immediate) {
      EXPECT_EQ(p.delay, c.delay) << c.err.message();
    }
  }
}

TEST_F(ServerTask, OtherErrorsWaitAndAStopDuringTheWaitEndsQuietly) {
  LogCapture log;
  Queue(Error(kNoAccount));
  auto ctl = Controller({.not_enrolled_delay = 1h});
  ctl->Start();
  ASSERT_TRUE(WaitUntil([&] { return log.text().find("retrying in") != std::string::npos; }, 10s));
  EXPECT_NE(log.text().find("[server] Error: no account configured — retrying in 1h0m0s"), std::string::npos)
      << log.text();
  ctl->Stop();
  ctl.reset();  // waits for the task
  EXPECT_EQ(Cycles(), 1);
  EXPECT_EQ(log.text().find("[server] Stopped."), std::string::npos) << log.text();
}

TEST_F(ServerTask, ShortDelayRetriesTheCycle) {
  LogCapture log;
  Queue(Error("rendezvous dial : refused"));
  auto ctl = Controller({.error_delay = 10ms});
  ctl->Start();
  ASSERT_TRUE(CyclesReach(2));
  EXPECT_NE(log.text().find("[server] Error: rendezvous dial : refused — retrying in 10ms"), std::string::npos)
      << log.text();
}

TEST_F(ServerTask, EndsWhenNothingIsToBeServedAndRunsForRemoteAdministration) {
  struct Case {
    AgentConfig cfg;
    bool runs;
  };
  AgentConfig none;
  none.email = "owner@example.org";
  const Case cases[] = {
      {none, false},
      {Serving(false), false},
      {Serving(true), true},
      {Serving(false, "verifier"), true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->Set(c.cfg));
    LogCapture log;
    int before = Cycles();
    auto ctl = Controller();
    ctl->Start();
    if (c.runs) {
      EXPECT_TRUE(CyclesReach(before + 1));
      EXPECT_EQ(log.text().find("Disabled in config."), std::string::npos);
    } else {
      EXPECT_TRUE(WaitUntil([&] { return log.text().find("[server] Disabled in config.") != std::string::npos; }, 10s))
          << log.text();
      EXPECT_EQ(Cycles(), before);
    }
  }
}

TEST_F(ServerTask, StartAndRestartReplaceTheRunningTask) {
  std::atomic<int> started{0}, cancelled{0};
  ServerController ctl(Parts());
  ctl.run_server_fn = [&](std::stop_token st, ServerController&) {
    ++started;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, st, [] { return false; });
    ++cancelled;
  };
  ctl.Start();
  ASSERT_TRUE(WaitUntil([&] { return started == 1; }, 10s));
  EXPECT_TRUE(ctl.Running());
  ctl.Restart();
  ASSERT_TRUE(WaitUntil([&] { return started == 2 && cancelled == 1; }, 10s));
  ctl.Start();
  ASSERT_TRUE(WaitUntil([&] { return started == 3 && cancelled == 2; }, 10s));
  ctl.Stop();
  EXPECT_FALSE(ctl.Running());
  EXPECT_TRUE(WaitUntil([&] { return cancelled == 3; }, 10s));
}

TEST_F(ServerTask, AnOlderCycleNeverForgetsTheNewerConnection) {
  // Two registrar connections, as two cycles of successive starts hold them.
  testing::ScriptedRegistrar reg([](testing::Script& s) { s.AwaitClose(); }, 2);
  MachineKey key = MUST(NewMachineKey());
  RegistrarConn older = MUST(RegistrarConn::Dial(reg.addr(), reg.pins(), &key));
  older.Close();  // the scripted registrar takes one connection at a time
  RegistrarConn newer = MUST(RegistrarConn::Dial(reg.addr(), reg.pins(), &key));
  ServerController ctl(Parts());
  uint64_t t_old = ctl.SetRC(&older);
  uint64_t t_new = ctl.SetRC(&newer);
  ctl.ClearRC(t_old);  // the older cycle ends late
  EXPECT_TRUE(ctl.HasRC());
  // Stop still reaches the newer connection: its wait ends at once.
  std::thread waiter([&] {
    auto go = newer.SignalPunchReady("", 0ms);
    EXPECT_FALSE(go);
  });
  ctl.Stop();
  waiter.join();
  EXPECT_FALSE(ctl.HasRC());
  ctl.ClearRC(t_new);  // nothing left to forget; harmless
}

TEST_F(ServerTask, StopInterruptsAWaitForPunchGo) {
  std::atomic<bool> ready_seen{false};
  testing::ScriptedRegistrar reg([&](testing::Script& s) {
    if (s.Expect("PUNCH_READY").type == "PUNCH_READY") ready_seen = true;
    s.AwaitClose();
  });
  MachineKey key = MUST(NewMachineKey());
  std::atomic<bool> waiting{false}, ended{false};
  std::string why;
  ServerController ctl(Parts());
  ctl.run_server_fn = [&](std::stop_token, ServerController& c) {
    RegistrarConn conn = MUST(RegistrarConn::Dial(reg.addr(), reg.pins(), &key));
    uint64_t t = c.SetRC(&conn);
    waiting = true;
    // A token that never fires: only closing the connection ends the wait.
    auto go = AwaitPunchGo(std::stop_token{}, conn);
    why = go ? "PUNCH_GO" : go.error().message();
    c.ClearRC(t);
    ended = true;
  };
  ctl.Start();
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }, 10s));
  // The registrar has the PUNCH_READY: the task waits for its answer.
  ASSERT_TRUE(WaitUntil([&] { return ready_seen.load(); }, 10s));
  ctl.Stop();
  ASSERT_TRUE(WaitUntil([&] { return ended.load(); }, 10s));
  EXPECT_NE(why, "PUNCH_GO");
  EXPECT_TRUE(reg.done());
}

}  // namespace
}  // namespace nv
