/*
 * Runs one Argon2id derivation through libargon2's context interface, which also takes the
 * optional secret and associated data. Input sizes are checked first, then the caller's spans are
 * lent to the context and the result is written straight into the returned SecretBytes.
 */
#include "sharecrypto/argon2id.h"

#include <argon2.h>

#include <limits>

namespace nv::crypto {

Result<SecretBytes> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                             const Argon2Params& params, size_t length) {
  // libargon2 counts lengths in 32 bits. Without this check the casts below could shorten an input
  // silently: 2^32 + 8 bytes would become 8.
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (password.size() > kMax || salt.size() > kMax || params.secret.size() > kMax ||
      params.associated_data.size() > kMax || length > kMax)
    return Fail(Error("argon2id: input too long"));
  SecretBytes out(length);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(length);
  // The context wants non-const pointers, hence the casts.
  ctx.pwd = const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = const_cast<uint8_t*>(params.secret.data());
  ctx.secretlen = static_cast<uint32_t>(params.secret.size());
  ctx.ad = const_cast<uint8_t*>(params.associated_data.data());
  ctx.adlen = static_cast<uint32_t>(params.associated_data.size());
  ctx.t_cost = params.time;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.threads;
  ctx.threads = params.threads;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;  // the password belongs to the caller: not cleared here
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return Fail(Errorf("argon2id: {}", argon2_error_message(rc)));
  return out;
}

}  // namespace nv::crypto
