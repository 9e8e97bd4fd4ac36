/*
 * Wraps GnuTLS for hashing, HMAC, HKDF, random bytes and AES-256-GCM, and implements hex, Base64
 * and Base32 by hand. Hash and HMAC functions return plain digests and stop the process if the
 * library fails, while operations that can fail on their input or environment return a Result. The
 * allocating and one-shot forms check sizes, make a buffer or cipher and hand over to the form
 * that does the work. The hasher and cipher classes each own one library handle, which a move
 * transfers and the destructor releases. Base64 and Base32 share one bit-packing encoder and one
 * strict decoder, differing only in alphabet and group size.
 */
#include "crypto/primitives.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstring>
#include <limits>
#include <utility>

namespace nv::crypto {
namespace {

Error GnutlsError(int rc, std::string_view what) {
  return Errorf("{}: {}", what, gnutls_strerror(rc));
}

// The GnuTLS calls below only fail for a disabled algorithm or exhausted
// memory; a process without SHA-256 cannot do anything safely, so it stops.
void MustSucceed(int rc, const char* what) {
  if (rc < 0) detail::MustFailed(GnutlsError(rc, what), what);
}

// A borrowed view for keys, salts and info: nothing is copied, so the bytes must stay alive during
// the call.
gnutls_datum_t Datum(std::span<const uint8_t> b) {
  return {const_cast<uint8_t*>(b.data()), static_cast<unsigned>(b.size())};
}

giovec_t Iov(std::span<const uint8_t> b) {
  return {const_cast<uint8_t*>(b.data()), b.size()};
}

gnutls_aead_cipher_hd_t Handle(void* h) { return static_cast<gnutls_aead_cipher_hd_t>(h); }

// One message for every failed open, so short input, a wrong key and an altered tag look the same
// to the caller.
Error AuthFailed() { return Error("message authentication failed"); }

}  // namespace

// ---------------------------------------------------------------------------

void Wipe(void* p, size_t n) {
  // gnutls_memset is used because a compiler may drop a plain memset on memory that is about to be
  // freed. The size test also keeps the null data() of an empty buffer away from it.
  if (n) gnutls_memset(p, 0, n);
}

// The old secret is wiped first, because the vector's move assignment would release its buffer
// with the contents intact. The self-assignment test matters: without it, moving an object onto
// itself would erase the secret.
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    Wipe(b_.data(), b_.size());
    b_ = std::move(o.b_);
    o.b_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { Wipe(b_.data(), b_.size()); }

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Lengths are compared openly, so only the contents are hidden from timing. Two empty spans are
  // equal.
  if (a.size() != b.size()) return false;
  // Accumulate every difference; the volatile read keeps the compiler from
  // turning the loop into an early-exit comparison.
  volatile uint8_t diff = 0;
  // For {1, 2} and {1, 3} the XORs are 0 and 1, so diff ends as 1 and the result is false; the
  // loop runs to the end either way.
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

Result<void> RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  // GNUTLS_RND_KEY is the GnuTLS level meant for long-term keys. On failure the contents of `out`
  // must not be used.
  int rc = gnutls_rnd(GNUTLS_RND_KEY, out.data(), out.size());
  if (rc < 0) return Fail(GnutlsError(rc, "random source"));
  return {};
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes b(n);
  // On failure TRY returns the error and the buffer is dropped, so a caller never receives a
  // partly filled one.
  TRY(RandomBytes(std::span<uint8_t>(b)));
  return b;
}

// ---------------------------------------------------------------------------

Digest Sha256(std::span<const uint8_t> data) {
  Digest d;
  // The digest has no defined contents until this call fills it, which is why a failure must not
  // return.
  MustSucceed(gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), d.data()), "sha-256");
  return d;
}

Sha256Hasher::Sha256Hasher() {
  gnutls_hash_hd_t h = nullptr;
  MustSucceed(gnutls_hash_init(&h, GNUTLS_DIG_SHA256), "sha-256 init");
  h_ = h;
}

