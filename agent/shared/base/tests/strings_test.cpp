#include "base/strings.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

TEST(Strings, TrimDropsAsciiSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  pc1  ", "pc1"},
      {"\ta b\n", "a b"},
      {"x", "x"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // non-ASCII space is not ours to drop
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.out) << "input " << ::testing::PrintToString(std::string(c.in));
}

TEST(Strings, ShortDuration) {
  using namespace std::chrono;
  EXPECT_EQ(ShortDuration(milliseconds(0)), "0s");
  EXPECT_EQ(ShortDuration(seconds(30)), "30s");
  EXPECT_EQ(ShortDuration(seconds(60)), "1m0s");
  EXPECT_EQ(ShortDuration(seconds(90)), "1m30s");
  EXPECT_EQ(ShortDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(ShortDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(ShortDuration(hours(1)), "1h0m0s");
}

TEST(Strings, LogSafeEscapesWhatCouldSplitForgeOrDriveALogLine) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"alice@example.org", "alice@example.org"},
      {"a\n2026/01/01 00:00:00 [registrar] enrolled x", "a\\x0a2026/01/01 00:00:00 [registrar] enrolled x"},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {"nul\0here"s, "nul\\x00here"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"tab\tdel\x7f", "tab\\x09del\\x7f"},
      {"csi\xc2\x9b" "31m nel\xc2\x85", "csi\\xc2\\x9b31m nel\\xc2\\x85"},  // C1 controls in UTF-8
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x9c\x93", "caf\xc3\xa9 \xc2\xa0 \xe2\x9c\x93"},  // text stays text
      {"ends in \xc2", "ends in \xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafe(c.in), c.out) << ::testing::PrintToString(c.in);
  // A long text is cut before it is escaped: the line stays bounded.
  EXPECT_EQ(LogSafe(std::string(1 << 20, 'a')), std::string(kLogTextMax, 'a') + "…");
  EXPECT_EQ(LogSafe("ab\ncd", 3), "ab\\x0a…");
}

TEST(Strings, TextPrefixCutsOnCharacterBoundaries) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"},           // fits: whole, no mark
      {"abcd", 3, "abc…"},
      {"", 0, ""},
      {"ab", 0, "…"},
      {"aé", 2, "a…"},            // é is two bytes: not split
      {"aé", 3, "aé"},
      {"€€", 4, "€…"},            // € is three bytes
      {"€€", 5, "€…"},
      {"\xff\xfe", 1, "\xff…"},  // not UTF-8: cut where asked
  };
  for (const auto& c : cases)
    EXPECT_EQ(TextPrefix(c.in, c.max), c.out) << ::testing::PrintToString(c.in) << " at " << c.max;
}

}  // namespace
}  // namespace nv
