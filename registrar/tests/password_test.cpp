// Account password hashes: the encoded form written and read here, and the
// one libargon2 writes (databases made before hold it).
#include <argon2.h>

#include <gtest/gtest.h>

#include <regex>

#include "password.h"

namespace nv::registrar {
namespace {

TEST(Password, HashesVerifyTheirPasswordOnly) {
  auto h = HashPassword("pa ss");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(std::regex_match(*h, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *h;
  EXPECT_TRUE(VerifyPassword(*h, "pa ss"));
  EXPECT_FALSE(VerifyPassword(*h, "pa ss "));
  EXPECT_FALSE(VerifyPassword(*h, ""));
  EXPECT_NE(*HashPassword("pa ss"), *h) << "the same salt twice";
}

TEST(Password, TheLibrarysOwnEncodingVerifies) {
  const char salt[] = "sixteen byte slt";
  char encoded[256];
  ASSERT_EQ(argon2id_hash_encoded(2, 8192, 1, "pw", 2, salt, 16, 32, encoded, sizeof encoded), ARGON2_OK);
  EXPECT_TRUE(VerifyPassword(encoded, "pw")) << encoded;
  EXPECT_FALSE(VerifyPassword(encoded, "pW")) << encoded;
  // And ours reads the same to the library.
  auto ours = HashPassword("pw");
  ASSERT_TRUE(ours);
  EXPECT_EQ(argon2id_verify(ours->c_str(), "pw", 2), ARGON2_OK) << *ours;
}

TEST(Password, MalformedHashesNeverMatch) {
  const char salt[] = "sixteen byte slt";
  char good[256];
  ASSERT_EQ(argon2id_hash_encoded(1, 8192, 1, "pw", 2, salt, 16, 32, good, sizeof good), ARGON2_OK);
  const std::string g = good;
  const std::string tail = g.substr(g.find("$", 1 + g.find("p=")));  // "$salt$hash"
  struct Case {
    const char* what;
    std::string encoded;
  } cases[] = {
      {"empty", ""},
      {"another variant", "$argon2i" + g.substr(9)},
      {"no parameters", "$argon2id$v=19" + tail},
      {"parameters out of order", "$argon2id$v=19$t=1,m=8192,p=1" + tail},
      {"a parameter that is not a number", "$argon2id$v=19$m=8k,t=1,p=1" + tail},
      {"an extra parameter", "$argon2id$v=19$m=8192,t=1,p=1,x=2" + tail},
      {"memory beyond any sane cost", "$argon2id$v=19$m=4294967295,t=1,p=1" + tail},
      {"zero passes", "$argon2id$v=19$m=8192,t=0,p=1" + tail},
      {"salt not Base64", g.substr(0, g.rfind('$', g.rfind('$') - 1)) + "$!!!!$" + g.substr(g.rfind('$') + 1)},
      {"no hash", g.substr(0, g.rfind('$'))},
      {"hash cut short", g.substr(0, g.size() - 4)},
      {"trailing field", g + "$x"},
  };
  ASSERT_TRUE(VerifyPassword(g, "pw")) << g;
  for (const auto& c : cases) EXPECT_FALSE(VerifyPassword(c.encoded, "pw")) << c.what << ": " << c.encoded;
}

}  // namespace
}  // namespace nv::registrar
