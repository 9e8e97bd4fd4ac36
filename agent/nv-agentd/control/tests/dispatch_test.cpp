/*
 * Checks the dispatcher that turns a command name and an optional payload into an answer, and the
 * issue codes that failures carry. The dispatch tests go through HandleIPC with one bundle of
 * parts, then compare the answer with what the call left behind: the reload count, the server
 * loop's log lines or the stored configuration. Because the server controller is real, a restart
 * is seen only through the text it logs. An empty optional from HandleIPC means that the command
 * is unknown, which is different from an answer that reports a failure.
 */
#include "control/dispatch.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "base/errors.h"
#include "control/issues.h"
#include "control/tests/control_parts.h"
#include "host/share_meta.h"
#include "p2p/tests/p2p_quic_testutil.h"
#include "sharecrypto/share_crypto.h"
#include "testing/agent_fixture.h"

namespace nv {
namespace {

TEST(IPCFail, PayloadNamesFillMissingArguments) {
  Json payload = {{"agent_id", "nas"}, {"share", "docs"}};
  auto r = IPCFail(Error(kErrShareBusy), payload);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, std::string(kErrShareBusy.message));
  ASSERT_TRUE(r.issue);
  EXPECT_EQ(r.issue->args, (std::map<std::string, std::string>{{"agent", "nas"}, {"share", "docs"}}));

  // Arguments the error already carries win over the payload: "mine" stays although the payload
  // says "docs", and only the absent agent is filled in.
  auto own = IPCFail(WithIssue("share_not_found", {{"share", "mine"}}, Error("gone")), payload);
  EXPECT_EQ(own.issue->args.at("share"), "mine");
  EXPECT_EQ(own.issue->args.at("agent"), "nas");

  // An empty string and a value that is not a string both count as absent, so the issue is there
  // but has no arguments.
  auto empty_value = IPCFail(Error(kErrShareBusy), Json{{"agent_id", ""}, {"share", 5}});
  EXPECT_TRUE(empty_value.issue->args.empty());
  // Without an issue, nothing is added.
  auto plain = IPCFail(Error("plain"), payload);
  EXPECT_FALSE(plain.issue);
  EXPECT_EQ(json::Dump(plain.ToJson()), R"({"ok":false,"error":"plain"})");
}

// The dispatcher over the agent's real parts (the server loop among them);
// only the jobs, which have no scheduler yet, are a recorder.
class DispatchTest : public ::testing::Test {
 protected:
  // For commands that must be known. An unknown one fails the test and yields a placeholder error,
  // so the caller never dereferences an empty optional.
  IPCResponse Call(const std::string& cmd, std::optional<Json> p = std::nullopt) {
    auto r = HandleIPC(cmd, p, parts_);
    EXPECT_TRUE(r) << cmd;
    return r ? *r : IPCErr("none");
  }
  // How many times the server loop started over.
  size_t Restarts() { return testing::Count(log_.text(), "[server] Starting..."); }

