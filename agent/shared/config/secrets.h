// Secrets at rest: values of the configuration that must not be readable
// from the file alone (job passphrases). They are sealed with AES-256-GCM
// under a per-user 32-byte key, "secret.key" (mode 0600) in the folder
// given, and stored as "nvprotected:v1:<hex nonce><hex sealed>".
#pragma once

#include <string>

#include "base/error.h"

namespace nv {

// Protects `plain` under the per-user key kept in `key_dir` (created 0600 on
// first use). The result is printable text that `IsProtected` recognises.
Result<std::string> ProtectSecret(const std::string& key_dir, const std::string& plain);
// Recovers a value made by ProtectSecret with the same key.
Result<std::string> UnprotectSecret(const std::string& key_dir, const std::string& stored);
bool IsProtected(const std::string& stored);

}  // namespace nv
