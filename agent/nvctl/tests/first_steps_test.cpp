// What a new user meets first, with the real programs: errors that say what
// to do, secrets kept off the screen, files closed to other users, help and
// version flags (a second agent: daemon/tests/agentd_test.cpp), states that
// agree with each other, a log that tells what was done, and when each job
// runs next.
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/version.h"
#include "cli.h"
#include "config/agentconfig.h"
#include "nvctl_run.h"
#include "testing/builtin_registrar.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
using nvctltest::Nvctl;
using nvctltest::Show;
using testing::AgentHome;
using testing::Child;
using testing::ReadFileOr;
using testing::RunResult;
using testing::TempDir;

// StartRegistrar makes the account with this password, Enroll types it, and LogTellsWhatWasChanged
// searches the agent's log for it, so all three must keep using the same value.
constexpr const char* kPassword = "correct horse battery";
// Eight bullets whatever the secret is: in MaskSecretsAtAnyDepth both "hunter2" and "x" become
// this, so the length of a secret does not show either.
const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// A registrar for this build in a network of the test's own, with one
// account; null (after GTEST_SKIP) when that cannot be had.
std::unique_ptr<testing::BuiltinRegistrar> StartRegistrar() {
  // The user is checked first, so PrivateLoopback is not even tried without root.
  if (::getuid() != 0 || !testing::PrivateLoopback()) return nullptr;
  std::string why;
  auto reg = testing::BuiltinRegistrar::Start(&why);
  if (reg) reg->AddAccount("me@example.org", kPassword);
  return reg;
}
// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave the helper and the test would run on with a null registrar. It declares reg in the test's
// own scope, which keeps the registrar alive until the test ends. It expands to two statements, so
// it cannot be the body of an if without braces.
#define REGISTRAR_OR_SKIP(reg)                                                  \
  auto reg = StartRegistrar();                                                  \
  if (!reg) GTEST_SKIP() << "needs root and the registrar keys of this build"

// The password goes in as typed input, newline included, and not as an argument. The result is
// handed back unchecked, since some callers need success and others look at the error; extra holds
// flags such as --replace and follows the agent id.
RunResult Enroll(const AgentHome& home, const std::string& agent_id, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"identity", "set", "me@example.org", agent_id};
  args.insert(args.end(), extra.begin(), extra.end());
  return Nvctl(home, args, std::string(kPassword) + "\n");
}

// ---- errors that say what to do -----------------------------------------------

