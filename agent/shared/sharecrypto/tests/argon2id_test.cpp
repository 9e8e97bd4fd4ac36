// Argon2id against the published vector of RFC 9106, plus the failure
// behaviour the share encryption relies on.
#include "sharecrypto/argon2id.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::crypto {
namespace {

Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }

// --- Argon2id: RFC 9106, section 5.3 (version 0x13, with secret and
// associated data).
TEST(Argon2id, Rfc9106) {
  Bytes password = Repeat(0x01, 32), salt = Repeat(0x02, 16), secret = Repeat(0x03, 8), ad = Repeat(0x04, 12);
  auto tag = Argon2id(password, salt,
                      {.time = 3, .memory_kib = 32, .threads = 4, .secret = secret, .associated_data = ad}, 32);
  ASSERT_TRUE(tag) << tag.error().message();
  EXPECT_EQ(HexEncode(tag->span()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, InvalidParametersAreErrorsNotCrashes) {
  Bytes salt(16, 2);
  struct Case {
    std::string name;
    Bytes salt;
    Argon2Params params;
  } cases[] = {
      {"short salt", Bytes(7, 1), {.time = 1, .memory_kib = 64, .threads = 1}},
      {"no passes", salt, {.time = 0, .memory_kib = 64, .threads = 1}},
      {"no lanes", salt, {.time = 1, .memory_kib = 64, .threads = 0}},
      {"memory below 8 blocks per lane", salt, {.time = 1, .memory_kib = 16, .threads = 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Argon2id(AsBytes("pw"), c.salt, c.params, 32);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("argon2id: ")) << r.error().message();
  }
}

}  // namespace
}  // namespace nv::crypto
