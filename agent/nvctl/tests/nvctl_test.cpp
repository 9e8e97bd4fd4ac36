// nvctl as a user runs it: the real program against a real agent in a
// private home.
#include <signal.h>

#include <gtest/gtest.h>

#include "config/agentconfig.h"
#include "testing/builtin_registrar.h"
#include "cli.h"
#include "nvctl_run.h"

namespace nv {
namespace {

using testing::AgentHome;
using testing::Child;
using testing::ReadFileOr;
using testing::RunResult;
using nvctltest::Nvctl;
using nvctltest::NvctlOnTerminal;
using nvctltest::Show;

// No agent is started here, so help has to be answered before any connection is tried. It also has
// to win over the rest of the line: "job add --help" lacks its arguments and "restore nas:docs
// --to /d --help" is otherwise complete, yet both print the usage on standard output and exit 0.
TEST(Nvctl, HelpOnEveryCommandWithoutAnAgent) {
  AgentHome home;
  const std::vector<std::vector<std::string>> asks = {
      {"--help"},         {"-h"},           {"status", "--help"},       {"logs", "--help"},
      {"share", "--help"}, {"share", "add", "--help"}, {"share", "list", "-h"}, {"job", "--help"},
      {"job", "set", "--help"}, {"job", "run", "--help"}, {"server", "--help"}, {"identity", "--help"},
      {"identity", "set", "--help"}, {"call", "--help"}, {"--json", "job", "add", "--help"},
      {"snapshots", "--help"}, {"ls", "-h"}, {"restore", "--help"}, {"restore", "nas:docs", "--to", "/d", "--help"},
      {"passphrase", "--help"}, {"passphrase", "check", "--help"}, {"passphrase", "change", "-h"},
      {"wipe", "--help"},
  };
  for (const auto& a : asks) {
    auto r = Nvctl(home, a);
    EXPECT_EQ(r.status, 0) << a[0] << Show(r);
    EXPECT_TRUE(r.out.starts_with("usage: nvctl")) << Show(r);
    EXPECT_EQ(r.err, "");
  }
}

// A real agent runs during these cases, so a command that slipped past the parser could change its
// configuration. That is why the file is compared before and after, besides the status, the
// message and the empty standard output.
TEST(Nvctl, WrongCommandLinesExitTwoAndSendNothing) {
  AgentHome home;
  // Declared after home, so its object is destroyed first and the directory outlives it. The other
  // tests that start an agent keep the same order.
  Child agent = home.StartReady();
  // Read once the agent is ready, so that whatever it may write while starting does not count as a
  // change.
  std::string before = ReadFileOr(home.ConfigFile(), "<none>");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The empty command line gets the usage text too, but on standard error with status 2, whereas
  // an asked-for --help gets it on standard output with status 0. Options are checked per command:
  // --passphrase-file, --yes and --force are refused as unknown where they stand here. "--at="
  // counts as a value that is empty, not as a missing one, hence its different message from that
  // of a bare "--to".
  const Case cases[] = {
      {{}, "usage: nvctl"},
      {{"bogus"}, "unknown command bogus"},
      {{"--verbose", "status"}, "unknown option --verbose"},
      {{"share"}, "usage: nvctl share"},
      {{"share", "add", "docs"}, "missing arguments"},
      {{"share", "add", "docs", "/srv", "extra"}, "too many arguments"},
      {{"share", "add", "docs", "/srv", "--max-backup-mb", "ten"}, "--max-backup-mb needs a whole number, not \"ten\""},
      {{"share", "add", "docs", "/srv", "--max-backup-mb"}, "option --max-backup-mb needs a value"},
      {{"share", "frob"}, "unknown share command \"frob\""},
      {{"job", "add", "j", "/src", "nas:docs"}, "missing arguments"},
      {{"job", "set", "j", "--enable", "--disable"}, "--enable and --disable together"},
      {{"job", "set", "j", "--colour", "red"}, "unknown option --colour"},
      {{"server", "maybe"}, "expected on or off, not \"maybe\""},
      {{"identity", "set", "me@example.org"}, "missing arguments"},
      {{"logs", "-n", "0"}, "-n needs a number above 0"},
      {{"call", "status", "{bad"}, "payload is not valid JSON"},
      {{"snapshots"}, "missing AGENT:SHARE (or --local DIR)"},
      {{"snapshots", "nas:docs", "extra"}, "too many arguments"},
      {{"snapshots", "--local"}, "option --local needs a value"},
      {{"ls", "nas"}, "expected AGENT:SHARE, not \"nas\""},
      {{"ls", ":docs"}, "expected AGENT:SHARE, not \":docs\""},
      {{"ls", "nas:docs", "a", "b"}, "too many arguments"},
      {{"ls", "--local", "/srv/docs", "a", "b"}, "too many arguments"},
      {{"ls", "nas:docs", "photos/../../etc"}, "\"photos/../../etc\" is not a path inside the share"},
      {{"ls", "nas:docs", "--at="}, "--at needs a snapshot name"},
      {{"restore", "nas:docs"}, "--to DIR is required"},
      {{"restore", "nas:docs", "a.txt", "--to"}, "option --to needs a value"},
      {{"restore", "--at", "_nv_history_20240301-10h00m00s", "--to", "/tmp/d"}, "missing AGENT:SHARE (or --local DIR)"},
      {{"restore", "docs/a.txt", "--to", "/tmp/d"}, "expected AGENT:SHARE, not \"docs/a.txt\""},
      {{"restore", "nas:docs", "--to", "/tmp/d", "--force"}, "unknown option --force"},
      {{"restore", "nas:docs", "--to", "/tmp/d", "--overwrite=yes"}, "unknown option --overwrite=yes"},
      {{"restore", "nas:docs", "../x", "--to", "/tmp/d"}, "\"../x\" is not a path inside the share"},
      {{"passphrase"}, "usage: nvctl passphrase"},
      {{"passphrase", "check"}, "missing arguments"},
      {{"passphrase", "change", "home", "--passphrase-file", "/f"}, "unknown option --passphrase-file"},
      {{"passphrase", "rotate", "home"}, "unknown passphrase command \"rotate\""},
      {{"wipe"}, "missing arguments"},
      {{"wipe", "nas"}, "expected AGENT:SHARE, not \"nas\""},
      {{"wipe", "nas:docs", "--yes"}, "unknown option --yes"},
  };
  for (const auto& c : cases) {
    auto r = Nvctl(home, c.args);
    EXPECT_EQ(r.status, 2) << Show(r);
    // A search, not an equality: the cases pin the telling part of the message and leave open what
    // stands before and after it.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << Show(r);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ReadFileOr(home.ConfigFile(), "<none>"), before);
}

// Status 2 is shared with wrong command lines, so only the message tells the two apart. With
// --json the error still goes to standard error as plain text.
TEST(Nvctl, AgentNotRunningExitsTwo) {
  AgentHome home;
  // The first element has to spell out its type: the element type of the list is deduced from it,
  // since a nested braced list such as {"share", "list"} has no type of its own to deduce from.
  for (std::vector<std::string> a : {std::vector<std::string>{"status"}, {"share", "list"}, {"call", "status"},
                                     {"--json", "job", "list"}, {"logs"}}) {
    auto r = Nvctl(home, a);
    EXPECT_EQ(r.status, 2) << Show(r);
    // The prefix stops after " : " because what follows is the reason the dial failed, which is
    // left open.
    EXPECT_TRUE(r.err.starts_with("nvctl: the agent is not running (IPC dial " + home.Socket() + " : ")) << Show(r);
  }
}

// Each command is a separate nvctl process, so what one sets up reaches the next only through the
// agent. The result is checked twice: in the configuration file itself, and in what the list and
// status commands print.
TEST(Nvctl, SetsUpSharesAndJobsAndLists) {
  AgentHome home;
  Child agent = home.StartReady();
  testing::TempDir data;
  ::mkdir((data / "src").c_str(), 0755);

  // EXPECT rather than ASSERT, because a lambda that returns a value cannot hold a fatal
  // assertion. A failed command therefore does not stop the test, and later checks may fail as a
  // consequence of it.
  auto ok = [&](std::vector<std::string> args, std::string stdin_data = {}) {
    auto r = Nvctl(home, args, stdin_data);
    EXPECT_EQ(r.status, 0) << Show(r);
    return r;
  };
  // Both ways of giving a value are used on purpose in one line: "--history-versions 5" as two
  // arguments and "--history-mb=100" as one.
  EXPECT_EQ(ok({"share", "add", "docs", data / "docs", "--create-dir", "--max-backup-mb", "2048", "--history-versions",
                "5", "--history-mb=100"})
                .out,
            "Share \"docs\" added.\n");
  ok({"share", "add", "photos", data / "photos", "--create-dir"});
  ok({"share", "set", "photos", "--max-backup-mb", "10"});
  // Created with 2:30 and nas:docs, both of which the later "job set" replaces. The file must then
  // hold the new values, with the source and the enabled flag as they were.
  ok({"job", "add", "nightly", data / "src", "nas:docs", "2:30"});
  // --passphrase takes no value: the passphrase is read from standard input, and its line end is
  // not part of it. "hunter two\n" is stored as "hunter two".
  ok({"job", "add", "secret", data / "src", "nas:vault", "23:00", "--disabled", "--passphrase"}, "hunter two\n");
  // A schedule may be typed without leading zeros and is stored in full: 3:5 becomes 03:05.
  ok({"job", "set", "nightly", "--schedule", "3:5", "--destination", "nas:photos"});

  AgentConfig disk = MUST(ReadAgentConfig(home.ConfigFile()));
  ASSERT_TRUE(disk.server);
  // The three numbers are history versions, history MiB and the backup limit, in that order. A
  // limit that was not given is stored as 0, so photos ends as 0, 0, 10 after "share set" touched
  // only its backup limit.
  EXPECT_EQ(disk.server->shares,
            (std::vector<ShareConfig>{{"docs", data / "docs", 5, 100, 2048}, {"photos", data / "photos", 0, 0, 10}}));
  EXPECT_EQ(disk.jobs, (std::vector<JobConfig>{{"nightly", data / "src", "nas:photos", "03:05", true, ""},
                                               {"secret", data / "src", "nas:vault", "23:00", false, "hunter two"}}));
  EXPECT_TRUE(testing::Exists(data / "photos"));

  auto shares = ok({"share", "list"});
  // The PATH column is as wide as the longest path, here the one ending in "/photos", 7 characters
  // longer than the directory. The heading itself takes 4 of that width, hence size + 7 - 4 spaces
  // of padding. "/docs" is two characters shorter, so four spaces follow it where two follow
  // "/photos".
  EXPECT_EQ(shares.out, "Serving: off\n"
                        "NAME    PATH" + std::string(data.path().size() + 7 - 4, ' ') + "  QUOTA     HISTORY\n"
                        "docs    " + data / "docs" + "    2048 MiB  5 versions, 100 MiB\n"
                        "photos  " + data / "photos" + "  10 MiB    off\n");
  auto shares_json = ok({"--json", "share", "list"});
  EXPECT_EQ(MUST(json::Parse(shares_json.out)).size(), 2u);

  auto jobs = ok({"job", "list"});
  EXPECT_NE(jobs.out.find("nightly  03:05"), std::string::npos) << jobs.out;
  EXPECT_NE(jobs.out.find("nas:vault    yes        disabled"), std::string::npos) << jobs.out;
  // The first word is enough to search for: it would be found whether the listing showed the
  // passphrase whole or cut short.
  EXPECT_EQ(jobs.out.find("hunter"), std::string::npos);
  // --json is accepted after the command as well as before it, as in the share listing above.
  auto jobs_json = ok({"job", "list", "--json"});
  Json j = MUST(json::Parse(jobs_json.out));
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["name"], "nightly");

  // The machine was never enrolled and serving never turned on, so both must show as such, while
  // jobs can be configured all the same. An enabled job that has not run shows as idle.
  auto st = ok({"status"});
  EXPECT_NE(st.out.find("Serving:     off\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("Account:     none"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("  nightly: " + data / "src" + " → nas:photos daily at 03:05 — idle\n"), std::string::npos)
      << st.out;
  EXPECT_NE(st.out.find("  secret: " + data / "src" + " → nas:vault daily at 23:00 — disabled\n"), std::string::npos)
      << st.out;

  ok({"job", "remove", "secret"});
  ok({"share", "remove", "photos"});
  disk = MUST(ReadAgentConfig(home.ConfigFile()));
  EXPECT_EQ(disk.jobs.size(), 1u);
  EXPECT_EQ(disk.server->shares.size(), 1u);
}

// A share host set up from nothing, as its owner would over ssh: enroll,
// add a share, serve it, add a job, look at it all.
TEST(Nvctl, WholeSetUpFromAnEmptyMachine) {
  // The user id is tested first, so PrivateLoopback() is not even called without root. Both
  // conditions skip the test rather than fail it, as does a registrar that cannot start.
  if (::getuid() != 0 || !testing::PrivateLoopback()) GTEST_SKIP() << "needs root for a network namespace";
  std::string why;
  auto reg = testing::BuiltinRegistrar::Start(&why);
  if (!reg) GTEST_SKIP() << why;
  reg->AddAccount("me@example.org", "correct horse battery");
  AgentHome home;
  Child agent = home.StartReady();
  testing::TempDir data;
  ::mkdir((data / "photos").c_str(), 0755);

  auto run = [&](std::vector<std::string> args, std::string stdin_data = {}) {
    auto r = Nvctl(home, args, stdin_data);
    EXPECT_EQ(r.status, 0) << Show(r);
    return r;
  };
  // The password comes from standard input (no terminal here), never argv.
  auto wrong = Nvctl(home, {"identity", "set", "me@example.org", "cupboard"}, "not it\n");
  // Refused credentials are an answer to a well-formed command, so the status is 1, not 2. The
  // attempt must also leave the agent able to enroll, since the next command does so with the
  // right password.
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.err.starts_with("nvctl: invalid_credentials: ")) << Show(wrong);
  EXPECT_EQ(run({"identity", "set", "Me@Example.org", "cupboard"}, "correct horse battery\n").out,
            "This machine is enrolled as agent \"cupboard\".\n");
  run({"share", "add", "family", data / "family", "--create-dir", "--history-versions", "10", "--history-mb", "5000"});
  // This has to come after the enrollment: without an account the agent refuses "server on" with
  // no_account.
  run({"server", "on"});
  run({"job", "add", "photos", data / "photos", "nas:backups", "1:15"});

  auto st = run({"status"});
  EXPECT_NE(st.out.find("Serving:     on\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("Account:     me@example.org as agent cupboard\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("  photos: " + data / "photos" + " → nas:backups daily at 01:15 — idle\n"), std::string::npos)
      << st.out;
  auto shares = run({"share", "list"});
  EXPECT_TRUE(shares.out.starts_with("Serving: on\nNAME    PATH")) << shares.out;
  // No --max-backup-mb was given for this share, so its quota reads "none". The extra space after
  // it fills the column to the five characters of the QUOTA heading.
  EXPECT_NE(shares.out.find("family  " + data / "family" + "  none   10 versions, 5000 MiB\n"), std::string::npos)
      << shares.out;
  Json jobs = MUST(json::Parse(run({"--json", "job", "list"}).out));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["schedule"], "01:15");
  Json status = MUST(json::Parse(run({"status", "--json"}).out));
  EXPECT_EQ(status["server_running"], true);

  AgentConfig disk = MUST(ReadAgentConfig(home.ConfigFile()));
  EXPECT_EQ(disk.email, "me@example.org");
  EXPECT_EQ(disk.agent_id, "cupboard");
  EXPECT_TRUE(disk.server->enabled);
  // The password must be left neither in the configuration nor in the agent's log. Its first two
  // words are enough to find it by.
  EXPECT_EQ(ReadFileOr(home.ConfigFile()).find("correct horse"), std::string::npos);
  EXPECT_EQ(run({"logs", "-n", "500"}).out.find("correct horse"), std::string::npos);
}

TEST(Nvctl, PasswordTypedAtTheTerminalIsNotEchoed) {
  if (::getuid() != 0 || !testing::PrivateLoopback()) GTEST_SKIP() << "needs root for a network namespace";
  std::string why;
  auto reg = testing::BuiltinRegistrar::Start(&why);
  if (!reg) GTEST_SKIP() << why;
  reg->AddAccount("me@example.org", "typed in secret");
  AgentHome home;
  Child agent = home.StartReady();
  // The helper types its text once the terminal has shown ": ", which the end of the password
  // prompt provides. A prompt without that pair of characters would leave the child waiting for
  // input.
  auto [status, shown] = NvctlOnTerminal(home, {"identity", "set", "me@example.org", "desk"}, "typed in secret\n");
  EXPECT_EQ(status, 0) << shown;
  EXPECT_TRUE(shown.starts_with("Password of me@example.org: ")) << shown;
  // A terminal echoes what is typed unless the program turns that off, and the helper collects the
  // echo together with nvctl's own output. Finding the password here would mean that echo was
  // still on.
  EXPECT_EQ(shown.find("typed in secret"), std::string::npos) << shown;
  EXPECT_NE(shown.find("This machine is enrolled as agent \"desk\"."), std::string::npos) << shown;
  EXPECT_EQ(MUST(ReadAgentConfig(home.ConfigFile())).agent_id, "desk");
}

// Nothing is deleted unless the share's name is typed. Without an agent at
// all, an unconfirmed wipe must end before any connection is tried: one
// tried would report that the agent is not running.
TEST(Nvctl, WipeNotConfirmedSendsNothing) {
  AgentHome home;
  // The answer is compared exactly: another case, a trailing space, a part of the name or the
  // whole AGENT:SHARE is refused. The empty string is the end of input without a line, which must
  // count as a refusal too. Status 1 matters here, since a connection tried without an agent would
  // end with 2.
  for (const char* typed : {"", "\n", "doc\n", "Docs\n", "docs \n", "nas:docs\n", "y\n"}) {
    auto r = Nvctl(home, {"wipe", "nas:docs"}, typed);
    EXPECT_EQ(r.status, 1) << typed << Show(r);
    EXPECT_EQ(r.err, "nvctl: not confirmed; nothing was deleted\n") << Show(r);
    EXPECT_EQ(r.out, "");
  }
  // Confirmed, it goes to the agent (none here).
  auto sent = Nvctl(home, {"wipe", "nas:docs"}, "docs\n");
  // The counterpart that gives the loop above its meaning: the same command, rightly confirmed,
  // does get as far as the connection and fails there with status 2.
  EXPECT_EQ(sent.status, 2) << Show(sent);
  EXPECT_TRUE(sent.err.starts_with("nvctl: the agent is not running")) << Show(sent);

  // At a terminal the question is asked, and a wrong answer sends nothing.
  auto [status, shown] = NvctlOnTerminal(home, {"wipe", "nas:docs"}, "photos\n");
  EXPECT_EQ(status, 1) << shown;
  // The terminal turns the line end into "\r\n". "photos" after the prompt is the echo of the
  // typed answer, which unlike a password is meant to be seen.
  EXPECT_NE(shown.find("This deletes everything in share \"docs\" on agent \"nas\".\r\n"
                       "Type the share's name to confirm: photos"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("nvctl: not confirmed; nothing was deleted"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("agent is not running"), std::string::npos) << shown;
}

// One job without a passphrase and one with, so that a refusal over a missing job can be told from
// one over an unencrypted job. None of the cases may alter the configuration, which is read after
// both jobs exist.
TEST(Nvctl, PassphraseOfAJob) {
  AgentHome home;
  Child agent = home.StartReady();
  testing::TempDir data;
  ASSERT_EQ(Nvctl(home, {"job", "add", "plain", data.path(), "nas:docs", "2:00"}).status, 0);
  ASSERT_EQ(Nvctl(home, {"job", "add", "secret", data.path(), "nas:vault", "3:00", "--passphrase"}, "old one\n").status,
            0);
  const std::string before = ReadFileOr(home.ConfigFile());
  struct Case {
    std::vector<std::string> args;
    std::string typed;
    int status;
    std::string err;
  };
  // "passphrase change" reads two lines: the current passphrase, which may be empty, then the new
  // one, which may not. With no input at all nothing was given; with "\n" the first line is there
  // and the new one counts as empty; "\nnew one\n" passes nvctl's own checks and reaches the
  // agent. The agent's refusals carry a code such as job_not_found, while nvctl's own message for
  // "check nope" has none.
  const Case cases[] = {
      // Caught here, before anything is sent.
      {{"passphrase", "change", "secret"}, "", 2, "nvctl: no passphrase was given\n"},
      {{"passphrase", "change", "secret"}, "\n", 2, "nvctl: the new passphrase is empty\n"},
      {{"passphrase", "change", "secret"}, "old one\n\n", 2, "nvctl: the new passphrase is empty\n"},
      {{"passphrase", "check", "nope"}, "", 1, "nvctl: no job named \"nope\"\n"},
      // The agent's refusals.
      {{"passphrase", "change", "nope"}, "\nnew one\n", 1, "nvctl: job_not_found: no job named \"nope\"\n"},
      {{"passphrase", "change", "plain"}, "\nnew one\n", 1, "nvctl: job_not_encrypted: job \"plain\" is not encrypted\n"},
  };
  for (const auto& c : cases) {
    auto r = Nvctl(home, c.args, c.typed);
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_TRUE(r.err.starts_with(c.err)) << Show(r);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ReadFileOr(home.ConfigFile()), before);
}

TEST(Nvctl, SharePathsAsTheAgentTakesThem) {
  // Empty and "." parts are dropped, so "/a//b/" becomes "a/b" and "/" becomes "", the top of the
  // share. Any part that is exactly ".." is refused, even in "a/../b", which would still end
  // inside the share. "..b" is an ordinary name and stays.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", ""},          {"/", ""},          {".", ""},         {"a", "a"},          {"/a//b/", "a/b"},
      {"./a/./b", "a/b"}, {"a/..b", "a/..b"}, {"..", std::nullopt}, {"a/../b", std::nullopt}, {"/../x", std::nullopt},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(ctl::SharePath(typed), want) << typed;
}

TEST(Nvctl, TimesShowInThisMachinesZone) {
  // The value is copied before setenv, which may invalidate the pointer that getenv returned.
  // Afterwards the pointer serves only to tell an unset TZ from an empty one, so that the zone is
  // put back as it was for the other tests in this process.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  ::tzset();
  // In a POSIX TZ value the offset is what is added to local time to get UTC, so "UTC-2" lies
  // east. The offset in the text is applied first: 10:00:00.75+01:00 is 09:00 UTC and so 11:00
  // here, with the fraction dropped. The third time crosses into the next year.
  EXPECT_EQ(ctl::LocalTimeText("2024-03-01T10:00:00Z"), "2024-03-01 12:00:00");
  EXPECT_EQ(ctl::LocalTimeText("2024-03-01T10:00:00.75+01:00"), "2024-03-01 11:00:00");
  EXPECT_EQ(ctl::LocalTimeText("2024-12-31T23:30:00Z"), "2025-01-01 01:30:00");
  // An empty time and the first instant of year 1 both stand for "no time" and show as a dash.
  // Text that is not a time is passed through unchanged rather than hidden.
  EXPECT_EQ(ctl::LocalTimeText(""), "-");
  EXPECT_EQ(ctl::LocalTimeText("0001-01-01T00:00:00Z"), "-");
  EXPECT_EQ(ctl::LocalTimeText("yesterday"), "yesterday");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// The restore's progress line from the answers of "restore-progress".
TEST(Nvctl, RestoreProgressLine) {
  using std::chrono::seconds;
  // The meter is handed the time of each sample, so the test invents the times from one starting
  // point. No sleeping is needed and the rates come out exact.
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int64_t MiB = 1 << 20;
  auto at = [&](int s) { return t0 + seconds(s); };
  // Zero and empty values are left out of the answer instead of being sent as such, so the meter
  // also has to cope with a missing total, file count and file name.
  auto progress = [](int64_t done, int64_t total, int64_t files, const std::string& file) {
    Json p = {{"active", true}, {"done_bytes", done}};
    if (total) p["total_bytes"] = total;
    if (files) p["done_files"] = files;
    if (!file.empty()) p["file"] = file;
    return p;
  };

  // A known total: percentage, rate and time left.
  ctl::RestoreMeter known;
  known.Sample(progress(100 * MiB, 1000 * MiB, 2, "a.jpg"), at(0));
  EXPECT_EQ(known.Rate(), 0);  // one sample says nothing of a rate
  EXPECT_EQ(known.Line(200, false), " 10%  100.0 MiB / 1000.0 MiB  2 files  a.jpg");
  known.Sample(progress(300 * MiB, 1000 * MiB, 3, "photo.jpg"), at(2));
  // 200 MiB more in 2 seconds is 100 MiB/s, and the remaining 700 MiB at that rate take 7 seconds.
  EXPECT_EQ(known.Line(200, false), " 30%  300.0 MiB / 1000.0 MiB  3 files  100.0 MiB/s  0:07 left  photo.jpg");
  // The second argument asks for the bar: 20 cells, of which 30% makes six "=" before the arrow.
  EXPECT_EQ(known.Line(200, true),
            "[======>             ]  30%  300.0 MiB / 1000.0 MiB  3 files  100.0 MiB/s  0:07 left  photo.jpg");

  // Unknown total (a snapshot restore): bytes, files and rate only.
  ctl::RestoreMeter unknown;
  unknown.Sample(progress(0, 0, 0, ""), at(0));
  unknown.Sample(progress(50 * MiB, 0, 1, "x.bin"), at(1));
  // The bar is asked for here too, but without a total there is nothing to draw it from, nor a
  // percentage or a time left.
  EXPECT_EQ(unknown.Line(200, true), "50.0 MiB  1 file  50.0 MiB/s  x.bin");

  // The rate is that of the last few seconds: a stall shows as one.
  ctl::RestoreMeter stalled;
  // Ten MiB a second for 4 seconds, then the count stands still at 40 MiB. At second 10 the sample
  // from second 5 already held 40, so the rate is 0 and drops out of the line.
  for (int s = 0; s <= 4; ++s) stalled.Sample(progress(s * 10 * MiB, 0, 0, ""), at(s));
  EXPECT_EQ(stalled.Rate(), 10.0 * MiB);
  for (int s = 5; s <= 10; ++s) stalled.Sample(progress(40 * MiB, 0, 0, ""), at(s));
  EXPECT_EQ(stalled.Rate(), 0);
  EXPECT_EQ(stalled.Line(200, false), "40.0 MiB  0 files");
  stalled.Sample(progress(45 * MiB, 0, 0, ""), at(11));
  EXPECT_EQ(stalled.Rate(), 1.0 * MiB);  // 5 MiB over the last 5 s
  // A count that went back (a file written again) starts the rate afresh.
  stalled.Sample(progress(1 * MiB, 0, 0, ""), at(12));
  EXPECT_EQ(stalled.Rate(), 0);

  // The file name is shortened in its middle to fit the width; with no
  // room left it goes, and the line is cut.
  ctl::RestoreMeter named;
  const std::string name = "holiday-2024-the-long-weekend-by-the-sea-číslo-7.jpg";
  named.Sample(progress(10 * MiB, 0, 4, name), at(0));
  for (size_t width : {30u, 40u, 60u, 79u}) {
    std::string line = named.Line(width, true);
    EXPECT_LE(ctl::TextWidth(line), width) << line;
    EXPECT_TRUE(line.starts_with("10.0 MiB  4 files")) << line;
  }
  // "10.0 MiB  4 files  " takes 19 of the 40 columns and leaves 21: ten characters from each end
  // of the name and one for the ellipsis. Width is counted in characters, not bytes, so "í" takes
  // one column and is not split.
  EXPECT_EQ(named.Line(40, true), "10.0 MiB  4 files  holiday-20…íslo-7.jpg");
  EXPECT_EQ(named.Line(20, true), "10.0 MiB  4 files");  // no room for a useful name
  // Even the counts are cut at this width, to exactly 12 columns including the space at the end.
  EXPECT_EQ(named.Line(12, true), "10.0 MiB  4 ");
  EXPECT_EQ(named.Line(200, true), "10.0 MiB  4 files  " + name);
}

// A well-formed command that is refused exits 1, unlike a wrong command line, which exits 2. The
// text is "nvctl: code: message" when the refusal has a code and "nvctl: message" when it has
// none, as with the negative limit.
TEST(Nvctl, RefusalsPrintCodeAndMessageAndExitOne) {
  AgentHome home;
  Child agent = home.StartReady();
  testing::TempDir data;
  // Several cases below need this share to exist: the duplicate name, the overlapping folder and
  // the changes to its limits.
  ASSERT_EQ(Nvctl(home, {"share", "add", "docs", data / "docs", "--create-dir"}).status, 0);
  std::string before = ReadFileOr(home.ConfigFile());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // "-1" is a whole number, so it gets past the check that stops "ten" with status 2 and is
  // refused as a value instead. History limits go in pairs: versions alone, on a share without
  // history, are refused.
  const Case cases[] = {
      {{"share", "add", "docs", "/tmp"}, "nvctl: share_exists: share \"docs\" already exists\n"},
      {{"share", "add", "in", data / "docs/in", "--create-dir"},
       "nvctl: share_path_taken: \"" + data / "docs/in" + "\" overlaps the folder of share \"docs\" (" + data / "docs" + ")\n"},
      {{"share", "set", "docs", "--history-versions", "3"}, "nvctl: history_pair: history needs both limits, versions and size\n"},
      {{"share", "set", "docs", "--max-backup-mb", "-1"}, "nvctl: negative limit\n"},
      {{"job", "add", "j", data.path(), "nas:docs", "24:00"}, "nvctl: bad_schedule: invalid schedule \"24:00\": expected HH:MM\n"},
      {{"job", "remove", "nope"}, "nvctl: job_not_found: no job named \"nope\"\n"},
      {{"server", "on"},
       "nvctl: no_account: no account configured (enroll this machine first: nvctl identity set EMAIL AGENT_ID)\n"},
      // The scheduler knows only configured jobs.
      {{"job", "run", "nightly"}, "nvctl: job \"nightly\" not found\n"},
  };
  for (const auto& c : cases) {
    auto r = Nvctl(home, c.args);
    EXPECT_EQ(r.status, 1) << Show(r);
    EXPECT_EQ(r.err, c.err) << Show(r);
    EXPECT_EQ(r.out, "");
  }
  // With --json the refusal is the agent's answer, on standard output.
  auto r = Nvctl(home, {"--json", "server", "on"});
  EXPECT_EQ(r.status, 1);
  // The advice to enroll, seen in the text form above, is absent here: nvctl adds it for people,
  // while --json gives the answer as it is.
  EXPECT_EQ(r.out, R"({"ok":false,"error":"no account configured","issue":{"code":"no_account"}})"
                   "\n");
  // "call" prints the raw answer without --json being asked for, and its status still follows
  // "ok": false gives 1.
  auto raw = Nvctl(home, {"call", "job-remove", R"({"name":"nope"})"});
  EXPECT_EQ(raw.status, 1);
  EXPECT_EQ(raw.out,
            R"({"ok":false,"error":"no job named \"nope\"","issue":{"code":"job_not_found","args":{"job":"nope"}}})"
            "\n");
  EXPECT_EQ(ReadFileOr(home.ConfigFile()), before);
}

TEST(Nvctl, Logs) {
  AgentHome home;
  Child agent = home.StartReady();
  auto all = Nvctl(home, {"logs"});
  ASSERT_EQ(all.status, 0) << Show(all);
  // The agent logs its configuration path on starting, which gives a line to look for without any
  // command having been run.
  EXPECT_NE(all.out.find("[agentd] Config : " + home.ConfigFile() + "\n"), std::string::npos) << all.out;
  auto last = Nvctl(home, {"logs", "-n", "1"});
  EXPECT_EQ(std::count(last.out.begin(), last.out.end(), '\n'), 1) << last.out;
  // -n counts from the newest entry, so the single line must be the end of the full log. This
  // relies on the agent logging nothing between the two calls.
  EXPECT_TRUE(all.out.ends_with(last.out));
  auto js = Nvctl(home, {"--json", "logs", "-n", "2"});
  Json entries = MUST(json::Parse(js.out));
  ASSERT_EQ(entries.size(), 2u);
  // Entries come oldest first, so the second of two is the newest. The text form prints its
  // message and a line end, without the other fields.
  EXPECT_EQ(entries[1]["message"].get<std::string>() + "\n", last.out);

  // Following prints what is there, then stops with status 2 when the agent
  // goes away.
  auto opts = home.Opts({"logs", "-f"});
  // Started as a child instead of through Nvctl(), because following does not end while the agent
  // lives and the test has to act in the meantime.
  Child follow = Child::Start(testing::BinPath("nvctl"), opts);
  // The signal must wait until the follower has printed something. Sent earlier, it could stop the
  // agent before nvctl had connected, and the test would show only a failed first connection.
  ASSERT_TRUE(testing::WaitUntil([&] { return follow.Stdout().find("[agentd] Config : ") != std::string::npos; }));
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(), 0);
  EXPECT_EQ(follow.Wait(std::chrono::seconds(5)), 2);
  EXPECT_NE(follow.Stderr().find("the agent is not running"), std::string::npos) << follow.Stderr();

  Child again = home.StartReady();
  auto cleared = Nvctl(home, {"logs", "--clear"});
  EXPECT_EQ(cleared.status, 0);
  // Empty output also means that neither the clearing nor this request left an entry of its own in
  // the log.
  EXPECT_EQ(Nvctl(home, {"logs"}).out, "");
}

// The job states the scheduler reports, as "nvctl status" shows them.
TEST(Nvctl, StatusShowsEachJobState) {
  Json base = {{"source", "/src"}, {"destination", "nas:docs"}, {"schedule", "02:00"}, {"enabled", true}};
  // Later updates win over earlier ones, so a job can override the shared fields: job "e" turns
  // the base's enabled from true to false.
  auto job = [&](const char* name, Json extra) {
    Json j = {{"name", name}};
    j.update(base);
    j.update(extra);
    return j;
  };
  // A made-up answer, so states that are hard to bring about in a running agent can stand side by
  // side. update_installable is set as well, though the expected text has no line for it.
  Json status = {
      {"version", "1.2.3"},
      {"server_running", true},
      {"jobs",
       {job("a", {{"running", true}, {"progress", 45}}),
        job("b", {{"running", false}, {"retry_pending", true}, {"next_run", "2026-12-16T02:00:00+01:00"},
                  {"last_error", "destination agent unreachable"},
                  {"last_error_issue", {{"code", "peer_unreachable"}}}}),
        job("c", {{"running", false}, {"suspended", true}}),
        job("d", {{"running", false}, {"last_run", "2026-12-15T02:00:00+01:00"}, {"last_used_bytes", 2048},
                  {"last_quota_bytes", 4096}, {"last_warning", "one or more files were modified"}}),
        job("e", {{"running", false}, {"enabled", false}})}},
      {"enrollment", "machine_revoked"},
      {"update_installable", true}};
  // The zone matches the +01:00 of the times in the answer, so they are expected with the same
  // clock reading as written. TZ is put back before the comparison, as the setting belongs to the
  // whole process.
  const char* old_tz = std::getenv("TZ");
  const std::string saved_tz = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC-1", 1);  // one hour east of UTC, as the times below
  ::tzset();
  std::string out = ctl::FormatStatus(status, Json{{"email", "me@x.org"}, {"agent_id", "pc"}});
  if (old_tz)
    ::setenv("TZ", saved_tz.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  // The revoked enrollment shows twice: it qualifies "Serving: on" and adds a line of its own.
  // Detail lines appear just for the fields a job has, and the error of "b" is prefixed with the
  // code from last_error_issue.
  EXPECT_EQ(out,
            "Agent:       nv-agentd 1.2.3\n"
            "Serving:     on, but the registrar refuses this machine (revoked)\n"
            "Account:     me@x.org as agent pc\n"
            "Enrollment:  this machine has been revoked from the account: enroll it again\n"
            "Jobs:\n"
            "  a: /src → nas:docs daily at 02:00 — running 45%\n"
            "  b: /src → nas:docs daily at 02:00 — retry pending\n"
            "    next run:     2026-12-16 02:00:00\n"
            "    last error:   peer_unreachable: destination agent unreachable\n"
            "  c: /src → nas:docs daily at 02:00 — suspended (a restore writes into its source)\n"
            "  d: /src → nas:docs daily at 02:00 — ok\n"
            "    last run:     2026-12-15 02:00:00\n"
            "    last warning: one or more files were modified\n"
            "    share usage:  2048 of 4096 bytes\n"
            "  e: /src → nas:docs daily at 02:00 — disabled\n");
}

TEST(Nvctl, FollowPrintsOnlyWhatIsNew) {
  // Time and level are the same in all entries, so only the message can tell them apart, and two
  // entries with the same text and number are equal.
  auto e = [](int i, const char* text = "line") {
    return Json{{"time", "2026-12-15T12:00:00"}, {"level", "info"}, {"message", fmt::format("{} {}", text, i)}};
  };
  auto window = [&](std::vector<int> ids) {
    Json a = Json::array();
    for (int i : ids) a.push_back(e(i));
    return a;
  };
  // first_new is an index into cur, the newest window: entries from there on are still to be
  // printed. It equals the size of cur when nothing is new and 0 when the windows share nothing.
  struct Case {
    Json prev, cur;
    size_t first_new;
  };
  Json same = Json::array({e(1, "same"), e(1, "same")});
  Json three_same = Json::array({e(1, "same"), e(1, "same"), e(1, "same")});
  // What matters is where the end of prev lies in cur. For {1, 2, 3} and {3, 4, 5} only the 3
  // overlaps, so printing starts at 1. For {9, 1, 9} and {9, 1, 9, 2} the first 9 alone would
  // wrongly give 1; matching the whole of prev gives 3.
  const Case cases[] = {
      {window({}), window({1, 2}), 0},                  // nothing shown yet
      {window({1, 2}), window({1, 2}), 2},              // nothing new
      {window({1, 2}), window({1, 2, 3, 4}), 2},        // new lines appended
      {window({2, 3}), window({1, 2, 3, 4}), 3},        // a wider window than before
      {window({1, 2, 3}), window({3, 4, 5}), 1},        // the ring moved on
      {window({1, 2, 3, 4}), window({3, 4, 5}), 2},
      {window({9, 1, 9}), window({9, 1, 9, 2}), 3},     // repeated lines do not mislead
      {window({1, 2}), window({7, 8}), 0},              // cleared, or overtaken
      {window({1, 2}), window({}), 0},                  // cleared, nothing since
      {same, three_same, 2},                            // a repeated line is new once more
  };
  for (const auto& c : cases)
    EXPECT_EQ(ctl::FirstNewLogEntry(c.prev, c.cur), c.first_new) << json::Dump(c.prev) << " / " << json::Dump(c.cur);
}

}  // namespace
}  // namespace nv
