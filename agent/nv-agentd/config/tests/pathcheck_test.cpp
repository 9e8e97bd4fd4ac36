// Path cleaning, link resolution and containment, on real folders and links.
#include "config/pathcheck.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/testing.h"

namespace nv {
namespace {

namespace fs = std::filesystem;

// Covers both fates of "..": "a/b/../../.." uses up both names and keeps the last "..", while
// "/../a" drops it at the root.
TEST(PathCheck, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},           {"//", "/"},         {"/a/b/", "/a/b"},  {"/a//b/./c", "/a/b/c"},
      {"/a/b/../c", "/a/c"}, {"/..", "/"},        {"/../a", "/a"},     {"a/../..", ".."},  {"./a/", "a"},
      {"../a/../b", "../b"}, {"a/b/../../..", ".."}, {".", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// Expected values are exact strings, so a case fails on a stray slash as well as on a wrong
// folder. For "/missing/../real" no part from "missing" onwards resolves, so the remainder is
// appended to the real root and folded lexically.
TEST(PathCheck, ResolveFollowsLinksTheWayTheSystemDoes) {
  testing::TempDir t;
  // The temporary folder may itself be reached through a link; without its canonical form the
  // expected paths would not match the resolved ones.
  std::string root = fs::canonical(t.path());
  fs::create_directories(root + "/real/sub");
  fs::create_directory_symlink(root + "/real/sub", root + "/link");
  // A relative link target is read from the folder holding the link, so this one leads to "real"
  // beside it.
  fs::create_directory_symlink("real", root + "/rel-link");
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {root + "/link", root + "/real/sub"},
      // ".." after a link leaves the link's target, not the link's folder.
      {root + "/link/..", root + "/real"},
      {root + "/link/../missing/x", root + "/real/missing/x"},
      {root + "/rel-link/sub/", root + "/real/sub"},
      {root + "/missing/../real", root + "/real"},
      {root + "//real/./sub", root + "/real/sub"},
      {"relative/../x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePath(c.in), c.want) << c.in;
}

// Containment has a direction: "/a/b" is within "/a" but not the other way round. Paths that do
// not exist yet are judged by their existing leading part, and a relative path on either side
// gives false.
TEST(PathCheck, Within) {
  testing::TempDir t;
  std::string root = fs::canonical(t.path());
  fs::create_directories(root + "/a/b");
  // Shares the leading characters of "/a" without lying below it, which a bare prefix comparison
  // would get wrong.
  fs::create_directories(root + "/ab");
  fs::create_directory_symlink(root + "/a/b", root + "/to-b");
  struct Case {
    std::string path, root;
    bool within;
  };
  const Case cases[] = {
      {root + "/a", root + "/a", true},
      {root + "/a/b", root + "/a", true},
      {root + "/a/b/new/deeper", root + "/a", true},
      {root + "/a", root + "/a/b", false},
      {root + "/ab", root + "/a", false},       // a shared prefix is not a parent
      {root + "/to-b/x", root + "/a", true},    // through a link
      {root + "/a/b", root + "/to-b", true},
      {root + "/to-b/..", root + "/a", true},
      {root + "/a/../ab", root + "/a", false},
      {"/anything", "/", true},
      {"a", root, false},
      {root, "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathWithin(c.path, c.root), c.within) << c.path << " in " << c.root;
}

// Neither folder needs to exist for a conflict: "/not-yet/made" and "/not-yet" both resolve as far
// as the root and then compare by their remaining names.
TEST(PathCheck, ConflictIsSymmetricAndSeesThroughLinks) {
  testing::TempDir t;
  std::string root = fs::canonical(t.path());
  fs::create_directories(root + "/Backup/2024");
  fs::create_directories(root + "/Backup2");
  fs::create_directories(root + "/elsewhere");
  fs::create_directory_symlink(root + "/Backup/2024", root + "/year");
  // Only links along a compared path are followed, not links found inside the folder. So
  // "/elsewhere" does not conflict with "/Backup/2024", although it holds this link, while
  // "/elsewhere/bk/2024/new" does conflict with "/year".
  fs::create_directory_symlink(root + "/Backup", root + "/elsewhere/bk");
  struct Case {
    std::string a, b;
    bool conflict;
  };
  const Case cases[] = {
      {root + "/Backup", root + "/Backup/2024", true},
      {root + "/Backup", root + "/Backup", true},
      {root + "/Backup/", root + "/Backup/./", true},
      {root + "/Backup", root + "/Backup2", false},
      {root + "/Backup/2024", root + "/Backup2", false},
      // Links on either side, and a destination that does not exist yet.
      {root + "/year", root + "/Backup", true},
      {root + "/elsewhere/bk/2024/new", root + "/year", true},
      {root + "/elsewhere", root + "/Backup/2024", false},
      {root + "/elsewhere/bk/../x", root + "/Backup", false},
      {root + "/not-yet/made", root + "/not-yet", true},
  };
  for (const auto& c : cases) {
    // Both orders are checked because PathWithin has a direction, and PathsConflict must join its
    // two answers.
    EXPECT_EQ(PathsConflict(c.a, c.b), c.conflict) << c.a << " / " << c.b;
    EXPECT_EQ(PathsConflict(c.b, c.a), c.conflict) << c.b << " / " << c.a;
  }
}

// PathWithin alone would answer false for these relative names; here "src" becomes "src" below the
// temporary root and so contains "src/sub".
TEST(PathCheck, ConflictTakesRelativePathsFromTheWorkingFolder) {
  testing::TempDir t;
  std::string root = fs::canonical(t.path());
  fs::create_directories(root + "/src/sub");
  // The working folder belongs to the whole process, so it is saved here and put back at the end
  // for the tests that follow. EXPECT checks do not leave the test on failure, so the restoring
  // line is still reached.
  std::string before = fs::current_path();
  fs::current_path(root);
  EXPECT_TRUE(PathsConflict("src", root + "/src/sub"));
  EXPECT_TRUE(PathsConflict(root + "/src", "src/sub/new"));
  EXPECT_FALSE(PathsConflict("other", root + "/src"));
  fs::current_path(before);
}

// The order of the result matters to this comparison: agent folder, log folder, then home. The
// agent folder expected here is the one that holds the configuration file.
TEST(PathCheck, ProtectedFolders) {
  Paths p;
  p.Config = "/h/.config/Nuvela/agentd.toml";
  p.LogDir = "/h/.config/Nuvela/logs";
  EXPECT_EQ(ProtectedFolders(p, "/h"), (std::vector<std::string>{"/h/.config/Nuvela", "/h/.config/Nuvela/logs", "/h"}));
  // A home that is the root, or unknown, protects nothing more.
  EXPECT_EQ(ProtectedFolders(p, "/").size(), 2u);
  // Only cleaning reveals this spelling as the root; a plain comparison with "/" would add a third
  // entry.
  EXPECT_EQ(ProtectedFolders(p, "//").size(), 2u);
  EXPECT_EQ(ProtectedFolders(p, "").size(), 2u);
}

}  // namespace
}  // namespace nv
