// Cryptographic primitives, one door to GnuTLS (and libargon2) for the whole
// system. No GnuTLS or libargon2 type leaves this unit. Secrets are held in
// `SecretBytes`, which wipes its memory on destruction.
//
// What is here: the random source, SHA-256, HMAC-SHA-256, HKDF-SHA-256,
// Argon2id, AES-256-GCM (one-shot and with a reusable key for streams),
// constant-time comparison, and the text encodings that carry keys and
// names: hexadecimal, Base64 (standard and URL-safe, with or without
// padding) and Base32 (RFC 4648 alphabet).
//
// Usage:
//
//   auto kek = TRY(crypto::Argon2id(crypto::AsBytes(pass), salt, {.time = 1, .memory_kib = 65536, .threads = 4}, 32));
//   auto aead = TRY(crypto::Aes256Gcm::Create(kek.span()));
//   auto sealed = TRY(aead.Seal(nonce, plaintext));
//   std::string text = crypto::Base64Encode(sealed, crypto::Base64::kStd);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nv::crypto {

using Bytes = std::vector<uint8_t>;

// A byte buffer that is zeroed before its memory is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) {}
  explicit SecretBytes(Bytes b) : b_(std::move(b)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes();

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::span<const uint8_t> span() const { return b_; }
  std::span<uint8_t> span() { return b_; }
  // The bytes as text (a PEM block, a passphrase).
  std::string_view view() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }
  // An explicit copy (the type is not copyable by accident).
  SecretBytes Clone() const { return SecretBytes(Bytes(b_)); }

 private:
  Bytes b_;
};

// Overwrites memory in a way the compiler cannot drop.
void Wipe(void* p, size_t n);

// True when `a` and `b` have the same length and the same bytes. The time
// taken depends on the length only, never on where the bytes differ, so it
// is the comparison to use for tags, verifiers and keys.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// ---------------------------------------------------------------------------
// Random source

// Fills `out` from the system's cryptographic random source.
Result<void> RandomBytes(std::span<uint8_t> out);
Result<Bytes> RandomBytes(size_t n);

// ---------------------------------------------------------------------------
// Hashes and MACs

inline constexpr size_t kSha256Size = 32;
using Digest = std::array<uint8_t, kSha256Size>;

// SHA-256 of `data`.
Digest Sha256(std::span<const uint8_t> data);

// SHA-256 over data given in pieces (a file read in chunks, a download).
//   Sha256Hasher h; h.Update(a); h.Update(b); Digest d = h.Final();
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& o) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) = delete;
  ~Sha256Hasher();
  void Update(std::span<const uint8_t> data);
  // The digest of everything given so far; the hasher starts over afterwards.
  Digest Final();

 private:
  void* h_ = nullptr;  // gnutls_hash_hd_t
};

// HMAC-SHA-256 of `data` under `key` (any length; RFC 2104).
Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// The two digests the STUN and TURN protocols are built on (RFC 8489,
// RFC 8656): MESSAGE-INTEGRITY is HMAC-SHA-1, its long-term key is the MD5
// of "user:realm:password", and time-limited relay passwords are HMAC-SHA-1
// of the user name under the relay's shared secret. Nothing else in the
// system uses them.
using Sha1Digest = std::array<uint8_t, 20>;
using Md5Digest = std::array<uint8_t, 16>;
Sha1Digest HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data);
Md5Digest Md5(std::span<const uint8_t> data);

// HKDF with SHA-256 (RFC 5869). `HkdfExtract` gives the pseudorandom key
// (an empty salt stands for 32 zero bytes); `HkdfExpand` stretches it to
// `length` bytes (at most 255 × 32). `HkdfSha256` is both steps.
Result<SecretBytes> HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
Result<SecretBytes> HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length);
Result<SecretBytes> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info, size_t length);

// ---------------------------------------------------------------------------
// AES-256-GCM with a 12-byte nonce and a 16-byte tag

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// A 32-byte key set up once and used for many messages; the key schedule is
// released (and wiped by the library) on destruction. Move-only.
//
//   auto aead = TRY(Aes256Gcm::Create(key));
//   TRY(aead.SealInPlace(nonce, chunk, tag));   // chunk now ciphertext
class Aes256Gcm {
 public:
  // Fails when `key` is not 32 bytes or the library refuses it.
  static Result<Aes256Gcm> Create(std::span<const uint8_t> key);
  Aes256Gcm(Aes256Gcm&& o) noexcept;
  Aes256Gcm& operator=(Aes256Gcm&& o) noexcept;
  ~Aes256Gcm();

  // Ciphertext followed by the tag (plaintext.size() + 16 bytes).
  Result<Bytes> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                     std::span<const uint8_t> aad = {}) const;
  // Same into `out`, which must hold plaintext.size() + 16 bytes.
  Result<void> SealTo(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                      std::span<uint8_t> out, std::span<const uint8_t> aad = {}) const;
  // Encrypts `data` where it lies and writes the tag to `tag` (16 bytes).
  Result<void> SealInPlace(std::span<const uint8_t> nonce, std::span<uint8_t> data,
                           std::span<uint8_t> tag, std::span<const uint8_t> aad = {}) const;

  // The plaintext of `sealed` (ciphertext then tag). Fails with "message
  // authentication failed" when the tag does not verify, and then reveals
  // nothing of the content.
  Result<Bytes> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                     std::span<const uint8_t> aad = {}) const;
  // Same into `out`, which must hold sealed.size() − 16 bytes.
  Result<void> OpenTo(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                      std::span<uint8_t> out, std::span<const uint8_t> aad = {}) const;
  // Decrypts `data` where it lies after checking `tag` against it; on a
  // failure `data` holds no plaintext.
  Result<void> OpenInPlace(std::span<const uint8_t> nonce, std::span<uint8_t> data,
                           std::span<const uint8_t> tag, std::span<const uint8_t> aad = {}) const;

 private:
  explicit Aes256Gcm(void* h) : h_(h) {}
  void* h_ = nullptr;  // gnutls_aead_cipher_hd_t
};

// One-shot forms of the above for single messages.
Result<Bytes> AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> plaintext, std::span<const uint8_t> aad = {});
// Fails (without detail) when the tag does not verify.
Result<Bytes> AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> sealed, std::span<const uint8_t> aad = {});

// ---------------------------------------------------------------------------
// Text encodings

// Lower-case hexadecimal.
std::string HexEncode(std::span<const uint8_t> b);
Result<Bytes> HexDecode(std::string_view s);

// Base64 variants of RFC 4648: the standard alphabet (+ /) or the URL-safe
// one (- _), with "=" padding or without.
enum class Base64 {
  kStd,       // standard alphabet, padded (section 4)
  kStdRaw,    // standard alphabet, no padding
  kUrl,       // URL-safe alphabet, padded (section 5)
  kUrlRaw,    // URL-safe alphabet, no padding
};
std::string Base64Encode(std::span<const uint8_t> b, Base64 variant);
// Strict: only the variant's alphabet, padding exactly as the variant wants
// it, no whitespace, and unused trailing bits zero (the canonical form). The
// error reads "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view s, Base64 variant);

// Base32 with the RFC 4648 alphabet (A–Z, 2–7), without padding, as path
// tokens use it. `padded` adds or expects the "=" padding of section 6.
std::string Base32Encode(std::span<const uint8_t> b, bool padded = false);
// Strict like Base64Decode (upper-case letters only); "illegal base32 data at
// input byte N".
Result<Bytes> Base32Decode(std::string_view s, bool padded = false);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace nv::crypto
