// "set-identity" and "server-enable" through a real nv-registrar: what is
// stored, what is never stored, and what a refusal leaves behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/agent_fixture.h"
#include "config/agentconfig.h"
#include "testing/builtin_registrar.h"

namespace nv {
namespace {

using testing::AgentHome;
using testing::Child;
using testing::ReadFileOr;

// The tests search files, logs and answers for this exact text, so it must not be something that
// could appear there for another reason.
constexpr const char* kPassword = "Tr0ub4dor&3-unique";

// Every file under `dir` that contains `needle`.
std::vector<std::string> FilesHolding(const std::string& dir, const std::string& needle) {
  std::vector<std::string> out;
  // Returns the paths rather than a yes or no, so a failed comparison names the files. Anything
  // that is not a regular file, such as a socket, is passed over. Only the literal text is found,
  // not an encoded form of it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && ReadFileOr(e.path()).find(needle) != std::string::npos) out.push_back(e.path());
  return out;
}

// Runs a real agent process against a real registrar and talks to it over its control socket.
// Results are therefore read from answers and from the files on disk, not from objects in memory.
class SetIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespace is entered before either process starts, so both share its loopback. Where it
    // cannot be set up, the tests are skipped rather than failed.
    if (::getuid() != 0 || !testing::PrivateLoopback()) GTEST_SKIP() << "needs root for a network namespace";
    std::string why;
    reg_ = testing::BuiltinRegistrar::Start(&why);
    if (!reg_) GTEST_SKIP() << why;
    reg_->AddAccount("owner@example.org", kPassword);
    reg_->AddAccount("other@example.org", "another password");
    agent_.emplace(home_.StartReady());
  }
  IPCResponse Call(const std::string& cmd, const Json& payload) {
    auto r = home_.Call(cmd, payload);
    EXPECT_TRUE(r) << cmd;
    return r ? *r : IPCErr("no answer");
  }
  std::string Key() const { return home_.Dir() + "/machine.key"; }

  std::unique_ptr<testing::BuiltinRegistrar> reg_;
  AgentHome home_;
  // Optional so that a test can end the agent and start it again. Declared last, it is destroyed
  // before the home folder and the registrar it uses.
  std::optional<Child> agent_;
};

TEST_F(SetIdentity, EnrollsStoresTheNormalisedEmailAndNeverThePassword) {
  // Without an account there is nothing to serve under, so enabling the server is refused. The
  // same request succeeds after the enrollment below.
  auto before_server = Call("server-enable", {{"enabled", true}});
  EXPECT_EQ(before_server.issue->code, "no_account");

  // Spaces, a tab and capitals surround the real values: the email is trimmed and put in lower
  // case, and the agent id is trimmed.
  auto r = Call("set-identity", {{"email", "  Owner@Example.ORG \t"}, {"password", kPassword}, {"agent_id", " pc1 "}});
  ASSERT_TRUE(r.ok) << r.error << "\nregistrar:\n" << reg_->Log();
  EXPECT_TRUE(r.data.is_null());
  // Reads the file itself, then asks the agent, since the stored and the running configuration
  // must agree.
  AgentConfig disk = MUST(ReadAgentConfig(home_.ConfigFile()));
  EXPECT_EQ(disk.email, "owner@example.org");
  EXPECT_EQ(disk.agent_id, "pc1");
  EXPECT_EQ(Call("get-config", nullptr).data["email"], "owner@example.org");
  struct stat st;
  ASSERT_EQ(::stat(Key().c_str(), &st), 0);
  // The mask keeps the permission bits only: the key may be read and written by its owner and by
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Enrolled: serving may start now.
  ASSERT_TRUE(Call("server-enable", {{"enabled", true}}).ok);
  EXPECT_EQ(Call("status", nullptr).data["server_running"], true);

  // The password is in no file of the agent, in no log line, in no answer.
  EXPECT_EQ(FilesHolding(home_.Root(), kPassword), std::vector<std::string>{});
  EXPECT_EQ(json::Dump(Call("get-logs", {{"n", 500}}).data).find(kPassword), std::string::npos);
  EXPECT_EQ(json::Dump(Call("get-config", nullptr).data).find(kPassword), std::string::npos);
  // The agent has to end before its error output can be searched as a whole. The files are
  // searched once more because the shutdown may have written some.
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(), 0);
  EXPECT_EQ(agent_->Stderr().find(kPassword), std::string::npos);
  EXPECT_EQ(FilesHolding(home_.Root(), kPassword), std::vector<std::string>{});
}

