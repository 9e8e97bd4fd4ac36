// The administration commands of nv-registrar, run as a user would.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "connect/enrollment.h"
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

// The administration commands run while the service serves the same
// database, from the database's creation on: neither side ever fails on a
// lock, and the service keeps serving.
TEST(RegistrarAdmin, CommandsRunBesideTheServiceOnOneDatabase) {
  using namespace std::chrono_literals;
  constexpr int kRounds = 3, kAtOnce = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    TempDir dir;
    std::string db = dir / "r.db", key = dir / "k.key";
    ASSERT_EQ(Cli({"keygen", "--key", key}).status, 0);
    std::string pin = Cli({"pin", "--key", key}).out.substr(0, 64);
    // The service and several commands start together on a database that
    // does not exist yet.
    auto serve = testing::Child::Start(testing::BinPath("nv-registrar"),
                                       {.args = {"serve", "--db", db, "--key", key, "--listen", "127.0.0.1:0", "--stun",
                                                 "off"},
                                        .output_dir = dir.path()});
    std::vector<testing::Child> adds;
    for (int i = 0; i < kAtOnce; ++i)
      adds.push_back(testing::Child::Start(
          testing::BinPath("nv-registrar"),
          {.args = {"account", "add", fmt::format("u{}@example.org", i), "--db", db}, .stdin_data = "pw\n"}));
    for (int i = 0; i < kAtOnce; ++i) {
      auto status = adds[i].Wait(60s);
      ASSERT_TRUE(status) << i;
      EXPECT_EQ(*status, 0) << "account add " << i << ": " << adds[i].Stderr();
    }
    std::string log;
    ASSERT_TRUE(testing::WaitUntil([&] {
      log = serve.Stderr();
      return log.find("TLS listening on") != std::string::npos || !serve.Running();
    })) << log;
    ASSERT_TRUE(serve.Running()) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(TLS listening on (\S+))"))) << log;
    Registrar reg{m[1].str(), {pin}, {}};
    ASSERT_TRUE(EnrollWith(reg, MUST(NewMachineKey()), {.email = "u1@example.org", .password = "pw", .agent_id = "pre"}));

    // Machines enroll and log in (the service writes) while commands of
    // every kind write and read beside it.
    auto load = std::async(std::launch::async, [&] {
      std::vector<std::string> failures;
      for (int i = 0; i < 8; ++i) {
        auto k = MUST(NewMachineKey());
        auto e = EnrollWith(reg, k, {.email = "u0@example.org", .password = "pw", .agent_id = fmt::format("m{}", i)});
        if (!e) failures.push_back("enroll: " + e.error().message());
        auto c = RegistrarConn::Dial(reg.addr, reg.pins, &k);
        auto l = c ? c->Login() : Result<void>(Fail(c.error()));
        if (!l) failures.push_back("login: " + l.error().message());
      }
      return failures;
    });
    std::vector<std::vector<std::string>> commands = {
        {"account", "add", "late@example.org", "--db", db},
        {"release", "set", "--db", db, "--latest", "9.9.9", "--size", "5"},
        {"machine", "list", "--db", db},
        {"account", "list", "--db", db},
        {"release", "clear", "--db", db},
        {"machine", "revoke", "u1@example.org", "pre", "--db", db},
    };
    std::vector<testing::Child> running;
    for (auto& args : commands)
      running.push_back(testing::Child::Start(testing::BinPath("nv-registrar"), {.args = args, .stdin_data = "pw\n"}));
    for (size_t i = 0; i < running.size(); ++i) {
      auto status = running[i].Wait(60s);
      ASSERT_TRUE(status) << commands[i][0] << " " << commands[i][1];
      EXPECT_EQ(*status, 0) << commands[i][0] << " " << commands[i][1] << ": " << running[i].Stderr();
    }
    auto failures = load.get();
    EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "; "));

    auto list = Cli({"account", "list", "--db", db});
    EXPECT_EQ(list.status, 0) << list.err;
    for (int i = 0; i < kAtOnce; ++i)
      EXPECT_NE(list.out.find(fmt::format("\nu{}@example.org ", i)), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\nlate@example.org "), std::string::npos) << list.out;
    EXPECT_TRUE(serve.Running()) << serve.Stderr();
    log = serve.Stderr();
    EXPECT_EQ(log.find("locked"), std::string::npos) << log;
    EXPECT_EQ(log.find("storage"), std::string::npos) << log;
    serve.Signal(SIGTERM);
    auto stopped = serve.Wait(10s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, 0) << serve.Stderr();
  }
}

}  // namespace
}  // namespace nv