TEST(FirstSteps, RefusalsNameTheRemedy) {
  AgentHome home;
  Child agent = home.StartReady();
  TempDir data;
  // Two levels are missing here, "backups" and "docs" in it, so that --create-dir later has a
  // parent to make as well.
  const std::string missing = data / "backups/docs";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each command should fail for one known reason. "a:b" comes with --create-dir, so its folder
  // cannot be what is refused; "nope" comes with a limit of -1, and the unknown name is what must
  // be reported.
  const Case cases[] = {
      {{"share", "add", "docs", missing},
       "nvctl: dir_missing: \"" + missing + "\" does not exist (add --create-dir to create it)\n"},
      {{"share", "add", "a:b", data / "x", "--create-dir"},
       "nvctl: bad_name: invalid name \"a:b\" (a name may hold any characters but / \\ and :, must not start or end "
       "with a space, and is not . or ..)\n"},
      {{"job", "add", "night/ly", data.path(), "nas:docs", "02:00"},
       "nvctl: bad_name: invalid name \"night/ly\" (a name may hold any characters but / \\ and :, must not start or "
       "end with a space, and is not . or ..)\n"},
      {{"server", "on"},
       "nvctl: no_account: no account configured (enroll this machine first: nvctl identity set EMAIL AGENT_ID)\n"},
      {{"job", "remove", "nope"}, "nvctl: job_not_found: no job named \"nope\"\n"},
      {{"share", "set", "nope", "--max-backup-mb", "-1"}, "nvctl: share_not_found: no share named \"nope\"\n"},
  };
  // The fallback text tells a config file that is absent from one that is empty, so the comparison
  // after the loop also notices a refusal that created the file.
  const std::string before = ReadFileOr(home.ConfigFile(), "<none>");
  for (const auto& c : cases) {
    auto r = Nvctl(home, c.args);
    // 1 is the status of a request that was understood and refused; input that cannot be parsed
    // gives 2, as in PassphrasesAreMaskedUnlessAsked.
    EXPECT_EQ(r.status, 1) << Show(r);
    EXPECT_EQ(r.err, c.err) << Show(r);
    EXPECT_EQ(r.out, "");
  }
  // The parent is looked at, not the full path: a refusal that came after making the first level
  // would leave it behind.
  EXPECT_FALSE(testing::Exists(data / "backups"));
  EXPECT_EQ(ReadFileOr(home.ConfigFile(), "<none>"), before);

  // The remedy works: the folder and its missing parents are made.
  auto made = Nvctl(home, {"share", "add", "docs", missing, "--create-dir"});
  ASSERT_EQ(made.status, 0) << Show(made);
  struct stat st;
  ASSERT_EQ(::stat(missing.c_str(), &st), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
  // The parent is checked next in the same way, because a parent made with default modes would be
  // 0755 under a umask of 022 even with the leaf at 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((data / "backups").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Under a file nothing can be made: that is no missing folder.
  testing::WriteFile(data / "file", "x");
  // The system reports a path below a regular file as "not a directory" (ENOTDIR), not as "no such
  // file" (ENOENT), so the answer has to be bad_path and not dir_missing.
  auto under_file = Nvctl(home, {"share", "add", "f", data / "file/sub/dir", "--create-dir"});
  EXPECT_EQ(under_file.status, 1);
  EXPECT_TRUE(under_file.err.starts_with("nvctl: bad_path: ")) << Show(under_file);
}

// Enrollment's refusals: the registrar's, and the agent id's own rules.
TEST(FirstSteps, EnrollmentRefusalsNameTheRemedy) {
  // Locals are destroyed in reverse order: declared first, the registrar outlives both agents, and
  // each home outlives the agent that runs in it.
  REGISTRAR_OR_SKIP(reg);
  AgentHome first, home;
  Child a = first.StartReady();
  Child b = home.StartReady();
  // This takes "desk" for the first machine. The first case below and the final --replace both
  // depend on it.
  ASSERT_EQ(Enroll(first, "desk").status, 0);
  // Each of these breaks one limit while the other two values stay within theirs, so the hint has
  // to pick the right one: 200 bytes against 128 for the agent id, and 250 + 12 = 262 against 254
  // for the address. The password of 1100 against 1024 is built in its own case.
  const std::string long_id(200, 'p'), long_email = std::string(250, 'm') + "@example.org";
  struct Case {
    std::vector<std::string> args;
    std::string typed, err;
  };
  const std::string bad_name_hint =
      " (a name may hold any characters but / \\ and :, must not start or end with a space, and is not . or ..)\n";
  const Case cases[] = {
      {{"identity", "set", "me@example.org", "desk"}, std::string(kPassword) + "\n",
       "nvctl: agent_id_taken: enroll refused: this agent_id is enrolled by another machine of the account (add "
       "--replace to take the agent id over from the other machine)\n"},
      {{"identity", "set", "me@example.org", "my:pc"}, std::string(kPassword) + "\n",
       "nvctl: bad_name: invalid name \"my:pc\"" + bad_name_hint},
      {{"identity", "set", "me@example.org", "pc/2"}, std::string(kPassword) + "\n",
       "nvctl: bad_name: invalid name \"pc/2\"" + bad_name_hint},
      {{"identity", "set", "me@example.org", "pc\u00a0"}, std::string(kPassword) + "\n",
       "nvctl: bad_name: invalid name \"pc\\xa0\"" + bad_name_hint},
      {{"identity", "set", "me@example.org", long_id}, std::string(kPassword) + "\n",
       "nvctl: enroll refused: [invalid_request] email, password or agent_id too long (the agent id is 200 bytes "
       "long, at most 128)\n"},
      {{"identity", "set", long_email, "pc"}, std::string(kPassword) + "\n",
       "nvctl: enroll refused: [invalid_request] email, password or agent_id too long (the e-mail address is 262 "
       "bytes long, at most 254)\n"},
      {{"identity", "set", "me@example.org", "pc"}, std::string(1100, 'w') + "\n",
       "nvctl: enroll refused: [invalid_request] email, password or agent_id too long (the password is 1100 bytes "
       "long, at most 1024)\n"},
  };
  for (const auto& c : cases) {
    auto r = Nvctl(home, c.args, c.typed);
    EXPECT_EQ(r.status, 1) << Show(r);
    EXPECT_EQ(r.err, c.err) << Show(r);
  }
  // A successful enrollment leaves this key file (AgentAndRegistrarFilesAreClosedToOthers expects
  // it), so its absence shows that no refusal got halfway.
  EXPECT_FALSE(testing::Exists(home.Dir() + "/machine.key"));
  // The remedy works.
  auto taken = Enroll(home, "desk", {"--replace"});
  // The id is still held by the other machine; the flag is all that differs from the first refused
  // case.
  EXPECT_EQ(taken.status, 0) << Show(taken);
}

// ---- secrets ----------------------------------------------------------------------

TEST(FirstSteps, MaskSecretsAtAnyDepth) {
  // The keys vary what has to be recognized: Old_Password the case of the letters,
  // account_password a value that is a number, password_hint a word after the match and a whole
  // object as the value. Empty and null values stay as they are, so "no passphrase set" can still
  // be told from a hidden one.
  Json in = {{"name", "j"},
             {"passphrase", "hunter2"},
             {"Old_Password", "x"},
             {"empty_passphrase", ""},
             {"none_password", nullptr},
             {"jobs", {{{"name", "a"}, {"passphrase", "p1"}}, {{"name", "b"}}}},
             {"deep", {{"inner", {{"account_password", 12}}}}},
             {"password_hint", {{"a", 1}}}};
  Json want = {{"name", "j"},
               {"passphrase", kMask},
               {"Old_Password", kMask},
               {"empty_passphrase", ""},
               {"none_password", nullptr},
               {"jobs", {{{"name", "a"}, {"passphrase", kMask}}, {{"name", "b"}}}},
               {"deep", {{"inner", {{"account_password", kMask}}}}},
               {"password_hint", kMask}};
  EXPECT_EQ(ctl::MaskSecrets(in), want);
}

TEST(FirstSteps, PassphrasesAreMaskedUnlessAsked) {
  AgentHome home;
  Child agent = home.StartReady();
  TempDir data;
  // The flag takes no value: the passphrase is read from the input, which keeps it out of the
  // argument list.
  ASSERT_EQ(Nvctl(home, {"job", "add", "vault", data.path(), "nas:vault", "3:00", "--passphrase"}, "s3cret words\n")
                .status,
            0);
  // These are the ways to get the configuration as JSON: --json before the command and after it,
  // and "call", which prints JSON without being asked to.
  const std::vector<std::vector<std::string>> shows = {
      {"status", "--json"}, {"--json", "job", "list"}, {"call", "get-config"}, {"call", "list-jobs"},
      {"--json", "status"}};
  for (const auto& args : shows) {
    auto r = Nvctl(home, args);
    ASSERT_EQ(r.status, 0) << Show(r);
    // Searching for the first word alone also catches a secret that is printed in part. The next
    // check wants the mask itself, since output that simply dropped the field would pass this one.
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << Show(r);
    EXPECT_NE(r.out.find("\"passphrase\":\"" + kMask + "\""), std::string::npos) << Show(r);
    std::vector<std::string> asked = args;
    // In front of the command is the one position that suits all five: after the method name of
    // "call" the flag would be taken for the payload.
    asked.insert(asked.begin(), "--show-secrets");
    auto shown = Nvctl(home, asked);
    ASSERT_EQ(shown.status, 0) << Show(shown);
    EXPECT_NE(shown.out.find("\"passphrase\":\"s3cret words\""), std::string::npos) << Show(shown);
  }
  // After the command too; and a payload of "call" is never read as one.
  auto after = Nvctl(home, {"call", "get-config", "--show-secrets"});
  EXPECT_EQ(after.status, 2) << Show(after);  // an unparsable payload
  auto late = Nvctl(home, {"--json", "job", "list", "--show-secrets"});
  EXPECT_NE(late.out.find("s3cret words"), std::string::npos) << Show(late);
  // The agent itself still answers in clear: the application pre-fills it.
  auto direct = home.Call("get-config");
  ASSERT_TRUE(direct);
  // This call does not go through nvctl, so it shows that masking belongs to nvctl's output and
  // that the stored passphrase is intact.
  EXPECT_EQ(direct->data["jobs"][0]["passphrase"], "s3cret words");
}

// ---- files closed to other users ----------------------------------------------------

// Every folder and file under `root` (links excepted) with its mode.
std::vector<std::pair<std::string, unsigned>> Modes(const std::string& root) {
  std::vector<std::pair<std::string, unsigned>> out;
  struct stat st;
  // The iterator below lists what is inside root but not root itself, so root is added by hand.
  // The whole st_mode is stored, because ExpectClosed needs the type bits to tell folders and
  // sockets from files.
  if (::lstat(root.c_str(), &st) == 0) out.emplace_back(root, st.st_mode);
  std::error_code ec;
  // With ec, a root that cannot be opened gives the end iterator and the loop does nothing, where
  // the form without it would throw. Only the opening is covered: an error while stepping on still
  // throws.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) out.emplace_back(it->path(), st.st_mode);
  return out;
}

// The list is a minimum, not the full content: it keeps an empty or half-made tree from passing,
// while the mode check covers everything found. Paths are compared as text, so root must not end
// in a slash.
void ExpectClosed(const std::string& root, const std::vector<std::string>& expected_files) {
  auto modes = Modes(root);
  for (const auto& f : expected_files)
    EXPECT_TRUE(std::any_of(modes.begin(), modes.end(), [&](const auto& m) { return m.first == root + "/" + f; }))
        << f << " was not made under " << root;
  for (const auto& [path, mode] : modes) {
    // A socket may have any mode here; neither value below is asked of it.
    if (S_ISSOCK(mode)) continue;
    // Folders need the execute bit to be entered, hence 0700 against 0600. The comparison is
    // exact, so a stricter mode such as 0400 fails too.
    EXPECT_EQ(mode & 07777, S_ISDIR(mode) ? 0700u : 0600u) << path;
  }
}

TEST(FirstSteps, AgentAndRegistrarFilesAreClosedToOthers) {
  REGISTRAR_OR_SKIP(reg);
  // Set before the agent starts, because a child process inherits it. Under 022 a file made with
  // the usual 0666 ends up 0644 and a folder 0755, so 0600 and 0700 can only come from the program
  // asking for them.
  const mode_t old_umask = ::umask(022);  // as most users have it
  AgentHome home;
  TempDir data;
  {
    Child agent = home.StartReady();
    ASSERT_EQ(Enroll(home, "desk").status, 0);
    ASSERT_EQ(Nvctl(home, {"share", "add", "docs", data / "shares/docs", "--create-dir"}).status, 0);
    ASSERT_EQ(Nvctl(home, {"job", "add", "j", data.path(), "nas:docs", "3:00", "--passphrase"}, "pp\n").status, 0);
    ASSERT_EQ(Nvctl(home, {"server", "on"}).status, 0);
    // The registrar's files while it runs: the database and its WAL.
    for (const char* f : {"registrar.db", "registrar.db-wal", "registrar.db-shm"}) {
      // These have to be looked at while the registrar runs: SQLite normally removes the -wal and
      // -shm files when the last connection closes.
      struct stat st;
      ASSERT_EQ(::stat((reg->dir / f).c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
    agent.Signal(SIGTERM);
    // The agent must be gone before the modes are read, so that the tree no longer changes and
    // files written while stopping are included.
    ASSERT_EQ(agent.Wait(), 0);
  }
  ExpectClosed(home.Dir(), {"agentd.toml", "machine.key", "secret.key", "instance", "agentd.pid", "logs",
                            "logs/nv-agentd.log"});
  // The folder "shares" is the root of this walk, so the parent that --create-dir made is checked
  // along with "docs".
  ExpectClosed(data / "shares", {"docs"});
  ::umask(old_umask);
}

// Files left loose by older versions are closed at start, with one line.
TEST(FirstSteps, LooseFilesAreClosedAtStart) {
  // With no umask the folders below get exactly 0755. Under one of 077 they would be made 0700,
  // and the count of loose entries expected further down would be wrong.
  const mode_t old_umask = ::umask(0);
  AgentHome home;
  ASSERT_EQ(::mkdir(home.Dir().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home.Dir() + "/logs").c_str(), 0755), 0);
  testing::WriteFile(home.LogFile(), "2024/01/01 00:00:00 [agentd] an old line\n");
  testing::WriteFile(home.Dir() + "/jobstate.json", "{}");
  ::chmod(home.LogFile().c_str(), 0644);
  ::chmod((home.Dir() + "/jobstate.json").c_str(), 0666);
  ::umask(old_umask);
  {
    Child agent = home.StartReady();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(), 0);
  }
  ExpectClosed(home.Dir(), {"logs/nv-agentd.log", "jobstate.json"});
  // The 4 are the home folder and logs (0755 each), the log file (0644) and jobstate.json (0666).
  // An entry added above, or one made with a closed mode, changes this number.
  EXPECT_EQ(testing::Count(home.Log(), "[agentd] Permissions tightened on 4 entries of " + home.Dir()), 1u)
      << home.Log();
  // Once closed, nothing more to say at the next start.
  Child again = home.StartReady();
  again.Signal(SIGTERM);
  ASSERT_EQ(again.Wait(), 0);
  // The log carries on from one run to the next, so a total still at 1 means that the second start
  // added no such line.
  EXPECT_EQ(testing::Count(home.Log(), "Permissions tightened"), 1u) << home.Log();

  // The registrar's database likewise.
  TempDir reg;
  const std::string db = reg / "registrar.db";
  // Even a listing creates the database when there is none, which makes this the shortest way to
  // get one. The second listing then finds it loosened to 0644.
  auto made = testing::Run(testing::BinPath("nv-registrar"), {.args = {"account", "list", "--db", db}});
  ASSERT_EQ(made.status, 0) << made.err;
  ::chmod(db.c_str(), 0644);
  auto listed = testing::Run(testing::BinPath("nv-registrar"), {.args = {"account", "list", "--db", db}});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The notice goes to the error stream, so it does not mix with the list on standard output.
  EXPECT_NE(listed.err.find("[registrar] Permissions of " + db + " tightened to 0600"), std::string::npos)
      << listed.err;
  ExpectClosed(reg.path(), {"registrar.db"});

  // And its key, once it serves with it.
  const std::string key = reg / "registrar.key";
  ASSERT_EQ(testing::Run(testing::BinPath("nv-registrar"), {.args = {"keygen", "--key", key}}).status, 0);
  ::chmod(key.c_str(), 0644);
  TempDir out;
  // Port 0 lets the system choose a free port, so the test cannot collide with another server.
  Child serving = Child::Start(testing::BinPath("nv-registrar"),
                               {.args = {"serve", "--db", db, "--key", key, "--listen", "127.0.0.1:0", "--stun", "off"},
                                .output_dir = out.path()});
  // The signal has to wait for this line: sent earlier, it could stop the program before it had
  // opened its key.
  ASSERT_TRUE(testing::WaitUntil([&] { return serving.Stderr().find("TLS listening on") != std::string::npos; }))
      << serving.Stderr();
  serving.Signal(SIGTERM);
  EXPECT_EQ(serving.Wait(), 0);
  EXPECT_NE(serving.Stderr().find("[registrar] Permissions of " + key + " tightened to 0600"), std::string::npos)
      << serving.Stderr();
  ExpectClosed(reg.path(), {"registrar.db", "registrar.key"});
}

// ---- help and version ---------------------------------------------------------------

std::string Arch() {
  struct utsname u {};
  ::uname(&u);
  // uname and the version line name the same processor differently, x86_64 against amd64 for
  // instance. Any other name passes through unchanged.
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

TEST(FirstSteps, HelpAndVersionOfEveryProgram) {
  AgentHome home;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    // For the help this is how the output begins; for --version it is the whole output, which the
    // loop compares a second time for equality.
    std::string out_starts;
  };
  // The agent and nvctl end their version line with this; nv-registrar does not, so its case ends
  // in a bare newline.
  const std::string platform = " (linux/" + Arch() + ")\n";
  const Case cases[] = {
      {"nv-agentd", {"--help"}, "usage: nv-agentd"},
      {"nv-agentd", {"-h"}, "usage: nv-agentd"},
      {"nv-agentd", {"--version"}, std::string("nv-agentd ") + Version() + platform},
      {"nv-agentd", {"--version", "extra"}, std::string("nv-agentd ") + Version() + platform},
      {"nvctl", {"--help"}, "usage: nvctl"},
      {"nvctl", {"--version"}, std::string("nvctl ") + Version() + platform},
      {"nv-registrar", {"--help"}, "usage: nv-registrar"},
      {"nv-registrar", {"-h"}, "usage: nv-registrar"},
      {"nv-registrar", {"serve", "--help"}, "usage: nv-registrar"},
      {"nv-registrar", {"account", "add", "-h"}, "usage: nv-registrar"},
      {"nv-registrar", {"--version"}, std::string("nv-registrar ") + Version() + "\n"},
  };
  for (const auto& c : cases) {
    auto r = testing::Run(testing::BinPath(c.program), home.Opts(c.args));
    EXPECT_EQ(r.status, 0) << c.program << " " << c.args[0] << "\n" << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_starts)) << c.program << " " << c.args[0] << ": " << r.out;
    if (c.args[0] == "--version") {
      EXPECT_EQ(r.out, c.out_starts);
    }
  }
  // Neither the help nor the version made the agent's folder or socket.
  EXPECT_FALSE(testing::Exists(home.Dir()));
  EXPECT_FALSE(testing::Exists(home.Socket()));
  auto logs = Nvctl(home, {"logs", "--help"});
  EXPECT_TRUE(logs.out.starts_with("usage: nvctl logs [-n N] [-f] [--clear]\n")) << logs.out;
  EXPECT_NE(Nvctl(home, {"--help"}).out.find("logs [-n N] [-f] [--clear]"), std::string::npos);
  // Without a command the registrar still says how to use it, and fails.
  auto bare = testing::Run(testing::BinPath("nv-registrar"), {});
  // Asked for, the usage goes to standard output with status 0; here nobody asked, so it goes to
  // the error stream with status 2.
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.err.starts_with("usage: nv-registrar")) << bare.err;
}