// The source is left with a null handle, so only one object releases it. Update and Final do not
// test for null: a moved-from hasher may only be destroyed.
Sha256Hasher::Sha256Hasher(Sha256Hasher&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}

Sha256Hasher::~Sha256Hasher() {
  // The null output pointer discards whatever was hashed but never collected.
  if (h_) gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(h_), nullptr);
}

void Sha256Hasher::Update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  MustSucceed(gnutls_hash(static_cast<gnutls_hash_hd_t>(h_), data.data(), data.size()), "sha-256");
}

// gnutls_hash_output also resets the state, so a later Update starts a new message rather than
// continuing this one.
Digest Sha256Hasher::Final() {
  Digest d;
  gnutls_hash_output(static_cast<gnutls_hash_hd_t>(h_), d.data());
  return d;
}

Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Digest d;
  MustSucceed(gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), data.data(), data.size(), d.data()),
              "hmac-sha-256");
  return d;
}

Sha1Digest HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Sha1Digest d;
  MustSucceed(gnutls_hmac_fast(GNUTLS_MAC_SHA1, key.data(), key.size(), data.data(), data.size(), d.data()),
              "hmac-sha-1");
  return d;
}

Md5Digest Md5(std::span<const uint8_t> data) {
  Md5Digest d;
  MustSucceed(gnutls_hash_fast(GNUTLS_DIG_MD5, data.data(), data.size(), d.data()), "md5");
  return d;
}

// Salt comes first here but second in HkdfSha256, and both are byte spans, so the compiler will
// not catch a swap.
Result<SecretBytes> HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // HMAC pads a short key with zeros, so an empty salt already is the
  // "HashLen zeros" of the RFC; passing them explicitly keeps that obvious.
  static constexpr uint8_t kZeros[kSha256Size] = {};
  if (salt.empty()) salt = kZeros;
  SecretBytes prk(kSha256Size);
  gnutls_datum_t k = Datum(ikm), s = Datum(salt);
  int rc = gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &k, &s, prk.data());
  if (rc < 0) return Fail(GnutlsError(rc, "hkdf extract"));
  return prk;
}

Result<SecretBytes> HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length) {
  // HKDF numbers its output blocks with a single byte, which allows 255 blocks of 32 bytes: 8160
  // is accepted, 8161 is not.
  if (length == 0 || length > 255 * kSha256Size)
    return Fail(Errorf("hkdf expand: output length {} outside 1 to {}", length, 255 * kSha256Size));
  SecretBytes okm(length);
  gnutls_datum_t k = Datum(prk), i = Datum(info);
  int rc = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &k, &i, okm.data(), length);
  if (rc < 0) return Fail(GnutlsError(rc, "hkdf expand"));
  return okm;
}

Result<SecretBytes> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info, size_t length) {
  // Extract condenses the input key material into a 32-byte key and expand stretches that to
  // `length`. The intermediate key is a SecretBytes, so it is wiped on return.
  SecretBytes prk = TRY(HkdfExtract(salt, ikm));
  return HkdfExpand(prk.span(), info, length);
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

Result<Aes256Gcm> Aes256Gcm::Create(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(Error("aes-256-gcm: key must be 32 bytes"));
  gnutls_datum_t k = Datum(key);
  gnutls_aead_cipher_hd_t h = nullptr;
  int rc = gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_256_GCM, &k);
  if (rc < 0) return Fail(GnutlsError(rc, "aes-256-gcm init"));
  // The new object takes over the handle; from here its destructor is what releases it.
  return Aes256Gcm(h);
}

