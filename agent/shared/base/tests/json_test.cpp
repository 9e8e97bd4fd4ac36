/*
 * Tests the JSON helpers: the exact text Dump writes, Parse reporting bad input as a failed
 * result, and typed getters that refuse a value of another type instead of converting it. The Dump
 * cases compare whole strings, so key order and escaping are both pinned down.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <optional>

namespace nv {
namespace {

TEST(Json, EscapesHtmlCharactersOnlyInsideStrings) {
  Json j = Json::object();
  j["b"] = "<a href=\"x\">&</a>";
  j["a"] = 1;
  EXPECT_EQ(json::Dump(j), R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":1})");
}

TEST(Json, RecordsKeepInsertionOrderMapsAreSorted) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = json::FromMap({{"z", "1"}, {"B", "2"}, {"a", "3"}});
  // The order within the map is by byte value, so capital B comes before a.
  EXPECT_EQ(json::Dump(j), R"({"zeta":1,"alpha":{"B":"2","a":"3","z":"1"}})");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because \xffb would be read as one hex escape.
  Json j = std::string("a\xff" "b");
  // EF BF BD is U+FFFD, the replacement character, in UTF-8.
  EXPECT_EQ(json::Dump(j), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, ParseErrorsAreValues) {
  EXPECT_FALSE(json::Parse(""));
  EXPECT_FALSE(json::Parse("{"));
  auto r = json::Parse(R"({"x":"y"})");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["x"], "y");
}

TEST(Json, TypedGettersRejectWrongTypes) {
  Json j = *json::Parse(R"({"s":"t","n":5,"b":true,"bad":[1],"arr":["a","b"],"m":{"k":"v"}})");
  EXPECT_EQ(*json::GetString(j, "s"), "t");
  EXPECT_EQ(*json::GetString(j, "missing", "d"), "d");
  EXPECT_EQ(*json::GetInt(j, "n"), 5);
  EXPECT_TRUE(*json::GetBool(j, "b"));
  EXPECT_FALSE(json::GetString(j, "n"));
  EXPECT_FALSE(json::GetInt(j, "s"));
  // An array is not enough: its elements must be strings too, and this one holds a number.
  EXPECT_FALSE(json::GetStrings(j, "bad"));
  EXPECT_EQ(json::GetStrings(j, "arr")->size(), 2u);
  EXPECT_EQ(json::GetStringMap(j, "m")->at("k"), "v");
}

// The parser keeps numbers above INT64_MAX as unsigned; those are refused,
// never read wrapped round into negative values.
TEST(Json, GetIntTakesExactlyTheSigned64BitRange) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;  // nullopt: refused
  } cases[] = {
      {"0", 0},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},  // a float to the parser
      {"1.5", std::nullopt},
      {"\"7\"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The text is spliced in unquoted, so the parser decides the type of each case. Only the "7"
    // case, which brings its own quotes, becomes a string.
    Json j = *json::Parse(std::string(R"({"n":)") + c.text + "}");
    auto got = json::GetInt(j, "n");
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      // The streamed part runs only when the expectation fails, so got holds a value whenever it
      // is dereferenced.
      EXPECT_FALSE(got) << c.text << " read as " << *got;
    }
  }
  EXPECT_EQ(json::GetInt(*json::Parse(R"({"n":9223372036854775808})"), "n").error().message(),
            "json: field \"n\" must be a signed 64-bit integer, not number");
}

}  // namespace
}  // namespace nv
