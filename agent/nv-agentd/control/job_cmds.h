// The job commands: "job-add", "job-set", "job-remove" (the scheduler is
// told after each change) and "job-passphrase" (a stored passphrase, and the
// share's key re-wrapped on the destination when the share is encrypted).
#pragma once

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "config/config_store.h"
#include "control/jobs.h"
#include "restore/restore.h"

namespace nv {

Result<Json> JobAdd(const std::optional<Json>& payload, ConfigStore& store, JobSource& jobs);
Result<Json> JobSet(const std::optional<Json>& payload, ConfigStore& store, JobSource& jobs);
Result<Json> JobRemove(const std::optional<Json>& payload, ConfigStore& store, JobSource& jobs);
// The destination share's side of "job-passphrase": whether it is encrypted
// (only a share without encryption file is not) and re-wrapping its key.
class SharePassphrases {
 public:
  virtual ~SharePassphrases() = default;
  virtual Result<bool> ShareEncrypted(const std::string& agent_id, const std::string& share) = 0;
  virtual Result<void> ChangeRemotePassphrase(const std::string& agent_id, const std::string& share,
                                              const std::string& old_passphrase,
                                              const std::string& new_passphrase) = 0;
};

// The agent's: another agent's share, through its restores.
class RestoresPassphrases final : public SharePassphrases {
 public:
  explicit RestoresPassphrases(Restores& r) : r_(r) {}
  Result<bool> ShareEncrypted(const std::string& agent_id, const std::string& share) override {
    return r_.ShareEncrypted(agent_id, share);
  }
  Result<void> ChangeRemotePassphrase(const std::string& agent_id, const std::string& share,
                                      const std::string& old_passphrase, const std::string& new_passphrase) override {
    return r_.ChangeRemotePassphrase(agent_id, share, old_passphrase, new_passphrase);
  }

 private:
  Restores& r_;
};

// Answers {"rewrapped": bool}. Nothing is stored unless the share's side
// succeeded. The next run reads the passphrase itself: the jobs are not
// told.
Result<Json> JobPassphrase(const std::optional<Json>& payload, ConfigStore& store, SharePassphrases& shares);

}  // namespace nv
