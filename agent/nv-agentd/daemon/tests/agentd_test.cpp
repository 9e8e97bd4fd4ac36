// The agent as a process: start, single instance, control socket, stop.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/timestamp.h"
#include "testing/agent_fixture.h"
#include "config/agentconfig.h"
#include "platform/platform.h"
#include "base/version.h"

namespace nv {
namespace {

using testing::AgentHome;
using testing::Child;
using testing::ReadFileOr;
namespace fs = std::filesystem;

// Counts entries below `dir` at any depth, leaving out directories, so an empty folder counts as
// zero. The iterator throws if `dir` does not exist.
size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) ++n;
  return n;
}

TEST(Agentd, VersionFlagPrintsTheLineAndTouchesNothing) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"--version", "extra"}}) {
    AgentHome home;
    auto r = testing::Run(testing::BinPath("nv-agentd"), home.Opts(args));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "nv-agentd " + std::string(Version()) + " (linux/amd64)\n");
    // The file count alone would miss an empty agent folder, so the next line checks separately
    // that the folder was not created either.
    EXPECT_EQ(CountFiles(home.Root()), 0u);
    EXPECT_FALSE(testing::Exists(home.Dir()));
  }
}

TEST(Agentd, OtherArgumentsStartTheAgentNormally) {
  AgentHome home;
  // `Start` does not wait for the agent to serve, so the test polls with "status". An answer shows
  // that "-v" was not taken for the version flag, which would have ended the process.
  Child a = home.Start({"-v"});
  EXPECT_TRUE(testing::WaitUntil([&] { return home.Call("status").has_value(); }));
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0);
}

TEST(Agentd, SecondInstanceExitsAtOnceAndFirstKeepsServing) {
  AgentHome home;
  Child first = home.StartReady();
  Child second = home.Start();
  // Status 0, not an error: `main` returns 0 when `InstanceLock::Acquire` yields nullopt, which
  // happens only when another process holds the lock.
  EXPECT_EQ(second.Wait(std::chrono::seconds(5)), 0);
  // One line for whoever started it by hand (a service has no standard
  // error to say it on).
  EXPECT_EQ(second.Stderr(),
            "nv-agentd: already running for this user (PID " + std::to_string(first.pid()) + "); this one exits\n");
  auto st = home.Call("status");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok);
  EXPECT_TRUE(first.Running());
  // The losing process must leave the PID file alone: it still names the process that holds the
  // lock.
  EXPECT_EQ(ReadFileOr(home.Dir() + "/agentd.pid"), std::to_string(first.pid()));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

TEST(Agentd, StopSignalsShutDownInOrder) {
  // Each signal ends the agent, so each round needs a new home and a new process.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    AgentHome home;
    Child a = home.StartReady();
    struct stat st;
    ASSERT_EQ(::stat(home.Socket().c_str(), &st), 0);
    // The mask drops the file-type bits that `st_mode` also carries. What remains must be read and
    // write for the owner alone, so other users cannot connect.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    a.Signal(sig);
    // Waiting for the exit comes before reading the log, because `main` writes the "Stopped" line
    // only after `RunDaemon` has returned.
    ASSERT_EQ(a.Wait(), 0) << strsignal(sig);
    std::string log = home.Log();
    auto started = log.find("[agentd] nv-agentd " + std::string(Version()) + " (linux/amd64) started — socket: " +
                            home.Socket());
    auto down = log.find("[agentd] Shutting down...");
    auto stopped = log.find("[agentd] Stopped");
    // The three finds are checked before their order is compared: `npos` is the largest `size_t`,
    // so a missing "Stopped" line would otherwise pass as coming last.
    ASSERT_NE(started, std::string::npos) << log;
    ASSERT_NE(down, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(started, down);
    EXPECT_LT(down, stopped);
    // The same lines went to standard error, which the test reads.
    EXPECT_NE(a.Stderr().find("[agentd] Stopped"), std::string::npos);
    EXPECT_FALSE(testing::Exists(home.Socket()));
  }
}