// ---- states that agree ----------------------------------------------------------------

TEST(FirstSteps, RevokedMachineIsNotServedAgain) {
  REGISTRAR_OR_SKIP(reg);
  AgentHome home;
  {
    Child agent = home.StartReady();
    ASSERT_EQ(Enroll(home, "desk").status, 0);
    // The agent is stopped before the revocation, so it cannot hear of it while running and has to
    // find out at its next start.
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(), 0);
  }
  auto revoke = testing::Run(testing::BinPath("nv-registrar"),
                             {.args = {"machine", "revoke", "me@example.org", "desk", "--db", reg->db}});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  Child agent = home.StartReady();
  // The check at start learns the verdict.
  ASSERT_TRUE(testing::WaitUntil([&] {
    // The verdict can arrive after StartReady has returned, hence the polling. A call that gets no
    // answer, or a status without the field, counts as "not yet" and is tried again.
    auto st = home.Call("status");
    return st && st->data.value("enrollment", "") == "machine_revoked";
  }));
  // The refused "on" must not reach the config file either, or the setting would disagree with the
  // "off" that the status shows.
  const std::string before = ReadFileOr(home.ConfigFile());
  auto on = Nvctl(home, {"server", "on"});
  EXPECT_EQ(on.status, 1) << Show(on);
  EXPECT_EQ(on.err,
            "nvctl: machine_revoked: this machine has been revoked from the account (enroll this machine again: "
            "nvctl identity set EMAIL AGENT_ID)\n");
  EXPECT_EQ(ReadFileOr(home.ConfigFile()), before);
  auto st = Nvctl(home, {"status"});
  EXPECT_NE(st.out.find("Serving:     off\n"), std::string::npos) << st.out;
  // Turning it off is always allowed.
  EXPECT_EQ(Nvctl(home, {"server", "off"}).status, 0);
}