Aes256Gcm::Aes256Gcm(Aes256Gcm&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}

Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&& o) noexcept {
  if (this != &o) {
    // The handle being replaced must be released first, or it would leak. A moved-from cipher
    // holds null and is skipped.
    if (h_) gnutls_aead_cipher_deinit(Handle(h_));
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

Aes256Gcm::~Aes256Gcm() {
  if (h_) gnutls_aead_cipher_deinit(Handle(h_));
}

// Writes the ciphertext followed by the 16-byte tag, so 100 bytes of plaintext need exactly 116 of
// output. The caller supplies the nonce and must not repeat it under the same key: in GCM that
// exposes relations between plaintexts and allows forged tags.
Result<void> Aes256Gcm::SealTo(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                               std::span<uint8_t> out, std::span<const uint8_t> aad) const {
  if (out.size() != plaintext.size() + kGcmTagSize)
    return Fail(Error("aes-256-gcm encrypt: output size mismatch"));
  size_t out_len = out.size();
  int rc = gnutls_aead_cipher_encrypt(Handle(h_), nonce.data(), nonce.size(), aad.data(), aad.size(),
                                      kGcmTagSize, plaintext.data(), plaintext.size(), out.data(), &out_len);
  if (rc < 0) return Fail(GnutlsError(rc, "aes-256-gcm encrypt"));
  return {};
}

Result<Bytes> Aes256Gcm::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                              std::span<const uint8_t> aad) const {
  Bytes out(plaintext.size() + kGcmTagSize);
  TRY(SealTo(nonce, plaintext, out, aad));
  return out;
}

// Encrypts `data` over itself and writes the tag separately, for callers whose buffer has no room
// behind the message.
Result<void> Aes256Gcm::SealInPlace(std::span<const uint8_t> nonce, std::span<uint8_t> data,
                                    std::span<uint8_t> tag, std::span<const uint8_t> aad) const {
  if (tag.size() != kGcmTagSize) return Fail(Error("aes-256-gcm encrypt: tag must be 16 bytes"));
  giovec_t a = Iov(aad), d = Iov(data);
  size_t tag_len = tag.size();
  // An empty span is passed as zero vector entries instead of one entry that may hold a null
  // pointer.
  int rc = gnutls_aead_cipher_encryptv2(Handle(h_), nonce.data(), nonce.size(), &a, aad.empty() ? 0 : 1, &d,
                                        data.empty() ? 0 : 1, tag.data(), &tag_len);
  if (rc < 0) return Fail(GnutlsError(rc, "aes-256-gcm encrypt"));
  return {};
}

Result<void> Aes256Gcm::OpenTo(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                               std::span<uint8_t> out, std::span<const uint8_t> aad) const {
  // The first test has to come first: with fewer than 16 bytes the subtraction in the second would
  // wrap around.
  if (sealed.size() < kGcmTagSize || out.size() != sealed.size() - kGcmTagSize) return Fail(AuthFailed());
  // GnuTLS wants room for the tag in the output even though it writes none.
  size_t out_len = out.size();
  int rc;
  if (out.empty()) {
    // A sealed empty message is just its 16-byte tag, and `out` then may have no memory behind it.
    // The scratch buffer gives the library something to write to while the tag is still verified.
    uint8_t scratch[kGcmTagSize];
    out_len = sizeof scratch;
    rc = gnutls_aead_cipher_decrypt(Handle(h_), nonce.data(), nonce.size(), aad.data(), aad.size(), kGcmTagSize,
                                    sealed.data(), sealed.size(), scratch, &out_len);
  } else {
    rc = gnutls_aead_cipher_decrypt(Handle(h_), nonce.data(), nonce.size(), aad.data(), aad.size(), kGcmTagSize,
                                    sealed.data(), sealed.size(), out.data(), &out_len);
  }
  if (rc < 0) {
    // Bytes decrypted under a tag that did not match must not reach the caller, so the output is
    // cleared.
    Wipe(out.data(), out.size());
    return Fail(AuthFailed());
  }
  return {};
}

Result<Bytes> Aes256Gcm::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                              std::span<const uint8_t> aad) const {
  // Repeats OpenTo's length test because the allocation below subtracts first; 10 bytes minus 16
  // would ask for an enormous buffer.
  if (sealed.size() < kGcmTagSize) return Fail(AuthFailed());
  Bytes out(sealed.size() - kGcmTagSize);
  TRY(OpenTo(nonce, sealed, out, aad));
  return out;
}

