// The administration commands of nv-registrar, run as a user would.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "rendezvous/machinekey.h"
#include "testing/testing.h"

namespace nv {
namespace {

using testing::RunResult;
using testing::TempDir;

RunResult Cli(std::vector<std::string> args, std::string in = {}) {
  return testing::Run(testing::BinPath("nv-registrar"), {.args = std::move(args), .stdin_data = std::move(in)});
}

TEST(RegistrarAdmin, KeygenWritesAPrivateKeyAndPrintsItsPin) {
  TempDir dir;
  for (std::string type : {"ed25519", "ecdsa"}) {
    std::string key = dir / (type + ".key");
    auto r = Cli({"keygen", "--key", key, "--type", type});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string pem = testing::ReadFileOr(key);
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    std::string pin = MUST(KeyPin(pem));
    EXPECT_EQ(r.out, pin + "\n");
    auto p = Cli({"pin", "--key", key});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, pin + "\n");
    // The same pin as certtool's view of the key (the build computes pins that way).
    auto der = testing::Run("/usr/bin/certtool", {.args = {"--pubkey-info", "--load-privkey", key, "--outder",
                                                            "--outfile", dir / "spki.der"}});
    ASSERT_EQ(der.status, 0) << der.err;
    auto sum = testing::Run("/usr/bin/sha256sum", {.args = {dir / "spki.der"}});
    EXPECT_EQ(sum.out.substr(0, 64), pin);
  }
  auto again = Cli({"keygen", "--key", dir / "ed25519.key"});
  EXPECT_NE(again.status, 0) << "an existing key was overwritten";
  EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
  EXPECT_NE(Cli({"keygen", "--key", dir / "x.key", "--type", "rsa"}).status, 0);
}

TEST(RegistrarAdmin, AccountsTakeThePasswordFromStandardInputOnly) {
  TempDir dir;
  std::string db = dir / "r.db";
  auto add = Cli({"account", "add", "  Alice@Example.ORG ", "--db", db}, "pa ss\n");
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "account alice@example.org added\n");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string in;
    const char* err;
  } cases[] = {
      {"duplicate", {"account", "add", "alice@example.org", "--db", db}, "x\n", "already exists"},
      {"empty password", {"account", "add", "bob@example.org", "--db", db}, "\n", "empty password"},
      {"no password at all", {"account", "add", "bob@example.org", "--db", db}, "", "empty password"},
      {"not an e-mail", {"account", "add", "bob", "--db", db}, "x\n", "invalid e-mail"},
      {"a colon would break peer keys", {"account", "add", "a:b@example.org", "--db", db}, "x\n", "invalid e-mail"},
      {"no database", {"account", "list"}, "", "missing --db"},
      {"unknown subcommand", {"account", "delete", "x", "--db", db}, "", "unknown command"},
  };
  for (auto& c : cases) {
    auto r = Cli(c.args, c.in);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
  }
  auto list = Cli({"account", "list", "--db", db});
  ASSERT_EQ(list.status, 0);
  EXPECT_EQ(list.out.rfind("EMAIL              CREATED\nalice@example.org  20", 0), 0u) << list.out;
  EXPECT_EQ(list.out.find("bob"), std::string::npos) << list.out;
}

TEST(RegistrarAdmin, ReleaseAndRevokeErrors) {
  TempDir dir;
  std::string db = dir / "r.db";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"release without a version", {"release", "set", "--db", db}, 1},
      {"size not a number", {"release", "set", "--db", db, "--latest", "1.0", "--size", "12k"}, 1},
      {"negative size", {"release", "set", "--db", db, "--latest", "1.0", "--size", "-5"}, 1},
      {"a good release", {"release", "set", "--db", db, "--latest", "1.0", "--size", "5"}, 0},
      {"clear", {"release", "clear", "--db", db}, 0},
      {"revoke an unknown machine", {"machine", "revoke", "a@b.c", "x", "--db", db}, 1},
      {"revoke without an agent id", {"machine", "revoke", "a@b.c", "--db", db}, 1},
      {"no command", {}, 2},
      {"unknown command", {"frobnicate"}, 2},
  };
  for (auto& c : cases) EXPECT_EQ(Cli(c.args).status, c.status) << c.what;
  auto v = Cli({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("nv-registrar ", 0), 0u);
}

TEST(RegistrarAdmin, ServeRefusesABadKeyOrDatabase) {
  TempDir dir;
  testing::WriteFile(dir / "bad.key", "not a key");
  auto bad_key = Cli({"serve", "--db", dir / "r.db", "--key", dir / "bad.key", "--listen", "127.0.0.1:0", "--stun", "off"});
  EXPECT_EQ(bad_key.status, 1);
  EXPECT_NE(bad_key.err.find("bad.key"), std::string::npos) << bad_key.err;
  testing::WriteFile(dir / "junk.db", std::string(4096, 'j'));
  ASSERT_EQ(Cli({"keygen", "--key", dir / "k.key"}).status, 0);
  auto bad_db = Cli({"serve", "--db", dir / "junk.db", "--key", dir / "k.key", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(bad_db.status, 1);
  EXPECT_NE(bad_db.err.find("junk.db"), std::string::npos) << bad_db.err;
  EXPECT_EQ(testing::ReadFileOr(dir / "junk.db"), std::string(4096, 'j')) << "a foreign file was changed";
}

}  // namespace
}  // namespace nv
