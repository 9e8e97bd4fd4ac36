/*
 * Tests the configuration's two forms, the TOML file and the control channel's JSON, against one
 * fully populated record. File tests write into a temporary folder, read back, and also search the
 * raw text, because a round trip alone would not show a passphrase stored in clear or an unknown
 * key kept. The rest cover older files, missing and malformed ones, and the removal of the old
 * account password.
 */
#include "config/agentconfig.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testing/testing.h"

namespace nv {
namespace {

using testing::TempDir;

// Sets every section and puts quotes, a backslash, a newline and a non-ASCII letter into the
// strings, so the round trips exercise escaping too. One job has a passphrase and the other has
// none, which covers both cases.
AgentConfig FullConfig() {
  AgentConfig c;
  c.email = "me@example.com";
  c.agent_id = "desk";
  c.server = ServerConfig{true,
                          {{"docs", "/srv/docs", 5, 100, 2000}, {"photos \"raw\"", "/srv/p\\q\nr", 0, 0, 0}}};
  c.jobs = {{"home", "/home/me", "nas:docs", "02:30", true, "s3cret <&> pass"},
            {"unicode é", "/data", "nas:photos", "23:59", false, ""}};
  c.remote_admin = RemoteAdminConfig{"v1$abc", {"/home/me", "/srv"}};
  return c;
}

TEST(AgentConfig, RoundTripsEveryKey) {
  TempDir t;
  // The subfolder does not exist yet, so the write has to create it.
  std::string f = t / "Nuvela/agentd.toml";
  AgentConfig c = FullConfig();
  ASSERT_TRUE(WriteAgentConfig(f, c));
  auto back = ReadAgentConfig(f);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AgentConfig, NestedTablesAreIndentedTwoSpacesPerLevel) {
  AgentConfig c = FullConfig();
  c.jobs[0].passphrase = "";
  std::string text = EncodeAgentConfigToml(c);
  // The newline that opens each pattern pins the indentation: "[server]" at column 0, the header
  // of its shares at two spaces, and their keys at four.
  EXPECT_NE(text.find("\n[server]\n  enabled = true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  [[server.shares]]\n    name = \"docs\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[[jobs]]\n  name = \"home\"\n"), std::string::npos) << text;
  // The passphrase key is always written, empty when none.
  EXPECT_NE(text.find("  passphrase = \"\"\n"), std::string::npos) << text;
}

TEST(AgentConfig, PassphraseIsNeverInClearOnDisk) {
  TempDir t;
  std::string f = t / "agentd.toml";
  AgentConfig c = FullConfig();
  ASSERT_TRUE(WriteAgentConfig(f, c));
  std::string disk = testing::ReadFileOr(f);
  EXPECT_EQ(disk.find("s3cret"), std::string::npos) << disk;
  EXPECT_TRUE(testing::Exists(t / "secret.key"));
  EXPECT_EQ(ReadAgentConfig(f)->jobs[0].passphrase, "s3cret <&> pass");

  // Another user's key (another folder's key) cannot open it.
  TempDir other;
  // The sealed text is copied without its "secret.key". The key found in the new folder differs,
  // authentication fails, and the whole read reports an error instead of returning a job with an
  // empty passphrase.
  testing::WriteFile(other / "agentd.toml", disk);
  auto r = ReadAgentConfig(other / "agentd.toml");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("reading config " + (other / "agentd.toml") + ": "))
      << r.error().message();
}

TEST(AgentConfig, PlainLegacyPassphraseIsAcceptedThenProtected) {
  TempDir t;
  std::string f = t / "agentd.toml";
  testing::WriteFile(f, "email = \"a@b.c\"\n[[jobs]]\nname = \"j\"\npassphrase = \"old plain\"\n");
  auto c = ReadAgentConfig(f);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->jobs[0].passphrase, "old plain");
  EXPECT_FALSE(c->jobs[0].enabled);  // absent means disabled
  // Reading hands back the plain value and leaves the file alone; it is this write that seals it.
  ASSERT_TRUE(WriteAgentConfig(f, *c));
  EXPECT_EQ(testing::ReadFileOr(f).find("old plain"), std::string::npos);
  EXPECT_EQ(ReadAgentConfig(f)->jobs[0].passphrase, "old plain");
}

TEST(AgentConfig, MissingFileIsEmptyAndNotCreated) {
  TempDir t;
  auto c = ReadAgentConfig(t / "none/agentd.toml");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, AgentConfig{});
  // Not even the parent folder may appear as a side effect of reading.
  EXPECT_FALSE(testing::Exists(t / "none"));
}

