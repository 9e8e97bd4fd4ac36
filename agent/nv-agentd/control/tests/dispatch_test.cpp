#include "control/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sharecrypto/share_crypto.h"
#include "base/errors.h"
#include "control/issues.h"
#include "testing/testing.h"

namespace nv {
namespace {

using testing::TempDir;

TEST(IssueOf, SharedErrorsMapToCodesThroughWrapping) {
  struct Case {
    const ErrorKind* kind;
    const char* code;
  };
  const Case cases[] = {
      {&kErrConnectionLost, "connection_lost"},     {&kErrPeerUnreachable, "peer_unreachable"},
      {&kErrInvalidCredentials, "invalid_credentials"}, {&kErrShareBusy, "share_busy"},
      {&kErrShareOwned, "share_owned"},             {&kErrQuotaExceeded, "quota_exceeded"},
      {&kErrWrongPassphrase, "wrong_passphrase"},   {&kErrDataTooNew, "data_too_new"},
      {&kErrSourceModified, "source_modified"},     {&kErrAgentIDTaken, "agent_id_taken"},
      {&kErrRegistrarUnreachable, "registrar_unreachable"}, {&kErrTooManyAttempts, "too_many_attempts"},
      {&kErrNotEnrolled, "not_enrolled"},           {&kErrMachineRevoked, "machine_revoked"},
      {&kErrNoAccount, "no_account"},
  };
  for (const auto& c : cases) {
    Error e = Wrapf(Wrapf(Error(*c.kind), "inner {}: {}", 1), "outer: {}");
    auto issue = IssueOf(e);
    ASSERT_TRUE(issue) << c.code;
    EXPECT_EQ(issue->code, c.code);
    EXPECT_TRUE(issue->args.empty());
  }
  // Text alone is not identity.
  EXPECT_FALSE(IssueOf(Error("registrar unreachable")));
  EXPECT_FALSE(IssueOf(Error("anything")));
  EXPECT_FALSE(IssueOf(Error(kErrRestarting)));
}

TEST(IssueOf, AttachedIssueWinsOverTheTable) {
  Error e = WithIssue("bad_schedule", {{"job", "j"}}, Wrapf(Error(kErrNoAccount), "x: {}"));
  EXPECT_EQ(IssueOf(e)->code, "bad_schedule");
  Error m = Wrapf(InstanceMismatchError("abc123", "PC1 (linux)"), "job j: {}");
  auto is = IssueOf(m);
  ASSERT_TRUE(is);
  EXPECT_EQ(is->code, "instance_mismatch");
  EXPECT_EQ(is->args.at("owner"), "abc123");
  EXPECT_EQ(is->args.at("label"), "PC1 (linux)");
  EXPECT_NE(m.message().find("\"abc123\" (PC1 (linux))"), std::string::npos) << m.message();
}

TEST(IPCFail, PayloadNamesFillMissingArguments) {
  Json payload = {{"agent_id", "nas"}, {"share", "docs"}};
  auto r = IPCFail(Error(kErrShareBusy), payload);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, std::string(kErrShareBusy.message));
  ASSERT_TRUE(r.issue);
  EXPECT_EQ(r.issue->args, (std::map<std::string, std::string>{{"agent", "nas"}, {"share", "docs"}}));

  auto own = IPCFail(WithIssue("share_not_found", {{"share", "mine"}}, Error("gone")), payload);
  EXPECT_EQ(own.issue->args.at("share"), "mine");
  EXPECT_EQ(own.issue->args.at("agent"), "nas");

  auto empty_value = IPCFail(Error(kErrShareBusy), Json{{"agent_id", ""}, {"share", 5}});
  EXPECT_TRUE(empty_value.issue->args.empty());
  // Without an issue, nothing is added.
  auto plain = IPCFail(Error("plain"), payload);
  EXPECT_FALSE(plain.issue);
  EXPECT_EQ(json::Dump(plain.ToJson()), R"({"ok":false,"error":"plain"})");
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(*ConfigStore::Open(dir_ / "agentd.toml"));
    services_.store = store_.get();
    services_.reload_scheduler = [this] { ++reloads_; };
    services_.restart_server = [this] { ++restarts_; };
    services_.identity_restart_pause = std::chrono::milliseconds(1);
  }
  IPCResponse Call(const std::string& cmd, std::optional<Json> p = std::nullopt) {
    auto r = HandleIPC(cmd, p, services_);
    EXPECT_TRUE(r) << cmd;
    return r ? *r : IPCErr("none");
  }
  TempDir dir_;
  std::unique_ptr<ConfigStore> store_;
  AgentServices services_;
  int reloads_ = 0, restarts_ = 0;
};

TEST_F(DispatchTest, SetConfigReloadsAlwaysRestartsOnIdentityChangeOnly) {
  Json cfg = {{"email", "a@b.c"}, {"agent_id", "pc"},
              {"jobs", Json::array({{{"name", "j"}, {"schedule", "01:00"}}})}};
  ASSERT_TRUE(Call("set-config", cfg).ok);
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(restarts_, 1);
  cfg["jobs"][0]["schedule"] = "02:00";
  ASSERT_TRUE(Call("set-config", cfg).ok);
  EXPECT_EQ(reloads_, 2);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(store_->Get()->jobs[0].schedule, "02:00");
  cfg["agent_id"] = "pc2";
  ASSERT_TRUE(Call("set-config", cfg).ok);
  EXPECT_EQ(restarts_, 2);
}

TEST_F(DispatchTest, UnknownCommandsHaveNoAnswer) {
  for (const char* cmd : {"foo", "STATUS", "", "list-jobs-x"})
    EXPECT_FALSE(HandleIPC(cmd, std::nullopt, services_)) << cmd;
}

TEST_F(DispatchTest, StatusReportsEnrollmentWhenSet) {
  services_.enrollment = [] { return std::string("machine_revoked"); };
  auto r = Call("status");
  EXPECT_EQ(r.data["enrollment"], "machine_revoked");
  services_.enrollment = [] { return std::string(); };
  EXPECT_FALSE(Call("status").data.contains("enrollment"));
}

}  // namespace
}  // namespace nv

namespace nv {
namespace {
// The encryption unit raises the very values the code table knows.
TEST(IssueOf, EncryptionErrorsCarryTheirCodes) {
  EXPECT_EQ(IssueOf(Error(crypto::kWrongPassphrase))->code, "wrong_passphrase");
  EXPECT_EQ(IssueOf(Error(crypto::kDataTooNew))->code, "data_too_new");
}
}  // namespace
}  // namespace nv