TEST(Agentd, ControlSocketFraming) {
  AgentHome home;
  Child a = home.StartReady();
  auto raw = [&] { return std::move(*platform::DialLocal(home.Socket(), std::chrono::seconds(2))); };
  // Opened before the oversized request and used after it, this connection shows that closing one
  // client leaves another untouched.
  UniqueFd keep = raw();
  UniqueFd big = raw();
  // The result of the write is not checked, since the agent may close the connection before all
  // 70001 bytes are sent.
  WriteAll(big.get(), std::string(70000, 'x') + "\n");
  std::string buf, line;
  EXPECT_FALSE(ReadLine(big.get(), buf, line));  // closed without an answer
  // Three requests in one write: an empty line, an unknown command and a valid one. Each gets its
  // own answer, in order, and an error does not end the connection. The reads share `keep_buf`
  // because several answers may arrive together.
  ASSERT_TRUE(WriteAll(keep.get(), "\n{\"cmd\":\"foo\"}\n{\"cmd\":\"status\"}\n"));
  std::string keep_buf;
  ASSERT_TRUE(ReadLine(keep.get(), keep_buf, line));
  EXPECT_EQ(line, R"({"ok":false,"error":"invalid JSON"})");
  ASSERT_TRUE(ReadLine(keep.get(), keep_buf, line));
  EXPECT_EQ(line, R"({"ok":false,"error":"commande inconnue : foo"})");
  ASSERT_TRUE(ReadLine(keep.get(), keep_buf, line));
  EXPECT_TRUE(line.starts_with(R"({"ok":true,"data":{"version":)")) << line;
}

TEST(Agentd, StatusAnswerWithServerSwitchOff) {
  AgentHome home;
  ::mkdir(home.Dir().c_str(), 0755);
  testing::WriteFile(home.ConfigFile(),
                     "[server]\nenabled = false\n[[server.shares]]\nname = \"s\"\npath = \"/tmp/s\"\n"
                     "[[jobs]]\nname = \"j\"\nsource = \"/src\"\ndestination = \"a:s\"\nschedule = \"02:00\"\n"
                     "enabled = true\n");
  Child a = home.StartReady();
  auto st = home.Call("status");
  ASSERT_TRUE(st);
  // The next run is the scheduler's: the next 02:00, whenever the test runs.
  Json data = st->data;
  ASSERT_TRUE(data["jobs"][0].contains("next_run")) << json::Dump(data);
  const std::string next = data["jobs"][0]["next_run"];
  auto when = ParseRFC3339(next);
  ASSERT_TRUE(when) << next;
  EXPECT_GT(when->unix_sec, ::time(nullptr));
  // A daily 02:00 is normally at most 24 hours away. The limit of 25 hours (90000 s) leaves room
  // for the day on which the clocks go back an hour.
  EXPECT_LE(when->unix_sec, ::time(nullptr) + 25 * 3600);
  // The one field that depends on the time of the run is taken out, so the rest can be compared as
  // exact text, which also catches any field added to the answer.
  data["jobs"][0].erase("next_run");
  EXPECT_EQ(json::Dump(data),
            R"({"version":")" + std::string(Version()) +
                R"(","server_running":false,"jobs":[{"name":"j","source":"/src","destination":"a:s","schedule":"02:00","enabled":true,"running":false}],"update_installable":true})");
}

TEST(Agentd, InvalidConfigStopsTheAgentAndLeavesTheFile) {
  AgentHome home;
  ::mkdir(home.Dir().c_str(), 0755);
  const std::string bad = "[server\nenabled = true\n";
  testing::WriteFile(home.ConfigFile(), bad);
  // `Start` rather than `StartReady`, since this agent never gets as far as serving. It exits with
  // 1, the status `main` gives for `kFailed`.
  Child a = home.Start();
  EXPECT_EQ(a.Wait(), 1);
  EXPECT_NE(home.Log().find("[agentd] Config : reading config " + home.ConfigFile() + ": toml: line 1"),
            std::string::npos)
      << home.Log();
  EXPECT_EQ(ReadFileOr(home.ConfigFile()), bad);
}

TEST(Agentd, FullLogAtStartIsRotatedKeepingTwoFiles) {
  AgentHome home;
  ::mkdir(home.Dir().c_str(), 0755);
  ::mkdir((home.Dir() + "/logs").c_str(), 0755);
  // Exactly 5 MiB, 5242880 bytes: a log of this size is already rotated at start.
  std::string full(5 * 1024 * 1024, 'a');
  testing::WriteFile(home.LogFile(), full);
  testing::WriteFile(home.LogFile() + ".1", "older");
  Child a = home.StartReady();
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(), 0);
  // The old log has moved to ".1" whole, replacing the "older" text that was there.
  EXPECT_EQ(ReadFileOr(home.LogFile() + ".1"), full);
  EXPECT_TRUE(home.Log().find("[agentd] Config : ") != std::string::npos);
  // The current log holds only this run's lines. Had the agent appended to the full file, it would
  // be over five million bytes.
  EXPECT_LT(home.Log().size(), 10000u);
  EXPECT_EQ(CountFiles(home.Dir() + "/logs"), 2u);
}

