// The configuration commands against the parts of the agent they notify or
// rely on: the scheduler and the server loop (told after a change, never
// after a refusal), the enrollment, and the share-encryption operations of
// "job-passphrase". Those parts are narrow interfaces; here they are small
// recorders so that every branch can be driven.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "control/dispatch.h"
#include "control/issues.h"
#include "control/job_cmds.h"
#include "control/tests/control_parts.h"
#include "testing/testing.h"

namespace nv {
namespace {

// Whether the destination share is encrypted, and the change of its
// passphrase, as the test scripts them.
class ScriptedShares final : public SharePassphrases {
 public:
  Result<bool> ShareEncrypted(const std::string& agent, const std::string& share) override {
    // Recorded before the scripted failure, so a test can see what was asked even when the answer
    // is an error.
    checked = agent + ":" + share;
    if (check_error) return Fail(*check_error);
    return encrypted;
  }
  Result<void> ChangeRemotePassphrase(const std::string& agent, const std::string& share, const std::string& old_pp,
                                      const std::string& new_pp) override {
    // Noted whether or not the change succeeds, so an empty list proves that the command never
    // attempted one.
    changes.push_back(agent + ":" + share + " " + old_pp + " -> " + new_pp);
    // Takes precedence over change_error. It runs while the command waits for the remote change,
    // which lets a test alter the configuration before the new passphrase is stored.
    if (during_change) return during_change();
    if (change_error) return Fail(*change_error);
    return {};
  }

  bool encrypted = true;
  std::optional<Error> check_error, change_error;
  std::function<Result<void>()> during_change;
  std::string checked;
  std::vector<std::string> changes;
};

class JobPassphrase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(real_.store->Update([&](AgentConfig& c) -> Result<void> {
      // The only job, at index 0 where Stored() looks. Its destination must reach the shares split
      // into "nas" and "docs".
      c.jobs.push_back({"enc", "/src", "nas:docs", "01:00", true, "stored secret"});
      return {};
    }));
  }
  // Calls the command directly, without the dispatcher. The nv:: is needed because inside this
  // fixture the plain name means the fixture class.
  IPCResponse Call(Json payload) { return IPCResult(nv::JobPassphrase(payload, *real_.store, shares_), payload); }
  // Needs at least one job; the test that clears the list checks the list itself instead.
  std::string Stored() const { return real_.store->Get()->jobs[0].passphrase; }

  testing::RealParts real_;
  ScriptedShares shares_;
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
    // A different passphrase per case, "new 0", "new 1" and so on, so that a value left from the
    // previous case cannot pass for the new one.
    std::string next = "new " + std::to_string(i++);
    // Read before the call, since a success replaces it: the second case runs with "new 0" stored,
    // no longer "stored secret".
    std::string before = Stored();
    auto r = Call({{"name", "enc"}, {"old_passphrase", c.old}, {"new_passphrase", next}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data, (Json{{"rewrapped", true}}));
    EXPECT_EQ(shares_.checked, "nas:docs");
    ASSERT_FALSE(shares_.changes.empty());
    // In the table "stored secret" stands for whatever is stored when the case starts; other
    // entries are compared literally.
    std::string used = std::string(c.used) == "stored secret" ? before : c.used;
    EXPECT_EQ(shares_.changes.back(), "nas:docs " + used + " -> " + next);
    EXPECT_EQ(Stored(), next);
  }
}

