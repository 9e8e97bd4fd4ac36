/*
 * Turns a passphrase into a share's content key and uses that key to hide names, paths and file
 * contents. The passphrase side wraps a random content key under an Argon2id key and unwraps it
 * again; the entry side works with the content key alone. There, HMAC over a labelled path yields
 * tokens and nonces, and AES-GCM does the sealing. File data passes in 64 KiB chunks, each sealed
 * under the file nonce combined with the chunk index, so a transfer can resume at a chunk border.
 * The functions share no state between calls.
 */
#include "sharecrypto/share_crypto.h"

#include "sharecrypto/argon2id.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "base/json.h"

namespace nv::crypto {
namespace {

constexpr size_t kContentKeySize = 32;
constexpr size_t kSaltSize = 16;
constexpr std::string_view kKdfArgon2id = "argon2id";

// Parameters a new share gets: one pass over 64 MiB with 4 lanes keeps an
// unlock well under a second on an ordinary desktop while making every
// passphrase guess cost the same 64 MiB.
constexpr uint32_t kDefaultTime = 1;
constexpr uint32_t kDefaultMemoryKib = 65536;
constexpr uint8_t kDefaultThreads = 4;

// The parameter file comes from the hosting agent, which the encryption does
// not trust. Its Argon2id parameters decide how much memory and time an
// unlock takes, so values far beyond anything this program writes are
// refused rather than followed into an allocation of terabytes or a
// derivation of days.
constexpr uint32_t kMaxTime = 16;
constexpr uint32_t kMaxMemoryKib = 1u << 20;  // 1 GiB

using Nonce = std::array<uint8_t, kGcmNonceSize>;

// The first 12 bytes of HMAC-SHA-256(key, label): deterministic nonces that
// depend on the entry's path, so that equal names or contents at different
// places never share one.
Nonce Hmac12(std::span<const uint8_t> key, std::string_view prefix, std::string_view path) {
  // The prefix keeps the uses of the one HMAC key apart: "name:" and "file:" here, "path:" in
  // PathToken. The same path therefore gives an unrelated value for each use.
  std::string label;
  label.reserve(prefix.size() + path.size());
  label.append(prefix).append(path);
  Digest d = HmacSha256(key, AsBytes(label));
  Nonce n;
  std::copy_n(d.begin(), n.size(), n.begin());
  return n;
}

// XORs the index, high byte first, into the last four bytes of the file nonce. Different indexes
// always give different nonces, and index 0 leaves the file nonce as it is. Index 258 (0x0102)
// changes n[10] by 1 and n[11] by 2. Sealing and opening must agree on this exactly.
Nonce ChunkNonce(const Nonce& file_nonce, uint32_t index) {
  Nonce n = file_nonce;
  n[8] ^= static_cast<uint8_t>(index >> 24);
  n[9] ^= static_cast<uint8_t>(index >> 16);
  n[10] ^= static_cast<uint8_t>(index >> 8);
  n[11] ^= static_cast<uint8_t>(index);
  return n;
}

// The one chunk buffer of a file transfer, wiped when the transfer ends so
// that no plaintext of the file stays behind in freed memory.
class ChunkBuffer {
 public:
  // Sized for a sealed chunk, 65,552 bytes, so that the tag fits behind 65,536 bytes of plaintext.
  ChunkBuffer() : b_(kSealedChunkSize) {}
  ~ChunkBuffer() { Wipe(b_.data(), b_.size()); }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  std::span<uint8_t> span() { return b_; }

