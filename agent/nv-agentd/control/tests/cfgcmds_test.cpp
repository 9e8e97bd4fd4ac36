// The configuration commands over the control socket of a running agent:
// every rule, in its order, with its code; a refused command changes nothing
// on disk or in memory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "testing/agent_fixture.h"
#include "config/agentconfig.h"

namespace nv {
namespace {

using testing::AgentHome;
using testing::Child;
using testing::ReadFileOr;
using Args = std::map<std::string, std::string>;

// Uses fmt's debug format, which adds the double quotes and escapes what is inside: a\b comes out
// as "a\\b". The refusal messages quote names and paths in this way, so an expected text built
// from a raw path would not match.
std::string Q(const std::string& s) { return fmt::format("{:?}", s); }

// Makes one level only, so the parent has to exist, and a folder that is already there counts as a
// failure. The ASSERT leaves this helper alone; a test that calls it goes on to its next line.
void MakeDir(const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; }

// A running agent whose home folder ($HOME) is apart from its agent folder
// ($XDG_CONFIG_HOME), so that each protected folder can be tried alone.
class CfgAgent : public ::testing::Test {
 protected:
  // The folders come before the agent starts, because $HOME must point at one that exists.
  // Starting the process is not enough: the agent counts as ready once "status" gets an answer on
  // the socket. If 15 seconds pass without one, its stderr is printed and gtest skips the test
  // body.
  void SetUp() override {
    MakeDir(Home());
    MakeDir(Srv());
    auto opts = home_.Opts();
    opts.env["HOME"] = Home();
    agent_.emplace(Child::Start(testing::BinPath("nv-agentd"), opts));
    ASSERT_TRUE(testing::WaitUntil([&] { return home_.Call("status").has_value(); }, std::chrono::seconds(15)))
        << agent_->Stderr();
  }

  std::string Root() const { return home_.Root(); }
  std::string Home() const { return home_.Root() + "/home"; }
  // Beside Home() and not under it, so a share placed here meets no protected folder unless a link
  // leads to one.
  std::string Srv() const { return home_.Root() + "/srv"; }

  // Tells two failures apart. No answer at all is a test failure here, and the caller gets an
  // error response so that it can still read the fields. A refusal by the agent is a normal
  // answer, handed back for the caller to judge.
  IPCResponse Call(const std::string& cmd, const std::optional<Json>& payload = std::nullopt) {
    auto r = home_.Call(cmd, payload);
    EXPECT_TRUE(r) << cmd;
    return r ? *r : IPCErr("no answer");
  }
  // For setup steps and for changes that have to succeed. A refusal prints the command, its
  // payload and the agent's error. The ASSERT ends this helper only, so later checks in the test
  // still run and may fail as a consequence.
  void MustCall(const std::string& cmd, const Json& payload) {
    auto r = Call(cmd, payload);
    ASSERT_TRUE(r.ok) << cmd << " " << json::Dump(payload) << ": " << r.error;
  }

  // Sends a command that must be refused with `code` (empty: no code),
  // `message` and `args`, and checks that neither the file nor the live
  // configuration moved.
  void ExpectRefused(const std::string& cmd, const std::optional<Json>& payload, const std::string& code,
                     const std::string& message, const Args& args = {}) {
    std::string what = cmd + " " + (payload ? json::Dump(*payload) : "(none)");
    std::string before = ReadFileOr(home_.ConfigFile(), "<none>");
    Json live = Call("get-config").data;
    auto r = Call(cmd, payload);
    // EXPECT rather than ASSERT from here on: a wrong message must not keep the two state checks
    // at the end from running.
    EXPECT_FALSE(r.ok) << what;
    EXPECT_EQ(r.error, message) << what;
    if (code.empty()) {
      // The code is read only when the check fails, which means an issue is present: gtest
      // evaluates the streamed text on failure alone.
      EXPECT_FALSE(r.issue) << what << ": " << r.issue->code;
    } else {
      EXPECT_TRUE(r.issue) << what;
      // EXPECT_TRUE does not stop the function, so an absent issue has to be guarded against
      // before it is read.
      if (r.issue) {
        EXPECT_EQ(r.issue->code, code) << what;
        EXPECT_EQ(r.issue->args, args) << what;
      }
    }
    // Compares content, not time stamps: a rewrite with the same bytes would pass. The live
    // configuration is asked for again, since a change kept only in memory would not show in the
    // file.
    EXPECT_EQ(ReadFileOr(home_.ConfigFile(), "<none>"), before) << what;
    EXPECT_EQ(Call("get-config").data, live) << what;
  }

  // Parses the file afresh on each call, so the result is what the agent has written and not what
  // it holds in memory.
  AgentConfig Disk() const { return MUST(ReadAgentConfig(home_.ConfigFile())); }

