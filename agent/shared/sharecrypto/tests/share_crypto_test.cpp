#include "sharecrypto/share_crypto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fd.h"
#include "testing/testing.h"

namespace nv::crypto {
namespace {

// A content key fixed for the tests that do not involve a passphrase.
Bytes TestKey(uint8_t seed = 1) {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i);
  return k;
}

Bytes Pattern(size_t n) {
  Bytes b(n);
  uint32_t x = 12345;
  for (auto& c : b) {
    x = x * 1103515245 + 12345;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

Bytes Encrypt(std::span<const uint8_t> key, std::string_view path, std::span<const uint8_t> plain,
              int64_t start_chunk = 0) {
  SpanReader r(plain.subspan(std::min<size_t>(plain.size(), start_chunk * kChunkSize)));
  BytesWriter w;
  MUST(EncryptFileFrom(key, path, "v1", r, w, start_chunk));
  return w.take();
}

Result<Bytes> Decrypt(std::span<const uint8_t> key, std::span<const uint8_t> enc) {
  SpanReader r(enc);
  BytesWriter w;
  TRY(DecryptFile(key, r, w));
  return w.take();
}

// A reader that hands out at most `step` bytes per call, as sockets do.
class TrickleReader final : public ByteReader {
 public:
  TrickleReader(std::span<const uint8_t> data, size_t step) : data_(data), step_(step) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t step_, pos_ = 0;
};

const ErrorKind kTestBroken{"stream broken"};

// A reader that yields `data` and then fails instead of ending.
FuncReader FailingAfter(std::span<const uint8_t> data) {
  auto pos = std::make_shared<size_t>(0);
  return FuncReader([data, pos](std::span<uint8_t> buf) -> Result<size_t> {
    if (*pos == data.size()) return Fail(kTestBroken);
    size_t n = std::min(buf.size(), data.size() - *pos);
    std::copy_n(data.begin() + *pos, n, buf.begin());
    *pos += n;
    return n;
  });
}

// --- Size and offset arithmetic -------------------------------------------

TEST(EncryptedFileSize, MatchesTheFormulaAndTheRealOutput) {
  Bytes key = TestKey();
  struct Case {
    int64_t plain, encrypted;
  } cases[] = {
      {0, 0},         {1, 29},          {65535, 65563},           {65536, 65564},
      {65537, 65581}, {131072, 131116}, {200000, 200000 + 12 + 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(EncryptedFileSize(c.plain), c.encrypted);
    Bytes plain = Pattern(c.plain);
    Bytes enc = Encrypt(key, "dir/file.bin", plain);
    EXPECT_EQ(static_cast<int64_t>(enc.size()), c.encrypted);
    EXPECT_EQ(MUST(Decrypt(key, enc)), plain);
  }
  // Large sizes do not overflow: 1 TiB is 2^24 chunks.
  EXPECT_EQ(EncryptedFileSize(int64_t{1} << 40), (int64_t{1} << 40) + 12 + 16 * (int64_t{1} << 24));
}

TEST(EncryptedResumeOffset, CountsOnlyCompleteChunks) {
  struct Case {
    int64_t partial;
    ResumePoint want;
  } cases[] = {
      {0, {0, 0}},           {1, {0, 0}},           {12, {0, 0}},          {13, {0, 0}},
      {65563, {0, 0}},       {65564, {65564, 1}},   {65565, {65564, 1}},   {131115, {65564, 1}},
      {131116, {131116, 2}}, {131117, {131116, 2}}, {-5, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partial);
    EXPECT_EQ(EncryptedResumeOffset(c.partial), c.want);
  }
}

// --- File format ------------------------------------------------------------

TEST(EncryptFile, LayoutIsNonceThenSealedChunks) {
  Bytes key = TestKey();
  Bytes plain = Pattern(70000);
  Bytes enc = Encrypt(key, "docs/report.txt", plain);
  ASSERT_EQ(enc.size(), 70000u + 12 + 32);

  // The nonce is HMAC-SHA-256(K, "file:" + path + NUL + version) cut to 12
  // bytes, and chunk i is sealed under it with the last four bytes xor i
  // (big-endian).
  Digest mac = HmacSha256(key, AsBytes(std::string_view("file:docs/report.txt\0v1", 23)));
  Bytes nonce(mac.begin(), mac.begin() + 12);
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 12), nonce);
  Bytes chunk0 = MUST(AesGcmOpen(key, nonce, std::span<const uint8_t>(enc).subspan(12, 65552)));
  EXPECT_EQ(chunk0, Bytes(plain.begin(), plain.begin() + 65536));
  Bytes nonce1 = nonce;
  nonce1[11] ^= 1;
  Bytes chunk1 = MUST(AesGcmOpen(key, nonce1, std::span<const uint8_t>(enc).subspan(12 + 65552)));
  EXPECT_EQ(chunk1, Bytes(plain.begin() + 65536, plain.end()));
}

TEST(EncryptFile, NewVersionOfAFileNeverReusesTheOldNonces) {
  Bytes key = TestKey();
  Bytes v1 = Pattern(1000);
  Bytes v2 = v1;
  v2[0] ^= 0xff;
  auto encrypt = [&](std::string_view version, const Bytes& plain) {
    SpanReader r(plain);
    BytesWriter w;
    MUST(EncryptFileFrom(key, "docs/a.txt", version, r, w, 0));
    return w.take();
  };
  Bytes a = encrypt("1000:111", v1);
  Bytes b = encrypt("1000:222", v2);
  EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
  // The same version gives the same nonce: a resumed transfer continues it.
  Bytes again = encrypt("1000:111", v1);
  EXPECT_EQ(again, a);
  EXPECT_EQ(MUST(Decrypt(key, b)), v2);
}

TEST(EncryptFile, DeterministicPerPathAndContent) {
  Bytes key = TestKey();
  Bytes plain = Pattern(1000);
  Bytes a = Encrypt(key, "a/x.txt", plain);
  EXPECT_EQ(Encrypt(key, "a/x.txt", plain), a);
  EXPECT_NE(Encrypt(key, "b/x.txt", plain), a);
  EXPECT_NE(Encrypt(TestKey(2), "a/x.txt", plain), a);
}

// Resuming from chunk k must produce exactly the tail of the full encryption,
// which is what lets a sender append to a host's partial file. The plaintext
// comes from a real file whose read position moves to 65,536 × k, as a
// sender does it.
TEST(EncryptFile, ResumeFromChunkIsTheTailOfTheFullEncryption) {
  testing::TempDir dir;
  Bytes key = TestKey();
  Bytes plain = Pattern(200000);
  testing::WriteFile(dir / "src", AsText(plain));
  Bytes full = Encrypt(key, "big/file", plain);
  ASSERT_EQ(full.size(), 200000u + 12 + 64);

  for (int64_t k : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(k);
    UniqueFd fd(::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::lseek(fd.get(), k * kChunkSize, SEEK_SET), k * kChunkSize);
    FdReader r(fd.get());
    BytesWriter w;
    ASSERT_TRUE(EncryptFileFrom(key, "big/file", "v1", r, w, k));
    size_t from = k == 0 ? 0 : std::min<size_t>(full.size(), 12 + 65552 * k);
    EXPECT_EQ(w.bytes(), Bytes(full.begin() + from, full.end()));
    if (k > 0 && from < full.size()) {
      // The aligned offset of a partial file holding the first k chunks.
      EXPECT_EQ(EncryptedResumeOffset(12 + 65552 * k + 100).offset, static_cast<int64_t>(from));
    }
  }
  // The spelled-out case: start chunk 2 after moving to byte 131,072 gives
  // the last 200,000 + 12 + 64 − 131,116 bytes.
  Bytes tail = Encrypt(key, "big/file", plain, 2);
  EXPECT_EQ(tail.size(), 200000u + 12 + 64 - 131116);
}

TEST(EncryptFile, SurvivesShortReadsAndRoundTripsThroughFiles) {
  testing::TempDir dir;
  Bytes key = TestKey();
  Bytes plain = Pattern(3 * 65536 + 17);
  TrickleReader slow(plain, 1000);
  BytesWriter enc;
  ASSERT_TRUE(EncryptFileFrom(key, "p", "v1", slow, enc, 0));
  EXPECT_EQ(enc.bytes(), Encrypt(key, "p", plain));

  // Encrypted file on disk, decrypted through descriptors, one odd-sized
  // read at a time.
  testing::WriteFile(dir / "enc", AsText(enc.bytes()));
  UniqueFd in(::open((dir / "enc").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open((dir / "plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(in && out);
  FdReader fr(in.get());
  FdWriter fw(out.get());
  ASSERT_TRUE(DecryptFile(key, fr, fw));
  out.reset();
  EXPECT_EQ(testing::ReadFileOr(dir / "plain"), std::string(AsText(plain)));

  TrickleReader slow_enc(enc.bytes(), 4097);
  BytesWriter back;
  ASSERT_TRUE(DecryptFile(key, slow_enc, back));
  EXPECT_EQ(back.bytes(), plain);
}

// Memory sources and sinks lend their bytes (no copies); other readers and
// writers go through the chunk buffer. Every pairing writes the same bytes.
TEST(EncryptFile, EveryReaderAndWriterPairingAgrees) {
  Bytes key = TestKey();
  Bytes plain = Pattern(2 * 65536 + 999);
  Bytes want = Encrypt(key, "x/y", plain);
  enum { kSpan, kTrickle } readers[] = {kSpan, kTrickle};
  enum { kBytes, kFixed } writers[] = {kBytes, kFixed};
  for (auto rk : readers) {
    for (auto wk : writers) {
      SCOPED_TRACE(::testing::Message() << "reader " << rk << " writer " << wk);
      auto run = [&](std::span<const uint8_t> input, auto&& fn) -> Bytes {
        SpanReader span_r(input);
        TrickleReader trickle_r(input, 10000);
        ByteReader& r = rk == kSpan ? static_cast<ByteReader&>(span_r) : trickle_r;
        BytesWriter bytes_w;
        Bytes fixed(input.size() + 1000);
        SpanWriter span_w(fixed);
        ByteWriter& w = wk == kBytes ? static_cast<ByteWriter&>(bytes_w) : span_w;
        EXPECT_TRUE(fn(r, w));
        if (wk == kBytes) return bytes_w.take();
        fixed.resize(span_w.written());
        return fixed;
      };
      Bytes enc = run(plain, [&](ByteReader& r, ByteWriter& w) { return EncryptFileFrom(key, "x/y", "v1", r, w, 0); });
      EXPECT_EQ(enc, want);
      Bytes dec = run(want, [&](ByteReader& r, ByteWriter& w) { return DecryptFile(key, r, w); });
      EXPECT_EQ(dec, plain);
    }
  }
}

TEST(DecryptFile, FailedChunkLeavesNothingInAMemorySink) {
  Bytes key = TestKey();
  Bytes plain = Pattern(3 * 65536);
  Bytes enc = Encrypt(key, "f", plain);
  enc[12 + 2 * 65552 + 7] ^= 1;  // chunk 2
  Bytes out(plain.size(), 0xee);
  SpanReader r(enc);
  SpanWriter w(out);
  auto res = DecryptFile(key, r, w);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "chunk 2 : message authentication failed");
  EXPECT_EQ(w.written(), 2u * 65536);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 2 * 65536), Bytes(plain.begin(), plain.begin() + 2 * 65536));
  // The range chunk 2 was opened into holds no unauthenticated plaintext.
  EXPECT_EQ(Bytes(out.begin() + 2 * 65536, out.end()), Bytes(65536, 0));
}

TEST(DecryptFile, FailuresNameTheirPlace) {
  Bytes key = TestKey();
  Bytes plain = Pattern(200000);  // chunks 0 to 3, the last one short
  Bytes enc = Encrypt(key, "f", plain);
  auto cut = [&](size_t n) { return Bytes(enc.begin(), enc.begin() + n); };
  auto flipped = [&](size_t at) {
    Bytes b = enc;
    b[at] ^= 0x10;
    return b;
  };
  Bytes swapped = enc;  // chunks 0 and 1 exchanged
  std::swap_ranges(swapped.begin() + 12, swapped.begin() + 12 + 65552, swapped.begin() + 12 + 65552);

  struct Case {
    std::string name;
    Bytes key, input;
    std::string error;
  } cases[] = {
      {"last chunk lost its final byte", key, cut(enc.size() - 1), "chunk 3 : message authentication failed"},
      {"last chunk down to 15 bytes", key, cut(12 + 3 * 65552 + 15), "chunk 3 : message authentication failed"},
      {"byte altered in chunk 1", key, flipped(12 + 65552 + 5), "chunk 1 : message authentication failed"},
      {"nonce altered", key, flipped(3), "chunk 0 : message authentication failed"},
      {"chunks reordered", key, swapped, "chunk 0 : message authentication failed"},
      {"wrong key", TestKey(9), enc, "chunk 0 : message authentication failed"},
      {"nonce cut short", key, cut(5), "file nonce: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpanReader r(c.input);
    BytesWriter w;
    auto res = DecryptFile(c.key, r, w);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.error);
  }

  // Chunks before the damaged one were delivered, nothing of the damaged one.
  Bytes damaged = flipped(12 + 2 * 65552 + 1);
  SpanReader r(damaged);
  BytesWriter w;
  ASSERT_FALSE(DecryptFile(key, r, w));
  EXPECT_EQ(w.bytes(), Bytes(plain.begin(), plain.begin() + 2 * 65536));
}

TEST(DecryptFile, EmptyInputAndBareNonce) {
  Bytes key = TestKey();
  EXPECT_EQ(MUST(Decrypt(key, {})), Bytes{});
  EXPECT_EQ(Encrypt(key, "empty", {}), Bytes{});
  // A file cut at a chunk border decrypts to the chunks before the cut; the
  // format has no length field, so this is for callers to catch by size.
  Bytes enc = Encrypt(key, "f", Pattern(70000));
  EXPECT_EQ(MUST(Decrypt(key, Bytes(enc.begin(), enc.begin() + 12))), Bytes{});
}

TEST(DecryptFile, ReadAndWriteFailures) {
  Bytes key = TestKey();
  Bytes enc = Encrypt(key, "f", Pattern(100000));

  {  // before the first byte: the reader's error unchanged
    auto r = FailingAfter({});
    BytesWriter w;
    auto res = DecryptFile(key, r, w);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), &kTestBroken);
    EXPECT_EQ(res.error().message(), "stream broken");
  }
  {  // inside the nonce
    auto r = FailingAfter(std::span<const uint8_t>(enc).first(4));
    BytesWriter w;
    auto res = DecryptFile(key, r, w);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(kTestBroken));
    EXPECT_EQ(res.error().message(), "file nonce: stream broken");
  }
  {  // inside a chunk: unchanged, and the broken chunk is not written
    auto r = FailingAfter(std::span<const uint8_t>(enc).first(12 + 65552 + 100));
    BytesWriter w;
    auto res = DecryptFile(key, r, w);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), &kTestBroken);
    EXPECT_EQ(w.bytes().size(), 65536u);
  }
  {  // the writer's failure is returned
    SpanReader r(enc);
    FuncWriter w([](std::span<const uint8_t>) -> Result<void> { return Fail(kTestBroken); });
    auto res = DecryptFile(key, r, w);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), &kTestBroken);
  }
}