// Takes ciphertext and tag apart, the counterpart of SealInPlace. On failure the ciphertext is
// gone as well, so the same buffer cannot be tried again with another key.
Result<void> Aes256Gcm::OpenInPlace(std::span<const uint8_t> nonce, std::span<uint8_t> data,
                                    std::span<const uint8_t> tag, std::span<const uint8_t> aad) const {
  if (tag.size() != kGcmTagSize) return Fail(AuthFailed());
  giovec_t a = Iov(aad), d = Iov(data);
  uint8_t t[kGcmTagSize];
  // The library takes the tag through a non-const pointer, so it gets a local copy and the
  // caller's const bytes stay untouched. The size check above makes the fixed-length copy valid.
  std::memcpy(t, tag.data(), sizeof t);
  int rc = gnutls_aead_cipher_decryptv2(Handle(h_), nonce.data(), nonce.size(), &a, aad.empty() ? 0 : 1, &d,
                                        data.empty() ? 0 : 1, t, sizeof t);
  if (rc < 0) {
    // The library decrypts before it compares tags: leave no unauthenticated
    // plaintext behind.
    Wipe(data.data(), data.size());
    return Fail(AuthFailed());
  }
  return {};
}

// Sets up and tears down a cipher for each call. For many messages under one key, keep an
// Aes256Gcm instead.
Result<Bytes> AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  auto aead = TRY(Aes256Gcm::Create(key));
  return aead.Seal(nonce, plaintext, aad);
}

Result<Bytes> AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
  // Checked before the key, so input too short to hold a tag reports an authentication failure
  // even when the key length is wrong too.
  if (sealed.size() < kGcmTagSize) return Fail(AuthFailed());
  auto aead = TRY(Aes256Gcm::Create(key));
  return aead.Open(nonce, sealed, aad);
}

// ---------------------------------------------------------------------------

