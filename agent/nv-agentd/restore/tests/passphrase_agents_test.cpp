// The passphrase commands against another agent's share: two real agents
// of one account and the real registrar, in a network namespace of the
// test's own. B asks about, and changes, the encryption of A's share
// "docs"; what A stores is read from its disk.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backup/tests/two_agents.h"
#include "host/share_meta.h"
#include "rendezvous/protocol.h"
#include "sharecrypto/share_crypto.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using testing::Count;
using testing::ReadFileOr;
using testing::WriteFile;

class PassphraseAgents : public testing::TwoAgents {
 protected:
  // A command of B about A's share `share`.
  IPCResponse OnShare(const std::string& cmd, Json payload = Json::object(), const std::string& share = "docs") {
    payload["agent_id"] = "alpha";
    payload["share"] = share;
    return Call(b_, cmd, payload);
  }
  static std::string IssueCode(const IPCResponse& r) { return r.issue ? r.issue->code : ""; }

  std::string CryptoFile() const { return share_ + "/_nv_crypto.json"; }
  // Seals A's share under `passphrase`, as a first encrypted backup would.
  crypto::CryptoConfig Encrypt(const std::string& passphrase) {
    auto [cfg, key] = MUST(crypto::NewCryptoConfig(passphrase));
    WriteFile(CryptoFile(), cfg.Marshal());
    return cfg;
  }
  bool Opens(const std::string& passphrase) {
    auto cfg = crypto::ParseCryptoConfig(ReadFileOr(CryptoFile()));
    return cfg && crypto::UnwrapKey(*cfg, passphrase).has_value();
  }
};

