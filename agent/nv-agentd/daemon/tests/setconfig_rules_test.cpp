// "set-config" replaces the whole configuration of a real agent, and passes
// each of its shares and jobs through the rules of "share-add" and
// "job-add": the same codes, in the same order; one failure refuses the
// whole change and leaves the file as it was, across a restart too.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "testing/agent_fixture.h"

namespace nv {
namespace {

using testing::AgentHome;
using testing::Child;
using testing::ReadFileOr;

class SetConfigRules : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/shares", "/shares/a", "/shares/b", "/src"}) ::mkdir((dirs_.path() + d).c_str(), 0755);
    agent_.emplace(home_.StartReady());
    // The starting point: one share, one job, both valid.
    auto r = home_.Call("set-config", Base());
    ASSERT_TRUE(r && r->ok) << (r ? r->error : "no answer");
  }

  Json Base() const {
    return Json{{"agent_id", "desk"},
                {"server",
                 {{"enabled", false},
                  {"shares", Json::array({{{"name", "a"}, {"path", Dir("/shares/a")}}})}}},
                {"jobs", Json::array({{{"name", "j"},
                                       {"source", Dir("/src")},
                                       {"destination", "nas:docs"},
                                       {"schedule", "01:00"},
                                       {"enabled", true}}})}};
  }
  std::string Dir(const std::string& rel) const { return dirs_.path() + rel; }

  testing::TempDir dirs_;
  AgentHome home_;
  std::optional<Child> agent_;
};

TEST_F(SetConfigRules, EachShareAndJobPassesTheRulesOfItsCommand) {
  using Edit = std::function<void(Json&)>;
  auto share = [](Json& c) -> Json& { return c["server"]["shares"][0]; };
  auto job = [](Json& c) -> Json& { return c["jobs"][0]; };
  auto add_share = [&](Json s) { return [s](Json& c) { c["server"]["shares"].push_back(s); }; };
  struct Case {
    const char* name;
    Edit edit;
    std::string code;  // "" for an error without a code
    std::string error;
  } cases[] = {
      {"share at the root", [&](Json& c) { share(c)["path"] = "/"; }, "share_unsafe", ""},
      {"share at the home folder", [&](Json& c) { share(c)["path"] = home_.Root(); }, "share_unsafe", ""},
      {"share at the agent folder", [&](Json& c) { share(c)["path"] = home_.Dir(); }, "share_unsafe", ""},
      {"share holding the agent folder", [&](Json& c) { share(c)["path"] = home_.Root() + "/config"; },
       "share_unsafe", ""},
      {"empty share name", [&](Json& c) { share(c)["name"] = ""; }, "bad_name", "invalid name \"\""},
      {"share name with a slash", [&](Json& c) { share(c)["name"] = "a/b"; }, "bad_name", ""},
      {"two shares of one name", add_share({{"name", "a"}, {"path", Dir("/shares/b")}}), "share_exists",
       "share \"a\" already exists"},
      {"relative share path", [&](Json& c) { share(c)["path"] = "shares/a"; }, "bad_path", ""},
      {"missing share folder", [&](Json& c) { share(c)["path"] = Dir("/shares/new"); }, "dir_missing", ""},
      {"share inside another", add_share({{"name", "in"}, {"path", Dir("/shares/a/x")}}), "share_path_taken", ""},
      {"negative limit", [&](Json& c) { share(c)["max_backup_mb"] = -1; }, "", "negative limit"},
      {"history versions alone", [&](Json& c) { share(c)["max_history_versions"] = 5; }, "history_pair", ""},
      {"empty job name", [&](Json& c) { job(c)["name"] = ""; }, "bad_name", ""},
      {"two jobs of one name",
       [&](Json& c) {
         Json again = job(c);
         again["destination"] = "nas:other";
         c["jobs"].push_back(again);
       },
       "job_exists", "job \"j\" already exists"},
      {"relative job source", [&](Json& c) { job(c)["source"] = "src"; }, "bad_path", ""},
      {"job destination without a share", [&](Json& c) { job(c)["destination"] = "nas"; }, "bad_destination", ""},
      {"two jobs into one share",
       [&](Json& c) {
         Json other = job(c);
         other["name"] = "k";
         c["jobs"].push_back(other);
       },
       "destination_in_use", ""},
      {"hour 24", [&](Json& c) { job(c)["schedule"] = "24:00"; }, "bad_schedule", ""},
      // The order of the commands: the name before the folder.
      {"bad name and unsafe folder",
       [&](Json& c) {
         share(c)["name"] = "..";
         share(c)["path"] = "/";
       },
       "bad_name", ""},
      {"bad job name and missing source",
       [&](Json& c) {
         job(c)["name"] = " j";
         job(c)["source"] = "/nowhere/at/all";
       },
       "bad_name", ""},
      // Shares before jobs, and a later bad share still refuses everything.
      {"good share, bad share",
       add_share({{"name", "b"}, {"path", Dir("/shares/b")}, {"max_history_mb", -3}}), "", "negative limit"},
  };
  const std::string file = ReadFileOr(home_.ConfigFile());
  const Json live = home_.Call("get-config")->data;
  for (const auto& c : cases) {
    Json cfg = Base();
    c.edit(cfg);
    auto r = home_.Call("set-config", cfg);
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(r->ok) << c.name;
    if (c.code.empty()) {
      EXPECT_FALSE(r->issue) << c.name << ": " << r->issue->code;
    } else {
      ASSERT_TRUE(r->issue) << c.name << ": " << r->error;
      EXPECT_EQ(r->issue->code, c.code) << c.name << ": " << r->error;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r->error, c.error) << c.name;
    }
    EXPECT_EQ(ReadFileOr(home_.ConfigFile()), file) << c.name;
    EXPECT_EQ(home_.Call("get-config")->data, live) << c.name;
  }

  // What survives a restart is the last accepted configuration.
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(), 0);
  agent_.emplace(home_.StartReady());
  EXPECT_EQ(home_.Call("get-config")->data, live);
}

