// "check-encryption", "verify-passphrase", "change-passphrase", "wipe-share",
// and the share operations of "job-passphrase".
#include "restore/restore.h"

namespace nv {

Result<Json> Restores::CheckEncryption(const std::optional<Json>&) { return Fail(Error("not built yet")); }
Result<Json> Restores::VerifyPassphrase(const std::optional<Json>&) { return Fail(Error("not built yet")); }
Result<Json> Restores::ChangePassphrase(const std::optional<Json>&) { return Fail(Error("not built yet")); }
Result<Json> Restores::WipeShare(const std::optional<Json>&) { return Fail(Error("not built yet")); }
Result<bool> Restores::ShareEncrypted(const std::string&, const std::string&) { return Fail(Error("not built yet")); }
Result<void> Restores::ChangeRemotePassphrase(const std::string&, const std::string&, const std::string&,
                                              const std::string&) {
  return Fail(Error("not built yet"));
}

}  // namespace nv