 private:
  // Must never grow: a reallocation would free the old block without wiping it.
  std::vector<uint8_t> b_;
};

// ---------------------------------------------------------------------------
// JSON fields of the parameter file

Error FieldError(std::string_view key, std::string_view want, const Json& got) {
  return Errorf("json: field {:?} must be {}, not {}", std::string(key), want, got.type_name());
}

// An absent key and an explicit null both give nullopt, which leaves the default to the caller. A
// fraction such as 1.5 is an error, not rounded.
Result<std::optional<int64_t>> IntField(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // is_number_integer is also true for unsigned values, so these are excluded here and get their
  // own range check below. Otherwise 2^63 would turn negative in the conversion.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Fail(FieldError(key, "a 64-bit integer", *it));
    return static_cast<int64_t>(u);
  }
  return Fail(FieldError(key, "an integer", *it));
}

template <typename T>
Result<T> UnsignedField(const Json& obj, std::string_view key, std::string_view want) {
  // The range is checked on the 64-bit value before narrowing. A "threads" of 256 is refused for
  // uint8_t instead of wrapping to 0.
  auto v = TRY(IntField(obj, key));
  if (!v) return T{0};
  if (*v < 0 || static_cast<uint64_t>(*v) > std::numeric_limits<T>::max())
    return Fail(Errorf("json: field {:?} must be {}, not {}", std::string(key), want, *v));
  return static_cast<T>(*v);
}

// ---------------------------------------------------------------------------
// Key wrapping

Result<SecretBytes> DeriveKek(const CryptoConfig& config, std::string_view passphrase) {
  if (config.kdf != kKdfArgon2id) return Fail(Errorf("unsupported KDF: {}", config.kdf));
  Bytes salt = TRY_CTX(Base64Decode(config.salt, Base64::kStd), "invalid KDF salt: {}");
  // Has to come before the derivation, which allocates the memory asked for. Threads need no limit
  // here because the field's type ends at 255. Zeros left by missing fields pass this check and
  // are refused by libargon2.
  if (config.time > kMaxTime || config.memory > kMaxMemoryKib)
    return Fail(Errorf("unsupported KDF parameters (time {}, memory {} KiB, threads {})", config.time,
                       config.memory, config.threads));
  return Argon2id(AsBytes(passphrase), salt,
                  {.time = config.time, .memory_kib = config.memory, .threads = config.threads}, kContentKeySize);
}

// Produces nonce (12), sealed key (32) and tag (16): 60 bytes for a content key, or 80 Base64
// characters.
Result<std::string> WrapDek(std::span<const uint8_t> kek, std::span<const uint8_t> dek) {
  auto aead = TRY(Aes256Gcm::Create(kek));
  Bytes out(kGcmNonceSize + dek.size() + kGcmTagSize);
  std::span<uint8_t> all(out);
  // Random on each call because RewrapKey keeps the salt: the same passphrase gives the same kek
  // again, and a fixed nonce would then repeat under it.
  TRY(RandomBytes(all.first(kGcmNonceSize)));
  TRY(aead.SealTo(all.first(kGcmNonceSize), dek, all.subspan(kGcmNonceSize)));
  return Base64Encode(out, Base64::kStd);
}

Result<SecretBytes> UnwrapDek(std::span<const uint8_t> kek, std::string_view wrapped) {
  Bytes raw = TRY_CTX(Base64Decode(wrapped, Base64::kStd), "invalid wrapped_key (base64): {}");
  if (raw.size() < kGcmNonceSize) return Fail(Error("wrapped_key too short"));
  auto aead = TRY(Aes256Gcm::Create(kek));
  std::span<const uint8_t> all(raw);
  // Keeps the subtraction below from wrapping around. The smallest accepted input is 28 bytes, and
  // a regular one of 60 bytes gives a key of 32.
  if (all.size() < kGcmNonceSize + kGcmTagSize) return Fail(Error("message authentication failed"));
  SecretBytes dek(all.size() - kGcmNonceSize - kGcmTagSize);
  TRY(aead.OpenTo(all.first(kGcmNonceSize), all.subspan(kGcmNonceSize), dek.span()));
  return dek;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string CryptoConfig::Marshal() const {
  Json j = Json::object();
  j["version"] = version;
  j["kdf"] = kdf;
  j["salt"] = salt;
  j["time"] = time;
  j["memory"] = memory;
  j["threads"] = threads;
  j["wrapped_key"] = wrapped_key;
  return json::Dump(j);
}

// Checks only JSON types and number ranges. Version, KDF and costs are judged later by UnwrapKey
// and DeriveKek, so a file of a newer format whose fields still parse can be reported as too new.
Result<CryptoConfig> ParseCryptoConfig(std::string_view bytes) {
  Json j = TRY(json::Parse(bytes));
  if (!j.is_object()) return Fail(Errorf("json: crypto configuration must be an object, not {}", j.type_name()));
  CryptoConfig c;
  // A missing version becomes 0, which UnwrapKey refuses as an older format.
  c.version = TRY(IntField(j, "version")).value_or(0);
  c.kdf = TRY(json::GetString(j, "kdf"));
  c.salt = TRY(json::GetString(j, "salt"));
  c.time = TRY(UnsignedField<uint32_t>(j, "time", "an unsigned 32-bit integer"));
  c.memory = TRY(UnsignedField<uint32_t>(j, "memory", "an unsigned 32-bit integer"));
  c.threads = TRY(UnsignedField<uint8_t>(j, "threads", "an unsigned 8-bit integer"));
  c.wrapped_key = TRY(json::GetString(j, "wrapped_key"));
  return c;
}

Result<std::pair<CryptoConfig, SecretBytes>> NewCryptoConfig(std::string_view passphrase) {
  CryptoConfig c;
  Bytes salt = TRY(RandomBytes(kSaltSize));
  c.version = kCryptoFormatVersion;
  c.kdf = kKdfArgon2id;
  c.salt = Base64Encode(salt, Base64::kStd);
  c.time = kDefaultTime;
  c.memory = kDefaultMemoryKib;
  c.threads = kDefaultThreads;
  SecretBytes key(kContentKeySize);
  TRY(RandomBytes(key.span()));
  // DeriveKek reads KDF, salt and costs from `c`, so those fields must be filled in first. The key
  // is thus derived from exactly the values that get stored.
  SecretBytes kek = TRY(DeriveKek(c, passphrase));
  c.wrapped_key = TRY(WrapDek(kek.span(), key.span()));
  return std::pair<CryptoConfig, SecretBytes>(std::move(c), std::move(key));
}

Result<SecretBytes> UnwrapKey(const CryptoConfig& config, std::string_view passphrase) {
  // Decided before the KDF fields are looked at, since a newer format may give them another
  // meaning.
  if (config.version > kCryptoFormatVersion)
    return Fail(Error::Wrap(fmt::format("{} (encryption format {}, this version knows {})", kDataTooNew.message,
                                        config.version, kCryptoFormatVersion),
                            kDataTooNew));
  if (config.version < kCryptoFormatVersion || config.wrapped_key.empty())
    return Fail(Error("encrypted share in an unsupported format (recreate it)"));
  SecretBytes kek = TRY(DeriveKek(config, passphrase));
  // Each failure of UnwrapDek, bad Base64 included, is reported as a wrong passphrase. Errors of
  // DeriveKek were already returned unchanged by the line above.
  auto dek = UnwrapDek(kek.span(), config.wrapped_key);
  if (!dek || dek->size() != kContentKeySize) return Fail(kWrongPassphrase);
  return std::move(*dek);
}

Result<CryptoConfig> RewrapKey(const CryptoConfig& config, std::string_view old_passphrase,
                               std::string_view new_passphrase) {
  SecretBytes key = TRY(UnwrapKey(config, old_passphrase));
  SecretBytes kek = TRY(DeriveKek(config, new_passphrase));
  // The copy keeps salt and costs, which must match the ones `kek` was just derived with. The
  // content key itself does not change, so existing files, names and tokens stay valid.
  CryptoConfig out = config;
  out.wrapped_key = TRY(WrapDek(kek.span(), key.span()));
  return out;
}

// ---------------------------------------------------------------------------

Result<std::string> EncryptName(std::span<const uint8_t> key, std::string_view plain_name,
                                std::string_view full_rel_path) {
  auto aead = TRY(Aes256Gcm::Create(key));
  // The nonce depends on the path alone, so `plain_name` must be the last component of
  // `full_rel_path`. Two different names sealed with one path would share a nonce, which breaks
  // AES-GCM. "report.txt" becomes 12 + 10 + 16 = 38 bytes, or 51 characters.
  Nonce nonce = Hmac12(key, "name:", full_rel_path);
  Bytes out(kGcmNonceSize + plain_name.size() + kGcmTagSize);
  std::span<uint8_t> all(out);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  TRY(aead.SealTo(nonce, AsBytes(plain_name), all.subspan(kGcmNonceSize)));
  return Base64Encode(out, Base64::kUrlRaw);
}

// The nonce travels in front of the sealed name, so the entry's path is not needed here.
Result<std::string> DecryptName(std::span<const uint8_t> key, std::string_view encoded) {
  Bytes raw = TRY_CTX(Base64Decode(encoded, Base64::kUrlRaw), "invalid name (base64): {}");
  if (raw.size() < kGcmNonceSize) return Fail(Error("name too short"));
  auto aead = TRY(Aes256Gcm::Create(key));
  std::span<const uint8_t> all(raw);
  Bytes name = TRY_CTX(aead.Open(all.first(kGcmNonceSize), all.subspan(kGcmNonceSize)), "name decryption: {}");
  return std::string(AsText(name));
}

std::string PathToken(std::span<const uint8_t> key, std::string_view cumulative_rel_path) {
  std::string label = "path:";
  label.append(cumulative_rel_path);
  Digest d = HmacSha256(key, AsBytes(label));
  // 10 bytes are 80 bits, which is exactly 16 Base32 characters of 5 bits, without padding. This
  // must stay in step with kPathTokenLength.
  return Base32Encode(std::span<const uint8_t>(d).first(10));
}

std::string RelPathToken(std::span<const uint8_t> key, std::string_view rel_path) {
  if (rel_path.empty() || rel_path == ".") return std::string(rel_path);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = rel_path.find('/', start);
    size_t end = slash == std::string_view::npos ? rel_path.size() : slash;
    if (!out.empty() || start > 0) out += '/';
    // Hashes the path from the share root up to this component, not the component alone, so "x" in
    // "a/x" and in "b/x" gets different tokens. For "a/" the result is token("a"), a slash and
    // token("a/").
    out += PathToken(key, rel_path.substr(0, end));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool IsPathToken(std::string_view name) {
  // Tests the form only: a plain name such as "ABCDEFGHIJKLMNOP" passes too.
  if (name.size() != kPathTokenLength) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

// ---------------------------------------------------------------------------

std::string SourceVersion(int64_t plain_size, int64_t mtime_sec, int64_t mtime_nsec) {
  // Nanoseconds are not padded, so ".5" means 5 ns, not half a second. The text feeds the file
  // nonce; with a changed format, an interrupted transfer would no longer continue under its old
  // nonce.
  return fmt::format("{}:{}.{}", plain_size, mtime_sec, mtime_nsec);
}

std::array<uint8_t, 12> FileNonce(std::span<const uint8_t> key, std::string_view plaintext_rel_path,
                                  std::string_view source_version) {
  // Readers take the nonce from the file, so what goes into it is ours to
  // choose; the path alone would repeat nonces across versions of a file.
  std::string nonce_input(plaintext_rel_path);
  // A path cannot contain a NUL byte, so this marks where it ends. Without it, path "a1" with
  // version "2:3.4" and path "a" with version "12:3.4" would give the same nonce.
  nonce_input.push_back('\0');
  nonce_input.append(source_version);
  return Hmac12(key, "file:", nonce_input);
}

Result<void> EncryptFileFrom(std::span<const uint8_t> key, std::string_view plaintext_rel_path,
                             std::string_view source_version, ByteReader& r, ByteWriter& w, int64_t start_chunk) {
  auto aead = TRY(Aes256Gcm::Create(key));
  if (start_chunk < 0 || start_chunk > std::numeric_limits<uint32_t>::max())
    return Fail(Errorf("invalid start chunk {}", start_chunk));
  const Nonce file_nonce = FileNonce(key, plaintext_rel_path, source_version);
  // The nonce is written only once a first chunk exists, which keeps an empty plaintext an empty
  // file. On a resume it already stands at the start of the stored part.
  bool nonce_written = start_chunk > 0;
  int64_t index = start_chunk;
  // The one buffer of the file. With an ordinary reader and writer the
  // plaintext is read into its front, sealed where it lies and the tag lands
  // right behind it. Sources and sinks in memory lend their bytes instead,
  // which saves the copies.
  ChunkBuffer buf;
  for (;;) {
    std::span<const uint8_t> in;
    // A lent span must follow the same rule as ReadFull: shorter than a chunk only at the end of
    // the input, because a short chunk ends the loop.
    const auto borrowed = r.Borrow(kChunkSize);
    if (borrowed) {
      in = *borrowed;
    } else {
      Gathered got = ReadFull(r, buf.span().first(kChunkSize));
      if (got.error) return Fail(std::move(*got.error));
      in = buf.span().first(got.n);
    }
    // Reached for an empty plaintext, or after a last chunk of full size: 65,536 bytes give one
    // sealed chunk and no empty second one.
    if (in.empty()) return {};
    if (index > std::numeric_limits<uint32_t>::max())
      // The chunk index would wrap around and repeat a nonce.
      return Fail(Error("file too large to encrypt"));
    if (!nonce_written) {
      TRY(w.Write(file_nonce));
      nonce_written = true;
    }
    const Nonce nonce = ChunkNonce(file_nonce, static_cast<uint32_t>(index));
    const size_t sealed_size = in.size() + kGcmTagSize;
    // The sink lends room for text and tag, and Commit follows only after sealing has succeeded.
    if (auto dst = w.Reserve(sealed_size)) {
      TRY(aead.SealTo(nonce, in, *dst));
      TRY(w.Commit(sealed_size));
    } else {
      // Borrowed bytes belong to the source and are sealed into the buffer. Otherwise `in` already
      // is the front of this buffer, so it is sealed in place.
      std::span<uint8_t> out = buf.span().first(sealed_size);
      if (borrowed)
        TRY(aead.SealTo(nonce, in, out));
      else
        TRY(aead.SealInPlace(nonce, out.first(in.size()), out.subspan(in.size())));
      TRY(w.Write(out));
    }
    ++index;
    // A short chunk is the last one. 70,000 bytes make chunks of 65,536 and 4,464, and the loop
    // ends without another read.
    if (in.size() < static_cast<size_t>(kChunkSize)) return {};
  }
}

Result<void> DecryptFile(std::span<const uint8_t> key, ByteReader& r, ByteWriter& w) {
  auto aead = TRY(Aes256Gcm::Create(key));
  Nonce file_nonce;
  Gathered head = ReadFull(r, file_nonce);
  // A failure before the first byte is passed on as it is, and a clean end means an empty file.
  // Once part of the nonce has arrived, errors carry the "file nonce" prefix.
  if (head.n == 0) {
    if (head.error) return Fail(std::move(*head.error));
    return {};  // an empty plaintext is an empty file
  }
  if (head.error) return Fail(Wrapf(std::move(*head.error), "file nonce: {}"));
  if (head.n < file_nonce.size()) return Fail(Error("file nonce: unexpected EOF"));

  auto chunk_error = [](int64_t index, Error cause) { return Fail(Wrapf(std::move(cause), "chunk {} : {}", index)); };
  ChunkBuffer buf;
  for (int64_t index = 0;; ++index) {
    std::span<const uint8_t> in;
    const auto borrowed = r.Borrow(kSealedChunkSize);
    if (borrowed) {
      in = *borrowed;
    } else {
      Gathered got = ReadFull(r, buf.span());
      if (got.error) return Fail(std::move(*got.error));
      in = buf.span().first(got.n);
    }
    if (in.empty()) return {};
    // A piece shorter than a tag would make the subtraction below wrap around. Indexes beyond 32
    // bits are never written by EncryptFileFrom.
    if (in.size() < kGcmTagSize || index > std::numeric_limits<uint32_t>::max())
      return chunk_error(index, Error("message authentication failed"));
    // The position goes into the nonce, so chunks that were swapped or moved within a file fail to
    // authenticate.
    const Nonce nonce = ChunkNonce(file_nonce, static_cast<uint32_t>(index));
    const size_t text = in.size() - kGcmTagSize;
    // Plaintext becomes output only once its chunk authenticated: a reserved
    // range is committed after the check (and wiped by a failed open).
    if (auto dst = w.Reserve(text)) {
      auto opened = aead.OpenTo(nonce, in, *dst);
      if (!opened) return chunk_error(index, std::move(opened).error());
      TRY(w.Commit(text));
    } else {
      std::span<uint8_t> out = buf.span().first(text);
      // In the buffer the tag lies directly behind the ciphertext, at offset `text`, also for a
      // short last chunk. Opening in place turns `out` from ciphertext into plaintext.
      auto opened = borrowed ? aead.OpenTo(nonce, in, out)
                             : aead.OpenInPlace(nonce, out, buf.span().subspan(text, kGcmTagSize));
      if (!opened) return chunk_error(index, std::move(opened).error());
      TRY(w.Write(out));
    }
    // Only the last chunk may be short. After a full one the loop reads again and ends on empty
    // input.
    if (in.size() < static_cast<size_t>(kSealedChunkSize)) return {};
  }
}

int64_t EncryptedFileSize(int64_t plain_size) {
  if (plain_size <= 0) return 0;
  // Rounds up: 70,000 bytes need (70,000 + 65,535) / 65,536 = 2 chunks, so the encrypted size is
  // 70,000 + 12 + 32 = 70,044.
  int64_t chunks = (plain_size + kChunkSize - 1) / kChunkSize;
  return plain_size + kFileNonceSize + 16 * chunks;
}

ResumePoint EncryptedResumeOffset(int64_t partial) {
  // Counts whole sealed chunks behind the nonce. With 100,000 bytes stored, 99,988 / 65,552 gives
  // k = 1 and offset 65,564; the 34,436 bytes after it are sent again. With k = 0 the offset is 0
  // rather than 12, because EncryptFileFrom writes the nonce again when it starts at chunk 0.
  int64_t k = partial > kFileNonceSize ? (partial - kFileNonceSize) / kSealedChunkSize : 0;
  return {.offset = k > 0 ? kFileNonceSize + kSealedChunkSize * k : 0, .start_chunk = k};
}

}  // namespace nv::crypto