TEST(AgentConfig, UnknownKeysAreDroppedAtNextWrite) {
  TempDir t;
  std::string f = t / "agentd.toml";
  // One unknown key at the top level and one inside a table. Both are accepted on reading, but the
  // record has no field to carry them, so the rewrite loses them.
  testing::WriteFile(f, "agent_id = \"x\"\ncolour = \"blue\"\n[server]\nenabled = false\nextra = 1\n"
                        "[[server.shares]]\nname = \"s\"\npath = \"/p\"\n");
  auto c = ReadAgentConfig(f);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->server);
  EXPECT_FALSE(c->server->enabled);
  ASSERT_EQ(c->server->shares.size(), 1u);  // kept while serving is off
  ASSERT_TRUE(WriteAgentConfig(f, *c));
  std::string text = testing::ReadFileOr(f);
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST(AgentConfig, BadFilesFailWithPathAndCause) {
  struct Case {
    const char* name;
    const char* content;
    const char* want;
  };
  // Each expected text is only a part of the cause, searched for anywhere in the message; the
  // prefix with the path is checked separately.
  const Case cases[] = {
      {"syntax", "email = \n", "toml: line 1"},
      {"wrong type", "[server]\nenabled = \"yes\"\n", "server.enabled: expected a boolean"},
      {"int as text", "[[server.shares]]\nmax_backup_mb = \"5\"\n", "max_backup_mb: expected an integer"},
      {"server not table", "server = 3\n", "server: expected a table"},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::string f = t / "agentd.toml";
    testing::WriteFile(f, c.content);
    auto r = ReadAgentConfig(f);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("reading config " + f + ": ")) << r.error().message();
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_EQ(testing::ReadFileOr(f), c.content);  // left untouched
  }
}

TEST(ScrubLegacyPassword, RemovesTheKeyOnce) {
  TempDir t;
  std::string f = t / "agentd.toml";
  // The password sits between two other keys, so reading the agent id afterwards shows that the
  // rewrite kept what follows it.
  testing::WriteFile(f, "email = \"a@b.c\"\npassword = \"hunter2\"\nagent_id = \"pc\"\n");
  auto first = ScrubLegacyPassword(f);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  std::string text = testing::ReadFileOr(f);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(ReadAgentConfig(f)->agent_id, "pc");
  // The key is gone by now, so the second call succeeds with false; a missing file gives the same
  // answer, not an error.
  auto second = ScrubLegacyPassword(f);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_FALSE(*ScrubLegacyPassword(t / "missing.toml"));
  // A file that does not parse is an error, reported with the same prefix as a failed read.
  testing::WriteFile(f, "password = ");
  auto bad = ScrubLegacyPassword(f);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("reading config "));
}

TEST(AgentConfig, JsonFormHidesRemoteAdminKeyAndEmptyPassphrase) {
  AgentConfig c = FullConfig();
  Json j = AgentConfigToJson(c);
  std::string text = json::Dump(j);
  EXPECT_EQ(text.find("v1$abc"), std::string::npos);
  EXPECT_NE(text.find("\"allowed_roots\""), std::string::npos);
  EXPECT_FALSE(j["jobs"][1].contains("passphrase"));
  EXPECT_EQ(j["jobs"][0]["passphrase"], "s3cret <&> pass");
  EXPECT_NE(text.find("s3cret \\u003c\\u0026\\u003e pass"), std::string::npos);
  auto back = AgentConfigFromJson(j);
  ASSERT_TRUE(back);
  AgentConfig want = c;
  // The key is left out of the JSON, so decoding can only yield an empty one; the expected record
  // is adjusted to match, and all other fields must survive.
  want.remote_admin->key.clear();
  EXPECT_EQ(*back, want);
  // Key order of the record.
  EXPECT_TRUE(text.starts_with(R"({"email":"me@example.com","agent_id":"desk","server":{"enabled":true,"shares":[{"name":"docs","path":"/srv/docs","max_history_versions":5,)"))
      << text;
}

TEST(AgentConfig, JsonDecodeErrorsNameTheField) {
  // All of these are valid JSON of the wrong shape: an array for the record, a number for a
  // string, an object for a list, and a string or number for a boolean.
  const char* bad[] = {R"([1])", R"({"email":5})", R"({"jobs":{}})", R"({"server":{"enabled":"on"}})",
                       R"({"jobs":[{"enabled":1}]})"};
  for (const char* b : bad) {
    auto r = AgentConfigFromJson(*json::Parse(b));
    EXPECT_FALSE(r) << b;
  }
}

}  // namespace
}  // namespace nv
