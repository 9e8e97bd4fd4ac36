// The primitives against published test vectors (copied from the documents
// cited at each table), plus the failure behaviour our callers rely on.
#include "crypto/primitives.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nv::crypto {
namespace {

Bytes Hex(std::string_view s) {
  std::string clean;
  for (char c : s)
    if (c != ' ' && c != '\n') clean += c;
  return MUST(HexDecode(clean));
}

Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }

Bytes Range(uint8_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// --- SHA-256: FIPS 180-2, appendix B (B.1 "abc", B.2 the 448-bit message),
// and the digest of the empty message.
TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string msg;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(HexEncode(Sha256(AsBytes(c.msg))), c.digest);
    // The same digest when the message arrives in uneven pieces.
    Sha256Hasher h;
    for (size_t i = 0; i < c.msg.size(); i += 7) h.Update(AsBytes(std::string_view(c.msg).substr(i, 7)));
    EXPECT_EQ(HexEncode(h.Final()), c.digest);
  }
}

// --- HMAC-SHA-256: RFC 4231, section 4 (test cases 1 to 7; the RFC gives
// case 5 truncated to 128 bits).
TEST(HmacSha256, Rfc4231) {
  struct Case {
    int id;
    Bytes key;
    Bytes data;
    std::string mac;
  } cases[] = {
      {1, Repeat(0x0b, 20), Text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, Text("Jefe"), Text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, Repeat(0xaa, 20), Repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, Range(0x01, 25), Repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, Repeat(0x0c, 20), Text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {6, Repeat(0xaa, 131), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, Repeat(0xaa, 131),
       Text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
            "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::string got = HexEncode(HmacSha256(c.key, c.data));
    EXPECT_EQ(got.substr(0, c.mac.size()), c.mac);
  }
}

// --- HKDF-SHA-256: RFC 5869, appendix A.1 to A.3.
TEST(Hkdf, Rfc5869) {
  struct Case {
    std::string name;
    Bytes ikm, salt, info;
    size_t length;
    std::string prk, okm;
  } cases[] = {
      {"A.1", Repeat(0x0b, 22), Range(0x00, 13), Range(0xf0, 10), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2", Range(0x00, 80), Range(0x60, 80), Range(0xb0, 80), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3", Repeat(0x0b, 22), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prk = HkdfExtract(c.salt, c.ikm);
    ASSERT_TRUE(prk) << prk.error().message();
    EXPECT_EQ(HexEncode(prk->span()), c.prk);
    auto okm = HkdfExpand(prk->span(), c.info, c.length);
    ASSERT_TRUE(okm) << okm.error().message();
    EXPECT_EQ(HexEncode(okm->span()), c.okm);
    auto both = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(both);
    EXPECT_EQ(HexEncode(both->span()), c.okm);
  }
}

TEST(Hkdf, RefusesLengthsBeyondTheRfcLimit) {
  Bytes prk(32, 1);
  EXPECT_TRUE(HkdfExpand(prk, {}, 255 * 32));
  EXPECT_FALSE(HkdfExpand(prk, {}, 255 * 32 + 1));
  EXPECT_FALSE(HkdfExpand(prk, {}, 0));
}

// --- AES-256-GCM: the test vectors of the Galois/Counter Mode paper
// submitted to NIST (revised 2005), appendix B, test cases 13 to 16 (the
// 256-bit key cases).
TEST(Aes256Gcm, PublishedVectors) {
  const std::string k16 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string p16 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
  const std::string c16 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662";
  struct Case {
    int id;
    std::string key, iv, pt, aad, ct, tag;
  } cases[] = {
      {13, std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {14, std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {15, k16, "cafebabefacedbaddecaf888", p16 + "1aafd255", "", c16 + "898015ad", "b094dac5d93471bdec1a502270e3cc6c"},
      {16, k16, "cafebabefacedbaddecaf888", p16, "feedfacedeadbeeffeedfacedeadbeefabaddad2", c16,
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Bytes key = Hex(c.key), iv = Hex(c.iv), pt = Hex(c.pt), aad = Hex(c.aad);
    auto aead = Aes256Gcm::Create(key);
    ASSERT_TRUE(aead);
    auto sealed = aead->Seal(iv, pt, aad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(HexEncode(*sealed), c.ct + c.tag);
    auto opened = aead->Open(iv, *sealed, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, pt);

    // The in-place forms give the same bytes.
    Bytes data = pt, tag(16);
    ASSERT_TRUE(aead->SealInPlace(iv, data, tag, aad));
    EXPECT_EQ(HexEncode(data) + HexEncode(tag), c.ct + c.tag);
    ASSERT_TRUE(aead->OpenInPlace(iv, data, tag, aad));
    EXPECT_EQ(data, pt);

    // And the one-shot functions too.
    auto once = AesGcmSeal(key, iv, pt, aad);
    ASSERT_TRUE(once);
    EXPECT_EQ(*once, *sealed);
  }
}

TEST(Aes256Gcm, RejectsEveryAlteration) {
  Bytes key(32, 7), nonce(12, 9), aad = Text("header");
  Bytes pt = Text("the content of a file");
  auto aead = MUST(Aes256Gcm::Create(key));
  Bytes sealed = MUST(aead.Seal(nonce, pt, aad));

  auto expect_refused = [&](std::string what, const Bytes& k, const Bytes& n, Bytes s, const Bytes& a) {
    SCOPED_TRACE(what);
    auto r = AesGcmOpen(k, n, s, a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "message authentication failed");
  };
  for (size_t i : {size_t{0}, pt.size() - 1, pt.size(), sealed.size() - 1}) {
    Bytes s = sealed;
    s[i] ^= 0x01;
    expect_refused("bit flipped at " + std::to_string(i), key, nonce, s, aad);
  }
  expect_refused("cut tag", key, nonce, Bytes(sealed.begin(), sealed.end() - 1), aad);
  expect_refused("shorter than a tag", key, nonce, Bytes(sealed.begin(), sealed.begin() + 15), aad);
  expect_refused("other nonce", key, Bytes(12, 8), sealed, aad);
  expect_refused("other aad", key, nonce, sealed, Text("Header"));
  Bytes other_key = key;
  other_key[31] ^= 0x80;
  expect_refused("other key", other_key, nonce, sealed, aad);

  // In place: a failed open leaves no plaintext behind.
  Bytes data(sealed.begin(), sealed.end() - 16), tag(sealed.end() - 16, sealed.end());
  tag[0] ^= 1;
  EXPECT_FALSE(aead.OpenInPlace(nonce, data, tag, aad));
  EXPECT_EQ(data, Bytes(data.size(), 0));
}

TEST(Aes256Gcm, KeyMustBe32Bytes) {
  for (size_t n : {0, 16, 31, 33}) {
    auto r = Aes256Gcm::Create(Bytes(n, 1));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), "aes-256-gcm: key must be 32 bytes");
  }
}

// --- Base64 and Base32: RFC 4648, section 10.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Encode(AsBytes(c.in), Base64::kStd), c.out);
    EXPECT_EQ(Base64Encode(AsBytes(c.in), Base64::kUrl), c.out);
    std::string raw = c.out.substr(0, c.out.find('='));
    EXPECT_EQ(Base64Encode(AsBytes(c.in), Base64::kStdRaw), raw);
    EXPECT_EQ(Base64Encode(AsBytes(c.in), Base64::kUrlRaw), raw);
    for (auto [variant, text] : {std::pair{Base64::kStd, c.out}, std::pair{Base64::kUrl, c.out},
                                 std::pair{Base64::kStdRaw, raw}, std::pair{Base64::kUrlRaw, raw}}) {
      auto back = Base64Decode(text, variant);
      ASSERT_TRUE(back) << text << ": " << back.error().message();
      EXPECT_EQ(AsText(*back), c.in);
    }
  }
}

TEST(Base64, AlphabetsDiffer) {
  // 0xfb 0xff 0xbf uses both characters where the alphabets differ.
  Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64Encode(b, Base64::kStd), "+/+/");
  EXPECT_EQ(Base64Encode(b, Base64::kUrl), "-_-_");
  EXPECT_EQ(MUST(Base64Decode("-_-_", Base64::kUrlRaw)), b);
  EXPECT_FALSE(Base64Decode("-_-_", Base64::kStd));
  EXPECT_FALSE(Base64Decode("+/+/", Base64::kUrlRaw));
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    std::string text;
    Base64 variant;
    std::string error;
  } cases[] = {
      {"Zg=", Base64::kStd, "illegal base64 data at input byte 0"},      // padding missing
      {"Zg", Base64::kStd, "illegal base64 data at input byte 0"},       // padded form wanted
      {"Zg==", Base64::kStdRaw, "illegal base64 data at input byte 2"},  // no padding wanted
      {"Zh==", Base64::kStd, "illegal base64 data at input byte 1"},     // spare bits not zero
      {"Z===", Base64::kStd, "illegal base64 data at input byte 0"},     // one character holds no byte
      {"Zm9v====", Base64::kStd, "illegal base64 data at input byte 4"},
      {"Zm 9", Base64::kStd, "illegal base64 data at input byte 2"},
      {"Zm9v\n", Base64::kStdRaw, "illegal base64 data at input byte 4"},
      {"Zg=a", Base64::kStd, "illegal base64 data at input byte 2"},
      {"Z", Base64::kUrlRaw, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Base64Decode(c.text, c.variant);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Base32, Rfc4648Vectors) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "MY======"},
               {"fo", "MZXQ===="},
               {"foo", "MZXW6==="},
               {"foob", "MZXW6YQ="},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI======"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string raw = c.out.substr(0, c.out.find('='));
    EXPECT_EQ(Base32Encode(AsBytes(c.in), true), c.out);
    EXPECT_EQ(Base32Encode(AsBytes(c.in)), raw);
    EXPECT_EQ(AsText(MUST(Base32Decode(c.out, true))), c.in);
    EXPECT_EQ(AsText(MUST(Base32Decode(raw))), c.in);
  }
}

TEST(Base32, DecodingIsStrict) {
  for (std::string bad : {"my", "M1", "MZX", "MZXW6Y", "MZ======", "MY=", "MZXW6YR"}) {
    auto r = Base32Decode(bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_EQ(Base32Decode("M1").error().message(), "illegal base32 data at input byte 1");
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  Bytes a = Text("0123456789abcdef"), b = a;
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  for (size_t i : {size_t{0}, size_t{7}, size_t{15}}) {
    Bytes c = a;
    c[i] ^= 0x80;
    EXPECT_FALSE(ConstantTimeEqual(a, c)) << i;
  }
  EXPECT_FALSE(ConstantTimeEqual(a, Bytes(a.begin(), a.end() - 1)));
}

TEST(RandomBytes, FillsAndDiffers) {
  Bytes a = MUST(RandomBytes(32)), b = MUST(RandomBytes(32));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace nv::crypto
