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
