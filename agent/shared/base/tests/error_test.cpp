/*
 * Tests how an error travels up through calls that add context. Leaf, Middle and Outer form a
 * small call chain: Leaf fails with a kind, Middle adds a text prefix and Outer passes the result
 * on unchanged. The kind, the errno and an attached issue must all be reachable from the outermost
 * error, while the message grows from the front.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

const ErrorKind kTestLost{"connection to the destination agent was lost"};
const ErrorKind kTestOther{"connection to the destination agent was lost"};  // same text, other identity

Result<int> Leaf(bool fail) {
  if (fail) return Fail(kTestLost);
  return 7;
}

Result<int> Middle(bool fail) {
  // The last placeholder receives the inner error's message and the arguments fill those before
  // it, which gives "step 2: ...".
  int v = TRY_CTX(Leaf(fail), "step {}: {}", 2);
  return v * 2;
}

Result<void> Outer(bool fail) {
  TRY(Middle(fail));
  return {};
}

TEST(Error, IdentitySurvivesWrappingAndIsNotText) {
  auto r = Outer(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "step 2: connection to the destination agent was lost");
  EXPECT_TRUE(r.error().is(kTestLost));
  // kTestOther has the same text as kTestLost, so a comparison by text would wrongly match here.
  EXPECT_FALSE(r.error().is(kTestOther));
  EXPECT_EQ(r.error().kind(), &kTestLost);
  ASSERT_TRUE(r.error().cause());
  EXPECT_EQ(r.error().cause()->message(), "connection to the destination agent was lost");
}

TEST(Error, TryYieldsValue) {
  auto r = Middle(false);
  ASSERT_TRUE(r);
  // Leaf's 7, doubled by Middle.
  EXPECT_EQ(*r, 14);
  EXPECT_TRUE(Outer(false));
}

TEST(Error, IssueIsFoundThroughWrapsAndKeepsMessage) {
  Error base = Errorf("share {} missing", "docs");
  Error coded = WithIssue("share_not_found", {{"share", "docs"}}, base);
  EXPECT_EQ(coded.message(), "share docs missing");
  Error outer = Wrapf(coded, "running job {}: {}", "j1");
  ASSERT_NE(outer.issue(), nullptr);
  EXPECT_EQ(outer.issue()->code, "share_not_found");
  EXPECT_EQ(outer.issue()->args.at("share"), "docs");
  EXPECT_EQ(outer.message(), "running job j1: share docs missing");
  // WithIssue returns a new error; the one passed in stays without an issue.
  EXPECT_EQ(base.issue(), nullptr);
}

TEST(Error, ErrnoIsKept) {
  Error e = Wrapf(Error::FromErrno(ENOENT, "open x"), "reading config {}: {}", "/a");
  EXPECT_EQ(e.errnum(), ENOENT);
  EXPECT_EQ(e.message(), "reading config /a: open x: No such file or directory");
  // 0 stands for an error that did not come from a system call.
  EXPECT_EQ(Error("plain").errnum(), 0);
}

TEST(Error, OfKindMatchesWithOwnText) {
  Error e = Error::OfKind(kTestLost, "lost: detail");
  EXPECT_TRUE(e.is(kTestLost));
  EXPECT_EQ(e.message(), "lost: detail");
}

}  // namespace
}  // namespace nv
