// The passphrase commands on a share folder of this machine (no network),
// and the checks of "wipe-share" that refuse a request before any
// connection.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/errors.h"
#include "connect/enrollment.h"
#include "connect/rendezvous_gate.h"
#include "restore/restore.h"
#include "restore/tests/restore_rig.h"
#include "restore/session_pool.h"
#include "scheduler/clock.h"
#include "scheduler/scheduler.h"
#include "sharecrypto/share_crypto.h"
#include "testing/testing.h"

namespace nv {
namespace {

using testing::ReadFileOr;
using testing::WriteFile;

// A Restores of an agent without account: any attempt to reach another
// agent fails at once with "no account configured".
class LocalPassphrase : public ::testing::Test {
 protected:
  std::string Share() const { return share_.path(); }
  std::string CryptoFile() const { return share_ / "_nv_crypto.json"; }

  // Makes the share folder encrypted under `passphrase`; its parameters.
  crypto::CryptoConfig Encrypt(const std::string& passphrase) {
    // The content key is dropped here: a test that needs it must unwrap it again from the returned
    // parameters with the passphrase.
    auto [cfg, key] = MUST(crypto::NewCryptoConfig(passphrase));
    WriteFile(CryptoFile(), cfg.Marshal());
    return cfg;
  }

  Json Local(Json extra = Json::object()) {
    // Setting local_path makes the command read the folder on disk instead of dialing an agent. It
    // replaces a local_path already in `extra`, so cases about other folders build their payload
    // by hand.
    extra["local_path"] = Share();
    return extra;
  }

  // The issue code of a failure, "" without one.
  static std::string Code(const Error& e) {
    auto i = IssueOf(e);
    return i ? i->code : "";
  }

