// `_nv_crypto.json` comes from the hosting agent, which the encryption does
// not trust. Parsing must never crash, what parses must write back and parse
// to the same values, and unlocking with cheap parameters must only ever
// fail cleanly.
#include <cstdint>
#include <string_view>

#include "sharecrypto/share_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nv::crypto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = ParseCryptoConfig(text);
  if (!config) return 0;
  auto again = ParseCryptoConfig(config->Marshal());
  if (!again || !(*again == *config)) __builtin_trap();
  // Argon2id costs what the file says; keep the fuzzer fast by unlocking
  // only cheap files (the bounds themselves are covered by the unit tests).
  if (config->memory <= 256 && config->time <= 2 && config->threads <= 4) {
    auto key = UnwrapKey(*config, "passphrase");
    if (key && key->size() != 32) __builtin_trap();
    if (key) {
      auto re = RewrapKey(*config, "passphrase", "other");
      if (re && !(UnwrapKey(*re, "other"))) __builtin_trap();
    }
  }
  return 0;
}