TEST(FirstSteps, StatusOfAServingRevokedMachineSaysSo) {
  // The status is written by hand because nvctl refuses to turn serving on for a revoked machine,
  // as the previous test shows; no agent or registrar is needed to check the wording.
  Json status = {{"version", "1"}, {"server_running", true}, {"jobs", Json::array()}};
  struct Case {
    const char* enrollment;
    const char* serving;
  };
  const Case cases[] = {
      {"", "Serving:     on\n"},
      {"machine_revoked", "Serving:     on, but the registrar refuses this machine (revoked)\n"},
      {"not_enrolled", "Serving:     on, but the registrar refuses this machine (not enrolled)\n"},
  };
  for (const auto& c : cases) {
    status["enrollment"] = c.enrollment;
    std::string out = ctl::FormatStatus(status, Json{{"email", "me@x.org"}, {"agent_id", "pc"}});
    EXPECT_NE(out.find(c.serving), std::string::npos) << out;
  }
}

TEST(FirstSteps, RegistrarListsHaveHeadingsAndSayWhenEmpty) {
  TempDir dir;
  const std::string db = dir / "registrar.db";
  // Takes args by value, so adding --db changes its own copy. It checks for success itself and
  // returns standard output, so the calls below can be compared directly.
  auto reg = [&](std::vector<std::string> args, std::string in = {}) {
    args.push_back("--db");
    args.push_back(db);
    auto r = testing::Run(testing::BinPath("nv-registrar"), {.args = args, .stdin_data = in});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(reg({"account", "list"}), "no accounts\n");
  EXPECT_EQ(reg({"machine", "list"}), "no machines\n");
  reg({"account", "add", "someone.long@example.org"}, "pw\n");
  reg({"account", "add", "me@x.org"}, "pw\n");
  std::string accounts = reg({"account", "list"});
  // Columns as wide as their widest cell, two spaces apart.
  const size_t w = std::string("someone.long@example.org").size() + 2;
  EXPECT_TRUE(accounts.starts_with(fmt::format("{:<{}}CREATED\n", "EMAIL", w))) << accounts;
  // The "20" is the start of the year in the CREATED column: it shows that the date begins right
  // at that width without fixing the date.
  EXPECT_NE(accounts.find(fmt::format("\n{:<{}}20", "me@x.org", w)), std::string::npos) << accounts;

  // A database in a folder that is not there names that folder.
  auto missing = testing::Run(testing::BinPath("nv-registrar"),
                              {.args = {"serve", "--db", dir / "nope/registrar.db", "--key", dir / "k"}});
  EXPECT_EQ(missing.status, 1);
  // The key file does not exist either, but the database folder is what must be reported. The /
  // binds tighter than the +, so each path is complete before the text is joined.
  EXPECT_EQ(missing.err, "nv-registrar: opening " + dir / "nope/registrar.db" + ": the folder " + dir / "nope" +
                             " does not exist (create it first, e.g. mkdir -p " + dir / "nope" + ")\n");
}

TEST(FirstSteps, MachineListShowsEnrolledMachines) {
  REGISTRAR_OR_SKIP(reg);
  AgentHome home;
  Child agent = home.StartReady();
  ASSERT_EQ(Enroll(home, "desk").status, 0);
  auto r = testing::Run(testing::BinPath("nv-registrar"), {.args = {"machine", "list", "--db", reg->db}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(fmt::format("{:<16}{:<10}{:<8}LAST SEEN", "EMAIL", "AGENT_ID", "STATE"))) << r.out;
  EXPECT_NE(r.out.find(fmt::format("\n{:<16}{:<10}{:<8}", "me@example.org", "desk", "active")), std::string::npos)
      << r.out;
}

// ---- the log tells the story ------------------------------------------------------------

TEST(FirstSteps, LogTellsWhatWasChanged) {
  REGISTRAR_OR_SKIP(reg);
  AgentHome home;
  Child agent = home.StartReady();
  TempDir data;
  // Expects rather than asserts: a command that fails is reported with its output and the rest
  // still run.
  auto ok = [&](std::vector<std::string> args, std::string in = {}) {
    auto r = Nvctl(home, args, in);
    EXPECT_EQ(r.status, 0) << Show(r);
  };
  ASSERT_EQ(Enroll(home, "desk").status, 0);
  ok({"share", "add", "docs", data / "docs", "--create-dir"});
  ok({"share", "set", "docs", "--max-backup-mb", "10"});
  ok({"job", "add", "nightly", data.path(), "nas:docs", "2:30", "--passphrase"}, "a secret phrase\n");
  // Two changes in one command must give one log line, with the old name, the new one and
  // "(disabled)" together.
  ok({"job", "set", "nightly", "--rename", "daily", "--disable"});
  ok({"server", "on"});
  ok({"server", "off"});
  ok({"job", "remove", "daily"});
  ok({"share", "remove", "docs"});
  // Refusals change nothing and say nothing in the log.
  EXPECT_EQ(Nvctl(home, {"share", "remove", "docs"}).status, 1);

  // Read once and without waiting, so each line has to be in the log by the time nvctl returns.
  const std::string log = home.Log();
  const std::string lines[] = {
      "[agentd] Enrolled in account me@example.org as agent \"desk\"\n",
      "[agentd] Share \"docs\" added: " + data / "docs" + "\n",
      "[agentd] Share \"docs\" changed: " + data / "docs" + "\n",
      "[agentd] Job \"nightly\" added: " + data.path() + " to nas:docs daily at 02:30\n",
      "[agentd] Job \"nightly\" changed and renamed \"daily\": " + data.path() +
          " to nas:docs daily at 02:30 (disabled)\n",
      "[agentd] Serving the shares: on\n",
      "[agentd] Serving the shares: off\n",
      "[agentd] Job \"daily\" removed\n",
      "[agentd] Share \"docs\" removed; its folder is left as it is\n",
  };
  // Each search starts where the previous line was found, so a line that was logged too early is
  // not found again and is reported as out of order. After a miss the position stays put: moving
  // it to npos would make all later lines fail as well.
  size_t at = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(testing::Count(log, l), 1u) << l << "\nin:\n" << log;
    size_t found = log.find(l, at);
    EXPECT_NE(found, std::string::npos) << "out of order: " << l;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(log.find("a secret phrase"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

// ---- next run ---------------------------------------------------------------------------

TEST(FirstSteps, StatusShowsEachEnabledJobsNextRun) {
  AgentHome home;
  Child agent = home.StartReady();
  TempDir data;
  // Half a day away: far from any edge of the clock.
  const time_t now = ::time(nullptr);
  struct tm at {};
  // The broken-down time gives the date as well as the hour: at 09:15 the next run is today at
  // 21:15, at 18:20 it is tomorrow at 06:20.
  const time_t then = now + 12 * 3600;
  ::localtime_r(&then, &at);
  const std::string hhmm = fmt::format("{:02}:{:02}", at.tm_hour, at.tm_min);
  ASSERT_EQ(Nvctl(home, {"job", "add", "on", data.path(), "nas:a", hhmm}).status, 0);
  // Same time, but disabled: this job must appear in the status without a next run, which the
  // count of 1 at the end confirms.
  ASSERT_EQ(Nvctl(home, {"job", "add", "off", data.path(), "nas:b", hhmm, "--disabled"}).status, 0);
  auto st = Nvctl(home, {"status"});
  ASSERT_EQ(st.status, 0) << Show(st);
  // The seconds are a fixed 00 because a job's time has only hours and minutes, while the moment
  // computed above may lie anywhere within the minute. In struct tm years count from 1900 and
  // months from 0, hence the additions.
  const std::string want = fmt::format("  on: {} → nas:a daily at {} — idle\n    next run:     {:04}-{:02}-{:02} {}:00\n",
                                       data.path(), hhmm, at.tm_year + 1900, at.tm_mon + 1, at.tm_mday, hhmm);
  EXPECT_NE(st.out.find(want), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("  off: " + data.path() + " → nas:b daily at " + hhmm + " — disabled\n"), std::string::npos)
      << st.out;
  EXPECT_EQ(testing::Count(st.out, "next run:"), 1u) << st.out;
}

}  // namespace
}  // namespace nv
