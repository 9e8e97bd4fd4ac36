/*
 * Covers version texts and what happens when a program's executable changes on disk. The first
 * tests parse, compare and rank versions. The ExeWatch tests put shell scripts in the program's
 * place, whose output plays the part of its version line, and poll Replaced, which remembers what
 * it has reported and how often a file failed. The last tests delete leftovers of replaced
 * executables while a helper thread changes the conditions during the retries.
 */
#include "base/version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "config/exewatch.h"
#include "testing/testing.h"

namespace nv {
namespace {

using testing::TempDir;

TEST(Version, LineNamesProgramVersionAndPlatform) {
  // The platform part is fixed text, so the test holds for a linux/amd64 build only.
  EXPECT_EQ(VersionLine("nv-agentd"), std::string("nv-agentd ") + Version() + " (linux/amd64)");
}

TEST(Version, Parse) {
  struct Case {
    const char* text;
    bool valid;
    long ma, mi, pa;
    bool suffix;
  };
  // Exactly three numeric parts are needed, and a suffix after - or + is only flagged: 1.2.3+build
  // gives 1, 2, 3 and the flag. A missing, empty or signed part, a fourth part or a leading space
  // makes the whole text invalid.
  const Case cases[] = {
      {"0.9.7", true, 0, 9, 7, false},    {"1.10.0", true, 1, 10, 0, false}, {"1.2.0-rc1", true, 1, 2, 0, true},
      {"1.2.3+build", true, 1, 2, 3, true}, {"1.2", false, 0, 0, 0, false},   {"1.2.3.4", false, 0, 0, 0, false},
      {"1.-2.3", false, 0, 0, 0, false},   {"a.b.c", false, 0, 0, 0, false},  {"", false, 0, 0, 0, false},
      {"1..3", false, 0, 0, 0, false},     {"1.2.x", false, 0, 0, 0, false},  {" 1.2.3", false, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    ASSERT_EQ(v.has_value(), c.valid) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->major, c.ma) << c.text;
    EXPECT_EQ(v->minor, c.mi) << c.text;
    EXPECT_EQ(v->patch, c.pa) << c.text;
    EXPECT_EQ(v->has_suffix, c.suffix) << c.text;
  }
}

TEST(Version, Compare) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  };
  // Parts compare as numbers, so 1.10.0 is above 1.9.9. A suffix counts only when the three
  // numbers tie: 1.2.0-rc1 is below 1.2.0, yet 2.0.0-rc1 is above 1.9.9. With equal numbers, two
  // suffixed versions tie whatever their suffixes say. An invalid side gives nullopt, not an
  // order.
  const Case cases[] = {
      {"1.10.0", "1.9.9", 1},  {"1.9.9", "1.10.0", -1}, {"1.2.3", "1.2.3", 0},
      {"1.2.0-rc1", "1.2.0", -1}, {"1.2.3+build", "1.2.3", -1}, {"1.2.3-a", "1.2.3-b", 0},
      {"2.0.0-rc1", "1.9.9", 1}, {"1.2", "1.2.0", std::nullopt}, {"1.2.0", "x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Version, Newest) {
  // Entries that do not parse are passed over; with no valid entry the result is an empty string.
  EXPECT_EQ(NewestVersion({"0.9.7", "bad", "0.10.0", "0.9.9"}), "0.10.0");
  EXPECT_EQ(NewestVersion({"1.0.0-a", "1.0.0-b"}), "1.0.0-a");  // a tie keeps the earlier
  EXPECT_EQ(NewestVersion({"x", "1.2"}), "");
  EXPECT_EQ(NewestVersion({}), "");
}

// Writes an executable script at `path` (through a new inode, as an installer
// would) and gives it a distinct modification time.
void WriteExe(const std::string& path, const std::string& body) {
  // The script is complete and executable before rename puts it in place, so `path` never names a
  // half-written file. A failed ASSERT_EQ ends only this helper, not the test that called it.
  std::string tmp = path + ".tmp";
  testing::WriteFile(tmp, "#!/bin/sh\n" + body + "\n");
  ::chmod(tmp.c_str(), 0755);
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

TEST(ExeWatch, SameVersionIsReportedOnceWithoutReplacement) {
  TempDir t;
  std::string exe = t / "nv-agentd";
  WriteExe(exe, "echo original");
  auto w = ExeWatch::At("nv-agentd", exe);
  ASSERT_TRUE(w);
  // At takes the file it finds as the starting point, so "original" is never reported.
  EXPECT_EQ(w->Replaced().message, "");  // unchanged
  WriteExe(exe, "echo '" + VersionLine("nv-agentd") + "'");
  auto c = w->Replaced();
  EXPECT_EQ(c.message, VersionLine("nv-agentd"));
  EXPECT_FALSE(c.replaced);
  EXPECT_EQ(w->Replaced().message, "");  // silent until the file changes again
}

TEST(ExeWatch, NewerVersionOfTheSameProgramIsAReplacement) {
  TempDir t;
  std::string exe = t / "nv-agentd";
  WriteExe(exe, "echo original");
  auto w = ExeWatch::At("nv-agentd", exe);
  ASSERT_TRUE(w);
  // 9.9.9 has to differ from this build's own version: the test above shows that an equal one is
  // reported with `replaced` false.
  WriteExe(exe, "echo 'nv-agentd 9.9.9 (linux/amd64)'");
  auto c = w->Replaced();
  EXPECT_TRUE(c.replaced);
  EXPECT_EQ(c.message, "nv-agentd 9.9.9 (linux/amd64)");
  // Another program's line is not a replacement of ours.
  WriteExe(exe, "echo 'nv-tray 9.9.9 (linux/amd64)'");
  EXPECT_FALSE(w->Replaced().replaced);
}

TEST(ExeWatch, FailingFileIsRetriedFiveTimesThenLeftAlone) {
  TempDir t;
  std::string exe = t / "nv-agentd";
  WriteExe(exe, "echo original");
  auto w = ExeWatch::At("nv-agentd", exe);
  ASSERT_TRUE(w);
  WriteExe(exe, "echo half; exit 3");
  // Each poll of the same failing file is one try: polls 1 to 4 announce a retry, the fifth gives
  // up, and the sixth, after the loop, is silent. The message quotes the script's output without
  // its line feed.
  for (int i = 1; i <= 5; ++i) {
    auto c = w->Replaced();
    EXPECT_FALSE(c.replaced);
    std::string head = exe + " --version: exit status 3 (output \"half\")";
    if (i < 5) {
      EXPECT_EQ(c.message, head + " — will retry (" + std::to_string(i) + "/5)");
    } else {
      EXPECT_EQ(c.message, head + " — given up until the file changes again");
    }
  }
  EXPECT_EQ(w->Replaced().message, "");
  // A new file starts a new count.
  WriteExe(exe, "exit 1");
  EXPECT_NE(w->Replaced().message.find("will retry (1/5)"), std::string::npos);
}

TEST(RemoveReplacedExes, RemovesLeftoversOnlyAndRetriesStubbornOnes) {
  TempDir t;
  std::string exe = t / "nv-agentd";
  testing::WriteFile(exe, "x");
  testing::WriteFile(exe + ".old-1", "x");
  testing::WriteFile(exe + ".old-2", "x");
  testing::WriteFile(t / "nv-agentd.older", "x");
  testing::WriteFile(t / "nv-tray.old-1", "x");
  // A leftover that cannot be removed for a while: a non-empty folder of the
  // same name (unlink fails until it is emptied).
  ASSERT_EQ(::mkdir((exe + ".old-3").c_str(), 0700), 0);
  testing::WriteFile(exe + ".old-3/busy", "x");
  std::jthread unlock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::unlink((exe + ".old-3/busy").c_str());
    ::rmdir((exe + ".old-3").c_str());
  });
  // Retries come every 50 ms for up to 5 s, and the helper removes the folder after about 150 ms,
  // well inside that window.
  RemoveReplacedExesAt(exe, std::chrono::seconds(5), std::chrono::milliseconds(50));
  EXPECT_FALSE(testing::Exists(exe + ".old-1"));
  EXPECT_FALSE(testing::Exists(exe + ".old-2"));
  EXPECT_FALSE(testing::Exists(exe + ".old-3"));
  EXPECT_TRUE(testing::Exists(exe));
  // Only names that begin with nv-agentd.old- are leftovers: .older lacks the dash, and nv-tray is
  // another program.
  EXPECT_TRUE(testing::Exists(t / "nv-agentd.older"));
  EXPECT_TRUE(testing::Exists(t / "nv-tray.old-1"));
}

// A leftover that never goes away: the retries last the whole window unless
// a stop ends them, and the task that RemoveReplacedExes gives its caller
// ends when dropped.
TEST(RemoveReplacedExes, AStopEndsTheRetries) {
  TempDir t;
  std::string exe = t / "nv-agentd";
  ASSERT_EQ(::mkdir((exe + ".old-1").c_str(), 0700), 0);
  testing::WriteFile(exe + ".old-1/busy", "x");
  // Declared before `stopper`, which uses it by reference, so the thread is joined before this is
  // destroyed.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  RemoveReplacedExesAt(exe, std::chrono::seconds(60), std::chrono::milliseconds(20), stop.get_token());
  // Half of the 60 s window: loose enough for a slow machine, while running the window to its end
  // still fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the stop did not end the retries";
  EXPECT_TRUE(testing::Exists(exe + ".old-1/busy"));

  {
    std::jthread task = RemoveReplacedExes();  // this program's own leftovers: none
  }                                            // stopped and joined here
}

}  // namespace
}  // namespace nv
