// End-to-end encryption of a share: the hosting agent stores only
// ciphertext, path tokens and encrypted names, plus the parameter file
// `_nv_crypto.json` at the share root. The agent that knows the passphrase
// (the backup client, whoever restores) does all encryption and decryption.
//
// One random 32-byte content key encrypts everything of a share; the
// passphrase only unlocks it (Argon2id key-encryption key, AES-256-GCM
// wrapping), so changing the passphrase rewrites one small file. Everything
// else is derived from the content key and the plain relative path of an
// entry ("docs/report.txt", "/"-separated, from the share root): the name
// nonce, the file nonce and the 16-character path token the host sees.
// README.md beside this file describes the formats.
//
// Usage (backup side):
//
//   auto [cfg, key] = TRY(crypto::NewCryptoConfig(passphrase));   // new share
//   upload(cfg.Marshal());
//   // or, for an existing share:
//   auto cfg = TRY(crypto::ParseCryptoConfig(downloaded));
//   crypto::SecretBytes key = TRY(crypto::UnwrapKey(cfg, passphrase));
//
//   std::string server_name = crypto::PathToken(key.span(), "docs/report.txt");
//   std::string enc_name = TRY(crypto::EncryptName(key.span(), "report.txt", "docs/report.txt"));
//   TRY(crypto::EncryptFileFrom(key.span(), "docs/report.txt", file_reader, stream_writer, 0));
//
// The content key lives in a `SecretBytes`, wiped when its owner drops it.
// Every function here is safe to call from several tasks at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/byteio.h"
#include "crypto/primitives.h"
#include "base/error.h"
#include "base/errors.h"

namespace nv::crypto {

// The shared values "incorrect passphrase" (the passphrase did not unlock the
// content key) and "written by a newer version" (a format above ours).
inline const ErrorKind& kWrongPassphrase = kErrWrongPassphrase;
inline const ErrorKind& kDataTooNew = kErrDataTooNew;

// The one format version this program reads and writes.
inline constexpr int64_t kCryptoFormatVersion = 2;
// Name of the parameter file at the root of an encrypted share.
inline constexpr std::string_view kCryptoConfigFileName = "_nv_crypto.json";

// Plaintext bytes per chunk of an encrypted file, and the size of a whole
// chunk once sealed.
inline constexpr int64_t kChunkSize = 65536;
inline constexpr int64_t kSealedChunkSize = kChunkSize + 16;
// The file nonce at the start of every non-empty encrypted file.
inline constexpr int64_t kFileNonceSize = 12;
// Characters of a path token.
inline constexpr size_t kPathTokenLength = 16;

// The content of `_nv_crypto.json`: how the content key is wrapped.
struct CryptoConfig {
  int64_t version = 0;      // format of this file and of everything under its key
  std::string kdf;          // "argon2id", the only one accepted
  std::string salt;         // standard Base64 of 16 random bytes
  uint32_t time = 0;        // Argon2id passes
  uint32_t memory = 0;      // Argon2id memory in KiB
  uint8_t threads = 0;      // Argon2id parallelism
  std::string wrapped_key;  // standard Base64 of nonce (12) + sealed content key (32 + 16)

  // Compact JSON, keys in the order above.
  std::string Marshal() const;