TEST(Agentd, LegacyPasswordIsRemovedAtStart) {
  AgentHome home;
  ::mkdir(home.Dir().c_str(), 0755);
  testing::WriteFile(home.ConfigFile(), "email = \"a@b.c\"\npassword = \"hunter2\"\nagent_id = \"pc\"\n");
  Child a = home.StartReady();
  EXPECT_NE(home.Log().find("[agentd] Stored account password removed from " + home.ConfigFile() +
                            " — enroll this machine again (identity)"),
            std::string::npos);
  // The search is for the password itself, not its key, so a copy under another name or in a
  // comment would be found too.
  EXPECT_EQ(ReadFileOr(home.ConfigFile()).find("hunter2"), std::string::npos);
  auto cfg = home.Call("get-config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->data["agent_id"], "pc");
}

TEST(Agentd, SetConfigStoresGetConfigReadsKeepsRemoteAdmin) {
  AgentHome home;
  ::mkdir(home.Dir().c_str(), 0755);
  // The payload sent below names another root and no key, so whatever `remote_admin` holds
  // afterwards shows which side won.
  testing::WriteFile(home.ConfigFile(), "[remote_admin]\nkey = \"stored-verifier\"\nallowed_roots = [\"/srv\"]\n");
  Child a = home.StartReady();
  // The share's folder and the job's source exist: the rules of the share
  // and job commands hold here too.
  testing::TempDir dirs;
  ::mkdir((dirs / "docs").c_str(), 0755);
  Json cfg = *json::Parse(R"({"email":"me@x.org","agent_id":"desk",
      "server":{"enabled":true,"shares":[{"name":"docs","path":"","max_backup_mb":10}]},
      "jobs":[{"name":"j","source":"","destination":"nas:docs","schedule":"01:00","enabled":true,"passphrase":"pw"}],
      "remote_admin":{"allowed_roots":["/elsewhere"]}})");
  // The two paths were left empty in the literal because the temporary folder's name is known only
  // at run time.
  cfg["server"]["shares"][0]["path"] = dirs / "docs";
  cfg["jobs"][0]["source"] = dirs.path();
  auto r = home.Call("set-config", cfg);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->error;
  EXPECT_TRUE(r->data.is_null());
  auto back = home.Call("get-config");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data["jobs"][0]["passphrase"], "pw");
  // The roots from the file stand and "/elsewhere" is ignored: `set-config` cannot change
  // `remote_admin`. The key is not given out by `get-config` either.
  EXPECT_EQ(back->data["remote_admin"]["allowed_roots"], Json::array({"/srv"}));
  EXPECT_FALSE(back->data["remote_admin"].contains("key"));
  // Read straight from the file, since the key does not appear in any `get-config` answer.
  auto disk = ReadAgentConfig(home.ConfigFile());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->remote_admin->key, "stored-verifier");
  EXPECT_EQ(disk->server->shares[0].max_backup_mb, 10);
  // The passphrase comes back readable over the socket but must not stand in the file as plain
  // text. The quotes keep a chance "pw" inside other text from matching.
  EXPECT_EQ(ReadFileOr(home.ConfigFile()).find("\"pw\""), std::string::npos);
  // The new configuration takes effect without a restart: the server it enables is already
  // running.
  auto st = home.Call("status");
  EXPECT_EQ(st->data["server_running"], true);
}

TEST(Agentd, BadSetConfigChangesNothing) {
  AgentHome home;
  Child a = home.StartReady();
  // A good configuration is stored first, so that there is a file and a live value for the refused
  // calls to leave unchanged.
  ASSERT_TRUE(home.Call("set-config", Json{{"agent_id", "one"}})->ok);
  std::string before = ReadFileOr(home.ConfigFile());
  struct Case {
    std::optional<Json> payload;
  };
  // No payload at all, a JSON string where an object is needed, and an object whose "jobs" is a
  // number.
  for (const auto& payload : {std::optional<Json>(), std::optional<Json>(Json("text")),
                              std::optional<Json>(Json{{"jobs", 3}})}) {
    auto r = home.Call("set-config", payload);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_TRUE(r->error.starts_with("invalid payload: ")) << r->error;
  }
  EXPECT_EQ(ReadFileOr(home.ConfigFile()), before);
  EXPECT_EQ(home.Call("get-config")->data["agent_id"], "one");
}

TEST(Agentd, FailedWriteLeavesFileAndLiveConfig) {
  // Only root can start the agent under another user id, and an agent running as root would ignore
  // the permission bits this test relies on.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
  AgentHome home(65534);  // a user that read-only permissions bind
  Child a = home.StartReady();
  ASSERT_TRUE(home.Call("set-config", Json{{"agent_id", "kept"}})->ok);
  std::string before = ReadFileOr(home.ConfigFile());
  // Without write permission on the folder no file can be created or renamed in it. The mode is
  // restored right after the call, before any assertion can leave the test early.
  ASSERT_EQ(::chmod(home.Dir().c_str(), 0555), 0);
  auto r = home.Call("set-config", Json{{"agent_id", "lost"}});
  ::chmod(home.Dir().c_str(), 0755);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_TRUE(r->error.starts_with("writing config: writing config " + home.ConfigFile() + ": ")) << r->error;
  EXPECT_NE(r->error.find("Permission denied"), std::string::npos) << r->error;
  EXPECT_EQ(ReadFileOr(home.ConfigFile()), before);
  // The live configuration must not run ahead of the file: after a failed write the agent still
  // answers with the old value.
  EXPECT_EQ(home.Call("get-config")->data["agent_id"], "kept");
}

