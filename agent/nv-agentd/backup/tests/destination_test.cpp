/*
 * Tables of inputs and expected results for the destination helpers: parsing `agent_id:share`,
 * shortening a list of names, and formatting byte counts. The parsing cases separate two kinds of
 * refusal, one that carries an issue code and one that has only a message.
 */
#include <gtest/gtest.h>

#include "backup/destination.h"
#include "host/verb_call.h"

namespace nv {
namespace {

TEST(Destination, ParsingAcceptsShareRootsOnly) {
  struct Case {
    const char* dest;
    const char* agent;  // null: refused
    const char* share;
    const char* issue;  // the refusal's code, or "" for a plain error
  } cases[] = {
      {"pc1:docs", "pc1", "docs", nullptr},
      {"pc1:docs/", "pc1", "docs", nullptr},
      {"pc1:docs/sub", nullptr, nullptr, "bad_destination"},
      {"pc1:", nullptr, nullptr, "bad_destination"},
      {"pc1:/", nullptr, nullptr, "bad_destination"},
      {"docs", nullptr, nullptr, ""},
      {"a:b:c", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto d = ParseDestination(c.dest);
    if (c.agent) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->agent_id, c.agent);
      EXPECT_EQ(d->share, c.share);
      continue;
    }
    ASSERT_FALSE(d);
    const Issue* issue = d.error().issue();
    // An error without an issue is compared as "", so the "" rows prove that no code is attached.
    // "pc1:docs/sub" has one colon and gets a code, while "docs" and "a:b:c" get a plain error.
    EXPECT_EQ(issue ? issue->code : "", c.issue) << d.error().message();
  }
  EXPECT_EQ(ParseDestination("docs").error().message(), "invalid destination \"docs\" (expected agent_id:share)");
}

TEST(Destination, SummariesNameThreeAndCountTheRest) {
  EXPECT_EQ(SummarizeList({"a", "b", "c"}, 3), "a, b, c");
  EXPECT_EQ(SummarizeList({"a", "b", "c", "d", "e"}, 3), "a, b, c… (+2)");
  EXPECT_EQ(SummarizeList({}, 3), "");
}

// Sizes as the log and the messages show them: binary units, one decimal.
TEST(Destination, FormatSizeAtItsBoundaries) {
  // GiB is the largest unit, so 3 << 40 bytes shows as 3072.0 GiB. Nine bytes over 5 MiB disappear
  // in the rounding.
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048576, "1.0 MiB"},
      {(int64_t{5} << 20) + 9, "5.0 MiB"},
      {int64_t{1} << 30, "1.0 GiB"},
      {int64_t{3} << 40, "3072.0 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace nv
