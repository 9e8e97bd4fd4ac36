// Real registration cycles run in this process against a real registrar (in
// a private network namespace): login, publication, and the renewal that
// sends the task back to log in again.
#include <gtest/gtest.h>

#include "p2p/tests/p2p_quic_testutil.h"
#include "testing/agent_fixture.h"
#include "testing/builtin_registrar.h"
#include "config/config_store.h"
#include "connect/enrollment.h"
#include "host/server.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using p2p::testutil::LogCapture;
using testing::Count;
using testing::WaitUntil;

constexpr const char* kCycleEmail = "owner@example.org";
constexpr const char* kCyclePassword = "pw-for-the-cycle-test";

class ServerCycle : public ::testing::Test {
 protected:
  // Starts this build's registrar (with or without its STUN service), adds
  // the account, enrolls this process as "nas" and stores `cfg`. The test
  // returns at once when this skipped or failed.
  void Prepare(bool with_stun, const AgentConfig& cfg) {
    if (::getuid() != 0 || !testing::PrivateLoopback()) GTEST_SKIP() << "needs root for a network namespace";
    std::string why;
    reg_ = testing::BuiltinRegistrar::Start(&why, with_stun);
    if (!reg_) GTEST_SKIP() << why;
    reg_->AddAccount(kCycleEmail, kCyclePassword);
    ASSERT_TRUE(Enroll(DefaultRegistrar(), key_path_, {.email = kCycleEmail, .password = kCyclePassword, .agent_id = "nas"}));
    store_ = MUST(ConfigStore::Open(dir_ / "agentd.toml"));
    ASSERT_TRUE(store_->Set(cfg));
  }
  bool Stopped() const { return IsSkipped() || HasFatalFailure(); }

  std::unique_ptr<testing::BuiltinRegistrar> reg_;
  testing::TempDir dir_;
  const std::string key_path_ = dir_ / "machine.key";
  std::unique_ptr<ConfigStore> store_;
  EnrollmentState enrollment_;
  RendezvousGate gate_;
  ShareGuard guard_;
};

TEST_F(ServerCycle, RenewalLogsInAgainAtOnce) {
  AgentConfig cfg;
  cfg.email = kCycleEmail;
  cfg.agent_id = "nas";
  cfg.server = ServerConfig{.enabled = true};
  Prepare(/*with_stun=*/true, cfg);
  if (Stopped()) return;

  LogCapture log;
  EnrollmentState enrollment;
  // A wait that began long ago: the first renewal check finds it due (the
  // clock seems to have jumped since the start, so "wake from sleep").
  ServerController ctl({*store_, enrollment, gate_, guard_},
                       {.key_path = key_path_, .await = {.tick = 50ms, .start = std::chrono::system_clock::now() - 601s}});
  ctl.Start();
  ASSERT_TRUE(WaitUntil([&] { return Count(log.text(), "[server] rendezvous renewal: wake from sleep — reconnecting") >= 2; },
                        20s))
      << log.text();
  std::string text = log.text();
  // Each renewal is a new login and a new publication.
  EXPECT_GE(Count(text, "[server] Waiting for PUNCH_GO... (public=127.0.0.1:"), 2u) << text;
  EXPECT_EQ(text.find("retrying in"), std::string::npos) << text;
  EXPECT_EQ(enrollment.Get(), "");
  ctl.Stop();
  EXPECT_FALSE(ctl.HasRC());
  EXPECT_TRUE(WaitUntil([&] { return log.text().find("[server] Stopped.") != std::string::npos; }, 10s)) << log.text();
}

TEST_F(ServerCycle, StopIsNotHeldUpByASilentStunService) {
  AgentConfig cfg;
  cfg.server = ServerConfig{.enabled = true};
  Prepare(/*with_stun=*/false, cfg);
  if (Stopped()) return;

  LogCapture log;
  {
    ServerController ctl({*store_, enrollment_, gate_, guard_}, {.key_path = key_path_});
    ctl.Start();
    ASSERT_TRUE(WaitUntil([&] { return log.text().find("[stun] Interrogation") != std::string::npos; }, 10s))
        << log.text();
  }  // stops the task and waits for it
  // The STUN exchange (8 s without an answer) had not given up yet when the
  // task ended: the stop did not wait for it.
  std::string text = log.text();
  EXPECT_EQ(text.find("STUN/TLS"), std::string::npos) << text;
  EXPECT_NE(text.find("[server] Stopped."), std::string::npos) << text;
}

}  // namespace
}  // namespace nv