// Integers beyond the signed 64-bit range are refused as the payload they
// came in, never stored wrapped round.
TEST(Agentd, IntegersBeyondSigned64BitsAreInvalidPayloads) {
  AgentHome home;
  Child a = home.StartReady();
  testing::TempDir dirs;
  ::mkdir((dirs / "s").c_str(), 0755);
  ASSERT_TRUE(home.Call("set-config", Json{{"agent_id", "one"}})->ok);
  const std::string before = ReadFileOr(home.ConfigFile());
  // These are 2^63, one more than the largest signed value, and 2^64 - 1. Wrapped to signed 64
  // bits they would become -9223372036854775808 and -1.
  for (const char* number : {"9223372036854775808", "18446744073709551615"}) {
    auto share = *json::Parse(R"({"name":"s","path":")" + (dirs / "s") + R"(","max_backup_mb":)" + number + "}");
    auto added = home.Call("share-add", share);
    ASSERT_TRUE(added);
    EXPECT_FALSE(added->ok) << number;
    EXPECT_EQ(added->error,
              "invalid payload: json: field \"max_backup_mb\" must be a signed 64-bit integer, not number")
        << number;
    // The same share goes in again inside a whole configuration, because `set-config` is a second
    // way for the number to reach the file.
    Json whole = Json{{"agent_id", "one"}, {"server", {{"enabled", false}, {"shares", Json::array({share})}}}};
    auto set = home.Call("set-config", whole);
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->ok) << number;
    EXPECT_TRUE(set->error.starts_with("invalid payload: ")) << set->error;
    EXPECT_EQ(ReadFileOr(home.ConfigFile()), before) << number;
  }
  // The largest one is a number like any other.
  auto top = home.Call("share-add", *json::Parse(R"({"name":"s","path":")" + (dirs / "s") +
                                                 R"(","max_backup_mb":9223372036854775807})"));
  ASSERT_TRUE(top && top->ok) << (top ? top->error : "no answer");
  // Read back exactly: a detour through a double would round 9223372036854775807 up to 2^63.
  EXPECT_EQ(home.Call("get-config")->data["server"]["shares"][0]["max_backup_mb"], INT64_MAX);
}

// A crash between a write and its rename leaves "<file>.nv-partial" in the
// agent folder; the next start removes those, and only those.
TEST(Agentd, LeftoverTemporaryFilesAreRemovedAtStart) {
  AgentHome home;
  ::mkdir(home.Dir().c_str(), 0755);
  ::mkdir((home.Dir() + "/logs").c_str(), 0755);
  ::mkdir((home.Dir() + "/kept.nv-partial").c_str(), 0755);
  testing::WriteFile(home.ConfigFile(), "agent_id = \"desk\"\n");
  const std::vector<std::string> gone = {"agentd.toml.nv-partial", "jobstate.json.nv-partial",
                                         "secret.key.nv-partial"};
  // Near misses that must survive: the suffix in the middle of a name, and files with the right
  // ending but inside subfolders. One of those subfolders carries the suffix itself, so a matching
  // directory must stay as well.
  const std::vector<std::string> kept = {"notes.nv-partial.txt", "kept.nv-partial/inside.nv-partial",
                                         "logs/nv-agentd.log.nv-partial"};
  // The text breaks off inside a string, as an interrupted write would leave it.
  for (const auto& f : gone) testing::WriteFile(home.Dir() + "/" + f, "agent_id = \"half");
  for (const auto& f : kept) testing::WriteFile(home.Dir() + "/" + f, "not ours to remove");

  Child a = home.StartReady();
  for (const auto& f : gone) {
    EXPECT_FALSE(testing::Exists(home.Dir() + "/" + f)) << f;
    EXPECT_NE(home.Log().find("[agentd] Removed " + f + " left by an interrupted write"), std::string::npos) << f;
  }
  for (const auto& f : kept) EXPECT_EQ(ReadFileOr(home.Dir() + "/" + f), "not ours to remove") << f;
  // "desk" comes from the real file; the leftover's "half" was discarded, not taken over as a
  // newer configuration.
  EXPECT_EQ(home.Call("get-config")->data["agent_id"], "desk");
}

}  // namespace
}  // namespace nv