  bool operator==(const CryptoConfig&) const = default;
};

// A fresh configuration for a share that gets encryption now (version 2,
// Argon2id with 1 pass, 64 MiB, 4 lanes, random salt) and its new random
// content key, already wrapped under `passphrase`. Takes one Argon2id run.
Result<std::pair<CryptoConfig, SecretBytes>> NewCryptoConfig(std::string_view passphrase);

// Reads `_nv_crypto.json`. Unknown keys are ignored, missing ones stay zero;
// the error is the JSON decoding error (including a number out of its
// field's range).
Result<CryptoConfig> ParseCryptoConfig(std::string_view bytes);

// The content key of a share. Errors: `kDataTooNew` (wrapped, with the
// versions) for a newer format, checked before any derivation; "encrypted
// share in an unsupported format (recreate it)" for an older one; the key
// derivation's own error; `kWrongPassphrase` when the key does not unwrap.
Result<SecretBytes> UnwrapKey(const CryptoConfig& config, std::string_view passphrase);

// A copy of `config` whose content key is wrapped under `new_passphrase`
// instead (same salt and parameters, fresh nonce). Fails like UnwrapKey when
// `old_passphrase` does not open it.
Result<CryptoConfig> RewrapKey(const CryptoConfig& config, std::string_view old_passphrase,
                               std::string_view new_passphrase);

// The encrypted form of an entry's name (its last path component
// `plain_name`, at `full_rel_path`): URL-safe Base64 without padding of the
// name nonce and the sealed name. The same name at the same path always
// gives the same text.
Result<std::string> EncryptName(std::span<const uint8_t> key, std::string_view plain_name,
                                std::string_view full_rel_path);
// The plain name back. Errors: "invalid name (base64): %w", "name too short",
// "name decryption: %w" (a wrong key or altered text).
Result<std::string> DecryptName(std::span<const uint8_t> key, std::string_view encoded);

// The name under which the host stores the entry at `cumulative_rel_path`:
// 16 characters of Base32.
std::string PathToken(std::span<const uint8_t> key, std::string_view cumulative_rel_path);
// `rel_path` with every component replaced by the token of the path up to
// it ("a/b" → token(a) "/" token(a/b)). "" and "." stay as they are; empty
// components are kept and tokenised like any other.
std::string RelPathToken(std::span<const uint8_t> key, std::string_view rel_path);
// True for exactly 16 characters from A–Z and 2–7: what a token looks like.
bool IsPathToken(std::string_view name);

// Encrypts the plaintext from `r` into `w` as the encrypted file of the
// entry at `plaintext_rel_path` in the version `source_version` (a text that
// changes whenever the source file changes, such as its size and
// modification time), starting with chunk `start_chunk`. The file nonce
// depends on both, so that a new version of a file is never sealed under the
// nonces of an older one (which the host may keep in its history), while a
// resumed transfer of the same version continues the same nonce. `r` must
// be positioned at plaintext byte 65,536 × start_chunk, and what is written
// is exactly the encrypted file from offset 12 + 65,552 × start_chunk on
// (the file nonce only when start_chunk is 0). An empty plaintext writes
// nothing. Read and write failures are returned unchanged. Holds one 64 KiB
// buffer whatever the size of the file.
Result<void> EncryptFileFrom(std::span<const uint8_t> key, std::string_view plaintext_rel_path,
                             std::string_view source_version, ByteReader& r, ByteWriter& w, int64_t start_chunk);

// The version text of a source file for EncryptFileFrom: its size and
// modification time ("1234:1700000000.5").
std::string SourceVersion(int64_t plain_size, int64_t mtime_sec, int64_t mtime_nsec);
// The nonce that begins the encrypted file of that path and version. A
// reader that knows both can tell a stored file that is not that version
// (one cut at a chunk border decrypts without error to a shorter file).
std::array<uint8_t, 12> FileNonce(std::span<const uint8_t> key, std::string_view plaintext_rel_path,
                                  std::string_view source_version);

// Decrypts an encrypted file from `r` into `w`. An empty input is an empty
// file. Errors: a read failure before the first byte unchanged; "file nonce:
// %w" when the input ends or fails inside the nonce; "chunk %d : %w" when a
// chunk does not authenticate (wrong key, altered or cut chunk); other read
// and write failures unchanged. Plaintext reaches `w` only chunk by chunk
// after each chunk authenticated. A file cut exactly at a chunk border is
// not detected here: callers compare the size they expect.
Result<void> DecryptFile(std::span<const uint8_t> key, ByteReader& r, ByteWriter& w);

// Size of the encrypted file for a plaintext of `plain_size` bytes: 0 for 0,
// else plain_size + 12 + 16 × ⌈plain_size ÷ 65,536⌉.
int64_t EncryptedFileSize(int64_t plain_size);

// Where to resume an encrypted file of which `partial` bytes arrived: the
// offset just after the last complete chunk (0 when there is none) and the
// chunk to encrypt next.
struct ResumePoint {
  int64_t offset = 0;
  int64_t start_chunk = 0;
  bool operator==(const ResumePoint&) const = default;
};
ResumePoint EncryptedResumeOffset(int64_t partial);

}  // namespace nv::crypto
