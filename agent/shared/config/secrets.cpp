/*
 * Turns a passphrase into printable sealed text and back. Sealing draws a fresh nonce and stores
 * it in front of the sealed bytes; opening splits the two again and uses the key file from the
 * same folder.
 */
#include "config/secrets.h"

#include "crypto/primitives.h"
#include "platform/platform.h"

namespace nv {
namespace {

constexpr std::string_view kProtectedPrefix = "nvprotected:v1:";
// Authenticated with each value but not stored in it; changing this text makes values already on
// disk fail to open.
constexpr std::string_view kProtectAad = "nuvela job passphrase";
constexpr const char* kProtectKeyFile = "secret.key";

Result<crypto::SecretBytes> LoadKey(const std::string& key_dir) {
  auto raw = TRY(platform::LoadOrCreateKeyFile(key_dir + "/" + kProtectKeyFile, 32));
  crypto::SecretBytes key(crypto::Bytes(raw.begin(), raw.end()));
  crypto::Wipe(raw.data(), raw.size());
  return key;
}

}  // namespace

bool IsProtected(const std::string& stored) { return stored.starts_with(kProtectedPrefix); }

Result<std::string> ProtectSecret(const std::string& key_dir, const std::string& plain) {
  auto key = TRY(LoadKey(key_dir));
  // A nonce must not repeat under one key in GCM, so the same passphrase gives different text each
  // time.
  auto nonce = TRY(crypto::RandomBytes(12));
  auto sealed = TRY(crypto::AesGcmSeal(key.span(), nonce, crypto::AsBytes(plain), crypto::AsBytes(kProtectAad)));
  return std::string(kProtectedPrefix) + crypto::HexEncode(nonce) + crypto::HexEncode(sealed);
}

Result<std::string> UnprotectSecret(const std::string& key_dir, const std::string& stored) {
  if (!IsProtected(stored)) return Fail(Error("not a protected value"));
  auto raw = TRY(crypto::HexDecode(std::string_view(stored).substr(kProtectedPrefix.size())));
  // 12 bytes of nonce and 16 of tag: an empty passphrase gives exactly 28 bytes, or 56 hex digits.
  if (raw.size() < 12 + 16) return Fail(Error("protected value too short"));
  auto key = TRY(LoadKey(key_dir));
  std::span<const uint8_t> all(raw);
  auto plain = TRY_CTX(crypto::AesGcmOpen(key.span(), all.first(12), all.subspan(12), crypto::AsBytes(kProtectAad)),
                       "protected value does not open with this user's key: {}");
  std::string out(plain.begin(), plain.end());
  crypto::Wipe(plain.data(), plain.size());
  return out;
}

}  // namespace nv