TEST(EncryptFile, ReadAndWriteFailures) {
  Bytes key = TestKey();
  Bytes plain = Pattern(100000);
  {
    auto r = FailingAfter(std::span<const uint8_t>(plain).first(70000));
    BytesWriter w;
    auto res = EncryptFileFrom(key, "f", "v1", r, w, 0);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), &kTestBroken);
    // The complete first chunk went out; the broken second one did not.
    EXPECT_EQ(w.bytes().size(), 12u + 65552);
  }
  {
    SpanReader r(plain);
    FuncWriter w([](std::span<const uint8_t>) -> Result<void> { return Fail(kTestBroken); });
    auto res = EncryptFileFrom(key, "f", "v1", r, w, 0);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), &kTestBroken);
  }
  {
    SpanReader r(plain);
    BytesWriter w;
    EXPECT_FALSE(EncryptFileFrom(key, "f", "v1", r, w, -1));
    EXPECT_FALSE(EncryptFileFrom(Bytes(16, 1), "f", "v1", r, w, 0));  // not a 32-byte key
  }
}

// --- Names and tokens ---------------------------------------------------------

TEST(EncryptName, RoundTripAndDeterminism) {
  Bytes key = TestKey();
  for (std::string name : std::vector<std::string>{"report.txt", "", "Été 2024 — photos ✓", std::string(300, 'x')}) {
    SCOPED_TRACE(name);
    std::string path = "docs/" + name;
    std::string enc = MUST(EncryptName(key, name, path));
    EXPECT_EQ(enc.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    Bytes raw = MUST(Base64Decode(enc, Base64::kUrlRaw));
    ASSERT_EQ(raw.size(), 12 + name.size() + 16);
    Digest mac = HmacSha256(key, AsBytes("name:" + path));
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 12), Bytes(mac.begin(), mac.begin() + 12));
    EXPECT_EQ(MUST(DecryptName(key, enc)), name);
    EXPECT_EQ(MUST(EncryptName(key, name, path)), enc);
    EXPECT_NE(MUST(EncryptName(key, name, "other/" + name)), enc);
  }
}

