/*
 * Checks a log file with a size cap: a write that would pass the cap first moves the current file
 * to the name ending in .1, replacing the one there, and goes into a new file. Content is read
 * back while the log object is still alive, so a line has to reach the file during Write.
 */
#include "config/rotlog.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace nv {
namespace {

using testing::ReadFileOr;
using testing::TempDir;

TEST(RotatingLog, FullFileAtOpenBecomesPreviousReplacingOlderOne) {
  TempDir t;
  std::string f = t / "a.log";
  testing::WriteFile(f, std::string(100, 'x'));
  testing::WriteFile(f + ".1", "ancient");
  // At opening, a size equal to the cap already counts as full.
  auto log = RotatingLog::Open(f, 100);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Write("first\n"));
  EXPECT_EQ(ReadFileOr(f), "first\n");
  EXPECT_EQ(ReadFileOr(f + ".1"), std::string(100, 'x'));
}

TEST(RotatingLog, CrossingTheCapStartsANewFileWithTheWholeLine) {
  TempDir t;
  std::string f = t / "a.log";
  auto log = RotatingLog::Open(f, 20);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Write("0123456789\n"));   // 11
  ASSERT_TRUE((*log)->Write("abcdefgh\n"));     // 20: exactly the cap, fits
  // 20 + 5 = 25 is over 20, so both earlier lines move to .1 first.
  ASSERT_TRUE((*log)->Write("next\n"));         // would cross
  EXPECT_EQ(ReadFileOr(f + ".1"), "0123456789\nabcdefgh\n");
  EXPECT_EQ(ReadFileOr(f), "next\n");
  // A line larger than the cap goes whole into a fresh file.
  std::string big(50, 'B');
  ASSERT_TRUE((*log)->Write(big));
  EXPECT_EQ(ReadFileOr(f), big);
  EXPECT_EQ(ReadFileOr(f + ".1"), "next\n");
  // Only two files ever.
  EXPECT_FALSE(testing::Exists(f + ".2"));
}

TEST(RotatingLog, WriteAfterCloseReopensAndAppends) {
  TempDir t;
  std::string f = t / "a.log";
  auto log = RotatingLog::Open(f, 1000);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Write("one\n"));
  ASSERT_TRUE((*log)->Close());
  ASSERT_TRUE((*log)->Write("two\n"));
  EXPECT_EQ(ReadFileOr(f), "one\ntwo\n");
}

TEST(RotatingLog, OpenFailsInAMissingFolder) {
  TempDir t;
  EXPECT_FALSE(RotatingLog::Open(t / "no/such/a.log", 10));
}

}  // namespace
}  // namespace nv