TEST_F(JobPassphrase, UnencryptedShareOnlyChangesTheStoredPassphrase) {
  shares_.encrypted = false;
  // No old passphrase is sent, and none is needed when nothing is rewrapped.
  auto r = Call({{"name", "enc"}, {"new_passphrase", "fresh"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, (Json{{"rewrapped", false}}));
  EXPECT_TRUE(shares_.changes.empty());
  EXPECT_EQ(Stored(), "fresh");
}

TEST_F(JobPassphrase, FailuresStoreNothing) {
  // The file as it was before both failures; comparing it at the end shows that the disk was left
  // alone, not just the live configuration.
  std::string disk = testing::ReadFileOr(real_.dir / "agentd.toml");
  // Wrapping adds text to the message but must keep the issue code, which is checked separately
  // below.
  shares_.check_error = Wrapf(Error(kErrPeerUnreachable), "reaching nas: {}");
  auto r = Call({{"name", "enc"}, {"new_passphrase", "n"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "reaching nas: destination agent unreachable");
  ASSERT_TRUE(r.issue);
  EXPECT_EQ(r.issue->code, "peer_unreachable");
  EXPECT_TRUE(shares_.changes.empty());

  shares_.check_error.reset();
  // The encryption check now passes, so this failure comes from the later step, the change itself.
  shares_.change_error = Error(kErrWrongPassphrase);
  r = Call({{"name", "enc"}, {"old_passphrase", "guess"}, {"new_passphrase", "n"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.issue->code, "wrong_passphrase");
  EXPECT_EQ(Stored(), "stored secret");
  EXPECT_EQ(testing::ReadFileOr(real_.dir / "agentd.toml"), disk);
}

TEST_F(JobPassphrase, JobRemovedDuringTheExchangeIsNotFound) {
  // Removes the job and then reports success, so the command gets as far as storing and must
  // notice that its job is gone.
  shares_.during_change = [this]() -> Result<void> {
    return real_.store->Update([](AgentConfig& c) -> Result<void> {
      c.jobs.clear();
      return {};
    });
  };
  auto r = Call({{"name", "enc"}, {"new_passphrase", "n"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.issue->code, "job_not_found");
  // The late store must not bring the removed job back.
  EXPECT_TRUE(real_.store->Get()->jobs.empty());
}

class Notifications : public ::testing::Test {
 protected:
  // The notifications one command caused.
  std::string Run(const std::string& cmd, const Json& payload, bool ok = true) {
    log_.clear();
    auto r = HandleIPC(cmd, payload, parts_);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->ok, ok) << cmd << " " << json::Dump(payload) << ": " << r->error;
    return log_;
  }
  testing::RealParts real_;
  // Declared before the recorders, which hold references to it. Sharing one string also keeps the
  // order of calls across the different parts.
  std::string log_;
  testing::RecordingJobs jobs_{log_};
  testing::RecordingServing serving_{log_};
  testing::RecordingIdentity identity_{log_};
  // Holds references to the members above, so it comes last. The empty list of protected folders
  // lets the test share its own temporary folder.
  ControlParts parts_{*real_.store, jobs_, serving_, identity_, real_.peers, real_.logs, real_.restores, {}};
};

TEST_F(Notifications, OnlyAfterAChange) {
  // One configuration runs through the whole test, so each step relies on the ones before: the
  // second "job-add" fails because the first succeeded.
  std::string src = real_.dir.path();
  EXPECT_EQ(Run("job-add", {{"name", "j"}, {"source", src}, {"destination", "a:s"}, {"schedule", "1:00"}}), "reload ");
  EXPECT_EQ(Run("job-add", {{"name", "j"}, {"source", src}, {"destination", "a:s"}, {"schedule", "1:00"}}, false), "");
  // The job is enabled to a value given explicitly; an accepted "job-set" is followed by a reload.
  EXPECT_EQ(Run("job-set", {{"name", "j"}, {"enabled", true}}), "reload ");
  EXPECT_EQ(Run("job-set", {{"name", "j"}, {"schedule", "99:00"}}, false), "");
  EXPECT_EQ(Run("job-remove", {{"name", "j"}}), "reload ");
  EXPECT_EQ(Run("job-remove", {{"name", "j"}}, false), "");
  EXPECT_EQ(Run("share-add", {{"name", "s"}, {"path", src}}), "");  // the server reads shares as it serves
  EXPECT_EQ(Run("server-enable", {{"enabled", true}}, false), "");   // no e-mail or agent id yet
  // The log shows the input after trimming and lower-casing. Enrollment comes first, and the parts
  // are told only once it has succeeded.
  EXPECT_EQ(Run("set-identity", {{"email", " Me@X.org "}, {"password", "pw"}, {"agent_id", " pc "}}),
            "enroll(me@x.org,pc) clear reload restart ");
  EXPECT_EQ(serving_.waited, 1) << "the answer waits for the server loop to start over";
  EXPECT_EQ(Run("server-enable", {{"enabled", true}}), "restart ");
  EXPECT_EQ(Run("server-enable", {{"enabled", false}}), "restart ");
  EXPECT_EQ(serving_.waited, 1) << "switching serving does not wait";
  // Another account: a fresh key is asked for; a failed enrollment stores
  // nothing and tells no one.
  identity_.enroll_error = Error(kErrInvalidCredentials);
  EXPECT_EQ(Run("set-identity", {{"email", "you@y.org"}, {"password", "pw"}, {"agent_id", "pc"}}, false),
            "enroll(you@y.org,pc,new key) ");
  // The refused address was not stored, so the next call is still compared with the first account.
  EXPECT_EQ(real_.store->Get()->email, "me@x.org");
  identity_.enroll_error.reset();
  EXPECT_EQ(Run("set-identity", {{"email", "ME@x.org"}, {"password", "pw"}, {"agent_id", "pc2"}}),
            "enroll(me@x.org,pc2) clear reload restart ");
  EXPECT_EQ(real_.store->Get()->agent_id, "pc2");
}

}  // namespace
}  // namespace nv