TEST(DecryptName, Failures) {
  Bytes key = TestKey();
  std::string enc = MUST(EncryptName(key, "report.txt", "report.txt"));
  std::string altered = enc;
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    Bytes key;
    std::string text;
    std::string error;
  } cases[] = {
      {"standard alphabet", key, "ab+c", "invalid name (base64): illegal base64 data at input byte 2"},
      {"padding", key, enc + "=", "invalid name (base64): illegal base64 data at input byte " +
                                      std::to_string(enc.size())},
      {"too short", key, Base64Encode(Bytes(11, 1), Base64::kUrlRaw), "name too short"},
      {"nonce only", key, Base64Encode(Bytes(12, 1), Base64::kUrlRaw),
       "name decryption: message authentication failed"},
      {"altered", key, altered, "name decryption: message authentication failed"},
      {"wrong key", TestKey(3), enc, "name decryption: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecryptName(c.key, c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(PathToken, IsBase32OfTheTruncatedHmac) {
  Bytes key = TestKey();
  std::string t = PathToken(key, "docs/report.txt");
  Digest mac = HmacSha256(key, AsBytes("path:docs/report.txt"));
  EXPECT_EQ(t, Base32Encode(std::span<const uint8_t>(mac).first(10)));
  EXPECT_EQ(t.size(), 16u);
  EXPECT_TRUE(IsPathToken(t));
  EXPECT_EQ(PathToken(key, "docs/report.txt"), t);
  EXPECT_NE(PathToken(key, "docs/report.txT"), t);
  EXPECT_NE(PathToken(TestKey(2), "docs/report.txt"), t);
}

TEST(RelPathToken, ReplacesEachComponentByItsCumulativeToken) {
  Bytes key = TestKey();
  auto tok = [&](std::string_view p) { return PathToken(key, p); };
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {".", "."},
      {"a", tok("a")},
      {"a/b", tok("a") + "/" + tok("a/b")},
      {"a/b/c", tok("a") + "/" + tok("a/b") + "/" + tok("a/b/c")},
      {"a//b", tok("a") + "/" + tok("a/") + "/" + tok("a//b")},
      {"a/", tok("a") + "/" + tok("a/")},
      {"/a", tok("") + "/" + tok("/a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RelPathToken(key, c.in), c.out);
  }
  EXPECT_NE(tok("a/b"), tok("b"));  // the same name elsewhere is another token
}

TEST(IsPathToken, Shape) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"ABCDEFGHIJKLMNOP", true}, {"QRSTUVWXYZ234567", true}, {"ABCDEFGHIJKLMNOp", false},
      {"ABCDEFGHIJKLMNO1", false}, {"ABCDEFGHIJKLMNO0", false}, {"ABCDEFGHIJKLMNO8", false},
      {"ABCDEFGHIJKLMNO=", false}, {"ABCDEFGHIJKLMNO", false}, {"ABCDEFGHIJKLMNOPQ", false},
      {"", false},                 {"report.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPathToken(c.name), c.want) << c.name;
}

// --- Parameter file and key wrapping -----------------------------------------

class CryptoConfigTest : public ::testing::Test {
 protected:
  // One Argon2id run (64 MiB) per unlock: the suite shares one share.
  static void SetUpTestSuite() {
    auto made = NewCryptoConfig("correct horse");
    ASSERT_TRUE(made) << made.error().message();
    config_ = new CryptoConfig(made->first);
    key_ = new SecretBytes(std::move(made->second));
  }
  static void TearDownTestSuite() {
    delete config_;
    delete key_;
  }
  static CryptoConfig* config_;
  static SecretBytes* key_;
};
CryptoConfig* CryptoConfigTest::config_ = nullptr;
SecretBytes* CryptoConfigTest::key_ = nullptr;

TEST_F(CryptoConfigTest, NewConfigHasTheFixedParametersAndAFreshKey) {
  const CryptoConfig& c = *config_;
  EXPECT_EQ(c.version, 2);
  EXPECT_EQ(c.kdf, "argon2id");
  EXPECT_EQ(c.time, 1u);
  EXPECT_EQ(c.memory, 65536u);
  EXPECT_EQ(c.threads, 4);
  EXPECT_EQ(c.salt.size(), 24u);
  EXPECT_EQ(MUST(Base64Decode(c.salt, Base64::kStd)).size(), 16u);
  EXPECT_EQ(c.wrapped_key.size(), 80u);
  EXPECT_EQ(MUST(Base64Decode(c.wrapped_key, Base64::kStd)).size(), 60u);
  EXPECT_EQ(key_->size(), 32u);
  EXPECT_EQ(MUST(ParseCryptoConfig(c.Marshal())), c);
}

TEST(CryptoConfig, MarshalIsCompactInTheFixedKeyOrder) {
  CryptoConfig c{.version = 2,
                 .kdf = "argon2id",
                 .salt = "AAECAwQFBgcICQoLDA0ODw==",
                 .time = 1,
                 .memory = 65536,
                 .threads = 4,
                 .wrapped_key = "w+/="};
  EXPECT_EQ(c.Marshal(),
            R"({"version":2,"kdf":"argon2id","salt":"AAECAwQFBgcICQoLDA0ODw==","time":1,"memory":65536,)"
            R"("threads":4,"wrapped_key":"w+/="})");
  EXPECT_EQ(MUST(ParseCryptoConfig(c.Marshal())), c);
}

TEST(CryptoConfig, ParseIgnoresUnknownKeysAndChecksTypes) {
  auto c = ParseCryptoConfig(R"({"future":[1,2],"threads":255,"time":4294967295,"version":7})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->threads, 255);
  EXPECT_EQ(c->time, 4294967295u);
  EXPECT_EQ(c->version, 7);
  EXPECT_EQ(c->kdf, "");

  struct Case {
    std::string json, error;
  } bad[] = {
      {R"({"threads":256})", R"(json: field "threads" must be an unsigned 8-bit integer, not 256)"},
      {R"({"memory":-1})", R"(json: field "memory" must be an unsigned 32-bit integer, not -1)"},
      {R"({"time":4294967296})", R"(json: field "time" must be an unsigned 32-bit integer, not 4294967296)"},
      {R"({"version":2.5})", R"(json: field "version" must be an integer, not number)"},
      {R"({"version":"2"})", R"(json: field "version" must be an integer, not string)"},
      {R"({"salt":5})", R"(json: field "salt" must be a string, not number)"},
      {R"([1])", "json: crypto configuration must be an object, not array"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.json);
    auto r = ParseCryptoConfig(b.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.error);
  }
  EXPECT_FALSE(ParseCryptoConfig(R"({"version":2)"));  // the parser's own error
}

TEST_F(CryptoConfigTest, UnwrapWithThePassphrase) {
  auto key = UnwrapKey(*config_, "correct horse");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(ConstantTimeEqual(key->span(), key_->span()));

  // Exactly the bytes, no trimming or normalisation.
  for (std::string wrong : {"correct horse ", "Correct horse"}) {
    auto r = UnwrapKey(*config_, wrong);
    ASSERT_FALSE(r) << wrong;
    EXPECT_TRUE(Wrapf(r.error(), "unlocking share {}: {}", "docs").is(kWrongPassphrase));
    EXPECT_EQ(r.error().message(), "incorrect passphrase");
  }
}

// Every case here fails before Argon2id allocates anything, so a config
// written out by hand does.
TEST(CryptoConfig, FormatAndParameterFailures) {
  const CryptoConfig base{.version = 2,
                          .kdf = "argon2id",
                          .salt = "AAECAwQFBgcICQoLDA0ODw==",
                          .time = 1,
                          .memory = 65536,
                          .threads = 4,
                          .wrapped_key = std::string(80, 'A')};
  auto with = [&](auto change) {
    CryptoConfig c = base;
    change(c);
    return c;
  };
  // A newer format is refused before any derivation: with an unsupported
  // KDF and absurd costs, reaching the derivation would fail differently.
  CryptoConfig newer = with([](CryptoConfig& c) {
    c.version = 3;
    c.kdf = "scrypt";
    c.memory = 0xffffffff;
  });
  auto r = UnwrapKey(newer, "correct horse");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kDataTooNew));
  EXPECT_EQ(r.error().message(),
            "written by a newer version of Nuvela: update Nuvela on this machine (encryption format 3, this "
            "version knows 2)");
  EXPECT_TRUE(UnwrapKey(with([](CryptoConfig& c) { c.version = 40; }), "x").error().is(kDataTooNew));

  struct Case {
    std::string name;
    CryptoConfig config;
    std::string error;
  } cases[] = {
      {"version 1", with([](CryptoConfig& c) { c.version = 1; }),
       "encrypted share in an unsupported format (recreate it)"},
      {"version 0", with([](CryptoConfig& c) { c.version = 0; }),
       "encrypted share in an unsupported format (recreate it)"},
      {"no wrapped key", with([](CryptoConfig& c) { c.wrapped_key.clear(); }),
       "encrypted share in an unsupported format (recreate it)"},
      {"other kdf", with([](CryptoConfig& c) { c.kdf = "Argon2id"; }), "unsupported KDF: Argon2id"},
      {"salt not base64", with([](CryptoConfig& c) { c.salt = "!!!!"; }),
       "invalid KDF salt: illegal base64 data at input byte 0"},
      {"salt too short for argon2", with([](CryptoConfig& c) { c.salt = "AAAA"; }),
       "argon2id: Salt is too short"},
      {"no lanes", with([](CryptoConfig& c) { c.threads = 0; }), "argon2id: Too few lanes"},
      {"memory beyond reason", with([](CryptoConfig& c) { c.memory = 0xffffffff; }),
       "unsupported KDF parameters (time 1, memory 4294967295 KiB, threads 4)"},
      {"passes beyond reason", with([](CryptoConfig& c) { c.time = 1000000; }),
       "unsupported KDF parameters (time 1000000, memory 65536 KiB, threads 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = UnwrapKey(c.config, "correct horse");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.error);
    EXPECT_FALSE(res.error().is(kWrongPassphrase));
  }
}

TEST_F(CryptoConfigTest, DamagedWrappedKeyReadsAsWrongPassphrase) {
  std::string altered = config_->wrapped_key.substr(0, 76) + "AAA=";
  for (std::string wrapped : std::vector<std::string>{"not base64!", "AAAA", altered}) {
    CryptoConfig c = *config_;
    c.wrapped_key = wrapped;
    auto r = UnwrapKey(c, "correct horse");
    ASSERT_FALSE(r) << wrapped;
    EXPECT_TRUE(r.error().is(kWrongPassphrase)) << r.error().message();
  }
}

TEST_F(CryptoConfigTest, RewrapChangesOnlyTheWrappedKey) {
  auto re = RewrapKey(*config_, "correct horse", "battery staple");
  ASSERT_TRUE(re) << re.error().message();
  EXPECT_NE(re->wrapped_key, config_->wrapped_key);
  CryptoConfig same = *re;
  same.wrapped_key = config_->wrapped_key;
  EXPECT_EQ(same, *config_);  // salt, time, memory, threads, kdf, version kept

  auto key = UnwrapKey(*re, "battery staple");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(ConstantTimeEqual(key->span(), key_->span()));
  auto old = UnwrapKey(*re, "correct horse");
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().is(kWrongPassphrase));

  auto wrong = RewrapKey(*config_, "not it", "battery staple");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(kWrongPassphrase));
}

}  // namespace
}  // namespace nv::crypto