TEST_F(SetConfigRules, TheCommandsAndSetConfigAnswerAShareAlike) {
  // The same share offered through "share-add" and inside "set-config".
  struct Case {
    const char* name;
    Json share;
  } cases[] = {
      {"root", {{"name", "r"}, {"path", "/"}}},
      {"agent folder", {{"name", "f"}, {"path", home_.Dir()}}},
      {"colon in the name", {{"name", "x:y"}, {"path", Dir("/shares/b")}}},
      {"overlap", {{"name", "o"}, {"path", Dir("/shares")}}},
      {"relative", {{"name", "rel"}, {"path", "b"}}},
  };
  for (const auto& c : cases) {
    auto added = home_.Call("share-add", c.share);
    Json cfg = Base();
    cfg["server"]["shares"].push_back(c.share);
    auto set = home_.Call("set-config", cfg);
    ASSERT_TRUE(added && set) << c.name;
    EXPECT_FALSE(added->ok) << c.name;
    EXPECT_EQ(json::Dump(set->ToJson()), json::Dump(added->ToJson())) << c.name;
  }
}

TEST_F(SetConfigRules, AcceptedChangesAreNormalisedAndKnownFoldersMayBeAway) {
  Json cfg = Base();
  cfg["jobs"][0]["schedule"] = "8:5";
  cfg["server"]["shares"].push_back({{"name", "b"}, {"path", Dir("/shares/b")}});
  auto r = home_.Call("set-config", cfg);
  ASSERT_TRUE(r && r->ok) << (r ? r->error : "no answer");
  EXPECT_EQ(home_.Call("get-config")->data["jobs"][0]["schedule"], "08:05");

  // A share's disk unmounted, a job's source gone: a change elsewhere is
  // still accepted, since those entries are the ones already accepted.
  ASSERT_EQ(::rmdir(Dir("/shares/b").c_str()), 0);
  ASSERT_EQ(::rmdir(Dir("/src").c_str()), 0);
  cfg["jobs"][0]["schedule"] = "09:30";
  r = home_.Call("set-config", cfg);
  ASSERT_TRUE(r && r->ok) << (r ? r->error : "no answer");
  EXPECT_EQ(home_.Call("get-config")->data["jobs"][0]["schedule"], "09:30");
  // Moved to a missing folder, though, it is checked as a new one (as
  // share-add without folder creation answers it).
  cfg["server"]["shares"][1]["path"] = Dir("/shares/c/d");
  r = home_.Call("set-config", cfg);
  ASSERT_TRUE(r && r->issue);
  EXPECT_EQ(r->issue->code, "dir_missing");
}

}  // namespace
}  // namespace nv
