// The configuration commands against the parts of the agent they notify or
// rely on: the scheduler and the server loop (told after a change, never
// after a refusal) and the share-encryption operations of "job-passphrase".
// Those parts plug in through AgentServices; here they are small recorders
// so that every branch can be driven.
#include <gtest/gtest.h>

#include "control/dispatch.h"
#include "base/errors.h"
#include "testing/testing.h"

namespace nv {
namespace {

using testing::TempDir;

class JobPassphrase : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(*ConfigStore::Open(dir_ / "agentd.toml"));
    s_.store = store_.get();
    s_.reload_scheduler = [this] { ++reloads_; };
    ASSERT_TRUE(store_->Update([&](AgentConfig& c) -> Result<void> {
      c.jobs.push_back({"enc", "/src", "nas:docs", "01:00", true, "stored secret"});
      return {};
    }));
    s_.check_encryption = [this](const std::string& agent, const std::string& share) -> Result<bool> {
      checked_ = agent + ":" + share;
      if (check_error_) return Fail(*check_error_);
      return encrypted_;
    };
    s_.change_passphrase = [this](const std::string& agent, const std::string& share, const std::string& old_pp,
                                  const std::string& new_pp) -> Result<void> {
      changes_.push_back(agent + ":" + share + " " + old_pp + " -> " + new_pp);
      if (change_error_) return Fail(*change_error_);
      return {};
    };
  }
  IPCResponse Call(Json payload) { return *HandleIPC("job-passphrase", payload, s_); }
  std::string Stored() const { return store_->Get()->jobs[0].passphrase; }

  TempDir dir_;
  std::unique_ptr<ConfigStore> store_;
  AgentServices s_;
  int reloads_ = 0;
  bool encrypted_ = true;
  std::optional<Error> check_error_, change_error_;
  std::string checked_;
  std::vector<std::string> changes_;
};