std::string HexEncode(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    // High half first: 0xAF gives index 10, then 15, so "af".
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Accepts both letter cases but no prefix, spaces or separators. Empty input decodes to no bytes.
Result<Bytes> HexDecode(std::string_view s) {
  if (s.size() % 2) return Fail(Error("hex: odd length"));
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = val(s[2 * i]), lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error("hex: invalid digit"));
    // For "3F", hi is 3 and lo is 15, giving 3 << 4 | 15 = 63.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

namespace {

// Encodes `b` in groups of `bits` (6 for Base64, 5 for Base32) with the
// given alphabet; pads to a multiple of `group` characters when asked.
std::string EncodeBits(std::span<const uint8_t> b, const char* alphabet, int bits, size_t group, bool pad) {
  std::string s;
  // The digit count rounded up, plus one group as room for padding.
  s.reserve((b.size() * 8 + bits - 1) / bits + group);
  uint32_t acc = 0;
  int have = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (uint8_t c : b) {
    // Older bits may shift out of the top unharmed: fewer than `bits` are still waiting when a
    // byte arrives, so at most 13 matter.
    acc = (acc << 8) | c;
    have += 8;
    while (have >= bits) {
      have -= bits;
      s += alphabet[(acc >> have) & mask];
    }
  }
  // Fills the last digit with zero bits on the right. In Base64 the byte 0x4D first gives 77 >> 2
  // = 19, 'T'; the 2 bits left give (77 << 4) & 63 = 16, 'Q', and padding makes it "TQ==".
  if (have > 0) s += alphabet[(acc << (bits - have)) & mask];
  if (pad)
    while (s.size() % group) s += '=';
  return s;
}

// The reverse of EncodeBits. `value` maps a character to its digit or -1.
// Rejects anything but the canonical encoding.
template <typename ValueFn>
Result<Bytes> DecodeBits(std::string_view s, ValueFn value, int bits, size_t group, bool pad, std::string_view name) {
  auto illegal = [&](size_t at) { return Fail(Errorf("illegal {} data at input byte {}", name, at)); };
  size_t data_len = s.size();
  if (pad) {
    // Reports where the incomplete group starts: 6 Base64 characters give position 4.
    if (s.size() % group) return illegal(s.size() - s.size() % group);
    while (data_len > 0 && s[data_len - 1] == '=') --data_len;
    // A whole group of padding carries no data, so "====" is refused. Since the total is a
    // multiple of `group`, fewer signs than that are exactly the number the data needs.
    if (s.size() - data_len >= group) return illegal(data_len);
  }
  // Lengths a canonical encoding can have: the remainder of characters in
  // the last group must carry whole bytes plus fewer than `bits` spare bits.
  size_t rem = data_len % group;
  size_t rem_bits = rem * bits;
  // For Base64 this refuses a remainder of 1, which has only 6 bits, and accepts 2 and 3. For
  // Base32 it refuses 1, 3 and 6: three characters carry 15 bits, and the 7 spare ones would
  // include a whole unneeded character.
  if (rem && (rem_bits % 8 >= static_cast<size_t>(bits) || rem_bits < 8)) return illegal(data_len - rem);
  Bytes out;
  out.reserve(data_len * bits / 8);
  uint32_t acc = 0;
  int have = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int v = value(s[i]);
    if (v < 0) return illegal(i);
    acc = (acc << bits) | static_cast<uint32_t>(v);
    have += bits;
    // A single test is enough: at most 7 bits are waiting and a character adds at most 6, so no
    // step completes two bytes.
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<uint8_t>(acc >> have));
    }
    // Drops the bits already written out, so after the loop acc holds just the spare bits.
    acc &= (1u << have) - 1;
  }
  // "TQ==" leaves 1232 & 15 = 0 and passes, while "TR==" leaves 1233 & 15 = 1 and is refused;
  // otherwise both would decode to 0x4D. A nonzero acc implies at least one character, so the
  // subtraction cannot wrap.
  if (acc != 0) return illegal(data_len - 1);  // spare bits must be zero
  return out;
}

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Alphabet and padding are separate choices, and the encoder and decoder both ask these two
// helpers, so a variant means the same in each direction.
bool IsUrl(Base64 v) { return v == Base64::kUrl || v == Base64::kUrlRaw; }
bool IsPadded(Base64 v) { return v == Base64::kStd || v == Base64::kUrl; }

}  // namespace

std::string Base64Encode(std::span<const uint8_t> b, Base64 variant) {
  return EncodeBits(b, IsUrl(variant) ? kB64Url : kB64Std, 6, 4, IsPadded(variant));
}

Result<Bytes> Base64Decode(std::string_view s, Base64 variant) {
  const bool url = IsUrl(variant);
  // Digits 62 and 63 are accepted only in the chosen alphabet's spelling: '-' is an error in the
  // standard one and '+' in the URL one. Line breaks and spaces are errors too.
  auto value = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  return DecodeBits(s, value, 6, 4, IsPadded(variant), "base64");
}

// Five bytes fill a group of eight characters. A lone 0xFF becomes 31 and 28, "74", and padding
// extends it to "74======".
std::string Base32Encode(std::span<const uint8_t> b, bool padded) { return EncodeBits(b, kB32, 5, 8, padded); }

Result<Bytes> Base32Decode(std::string_view s, bool padded) {
  // Lower-case letters and the digits 0, 1, 8 and 9 are refused; nothing is folded to a similar
  // character.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
  };
  return DecodeBits(s, value, 5, 8, padded, "base32");
}

}  // namespace nv::crypto