TEST_F(SetIdentity, RefusalsStoreNothing) {
  ASSERT_TRUE(Call("set-identity", {{"email", "owner@example.org"}, {"password", kPassword}, {"agent_id", "pc1"}}).ok);
  // Enrolling first gives the refusals something to damage. These copies are compared byte for
  // byte after each one.
  const std::string config = ReadFileOr(home_.ConfigFile()), key = ReadFileOr(Key());
  struct Case {
    Json payload;
    const char* code;
  };
  // An unknown account gets the same code as a wrong password, so the answer does not tell which
  // of the two was wrong.
  const Case cases[] = {
      {{{"email", "owner@example.org"}, {"password", "wrong"}, {"agent_id", "pc2"}}, "invalid_credentials"},
      // Another account: a fresh key would be made, and is not kept.
      {{{"email", "other@example.org"}, {"password", "wrong"}, {"agent_id", "pc2"}}, "invalid_credentials"},
      {{{"email", "nobody@example.org"}, {"password", "x"}, {"agent_id", "pc2"}}, "invalid_credentials"},
  };
  for (const auto& c : cases) {
    auto r = Call("set-identity", c.payload);
    EXPECT_FALSE(r.ok) << json::Dump(c.payload);
    ASSERT_TRUE(r.issue) << r.error;
    EXPECT_EQ(r.issue->code, c.code) << r.error;
    EXPECT_EQ(ReadFileOr(home_.ConfigFile()), config);
    EXPECT_EQ(ReadFileOr(Key()), key);
  }
  // The credentials sent next are valid, so the missing registrar is the only reason left for a
  // refusal.
  reg_->Stop();
  auto r = Call("set-identity", {{"email", "owner@example.org"}, {"password", kPassword}, {"agent_id", "pc3"}});
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.issue);
  EXPECT_EQ(r.issue->code, "registrar_unreachable");
  EXPECT_TRUE(r.error.starts_with("registrar unreachable: ")) << r.error;
  EXPECT_EQ(ReadFileOr(home_.ConfigFile()), config);
  // The running agent must keep the old identity too, not just the file: "pc3" may not show up in
  // memory.
  EXPECT_EQ(Call("get-config", nullptr).data["agent_id"], "pc1");
}

TEST_F(SetIdentity, AnotherAccountGetsAFreshKeyTheSameAccountKeepsIt) {
  ASSERT_TRUE(Call("set-identity", {{"email", "owner@example.org"}, {"password", kPassword}, {"agent_id", "pc1"}}).ok);
  const std::string first = ReadFileOr(Key());
  // Same account (letter case aside): the key stays.
  ASSERT_TRUE(Call("set-identity", {{"email", "OWNER@example.org"}, {"password", kPassword}, {"agent_id", "pc1"}}).ok);
  EXPECT_EQ(ReadFileOr(Key()), first);
  // Moving to another account: a new key.
  auto r = Call("set-identity", {{"email", "other@example.org"}, {"password", "another password"}, {"agent_id", "box"}});
  ASSERT_TRUE(r.ok) << r.error;
  // The key belongs to one account: a changed letter case above is still the same account, but
  // another address is not.
  EXPECT_NE(ReadFileOr(Key()), first);
  AgentConfig disk = MUST(ReadAgentConfig(home_.ConfigFile()));
  EXPECT_EQ(disk.email, "other@example.org");
  EXPECT_EQ(disk.agent_id, "box");
}

// The check at start-up: a machine revoked while its agent was down shows
// "machine_revoked" in "status" once the agent is back.
TEST_F(SetIdentity, RevokedMachineIsReportedAfterTheStartCheck) {
  ASSERT_TRUE(Call("set-identity", {{"email", "owner@example.org"}, {"password", kPassword}, {"agent_id", "pc1"}}).ok);
  EXPECT_FALSE(Call("status", nullptr).data.contains("enrollment"));
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(), 0);
  // Works directly on the registrar's database while the agent is down, so the agent can only
  // learn of it by asking at its next start.
  auto revoke = testing::Run(testing::BinPath("nv-registrar"),
                             {.args = {"machine", "revoke", "owner@example.org", "pc1", "--db", reg_->db}});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  // The ended process is released first, because emplace() would start the new agent before
  // destroying the old object.
  agent_.reset();
  agent_.emplace(home_.StartReady());
  // The check runs beside the start-up and may finish after the agent is ready, so the status is
  // polled for up to 20 seconds.
  bool seen = testing::WaitUntil(
      [&] {
        // Calls the home directly instead of the fixture's Call(), so that a missing answer means
        // "not yet" rather than a failed test.
        auto st = home_.Call("status");
        return st && st->data.value("enrollment", "") == "machine_revoked";
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(seen) << home_.Log();
}

}  // namespace
}  // namespace nv