// Only a share that exists without encryption file is plain: a share A
// does not have is an error, and so is a passphrase change on it.
TEST_F(PassphraseAgents, CheckEncryptionTellsAPlainShareFromAMissingOne) {
  IPCResponse r = OnShare("check-encryption");
  ASSERT_TRUE(r.ok) << r.error << "\nB:\n" << b_.Log();
  EXPECT_EQ(r.data, (Json{{"encrypted", false}}));

  r = OnShare("check-encryption", Json::object(), "nothere");
  EXPECT_FALSE(r.ok) << json::Dump(r.data);
  EXPECT_EQ(IssueCode(r), "share_not_found") << r.error;
  EXPECT_EQ(r.error, "share not found on this agent");
  ASSERT_TRUE(r.issue);
  EXPECT_EQ(r.issue->args, (std::map<std::string, std::string>{{"agent", "alpha"}, {"share", "nothere"}}));

  r = OnShare("change-passphrase", {{"old_passphrase", "a"}, {"new_passphrase", "b"}}, "nothere");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(IssueCode(r), "share_not_found") << r.error;
  EXPECT_EQ(r.error, "encryption config: share not found on this agent");

  r = OnShare("verify-passphrase", {{"passphrase", "anything"}});
  EXPECT_EQ(IssueCode(r), "passphrase_not_needed") << r.error;
  r = OnShare("change-passphrase", {{"old_passphrase", "a"}, {"new_passphrase", "b"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "share \"docs\" is not encrypted");
  EXPECT_FALSE(testing::Exists(CryptoFile()));

  Encrypt("secret");
  r = OnShare("check-encryption");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, (Json{{"encrypted", true}}));
}

TEST_F(PassphraseAgents, ChangePassphraseRewrapsTheKeyOnTheHost) {
  const crypto::CryptoConfig before = Encrypt("old secret");
  const std::string sealed = ReadFileOr(CryptoFile());

  // Refusals first: the host's file stays as it is.
  IPCResponse r = OnShare("change-passphrase", {{"old_passphrase", "not it"}, {"new_passphrase", "new secret"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(IssueCode(r), "wrong_passphrase") << r.error;
  r = OnShare("change-passphrase", {{"old_passphrase", "old secret"}, {"new_passphrase", ""}});
  EXPECT_EQ(r.error, "new passphrase is empty");
  EXPECT_EQ(ReadFileOr(CryptoFile()), sealed);

  r = OnShare("change-passphrase", {{"old_passphrase", "old secret"}, {"new_passphrase", "new secret"}});
  ASSERT_TRUE(r.ok) << r.error << "\nB:\n" << b_.Log() << "\nA:\n" << a_.Log();
  EXPECT_EQ(r.data, (Json{{"ok", true}}));

  crypto::CryptoConfig after = MUST(crypto::ParseCryptoConfig(ReadFileOr(CryptoFile())));
  EXPECT_NE(after.wrapped_key, before.wrapped_key);
  after.wrapped_key = before.wrapped_key;
  EXPECT_EQ(after, before);
  EXPECT_TRUE(Opens("new secret"));
  EXPECT_FALSE(Opens("old secret"));

  r = OnShare("verify-passphrase", {{"passphrase", "new secret"}});
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, (Json{{"ok", true}}));
  r = OnShare("verify-passphrase", {{"passphrase", "old secret"}});
  EXPECT_EQ(IssueCode(r), "wrong_passphrase") << r.error;
  EXPECT_EQ(r.error, "incorrect passphrase");
  r = OnShare("verify-passphrase", {{"passphrase", ""}});
  EXPECT_TRUE(r.ok) << r.error;
}

// The host takes an upload of a file with the same size and about the
// same time for the file it holds and answers "skip": it keeps the old
// wrapped key. The command must not report a change that did not happen.
TEST_F(PassphraseAgents, AnUploadTheHostSkippedIsAFailure) {
  Encrypt("old secret");
  const std::string sealed = ReadFileOr(CryptoFile());
  // The host's file keeps a whole-second time of "now": any upload of the
  // same size looks up to date to it.
  std::atomic<bool> done{false};
  std::thread touch([&] {
    while (!done) {
      struct timespec now;
      ::clock_gettime(CLOCK_REALTIME, &now);
      const struct timespec times[2] = {{now.tv_sec, 0}, {now.tv_sec, 0}};
      ::utimensat(AT_FDCWD, CryptoFile().c_str(), times, 0);
      std::this_thread::sleep_for(20ms);
    }
  });
  IPCResponse r = OnShare("change-passphrase", {{"old_passphrase", "old secret"}, {"new_passphrase", "new secret"}});
  done = true;
  touch.join();
  EXPECT_FALSE(r.ok) << "B:\n" << b_.Log() << "\nA:\n" << a_.Log();
  EXPECT_TRUE(r.error.starts_with("upload config : ")) << r.error;
  EXPECT_NE(r.error.find("kept the old encryption parameters"), std::string::npos) << r.error;
  EXPECT_EQ(ReadFileOr(CryptoFile()), sealed);
  EXPECT_TRUE(Opens("old secret"));
  r = OnShare("verify-passphrase", {{"passphrase", "old secret"}});
  EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(PassphraseAgents, ChangeWithAnAgentThatCannotBeReached) {
  IPCResponse r = Call(b_, "change-passphrase",
                       {{"agent_id", "ghost"}, {"share", "docs"}, {"old_passphrase", "a"}, {"new_passphrase", "b"}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("agent \"ghost\" inaccessible : ")) << r.error;
}

// ---- wipe-share ----------------------------------------------------------------

TEST_F(PassphraseAgents, AWipeEmptiesTheShareAndTheJobsSendingToItStartAfresh) {
  WriteFile(src_ / "a", "first");
  ::mkdir((src_ / "d").c_str(), 0755);
  WriteFile(src_ / "d/b", "second");
  AddJob("alpha:docs");
  Json job = RunJob();
  ASSERT_EQ(job.value("last_error", ""), "") << b_.Log();
  ASSERT_GT(job.value("last_used_bytes", int64_t{0}), 0);
  ASSERT_TRUE(testing::Exists(share_ + "/d/b"));

  IPCResponse r = OnShare("wipe-share");
  ASSERT_TRUE(r.ok) << r.error << "\nB:\n" << b_.Log() << "\nA:\n" << a_.Log();
  ASSERT_TRUE(r.data.is_object()) << json::Dump(r.data);
  EXPECT_EQ(r.data.size(), 1u) << json::Dump(r.data);
  EXPECT_GE(r.data.value("deleted", int64_t{-1}), 2) << json::Dump(r.data);
  EXPECT_FALSE(testing::Exists(share_ + "/a"));
  EXPECT_FALSE(testing::Exists(share_ + "/d"));
  EXPECT_TRUE(testing::Exists(share_)) << "the share itself stays";
  // What the job knew of the share is gone.
  job = JobEntry();
  EXPECT_EQ(job.value("last_used_bytes", int64_t{0}), 0) << json::Dump(job);

  // The next run fills the share again: nothing of the wipe holds it.
  job = RunJob();
  EXPECT_EQ(job.value("last_error", ""), "") << b_.Log();
  EXPECT_EQ(ReadFileOr(share_ + "/d/b"), "second");
}

TEST_F(PassphraseAgents, AWipeOfAnotherInstallationsShareAsksBeforeTakingItOver) {
  // A path is refused before B reaches for A.
  const size_t dials = Count(b_.Log(), "[quic] Dial");
  IPCResponse r = OnShare("wipe-share", Json::object(), "docs/sub");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "invalid share name \"docs/sub\": expected a share name, not a path");
  EXPECT_EQ(Count(b_.Log(), "[quic] Dial"), dials) << b_.Log();

  // The share was written by an earlier installation that used B's agent
  // id.
  WriteFile(share_ + "/kept", "theirs");
  ASSERT_TRUE(WriteMetaDoc(share_, MetaDoc{.owner = AgentKey(testing::kTwoAgentsEmail, "beta"),
                                           .owner_instance = "inst-old",
                                           .owner_label = "old pc"}));
  r = OnShare("wipe-share");
  ASSERT_TRUE(r.ok) << r.error << "\nB:\n" << b_.Log();
  EXPECT_EQ(r.data, (Json{{"deleted", 0},
                          {"takeover_owner", AgentKey(testing::kTwoAgentsEmail, "beta")},
                          {"takeover_label", "old pc"}}));
  EXPECT_EQ(ReadFileOr(share_ + "/kept"), "theirs");

  r = OnShare("wipe-share", {{"force_claim", true}});
  ASSERT_TRUE(r.ok) << r.error << "\nA:\n" << a_.Log();
  EXPECT_GE(r.data.value("deleted", int64_t{0}), 1) << json::Dump(r.data);
  EXPECT_FALSE(r.data.contains("takeover_owner"));
  EXPECT_FALSE(testing::Exists(share_ + "/kept"));
}

TEST_F(PassphraseAgents, AWipeOfAShareTheAgentDoesNotHave) {
  IPCResponse r = OnShare("wipe-share", Json::object(), "nothere");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(IssueCode(r), "share_not_found") << r.error;
  r = Call(b_, "wipe-share", {{"agent_id", "ghost"}, {"share", "docs"}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("agent \"ghost\" inaccessible : ")) << r.error;
}

// ---- job-passphrase --------------------------------------------------------------

using JobPassphraseAgents = PassphraseAgents;

// A failed look at the share stores nothing: a passphrase kept without
// re-wrapping would no longer open the share.
TEST_F(JobPassphraseAgents, AFailedEncryptionCheckKeepsTheStoredPassphrase) {
  AddJob("alpha:nothere", "old secret");
  const std::string config = ReadFileOr(b_.ConfigFile());
  IPCResponse r = Call(b_, "job-passphrase", {{"name", "home"}, {"new_passphrase", "new secret"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(IssueCode(r), "share_not_found") << r.error;
  EXPECT_EQ(ReadFileOr(b_.ConfigFile()), config);

  // The same with an agent that cannot be reached.
  ASSERT_TRUE(Call(b_, "job-remove", {{"name", "home"}}).ok);
  AddJob("ghost:docs", "old secret");
  const std::string config2 = ReadFileOr(b_.ConfigFile());
  r = Call(b_, "job-passphrase", {{"name", "home"}, {"new_passphrase", "new secret"}});
  EXPECT_FALSE(r.ok) << json::Dump(r.data);
  EXPECT_EQ(IssueCode(r), "peer_unreachable") << r.error;
  EXPECT_EQ(ReadFileOr(b_.ConfigFile()), config2);
}

// The stored passphrase re-wraps the share's key, and the next backup runs
// with the new one.
TEST_F(JobPassphraseAgents, RewrapsTheShareAndTheNextBackupUsesTheNewPassphrase) {
  Encrypt("old secret");
  WriteFile(src_ / "notes.txt", "notes");
  AddJob("alpha:docs", "old secret");
  IPCResponse r = Call(b_, "job-passphrase",
                       {{"name", "home"}, {"old_passphrase", "••••••••"}, {"new_passphrase", "new secret"}});
  ASSERT_TRUE(r.ok) << r.error << "\nB:\n" << b_.Log();
  EXPECT_EQ(r.data, (Json{{"rewrapped", true}}));
  EXPECT_TRUE(Opens("new secret"));
  EXPECT_FALSE(Opens("old secret"));

  Json job = RunJob();
  EXPECT_EQ(job.value("last_error", ""), "") << b_.Log();
  auto cfg = MUST(crypto::ParseCryptoConfig(ReadFileOr(CryptoFile())));
  auto key = MUST(crypto::UnwrapKey(cfg, "new secret"));
  EXPECT_TRUE(testing::Exists(share_ + "/" + crypto::RelPathToken(key.span(), "notes.txt")));
}

TEST_F(JobPassphraseAgents, APlainShareOnlyChangesTheStoredPassphrase) {
  AddJob("alpha:docs", "old secret");
  const std::string config = ReadFileOr(b_.ConfigFile());
  IPCResponse r = Call(b_, "job-passphrase", {{"name", "home"}, {"new_passphrase", "new secret"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, (Json{{"rewrapped", false}}));
  EXPECT_NE(ReadFileOr(b_.ConfigFile()), config);
  EXPECT_FALSE(testing::Exists(CryptoFile()));
}

}  // namespace
}  // namespace nv
