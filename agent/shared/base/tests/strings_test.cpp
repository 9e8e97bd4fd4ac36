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

}  // namespace
}  // namespace nv