TEST_F(JobPassphrase, EncryptedShareIsRewrappedWithTheRightOldPassphrase) {
  struct Case {
    Json old;
    const char* used;
  };
  const Case cases[] = {
      {Json("typed old"), "typed old"},
      {Json("••••••••"), "stored secret"},  // the interfaces' mask means "the stored one"
      {Json(""), "stored secret"},
      {Json(nullptr), "stored secret"},
      {Json("•••••••"), "•••••••"},  // seven bullets are a passphrase, not the mask
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string next = "new " + std::to_string(i++);
    std::string before = Stored();
    auto r = Call({{"name", "enc"}, {"old_passphrase", c.old}, {"new_passphrase", next}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data, (Json{{"rewrapped", true}}));
    EXPECT_EQ(checked_, "nas:docs");
    ASSERT_FALSE(changes_.empty());
    std::string used = std::string(c.used) == "stored secret" ? before : c.used;
    EXPECT_EQ(changes_.back(), "nas:docs " + used + " -> " + next);
    EXPECT_EQ(Stored(), next);
  }
  EXPECT_EQ(reloads_, 0);  // the next run reads the passphrase itself
}

TEST_F(JobPassphrase, UnencryptedShareOnlyChangesTheStoredPassphrase) {
  encrypted_ = false;
  auto r = Call({{"name", "enc"}, {"new_passphrase", "fresh"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, (Json{{"rewrapped", false}}));
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(Stored(), "fresh");
}

TEST_F(JobPassphrase, FailuresStoreNothing) {
  std::string disk = testing::ReadFileOr(dir_ / "agentd.toml");
  check_error_ = Wrapf(Error(kErrPeerUnreachable), "reaching nas: {}");
  auto r = Call({{"name", "enc"}, {"new_passphrase", "n"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "reaching nas: destination agent unreachable");
  ASSERT_TRUE(r.issue);
  EXPECT_EQ(r.issue->code, "peer_unreachable");
  EXPECT_TRUE(changes_.empty());

  check_error_.reset();
  change_error_ = Error(kErrWrongPassphrase);
  r = Call({{"name", "enc"}, {"old_passphrase", "guess"}, {"new_passphrase", "n"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.issue->code, "wrong_passphrase");
  EXPECT_EQ(Stored(), "stored secret");
  EXPECT_EQ(testing::ReadFileOr(dir_ / "agentd.toml"), disk);
}

TEST_F(JobPassphrase, JobRemovedDuringTheExchangeIsNotFound) {
  s_.change_passphrase = [this](const std::string&, const std::string&, const std::string&,
                                const std::string&) -> Result<void> {
    return store_->Update([](AgentConfig& c) -> Result<void> {
      c.jobs.clear();
      return {};
    });
  };
  auto r = Call({{"name", "enc"}, {"new_passphrase", "n"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.issue->code, "job_not_found");
  EXPECT_TRUE(store_->Get()->jobs.empty());
}

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(*ConfigStore::Open(dir_ / "agentd.toml"));
    s_.store = store_.get();
    s_.reload_scheduler = [this] { log_ += "reload "; };
    s_.restart_server = [this] { log_ += "restart "; };
    s_.identity_restart_pause = std::chrono::milliseconds(1);
    s_.machine_key_loads = [] { return true; };
    s_.enroll = [this](const EnrollInput& in) -> Result<void> {
      log_ += "enroll(" + in.email + "," + in.agent_id + (in.new_key ? ",new key" : "") + ") ";
      if (enroll_error_) return Fail(*enroll_error_);
      return {};
    };
    s_.clear_enrollment = [this] { log_ += "clear "; };
  }
  // The notifications one command caused.
  std::string Run(const std::string& cmd, const Json& payload, bool ok = true) {
    log_.clear();
    auto r = HandleIPC(cmd, payload, s_);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->ok, ok) << cmd << " " << json::Dump(payload) << ": " << r->error;
    return log_;
  }
  TempDir dir_;
  std::unique_ptr<ConfigStore> store_;
  AgentServices s_;
  std::string log_;
  std::optional<Error> enroll_error_;
};

TEST_F(Notifications, OnlyAfterAChange) {
  std::string src = dir_.path();
  EXPECT_EQ(Run("job-add", {{"name", "j"}, {"source", src}, {"destination", "a:s"}, {"schedule", "1:00"}}), "reload ");
  EXPECT_EQ(Run("job-add", {{"name", "j"}, {"source", src}, {"destination", "a:s"}, {"schedule", "1:00"}}, false), "");
  EXPECT_EQ(Run("job-set", {{"name", "j"}, {"enabled", true}}), "reload ");
  EXPECT_EQ(Run("job-set", {{"name", "j"}, {"schedule", "99:00"}}, false), "");
  EXPECT_EQ(Run("job-remove", {{"name", "j"}}), "reload ");
  EXPECT_EQ(Run("job-remove", {{"name", "j"}}, false), "");
  EXPECT_EQ(Run("share-add", {{"name", "s"}, {"path", src}}), "");  // the server reads shares as it serves
  EXPECT_EQ(Run("server-enable", {{"enabled", true}}, false), "");   // no e-mail or agent id yet
  EXPECT_EQ(Run("set-identity", {{"email", " Me@X.org "}, {"password", "pw"}, {"agent_id", " pc "}}),
            "enroll(me@x.org,pc) clear reload restart ");
  EXPECT_EQ(Run("server-enable", {{"enabled", true}}), "restart ");
  EXPECT_EQ(Run("server-enable", {{"enabled", false}}), "restart ");
  // Another account: a fresh key is asked for; a failed enrollment stores
  // nothing and tells no one.
  enroll_error_ = Error(kErrInvalidCredentials);
  EXPECT_EQ(Run("set-identity", {{"email", "you@y.org"}, {"password", "pw"}, {"agent_id", "pc"}}, false),
            "enroll(you@y.org,pc,new key) ");
  EXPECT_EQ(store_->Get()->email, "me@x.org");
  enroll_error_.reset();
  EXPECT_EQ(Run("set-identity", {{"email", "ME@x.org"}, {"password", "pw"}, {"agent_id", "pc2"}}),
            "enroll(me@x.org,pc2) clear reload restart ");
  EXPECT_EQ(store_->Get()->agent_id, "pc2");
}

}  // namespace
}  // namespace nv