  // Members are destroyed in reverse order, so the agent goes before the home folder it works in.
  // Keep this order. The agent is optional because it can start only once SetUp has made the
  // folders.
  AgentHome home_;
  std::optional<Child> agent_;
};

// Builds a "share-add" payload. The extra keys are copied last, so one called "name" or "path"
// would replace the argument of that name.
Json Share(const std::string& name, const std::string& path, Json extra = Json::object()) {
  Json j = {{"name", name}, {"path", path}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// Many payloads break several rules at once, and the expected code shows which rule is asked
// first. The order is: name taken, name form, protected folder, other share's folder, the folder
// itself, then the limits. Moving a check in the agent changes which refusal these rows get.
TEST_F(CfgAgent, ShareAddRefusesEachRuleInOrder) {
  MakeDir(Srv() + "/docs");
  // This share has to exist first: the rows for "share_exists" and "share_path_taken" are measured
  // against it.
  MustCall("share-add", Share("docs", Srv() + "/docs"));
  MakeDir(Srv() + "/free");
  MakeDir(Home() + "/sub");
  testing::WriteFile(Srv() + "/file", "x");
  std::filesystem::create_directory_symlink(Home(), Srv() + "/to-home");
  // Used below as "to-sub/..". Following the link first leads to home/sub and then up to home,
  // which is protected. Dropping the ".." as text would give srv instead, which holds the share
  // "docs", and the answer would be "share_path_taken".
  std::filesystem::create_directory_symlink(Home() + "/sub", Srv() + "/to-sub");
  std::filesystem::create_directory_symlink(Srv() + "/docs", Srv() + "/to-docs");
  // The target is never made, so the link itself exists while nothing can be opened through it.
  std::filesystem::create_symlink(Srv() + "/nowhere", Srv() + "/dangling");
  // These folders are nested: config_home holds agent_dir, which holds logs. A refusal names the
  // protected folder that was hit, so asking for config_home reports agent_dir, while asking for
  // logs reports logs. The root and "/" hold both the agent folder and the home folder, and there
  // the agent folder is the one reported.
  const std::string agent_dir = home_.Dir(), logs = home_.Dir() + "/logs", config_home = Root() + "/config";

  // Here p is the path as it was sent, with links and trailing slash untouched, and f is the
  // protected folder it runs into. For srv/to-home the message therefore quotes the link but names
  // the home folder.
  auto unsafe = [](const std::string& p, const std::string& f) {
    return Q(p) + " cannot be a share: it contains " + f + " — use a dedicated subfolder";
  };
  // One message serves both directions: srv/docs/inner lies inside the share, srv lies around it.
  // The inner folder does not exist, yet the answer is this one and not "dir_missing", so overlap
  // is settled before existence.
  auto taken = [&](const std::string& p) { return Q(p) + " overlaps the folder of share \"docs\" (" + Srv() + "/docs)"; };
  auto bad_path = [](const std::string& p) { return Q(p) + " is not the absolute path of an existing directory"; };
  struct Case {
    Json payload;
    std::string code, message;
    // Rows for refusals without a code leave this empty, and ExpectRefused does not look at it for
    // them.
    Args args;
  };
  // Passes every folder rule, so a row that uses it can fail only on its name or its limits.
  const std::string free = Srv() + "/free";
  // All rows run against the same agent, which works because a refusal leaves no trace for the
  // next row. Spaces at either end of a name are refused beyond ASCII too, as the rows with U+00A0
  // and U+3000 show.
  const std::vector<Case> cases = {
      // An existing name wins over every other rule.
      {Share("docs", "/"), "share_exists", "share \"docs\" already exists", {{"share", "docs"}}},
      {Share("a:b", free), "bad_name", "invalid name \"a:b\"", {{"name", "a:b"}}},
      {Share("a/b", free), "bad_name", "invalid name \"a/b\"", {{"name", "a/b"}}},
      {Share("a\\b", free), "bad_name", "invalid name \"a\\\\b\"", {{"name", "a\\b"}}},
      {Share(" lead", free), "bad_name", "invalid name \" lead\"", {{"name", " lead"}}},
      {Share("trail\t", free), "bad_name", "invalid name \"trail\\t\"", {{"name", "trail\t"}}},
      {Share("..", free), "bad_name", "invalid name \"..\"", {{"name", ".."}}},
      {Share("\u00a0docs", free), "bad_name", "invalid name " + Q("\u00a0docs"), {{"name", "\u00a0docs"}}},
      {Share("docs\u3000", free), "bad_name", "invalid name " + Q("docs\u3000"), {{"name", "docs\u3000"}}},
      {Share(".", free), "bad_name", "invalid name \".\"", {{"name", "."}}},
      {Share("", free), "bad_name", "invalid name \"\"", {{"name", ""}}},
      {Share("a:b", Home()), "bad_name", "invalid name \"a:b\"", {{"name", "a:b"}}},
      // The protected folders, and what holds them.
      {Share("s", Home()), "share_unsafe", unsafe(Home(), Home()), {{"path", Home()}}},
      {Share("s", Home() + "/"), "share_unsafe", unsafe(Home() + "/", Home()), {{"path", Home() + "/"}}},
      {Share("s", agent_dir), "share_unsafe", unsafe(agent_dir, agent_dir), {{"path", agent_dir}}},
      {Share("s", config_home), "share_unsafe", unsafe(config_home, agent_dir), {{"path", config_home}}},
      {Share("s", logs), "share_unsafe", unsafe(logs, logs), {{"path", logs}}},
      {Share("s", "/"), "share_unsafe", unsafe("/", agent_dir), {{"path", "/"}}},
      // Through links: to the home folder, and back up out of one.
      {Share("s", Srv() + "/to-home"), "share_unsafe", unsafe(Srv() + "/to-home", Home()), {{"path", Srv() + "/to-home"}}},
      {Share("s", Srv() + "/to-sub/.."), "share_unsafe", unsafe(Srv() + "/to-sub/..", Home()),
       {{"path", Srv() + "/to-sub/.."}}},
      // Unsafe before taken (the root holds both).
      {Share("s", Root()), "share_unsafe", unsafe(Root(), agent_dir), {{"path", Root()}}},
      // Other shares' folders, both ways and through a link.
      {Share("s", Srv() + "/docs/inner"), "share_path_taken", taken(Srv() + "/docs/inner"),
       {{"path", Srv() + "/docs/inner"}, {"share", "docs"}}},
      {Share("s", Srv()), "share_path_taken", taken(Srv()), {{"path", Srv()}, {"share", "docs"}}},
      {Share("s", Srv() + "/to-docs"), "share_path_taken", taken(Srv() + "/to-docs"),
       {{"path", Srv() + "/to-docs"}, {"share", "docs"}}},
      {Share("s", Srv() + "/docs", {{"max_backup_mb", -1}}), "share_path_taken", taken(Srv() + "/docs"),
       {{"path", Srv() + "/docs"}, {"share", "docs"}}},
      // The folder itself.
      {Share("s", Srv() + "/new"), "dir_missing", Q(Srv() + "/new") + " does not exist", {{"path", Srv() + "/new"}}},
      {Share("s", Srv() + "/new", {{"create_dir", false}, {"max_history_mb", -2}}), "dir_missing",
       Q(Srv() + "/new") + " does not exist", {{"path", Srv() + "/new"}}},
      // Missing parents too: --create-dir makes them all.
      {Share("s", Srv() + "/no/new"), "dir_missing", Q(Srv() + "/no/new") + " does not exist",
       {{"path", Srv() + "/no/new"}}},
      // Nothing can be made under a file.
      {Share("s", Srv() + "/file/new", {{"create_dir", true}}), "bad_path", bad_path(Srv() + "/file/new"),
       {{"path", Srv() + "/file/new"}}},
      {Share("s", Srv() + "/file/a/b"), "bad_path", bad_path(Srv() + "/file/a/b"), {{"path", Srv() + "/file/a/b"}}},
      {Share("s", Srv() + "/file"), "bad_path", bad_path(Srv() + "/file"), {{"path", Srv() + "/file"}}},
      // A link to nowhere is not a missing folder: creating "it" would make
      // (or fail to make) something else.
      {Share("s", Srv() + "/dangling", {{"create_dir", true}}), "bad_path", bad_path(Srv() + "/dangling"),
       {{"path", Srv() + "/dangling"}}},
      {Share("s", "relative"), "bad_path", bad_path("relative"), {{"path", "relative"}}},
      {Share("s", ""), "bad_path", bad_path(""), {{"path", ""}}},
      // Limits, checked after the folder; the negative rule first.
      {Share("s", free, {{"max_backup_mb", -1}}), "", "negative limit"},
      {Share("s", free, {{"max_history_versions", -1}, {"max_history_mb", 0}}), "", "negative limit"},
      {Share("s", free, {{"max_history_versions", 5}, {"max_history_mb", -1}}), "", "negative limit"},
      {Share("s", Srv() + "/new", {{"create_dir", true}, {"max_history_versions", 5}}), "history_pair",
       "history needs both limits, versions and size"},
      {Share("s", free, {{"max_history_mb", 100}}), "history_pair", "history needs both limits, versions and size"},
  };
  for (const auto& c : cases) ExpectRefused("share-add", c.payload, c.code, c.message, c.args);
  // A refused "create_dir" created nothing.
  EXPECT_FALSE(testing::Exists(Srv() + "/new"));

  // Payloads that do not decode: no code, and no detail of the values.
  ExpectRefused("share-add", std::nullopt, "", "invalid payload: no payload");
  // A payload of the wrong JSON kind as a whole is reported by kind, without a field name.
  ExpectRefused("share-add", Json("docs"), "", "invalid payload: json: cannot decode string into a share");
  // The text "10" is not turned into a number. Decoding comes before all the rules, so the message
  // has no code and names the field and the kind it found.
  ExpectRefused("share-add", Json{{"name", "s"}, {"path", free}, {"max_backup_mb", "10"}}, "",
                "invalid payload: json: field \"max_backup_mb\" must be an integer, not string");
  ExpectRefused("share-add", Json{{"name", 5}, {"path", free}}, "",
                "invalid payload: json: field \"name\" must be a string, not number");
}

TEST_F(CfgAgent, ShareAddStoresCreatesAndKeepsOrder) {
  MakeDir(Home() + "/backups");
  MakeDir(Srv() + "/a");
  // A subfolder of the home folder is fine; so is a link to a free folder.
  MustCall("share-add", Share("home-sub", Home() + "/backups", {{"max_history_versions", 3}, {"max_history_mb", 50}}));
  // The configuration keeps the path of the link, not its target: the expected list below has
  // link-a, although the overlap rule looks at where it leads.
  std::filesystem::create_directory_symlink(Srv() + "/a", Root() + "/link-a");
  MustCall("share-add", Share("via-link", Root() + "/link-a", {{"max_backup_mb", 1024}}));
  // The trailing slash is stored as given, so the expected list holds "/made/" and not "/made".
  MustCall("share-add", Share("created", Srv() + "/made/", {{"create_dir", true}}));
  // Missing parents are made with it, closed to others like the share.
  MustCall("share-add", Share("deep", Srv() + "/deep/er/est", {{"create_dir", true}}));
  // Two shares side by side whose names share a prefix do not overlap.
  MakeDir(Srv() + "/ab");
  // Through link-a the folder srv/a is already taken, and its path is the beginning of the text
  // srv/ab. A plain prefix comparison would refuse this share; the comparison has to stop at whole
  // path components.
  MustCall("share-add", Share("prefix", Srv() + "/ab"));
  // Spaces inside a name, and letters beyond ASCII, are fine.
  MakeDir(Srv() + "/pf");
  MustCall("share-add", Share("photos de famille é", Srv() + "/pf"));

  struct stat st;
  ASSERT_EQ(::stat((Srv() + "/made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // st_mode also carries the file type, so the mask keeps the permission bits alone. 0700 gives
  // access to the owner and to nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Each level is looked at, because parents made along the way could easily end up with a wider
  // mode than the last folder.
  for (const char* made : {"/deep", "/deep/er", "/deep/er/est"}) {
    ASSERT_EQ(::stat((Srv() + made).c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }

  AgentConfig disk = Disk();
  ASSERT_TRUE(disk.server);
  EXPECT_FALSE(disk.server->enabled);  // adding a share does not start serving
  // The numbers are history versions, history size and backup size, with 0 for a limit that was
  // not given. The comparison covers order as well: shares stay in the order they were added.
  std::vector<ShareConfig> want = {{"home-sub", Home() + "/backups", 3, 50, 0},
                                   {"via-link", Root() + "/link-a", 0, 0, 1024},
                                   {"created", Srv() + "/made/", 0, 0, 0},
                                   {"deep", Srv() + "/deep/er/est", 0, 0, 0},
                                   {"prefix", Srv() + "/ab", 0, 0, 0},
                                   {"photos de famille é", Srv() + "/pf", 0, 0, 0}};
  EXPECT_EQ(disk.server->shares, want);
  // The file and the live configuration must agree after a series of changes, not just each hold
  // the right shares.
  EXPECT_EQ(*AgentConfigFromJson(Call("get-config").data), disk);
  EXPECT_FALSE(Call("status").data["server_running"]);
}

TEST_F(CfgAgent, ShareSetAndRemove) {
  MakeDir(Srv() + "/a");
  MakeDir(Srv() + "/b");
  MakeDir(Srv() + "/c");
  // The limits of "a" go from 0, 0, 7 to 2, 10, 7 and then to 2, 10, 8 over the next calls, each
  // of which names only part of them.
  MustCall("share-add", Share("a", Srv() + "/a", {{"max_backup_mb", 7}}));
  MustCall("share-add", Share("b", Srv() + "/b"));
  MustCall("share-add", Share("c", Srv() + "/c"));

  // Given keys replace, left-out (or null) keys stay.
  MustCall("share-set", {{"name", "a"}, {"max_history_versions", 2}, {"max_history_mb", 10}, {"max_backup_mb", nullptr}});
  // The same path again runs no path check, even once the folder is gone.
  ASSERT_EQ(::rmdir((Srv() + "/a").c_str()), 0);
  MustCall("share-set", {{"name", "a"}, {"path", Srv() + "/a"}, {"max_backup_mb", 8}});
  // With 2 versions and 10 MB stored, a later change of "max_history_mb" alone to 0 would leave 2
  // versions with no size. That half pair is what "history_pair" refuses below, although the
  // payload itself names one key only.
  EXPECT_EQ(Disk().server->shares[0], (ShareConfig{"a", Srv() + "/a", 2, 10, 8}));
  // A new folder, created on request; moving into one's own old subfolder is
  // not an overlap with oneself.
  MustCall("share-set", {{"name", "b"}, {"path", Srv() + "/b/inner"}, {"create_dir", true}});
  EXPECT_TRUE(testing::Exists(Srv() + "/b/inner"));

  // The whole argument map is compared, so the empty "agent" entry has to be there.
  ExpectRefused("share-set", Json{{"name", "zz"}, {"max_backup_mb", 1}}, "share_not_found", "no share named \"zz\"",
                {{"agent", ""}, {"share", "zz"}});
  // Overlap with another share is refused even when the folder would be created on request; only
  // the share's own old folder is left out of the comparison.
  ExpectRefused("share-set", Json{{"name", "b"}, {"path", Srv() + "/c/x"}, {"create_dir", true}}, "share_path_taken",
                Q(Srv() + "/c/x") + " overlaps the folder of share \"c\" (" + Srv() + "/c)",
                {{"path", Srv() + "/c/x"}, {"share", "c"}});
  ExpectRefused("share-set", Json{{"name", "b"}, {"path", Home()}}, "share_unsafe",
                Q(Home()) + " cannot be a share: it contains " + Home() + " — use a dedicated subfolder",
                {{"path", Home()}});
  ExpectRefused("share-set", Json{{"name", "b"}, {"path", Srv() + "/nope"}}, "dir_missing",
                Q(Srv() + "/nope") + " does not exist", {{"path", Srv() + "/nope"}});
  // The limits are checked on the result of the change.
  ExpectRefused("share-set", Json{{"name", "a"}, {"max_history_mb", 0}}, "history_pair",
                "history needs both limits, versions and size");
  ExpectRefused("share-set", Json{{"name", "a"}, {"max_backup_mb", -5}}, "", "negative limit");
  // The path is free and may be created, so the limit is the only thing wrong. It has to be found
  // before the folder is made, or the refusal would leave an empty folder behind.
  ExpectRefused("share-set", Json{{"name", "b"}, {"path", Srv() + "/made"}, {"create_dir", true}, {"max_backup_mb", -5}},
                "", "negative limit");
  EXPECT_FALSE(testing::Exists(Srv() + "/made"));

  // Puts something in the folder, so that removing the share can be told apart from removing its
  // content.
  testing::WriteFile(Srv() + "/c/keep.txt", "data");
  MustCall("share-remove", {{"name", "b"}});
  ExpectRefused("share-remove", Json{{"name", "b"}}, "share_not_found", "no share named \"b\"",
                {{"agent", ""}, {"share", "b"}});
  MustCall("share-remove", {{"name", "c"}});
  // A copy, since Disk() returns a temporary that is gone at the end of this statement.
  auto shares = Disk().server->shares;
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].name, "a");
  EXPECT_EQ(ReadFileOr(Srv() + "/c/keep.txt"), "data");  // the folder is the user's
  // A removed share's folder is free again.
  MustCall("share-add", Share("c2", Srv() + "/c"));
}

// Builds a job payload without "enabled" and "passphrase"; tests that need them add the keys
// afterwards.
Json Job(const std::string& name, const std::string& source, const std::string& dest, const std::string& schedule) {
  return {{"name", name}, {"source", source}, {"destination", dest}, {"schedule", schedule}};
}

// The order for jobs is: name taken, name form, source, destination, schedule. The first rows
// leave later fields empty or wrong on purpose, to show that the earlier rule answers.
TEST_F(CfgAgent, JobAddRefusesEachRuleInOrder) {
  MakeDir(Srv() + "/src");
  const std::string src = Srv() + "/src";
  MustCall("job-add", Job("nightly", src, "nas:docs", "02:00"));
  testing::WriteFile(Srv() + "/file", "x");
  auto bad_dest = [](const std::string& d) { return "invalid destination " + Q(d) + ": expected agent:share"; };
  auto bad_sched = [](const std::string& s) { return "invalid schedule " + Q(s) + ": expected HH:MM"; };
  auto bad_path = [](const std::string& p) { return Q(p) + " is not the absolute path of an existing directory"; };
  struct Case {
    Json payload;
    std::string code, message;
    Args args;
  };
  // An absent source is "bad_path" here, where a share would get "dir_missing": a job has no way
  // to ask for its source to be created. The row with "nas" and "24:00" breaks two rules and shows
  // the destination is checked before the schedule.
  const std::vector<Case> cases = {
      {Job("nightly", "", "", ""), "job_exists", "job \"nightly\" already exists", {{"job", "nightly"}}},
      {Job("a:b", "", "", ""), "bad_name", "invalid name \"a:b\"", {{"name", "a:b"}}},
      {Job("j", "", "", ""), "bad_path", bad_path(""), {{"path", ""}}},
      {Job("j", Srv() + "/missing", "x", "x"), "bad_path", bad_path(Srv() + "/missing"), {{"path", Srv() + "/missing"}}},
      {Job("j", Srv() + "/file", "x", "x"), "bad_path", bad_path(Srv() + "/file"), {{"path", Srv() + "/file"}}},
      {Job("j", "srv/src", "x", "x"), "bad_path", bad_path("srv/src"), {{"path", "srv/src"}}},
      {Job("j", src, "nas", "24:00"), "bad_destination", bad_dest("nas"), {{"dest", "nas"}}},
      {Job("j", src, "nas:docs:x", "02:00"), "bad_destination", bad_dest("nas:docs:x"), {{"dest", "nas:docs:x"}}},
      {Job("j", src, ":docs", "02:00"), "bad_destination", bad_dest(":docs"), {{"dest", ":docs"}}},
      {Job("j", src, "nas:", "02:00"), "bad_destination", bad_dest("nas:"), {{"dest", "nas:"}}},
      {Job("j", src, "nas: docs", "02:00"), "bad_destination", bad_dest("nas: docs"), {{"dest", "nas: docs"}}},
      {Job("j", src, "nas:a/b", "02:00"), "bad_destination", bad_dest("nas:a/b"), {{"dest", "nas:a/b"}}},
  };
  for (const auto& c : cases) ExpectRefused("job-add", c.payload, c.code, c.message, c.args);
  // The destination is a free one, or "destination_in_use" would answer first. The list aims at
  // lenient number parsing: signs, spaces around the time, three digits, a part left empty, and
  // digits outside ASCII, which also count as digits in Unicode.
  for (const char* s : {"24:00", "8h30", "8:60", "008:00", "8:005", " 8:00", "8:00 ", "", "8", ":30", "8:", "-1:00",
                        "+8:00", "8:+5", "08:00:00", "٨:٠٠"})
    ExpectRefused("job-add", Job("j", src, "nas:other", s), "bad_schedule", bad_sched(s), {{"schedule", s}});
  ExpectRefused("job-add", Json{{"name", "j"}, {"enabled", "yes"}}, "",
                "invalid payload: json: field \"enabled\" must be a boolean, not string");
}

TEST_F(CfgAgent, JobAddNormalisesTheScheduleAndKeepsThePassphraseProtected) {
  MakeDir(Srv() + "/src");
  const std::string src = Srv() + "/src";
  // One or two digits are accepted on each side and padded to two, so "8:5" is five past eight and
  // becomes "08:05". "0:0" and "23:59" are the two ends of the range.
  const std::pair<const char*, const char*> schedules[] = {{"8:5", "08:05"}, {"0:0", "00:00"}, {"23:59", "23:59"},
                                                           {"07:30", "07:30"}, {"9:00", "09:00"}};
  int i = 0;
  for (auto [given, stored] : schedules) {
    // Each job gets its own name and its own destination, since a repeat of either is refused.
    Json job = Job("j" + std::to_string(i), src, "nas:d" + std::to_string(i), given);
    ++i;
    job["enabled"] = true;
    job["passphrase"] = "correct horse";
    MustCall("job-add", job);
    // A new job goes to the end of the list, so the last entry is the one just added.
    EXPECT_EQ(Disk().jobs.back().schedule, stored) << given;
  }
  AgentConfig disk = Disk();
  ASSERT_EQ(disk.jobs.size(), 5u);
  EXPECT_EQ(disk.jobs[0], (JobConfig{"j0", src, "nas:d0", "08:05", true, "correct horse"}));
  // Reading the file through ReadAgentConfig gave the passphrase back just above, while the raw
  // text must not contain it. The two checks together show that it is stored in another form and
  // can still be recovered.
  EXPECT_EQ(ReadFileOr(home_.ConfigFile()).find("correct horse"), std::string::npos);
  EXPECT_EQ(Call("get-config").data["jobs"][0]["schedule"], "08:05");
}

TEST_F(CfgAgent, JobSetAndRemove) {
  MakeDir(Srv() + "/src");
  MakeDir(Srv() + "/src2");
  const std::string src = Srv() + "/src";
  MustCall("job-add", Job("a", src, "nas:docs", "01:00"));
  MustCall("job-add", Job("b", src, "nas:b", "02:00"));
  MustCall("job-add", Job("c", src, "nas:c", "03:00"));

  // The rename takes effect together with the other changes, so the next call has to use "b2".
  MustCall("job-set", {{"name", "b"}, {"rename", "b2"}, {"schedule", "4:7"}, {"enabled", true}});
  MustCall("job-set", {{"name", "b2"}, {"source", Srv() + "/src2"}, {"destination", "pc:photos"}});
  MustCall("job-set", {{"name", "a"}, {"rename", "a"}});  // its own name: no clash
  AgentConfig disk = Disk();
  ASSERT_EQ(disk.jobs.size(), 3u);
  // The renamed job keeps its place in the middle, and the fields of both calls have added up:
  // "4:7" was padded to "04:07" and the new source and destination are in.
  EXPECT_EQ(disk.jobs[1], (JobConfig{"b2", Srv() + "/src2", "pc:photos", "04:07", true, ""}));

  ExpectRefused("job-set", Json{{"name", "zz"}}, "job_not_found", "no job named \"zz\"", {{"job", "zz"}});
  // The argument names the job that already has the wanted name, not the one being renamed.
  ExpectRefused("job-set", Json{{"name", "a"}, {"rename", "c"}}, "job_exists", "job \"c\" already exists",
                {{"job", "c"}});
  ExpectRefused("job-set", Json{{"name", "a"}, {"rename", "x:y"}, {"source", "/nope"}}, "bad_name",
                "invalid name \"x:y\"", {{"name", "x:y"}});
  ExpectRefused("job-set", Json{{"name", "a"}, {"source", Srv() + "/nope"}, {"destination", "bad"}}, "bad_path",
                Q(Srv() + "/nope") + " is not the absolute path of an existing directory", {{"path", Srv() + "/nope"}});
  ExpectRefused("job-set", Json{{"name", "a"}, {"destination", "bad"}, {"schedule", "25:00"}}, "bad_destination",
                "invalid destination \"bad\": expected agent:share", {{"dest", "bad"}});
  // "enabled" is fine by itself, but one bad field refuses the whole change: ExpectRefused would
  // notice if the job had been switched on.
  ExpectRefused("job-set", Json{{"name", "a"}, {"enabled", true}, {"schedule", "8h30"}}, "bad_schedule",
                "invalid schedule \"8h30\": expected HH:MM", {{"schedule", "8h30"}});

  MustCall("job-remove", {{"name", "b2"}});
  ExpectRefused("job-remove", Json{{"name", "b2"}}, "job_not_found", "no job named \"b2\"", {{"job", "b2"}});
  disk = Disk();
  ASSERT_EQ(disk.jobs.size(), 2u);
  EXPECT_EQ(disk.jobs[0].name, "a");
  EXPECT_EQ(disk.jobs[1].name, "c");
  EXPECT_EQ(Call("status").data["jobs"].size(), 2u);
}

// Two jobs mirroring into one share would each delete what the other sent.
TEST_F(CfgAgent, JobsNeverShareADestination) {
  MakeDir(Srv() + "/src");
  const std::string src = Srv() + "/src";
  MustCall("job-add", Job("a", src, "nas:docs", "01:00"));
  // The job named in the message, and in the arguments, is the one that already holds the
  // destination, not the one asking for it.
  auto in_use = [](const std::string& d, const std::string& job) {
    return "destination " + Q(d) + " is already used by job " + Q(job);
  };
  ExpectRefused("job-add", Job("b", src, "nas:docs", "02:00"), "destination_in_use", in_use("nas:docs", "a"),
                {{"job", "a"}, {"dest", "nas:docs"}});
  // After the destination's own form, before the schedule.
  ExpectRefused("job-add", Job("b", src, "nas:docs", "25:00"), "destination_in_use", in_use("nas:docs", "a"),
                {{"job", "a"}, {"dest", "nas:docs"}});
  ExpectRefused("job-add", Job("b", src, "nas:docs/x", "02:00"), "bad_destination",
                "invalid destination \"nas:docs/x\": expected agent:share", {{"dest", "nas:docs/x"}});
  // The same share name on another agent, or another share: fine.
  MustCall("job-add", Job("b", src, "pc:docs", "02:00"));
  // "docs2" begins with "docs", so the share names have to be compared whole.
  MustCall("job-add", Job("c", src, "nas:docs2", "03:00"));

  ExpectRefused("job-set", Json{{"name", "c"}, {"destination", "nas:docs"}}, "destination_in_use",
                in_use("nas:docs", "a"), {{"job", "a"}, {"dest", "nas:docs"}});
  // A job is not compared with itself, so sending its present destination along with a rename is
  // accepted. From here the holder of "nas:docs" is called "a2".
  MustCall("job-set", {{"name", "a"}, {"destination", "nas:docs"}, {"rename", "a2"}});  // its own share
  ExpectRefused("job-set", Json{{"name", "b"}, {"destination", "nas:docs2"}}, "destination_in_use",
                in_use("nas:docs2", "c"), {{"job", "c"}, {"dest", "nas:docs2"}});

  // "set-config" answers a new job as "job-add" does: the destination's
  // form first (a trailing "/" is not one a new job may have), then the
  // rule.
  Json cfg = Call("get-config").data;
  // The live configuration goes back whole with one job added, so the new job is the only thing
  // that can be refused. The same object is reused for the next tries, as a refusal leaves the
  // agent's own configuration as it was.
  cfg["jobs"].push_back(Job("d", src, "nas:docs2/", "04:00"));
  ExpectRefused("set-config", cfg, "bad_destination", "invalid destination \"nas:docs2/\": expected agent:share",
                {{"dest", "nas:docs2/"}});
  cfg["jobs"].back()["destination"] = "nas:docs2";
  ExpectRefused("set-config", cfg, "destination_in_use", in_use("nas:docs2", "c"),
                {{"job", "c"}, {"dest", "nas:docs2"}});
  cfg["jobs"].back()["destination"] = "nas:docs3";
  MustCall("set-config", cfg);
  // Three jobs from before and the one that was finally accepted.
  EXPECT_EQ(Disk().jobs.size(), 4u);
}

// A configuration written before the rule may hold two jobs into one share:
// it stays changeable, and no third job joins them.
TEST(CfgAgentLegacy, JobsAlreadySharingADestinationStayChangeable) {
  // Does not use the fixture, whose SetUp starts the agent at once: here the file has to be in
  // place before the agent reads it. The agent's folder is made by hand for the same reason.
  AgentHome home;
  std::filesystem::create_directories(home.Dir());
  AgentConfig legacy;
  // The second destination has a trailing slash, a form a new job may not have. Both jobs must
  // load, and the slash must not get in the way of later changes.
  legacy.jobs = {{"a", home.Root(), "nas:docs", "01:00", true, ""}, {"b", home.Root(), "nas:docs/", "02:00", true, ""}};
  ASSERT_TRUE(WriteAgentConfig(home.ConfigFile(), legacy));
  Child agent = home.StartReady();
  auto call = [&](const std::string& cmd, const Json& p) {
    auto r = home.Call(cmd, p);
    EXPECT_TRUE(r) << cmd;
    return r ? *r : IPCErr("no answer");
  };
  Json cfg = call("get-config", nullptr).data;
  // Changes a field that has nothing to do with jobs and sends the two clashing jobs back as they
  // are. The rule must let unchanged jobs through, or no setting could be saved any more.
  cfg["email"] = "me@example.org";
  auto r = call("set-config", cfg);
  EXPECT_TRUE(r.ok) << r.error;
  r = call("job-set", {{"name", "b"}, {"schedule", "3:00"}});
  EXPECT_TRUE(r.ok) << r.error;
  r = call("job-add", {{"name", "c"}, {"source", home.Root()}, {"destination", "nas:docs"}, {"schedule", "4:00"}});
  // Both jobs hold this share; the first in the list is the one named.
  EXPECT_EQ(r.error, "destination \"nas:docs\" is already used by job \"a\"");
  // Fetched again because the earlier copy still has the old schedule of "b". The payload now
  // differs from the live configuration by the third job alone.
  cfg = call("get-config", nullptr).data;
  cfg["jobs"].push_back({{"name", "c"}, {"source", home.Root()}, {"destination", "nas:docs"}, {"schedule", "04:00"}});
  r = call("set-config", cfg);
  // ASSERT, because the next lines read the issue.
  ASSERT_TRUE(r.issue);
  EXPECT_EQ(r.issue->code, "destination_in_use");
  EXPECT_EQ(r.issue->args, (Args{{"job", "a"}, {"dest", "nas:docs"}}));
  // Both accepted changes are on disk and the third job is not, so the two refusals undid nothing.
  AgentConfig disk = MUST(ReadAgentConfig(home.ConfigFile()));
  EXPECT_EQ(disk.email, "me@example.org");
  ASSERT_EQ(disk.jobs.size(), 2u);
  EXPECT_EQ(disk.jobs[1].schedule, "03:00");
}

TEST_F(CfgAgent, JobPassphraseRefusals) {
  MakeDir(Srv() + "/src");
  MustCall("job-add", Job("plain", Srv() + "/src", "nas:plain", "01:00"));
  // One job with a passphrase and one without: "job_not_encrypted" depends on whether the stored
  // job has one.
  Json enc = Job("enc", Srv() + "/src", "nas:docs", "01:00");
  enc["passphrase"] = "old secret";
  MustCall("job-add", enc);
  ExpectRefused("job-passphrase", Json{{"name", "enc"}, {"new_passphrase", ""}}, "", "new passphrase is empty");
  ExpectRefused("job-passphrase", Json{{"name", "zz"}, {"new_passphrase", "n"}}, "job_not_found",
                "no job named \"zz\"", {{"job", "zz"}});
  ExpectRefused("job-passphrase", Json{{"name", "plain"}, {"new_passphrase", "n"}}, "job_not_encrypted",
                "job \"plain\" is not encrypted", {{"job", "plain"}});
  // Whether the share is encrypted cannot be learnt without a machine of
  // the account: refused, and the stored passphrase stays.
  ExpectRefused("job-passphrase", Json{{"name", "enc"}, {"new_passphrase", "n"}}, "no_account",
                "no account configured");
  // The second job added. The passphrase is compared after reading the file back, so it must still
  // be usable and not just unchanged as text.
  EXPECT_EQ(Disk().jobs[1].passphrase, "old secret");
}

TEST_F(CfgAgent, ServerEnableNeedsAnAccount) {
  ExpectRefused("server-enable", Json{{"enabled", true}}, "no_account", "no account configured");
  // An e-mail and agent id alone are not an identity: the machine key is
  // missing.
  MustCall("set-config", {{"email", "me@example.org"}, {"agent_id", "pc"}});
  ExpectRefused("server-enable", Json{{"enabled", true}}, "no_account", "no account configured");
  // Without an account, a wrongly typed "enabled" still gets the decoding message: the payload is
  // decoded before the account is looked at.
  ExpectRefused("server-enable", Json{{"enabled", "yes"}}, "",
                "invalid payload: json: field \"enabled\" must be a boolean, not string");
  // Switching off needs nothing, and makes the server section.
  MustCall("server-enable", {{"enabled", false}});
  AgentConfig disk = Disk();
  // An absent section and a section that is switched off are different states, so its presence is
  // checked before its value.
  ASSERT_TRUE(disk.server);
  EXPECT_FALSE(disk.server->enabled);
}

TEST_F(CfgAgent, SetIdentityNeedsAllThree) {
  // An e-mail or agent id made of blanks alone counts as not given, and so does an empty password.
  // One message covers all these cases and an empty payload, without saying which field it was.
  for (Json p : {Json{{"email", " "}, {"password", "pw"}, {"agent_id", "pc"}},
                 Json{{"email", "a@b.c"}, {"password", ""}, {"agent_id", "pc"}},
                 Json{{"email", "a@b.c"}, {"password", "pw"}, {"agent_id", " \t"}}, Json::object()})
    ExpectRefused("set-identity", p, "", "email, password and agent_id required");
}

// Each "share-add" reads the list, adds an entry and writes the file. If two of them overlapped,
// the later write would drop the earlier share, so the agent has to handle the changes one after
// another.
TEST_F(CfgAgent, SixteenConcurrentShareAddsAllLand) {
  for (int i = 0; i < 16; ++i) MakeDir(Srv() + "/s" + std::to_string(i));
  std::vector<std::jthread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value: the loop goes on while the thread runs, and by reference
    // several threads could see the same number. The threads call home_ directly and only count
    // successes, leaving the checks to the main thread.
    clients.emplace_back([&, i] {
      auto r = home_.Call("share-add", Share("s" + std::to_string(i), Srv() + "/s" + std::to_string(i)));
      if (r && r->ok) ++ok;
    });
  }
  // Destroying a jthread joins it, so all calls have ended before anything is read. It also has to
  // happen here because the counter is declared after the threads and would be destroyed before
  // them at the end of the test.
  clients.clear();
  EXPECT_EQ(ok.load(), 16);
  // Sets, because the order of arrival differs from run to run. The names are all different, so a
  // size of 16 means none was lost.
  std::set<std::string> on_disk, live;
  AgentConfig disk = Disk();
  for (const auto& s : disk.server->shares) on_disk.insert(s.name);
  Json cfg = Call("get-config").data;
  for (const auto& s : cfg["server"]["shares"]) live.insert(s["name"].get<std::string>());
  EXPECT_EQ(on_disk.size(), 16u);
  EXPECT_EQ(live, on_disk);
}

TEST_F(CfgAgent, LogCommands) {
  auto logs = Call("get-logs");
  ASSERT_TRUE(logs.ok);
  ASSERT_TRUE(logs.data.is_array());
  ASSERT_GE(logs.data.size(), 2u);
  // The agent's own start lines, as logged (with the logger's time stamp).
  bool seen = false;
  for (const auto& e : logs.data) {
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e["level"], "info");
    EXPECT_EQ(e["time"].get<std::string>().size(), 19u);
    std::string m = e["message"];
    EXPECT_NE(m.back(), '\n');
    // The message repeats the time stamp at its front. The text is expected at position 20, which
    // fits a stamp of 19 characters and one character between, so a change of the stamp's length
    // breaks this check.
    if (m.find("[agentd] Config : " + home_.ConfigFile()) == 20) seen = true;
  }
  EXPECT_TRUE(seen) << json::Dump(logs.data);
  // Entries run from oldest to newest, and "n" counts from the newest end. The comparison holds
  // only if nothing is logged between the two calls.
  auto last = Call("get-logs", Json{{"n", 1}});
  ASSERT_EQ(last.data.size(), 1u);
  EXPECT_EQ(last.data[0], logs.data.back());

  auto cleared = Call("clear-logs");
  EXPECT_TRUE(cleared.ok);
  EXPECT_TRUE(cleared.data.is_null());
  // An empty list also means that neither clearing nor reading the log writes a line of its own.
  EXPECT_EQ(Call("get-logs").data, Json::array());
  // A wrongly typed "n" still brings back an array, so a client can go through the data in either
  // case.
  EXPECT_EQ(Call("get-logs", Json{{"n", "x"}}).data, Json::array());
}

}  // namespace
}  // namespace nv
