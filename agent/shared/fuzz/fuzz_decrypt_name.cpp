// Encrypted names arrive from the hosting agent in listings. Decrypting any
// text must fail cleanly or give a name; any name must survive a round trip.
#include <cstdint>
#include <string>
#include <string_view>

#include "sharecrypto/share_crypto.h"

namespace {
const nv::crypto::Bytes kKey(32, 0x5a);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nv::crypto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)DecryptName(kKey, text);

  std::string path = "dir/" + std::string(text);
  auto enc = EncryptName(kKey, text, path);
  if (!enc) __builtin_trap();
  auto back = DecryptName(kKey, *enc);
  if (!back || *back != text) __builtin_trap();
  if (!IsPathToken(PathToken(kKey, path))) __builtin_trap();
  return 0;
}
