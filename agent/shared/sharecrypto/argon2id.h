// Argon2id (RFC 9106), the passphrase hash of the share encryption. Apart
// from the other primitives so that only what derives keys from passphrases
// links libargon2.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/primitives.h"

namespace nv::crypto {

// Argon2id cost parameters (RFC 9106, version 0x13). `threads` is both the
// parallelism (lanes) and the number of threads computing them. `secret` and
// `associated_data` are the optional K and X inputs; callers deriving a key
// from a passphrase leave them empty.
struct Argon2Params {
  uint32_t time = 0;        // passes
  uint32_t memory_kib = 0;  // memory in KiB
  uint32_t threads = 0;     // parallelism
  std::span<const uint8_t> secret = {};
  std::span<const uint8_t> associated_data = {};
};

// Argon2id of `password` with `salt` (at least 8 bytes), `length` output
// bytes. Invalid parameters or a failed allocation give "argon2id: <reason>".
Result<SecretBytes> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                             const Argon2Params& params, size_t length);

}  // namespace nv::crypto