  testing::TempDir share_;
  testing::RestoreRig rig_;
  // Refers into rig_, which therefore has to be declared first.
  Restores& restores_ = rig_.restores;
};

TEST_F(LocalPassphrase, CheckEncryptionAnswersOnlyForAFolderItCanRead) {
  // The same folder is asked twice, and only the encryption file written in between changes the
  // answer, so nothing from the first look may be kept.
  EXPECT_EQ(MUST(restores_.CheckEncryption(Local())), (Json{{"encrypted", false}}));
  Encrypt("secret");
  EXPECT_EQ(MUST(restores_.CheckEncryption(Local())), (Json{{"encrypted", true}}));

  // Whatever is not "a folder without the file" is an error, never a plain
  // share.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // Looked for anywhere in the message. An empty text is found in every message, so the
    // malformed file only has to fail, whatever the wording.
    std::string error;
  };
  // The order counts: the second case removes the file the first one wrote, because a folder
  // cannot be made while a file holds that name.
  const Case cases[] = {
      {"malformed file", [&] { WriteFile(CryptoFile(), "{\"version\": \"two\""); }, ""},
      {"folder in its place",
       [&] {
         ::unlink(CryptoFile().c_str());
         ::mkdir(CryptoFile().c_str(), 0755);
       },
       "is not a file"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = restores_.CheckEncryption(Local());
    ASSERT_FALSE(r) << c.what << ": " << json::Dump(*r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.what << ": " << r.error().message();
  }
  // The message must name the missing folder; answering "not encrypted" here would let a mistyped
  // path pass for a plain share.
  auto gone = restores_.CheckEncryption(Json{{"local_path", share_ / "no such folder"}});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("no such folder"), std::string::npos) << gone.error().message();
}

TEST_F(LocalPassphrase, VerifyPassphrase) {
  // Never encrypted, so the same passphrases can be tried against a share without parameters.
  testing::TempDir plain;
  Encrypt("right one");
  struct Case {
    std::string folder;
    std::string passphrase;
    std::string code;  // "" when it succeeds
  };
  // An empty passphrase succeeds on both kinds of share, even the encrypted one. "right one " with
  // its trailing space must fail, which shows that passphrases are compared as typed and not
  // trimmed.
  const Case cases[] = {
      {Share(), "", ""},  // no passphrase: nothing to check
      {Share(), "right one", ""},
      {Share(), "wrong one", "wrong_passphrase"},
      {Share(), "right one ", "wrong_passphrase"},
      {plain.path(), "", ""},
      {plain.path(), "anything", "passphrase_not_needed"},
  };
  for (const auto& c : cases) {
    auto r = restores_.VerifyPassphrase(Json{{"local_path", c.folder}, {"passphrase", c.passphrase}});
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.passphrase << ": " << r.error().message();
      EXPECT_EQ(*r, (Json{{"ok", true}}));
    } else {
      ASSERT_FALSE(r) << c.passphrase;
      EXPECT_EQ(Code(r.error()), c.code) << c.passphrase << ": " << r.error().message();
    }
  }
  // The table compares only issue codes; the exact texts are checked here, once for each kind of
  // refusal.
  auto wrong = restores_.VerifyPassphrase(Local({{"passphrase", "wrong one"}}));
  EXPECT_EQ(wrong.error().message(), "incorrect passphrase");
  auto plain_r = restores_.VerifyPassphrase(Json{{"local_path", plain.path()}, {"passphrase", "x"}});
  EXPECT_EQ(plain_r.error().message(), "passphrase provided but the share is not encrypted");
}

TEST_F(LocalPassphrase, ChangeRewrapsTheSameKeyUnderTheNewPassphrase) {
  crypto::CryptoConfig before = Encrypt("old secret");
  // The content key is unwrapped before the change, while the old passphrase still fits, to be
  // compared with the key that the new passphrase gives.
  const crypto::SecretBytes key = MUST(crypto::UnwrapKey(before, "old secret"));
  ::chmod(CryptoFile().c_str(), 0600);

  auto r = restores_.ChangePassphrase(Local({{"old_passphrase", "old secret"}, {"new_passphrase", "new secret"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Json{{"ok", true}}));

  crypto::CryptoConfig after = MUST(crypto::ParseCryptoConfig(ReadFileOr(CryptoFile())));
  EXPECT_NE(after.wrapped_key, before.wrapped_key);
  // With the old wrapped key put back into a copy, the whole structures must be equal, which
  // proves that the wrapped key is the only field that changed.
  crypto::CryptoConfig same = after;
  same.wrapped_key = before.wrapped_key;
  EXPECT_EQ(same, before) << "salt, kdf, time, memory, threads and version are kept";
  // The same key must come out under the new passphrase: what the share already holds was
  // encrypted with it, and another key would leave that unreadable.
  const crypto::SecretBytes again = MUST(crypto::UnwrapKey(after, "new secret"));
  EXPECT_TRUE(std::ranges::equal(again.span(), key.span())) << "the content key itself never changes";

  struct stat st;
  ASSERT_EQ(::stat(CryptoFile().c_str(), &st), 0);
  // The file was set to 0600 before the change, so 0644 shows that the new file gets its own mode
  // instead of inheriting the old one.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The new content is written beside the file and renamed over it, so nothing may be left under
  // the temporary name.
  EXPECT_FALSE(testing::Exists(CryptoFile() + ".nv-partial"));

  auto old_pp = restores_.VerifyPassphrase(Local({{"passphrase", "old secret"}}));
  ASSERT_FALSE(old_pp);
  EXPECT_EQ(Code(old_pp.error()), "wrong_passphrase");
  // Both passphrases go through the command again, which reads the file from disk, so this checks
  // what was stored and not what the change returned.
  EXPECT_TRUE(restores_.VerifyPassphrase(Local({{"passphrase", "new secret"}})));
}

TEST_F(LocalPassphrase, ChangeRefusalsLeaveTheFileAsItWas) {
  testing::TempDir plain;
  crypto::CryptoConfig newer = Encrypt("old");
  // Changes only the copy in memory. The file on disk keeps the current version and becomes
  // `good`; the "newer format" case writes this copy itself.
  newer.version = crypto::kCryptoFormatVersion + 1;

  struct Case {
    const char* what;
    std::string file;  // the encryption file's content before ("" none)
    Json payload;
    std::string code;
    std::string error;  // the message, or its start when it ends with "…"
  };
  const std::string good = ReadFileOr(CryptoFile());
  // An absent old passphrase counts as an empty one, so it is refused as wrong rather than as a
  // bad payload, while the number 7 is a payload error. An empty `error`, as in the newer format
  // case, leaves the message unchecked and relies on the code.
  const Case cases[] = {
      {"empty new passphrase", good, Local({{"old_passphrase", "old"}, {"new_passphrase", ""}}), "",
       "new passphrase is empty"},
      {"wrong old passphrase", good, Local({{"old_passphrase", "0ld"}, {"new_passphrase", "n"}}), "wrong_passphrase",
       "incorrect passphrase"},
      {"no old passphrase", good, Local({{"new_passphrase", "n"}}), "wrong_passphrase", "incorrect passphrase"},
      {"malformed file", "{\"version\":2,", Local({{"old_passphrase", "old"}, {"new_passphrase", "n"}}), "",
       "unreadable encryption config: …"},
      {"newer format", newer.Marshal(), Local({{"old_passphrase", "old"}, {"new_passphrase", "n"}}), "data_too_new",
       ""},
      {"payload of the wrong type", good, Local({{"old_passphrase", 7}, {"new_passphrase", "n"}}), "",
       "invalid payload: old_passphrase must be a text"},
      {"local path of the wrong type", good, Json{{"local_path", true}, {"new_passphrase", "n"}}, "",
       "invalid payload: local_path must be a text"},
  };
  for (const auto& c : cases) {
    // Each case starts from its own file content, so the comparison at the end of the loop shows
    // what this one refusal did, whatever the case before left.
    WriteFile(CryptoFile(), c.file);
    auto r = restores_.ChangePassphrase(c.payload);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(Code(r.error()), c.code) << c.what << ": " << r.error().message();
    if (c.error.ends_with("…")) {
      // The "…" takes 3 bytes in UTF-8, so cutting 3 leaves "unreadable encryption config: " as
      // the required start.
      EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error().message();
    } else if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
    EXPECT_EQ(ReadFileOr(CryptoFile()), c.file) << c.what;
  }

  // On a plain share the change must be refused without creating an encryption file, which would
  // make the share look encrypted from then on.
  auto none = restores_.ChangePassphrase(
      Json{{"local_path", plain.path()}, {"old_passphrase", "old"}, {"new_passphrase", "n"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(Code(none.error()), "passphrase_not_needed");
  EXPECT_EQ(none.error().message(), "the local share is not encrypted");
  EXPECT_FALSE(testing::Exists(plain / "_nv_crypto.json"));

  // A file that is there but cannot be read is no plain share, nor is a
  // folder that is not there.
  ::unlink(CryptoFile().c_str());
  ::mkdir(CryptoFile().c_str(), 0755);
  auto unreadable = restores_.ChangePassphrase(Local({{"old_passphrase", "old"}, {"new_passphrase", "n"}}));
  ASSERT_FALSE(unreadable);
  // No code at all, in particular not "passphrase_not_needed": a caller that took this for a plain
  // share would store the new passphrase without re-wrapping the key.
  EXPECT_EQ(Code(unreadable.error()), "");
  EXPECT_TRUE(unreadable.error().message().starts_with("unreadable encryption config: "))
      << unreadable.error().message();
  auto missing = restores_.ChangePassphrase(
      Json{{"local_path", share_ / "gone"}, {"old_passphrase", "old"}, {"new_passphrase", "n"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), "");
  // A refused change must not create the folder it was asked about.
  EXPECT_FALSE(testing::Exists(share_ / "gone"));
}

TEST_F(LocalPassphrase, ChangeThatCannotWriteKeepsTheOldParameters) {
  Encrypt("old");
  // Kept byte for byte, to show that a failed write leaves the original alone and not merely a
  // file that still parses.
  const std::string good = ReadFileOr(CryptoFile());
  // The atomic write goes through "<file>.nv-partial": a folder with
  // content there cannot be opened nor renamed over.
  ::mkdir((CryptoFile() + ".nv-partial").c_str(), 0755);
  WriteFile(CryptoFile() + ".nv-partial/x", "x");
  auto r = restores_.ChangePassphrase(Local({{"old_passphrase", "old"}, {"new_passphrase", "new"}}));
  ASSERT_FALSE(r);
  // This prefix shows that the old passphrase was accepted and only the write failed, so the test
  // does reach the step it is about.
  EXPECT_TRUE(r.error().message().starts_with("writing config: ")) << r.error().message();
  EXPECT_EQ(ReadFileOr(CryptoFile()), good);
  // The old passphrase must still open the share: had the change touched the real file before
  // failing, neither passphrase might.
  EXPECT_TRUE(restores_.VerifyPassphrase(Local({{"passphrase", "old"}})));
}

TEST_F(LocalPassphrase, WipeRefusesBeforeConnecting) {
  // This agent has no account: a request that got as far as connecting
  // would fail with "no account configured" instead.
  struct Case {
    Json payload;
    std::string error;
  };
  const Case cases[] = {
      {Json{{"agent_id", "nas"}, {"share", "photos/2024"}},
       "invalid share name \"photos/2024\": expected a share name, not a path"},
      {Json{{"agent_id", "nas"}, {"share", "..\\up"}},
       "invalid share name \"..\\\\up\": expected a share name, not a path"},
      {Json{{"agent_id", "nas"}, {"share", ".."}}, "invalid share name \"..\": expected a share name, not a path"},
      {Json{{"agent_id", "nas"}, {"share", "."}}, "invalid share name \".\": expected a share name, not a path"},
      {Json{{"agent_id", "nas"}, {"share", "/docs"}},
       "invalid share name \"/docs\": expected a share name, not a path"},
      {Json{{"agent_id", ""}, {"share", "docs"}}, "agent id and share name are both required"},
      {Json{{"agent_id", "nas"}}, "agent id and share name are both required"},
      {Json{{"agent_id", "nas"}, {"share", "docs"}, {"force_claim", "yes"}},
       "invalid payload: force_claim must be true or false"},
      {Json{{"agent_id", 1}, {"share", "docs"}}, "invalid payload: agent_id must be a text"},
      {Json::array(), "invalid payload: not an object"},
  };
  for (const auto& c : cases) {
    auto r = restores_.WipeShare(c.payload);
    ASSERT_FALSE(r) << json::Dump(c.payload);
    // The whole message is compared, so a request that got as far as connecting would fail here
    // with the account error.
    EXPECT_EQ(r.error().message(), c.error) << json::Dump(c.payload);
  }
  // A command without any payload is refused too; only the failure counts, not its text.
  EXPECT_FALSE(restores_.WipeShare(std::nullopt));
}

}  // namespace
}  // namespace nv