  // Members are destroyed in reverse order, so the capture outlives the server controller in
  // real_, whose log lines Restarts() counts.
  p2p::testutil::LogCapture log_;
  testing::RealParts real_;
  // jobs_ keeps a reference to this string, so it has to be declared first.
  std::string trail_;
  testing::RecordingJobs jobs_{trail_};
  ControlParts parts_{*real_.store, jobs_, real_.server, real_.identity, real_.peers, real_.logs, real_.restores, {}};
};

TEST_F(DispatchTest, SetConfigReloadsAlwaysRestartsOnIdentityChangeOnly) {
  // A job that passes the rules of "job-add", which "set-config" applies.
  Json cfg = {{"email", "a@b.c"},
              {"agent_id", "pc"},
              {"jobs", Json::array({{{"name", "j"},
                                     {"source", real_.dir.path()},
                                     {"destination", "nas:docs"},
                                     {"schedule", "01:00"}}})}};
  ASSERT_TRUE(Call("set-config", cfg).ok);
  EXPECT_EQ(jobs_.reloads, 1);
  // The answer comes once the server loop has started over.
  EXPECT_EQ(Restarts(), 1u) << log_.text();
  // Only a schedule changes here, so the jobs reload a second time while the server loop keeps
  // running.
  cfg["jobs"][0]["schedule"] = "02:00";
  ASSERT_TRUE(Call("set-config", cfg).ok);
  EXPECT_EQ(jobs_.reloads, 2);
  EXPECT_EQ(Restarts(), 1u);
  EXPECT_EQ(real_.store->Get()->jobs[0].schedule, "02:00");
  cfg["agent_id"] = "pc2";
  ASSERT_TRUE(Call("set-config", cfg).ok);
  EXPECT_EQ(Restarts(), 2u);
}

TEST_F(DispatchTest, UnknownCommandsHaveNoAnswer) {
  for (const char* cmd : {"foo", "STATUS", "", "list-jobs-x"})
    EXPECT_FALSE(HandleIPC(cmd, std::nullopt, parts_)) << cmd;
}

TEST_F(DispatchTest, EveryCommandOfTheTableIsAnsweredAndNearNamesAreNot) {
  std::vector<std::string_view> names = CommandNames();
  // Without a lower bound, an empty table would let the loop below pass without checking a
  // command.
  EXPECT_GE(names.size(), 16u);
  for (std::string_view name : names) {
    std::string cmd(name);
    EXPECT_TRUE(HandleIPC(cmd, std::nullopt, parts_)) << cmd;
    std::string upper = cmd;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Names match exactly: for "status" these are "STATUS", "status ", " status" and "statu".
    for (const std::string& near : {upper, cmd + " ", " " + cmd, cmd.substr(0, cmd.size() - 1)})
      EXPECT_FALSE(HandleIPC(near, std::nullopt, parts_)) << "'" << near << "'";
  }
}

TEST_F(DispatchTest, StatusReportsEnrollmentWhenSet) {
  // The wrapping text must not hide the cause: status still finds the code beneath "login
  // refused".
  Error revoked = Wrapf(Error(kErrMachineRevoked), "login refused: {}");
  real_.enrollment.Note(&revoked);
  auto r = Call("status");
  EXPECT_EQ(r.data["enrollment"], "machine_revoked");
  real_.enrollment.Note(nullptr);
  EXPECT_FALSE(Call("status").data.contains("enrollment"));
}

// The size each share's last completed run recorded, not a measurement;
// served whether serving is on or off.
TEST_F(DispatchTest, ShareUsageReportsEachSharesRecordedSizeInConfigurationOrder) {
  auto none = Call("share-usage");
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(json::Dump(none.data), "[]") << "no server section";

  const std::string a = real_.dir / "a", b = real_.dir / "b", c = real_.dir / "c";
  for (const auto& d : {a, b, c}) ::mkdir(d.c_str(), 0755);
  // Only share a gets a readable document. Its 12345 is reported although the folder holds a
  // 100-byte file, while b without a document and c with a broken one both count as 0.
  ASSERT_TRUE(WriteMetaDoc(a, MetaDoc{.mirror_bytes = 12345}));
  testing::WriteFile(a + "/big.bin", std::string(100, 'x'));  // not measured
  testing::WriteFile(c + "/_nv_meta.json", "not a document");
  AgentConfig cfg;
  // The order b, a, c is not alphabetical, so a sorted answer would fail the comparison below.
  cfg.server = ServerConfig{.enabled = false,
                            .shares = {{.name = "b", .path = b}, {.name = "a", .path = a}, {.name = "c", .path = c}}};
  ASSERT_TRUE(real_.store->Set(cfg));
  auto r = Call("share-usage");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::Dump(r.data),
            R"([{"share":"b","used_bytes":0},{"share":"a","used_bytes":12345},{"share":"c","used_bytes":0}])");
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
