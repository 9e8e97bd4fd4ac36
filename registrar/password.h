// Account passwords: Argon2id in its encoded form (parameters and salt travel
// with the hash, so they can be raised later without a migration).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nv::registrar {

// A fresh encoded Argon2id hash of `password` with a random salt.
Result<std::string> HashPassword(std::string_view password);

// True when `password` matches `encoded`. A malformed hash never matches.
// At most a few hashes run at once: each takes tens of MiB.
bool VerifyPassword(const std::string& encoded, std::string_view password);

// Costs as much as a failed VerifyPassword, so that an unknown e-mail cannot
// be told from a wrong password by timing.
void BurnPasswordTime(std::string_view password);

}  // namespace nv::registrar
