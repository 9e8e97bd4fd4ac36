// The source listing: order, what is left out, and a source that cannot be
// read whole.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backup/listing.h"
#include "testing/testing.h"

namespace nv {
namespace {

using testing::WriteFile;

TEST(Listing, ParentsFirstNamesInOrderBookkeepingLeftOut) {
  testing::TempDir src;
  ::mkdir((src / "b").c_str(), 0755);
  ::mkdir((src / "a").c_str(), 0755);
  ::mkdir((src / "_nv_history_20240101-00h00m00s").c_str(), 0755);
  WriteFile(src / "_nv_history_20240101-00h00m00s/x", "x");
  WriteFile(src / "a/z", "zz");
  WriteFile(src / "b/y", "y");
  WriteFile(src / "c", "ccc");
  for (const char* n : {"_nv_meta.json", "_nv_crypto.json", "x.nv-partial", "_nv_tobedeleted.json"})
    WriteFile(src / n, "bookkeeping");
  SourceListing l = MUST(ListSource(src.path()));
  std::vector<std::string> rels;
  for (const auto& e : l.entries) rels.push_back(e.rel);
  EXPECT_EQ(rels, (std::vector<std::string>{"a", "a/z", "b", "b/y", "c"}));
  EXPECT_EQ(l.bytes, 6);
}

// Run as a user that cannot list a folder of the source (root lists
// anything): the listing fails rather than leave the folder out.
TEST(Listing, AFolderThatCannotBeListedFailsTheListing) {
  testing::TempDir src;
  ::chmod(src.path().c_str(), 0755);
  ::mkdir((src / "open").c_str(), 0755);
  ::mkdir((src / "closed").c_str(), 0700);
  WriteFile(src / "closed/secret", "s");
  WriteFile(src / "open/f", "f");
  const std::string parent = src.path().substr(0, src.path().rfind('/'));
  struct stat pst;
  ASSERT_EQ(::stat(parent.c_str(), &pst), 0);
  if (::getuid() == 0) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The temporary folder may be private to root: reach it as another user.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      auto l = ListSource(src.path());
      if (l) ::_exit(0);
      ::_exit(l.error().is(kSourceUnreadable) ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3 || (pst.st_mode & 0005) != 0005)
      GTEST_SKIP() << "cannot reach the test folder as another user";
    EXPECT_EQ(WEXITSTATUS(status), 1) << "0: listed without the closed folder; 2: another error";
  } else {
    ::chmod((src / "closed").c_str(), 0000);
    auto l = ListSource(src.path());
    ::chmod((src / "closed").c_str(), 0700);
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().is(kSourceUnreadable));
  }
}

TEST(Listing, AMissingSourceOrAFileInItsPlaceFails) {
  testing::TempDir dir;
  EXPECT_TRUE(ListSource(dir / "unplugged").error().is(kSourceUnreadable));
  WriteFile(dir / "file", "x");
  EXPECT_TRUE(ListSource(dir / "file").error().is(kSourceUnreadable));
}

}  // namespace
}  // namespace nv
