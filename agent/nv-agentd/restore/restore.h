// Getting files back: the control commands that list a share's snapshots,
// browse it as it is or as it was, restore files from it into a folder of
// this machine, and work on its encryption parameters and content.
//
//   Restores restores({store, sessions, scheduler, own_folders, stop, me});
//   Json list = TRY(restores.BrowseRemote(payload));
//   TRY(restores.RestoreFiles(payload));          // answers when the restore is over
//   Json p = restores.Progress();                  // meanwhile, from other connections
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backup/exchanges.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config_store.h"
#include "restore/progress.h"
#include "restore/session_pool.h"
#include "restore/source.h"
#include "scheduler/scheduler.h"

namespace nv {

struct RestoreParts {
  ConfigStore& store;
  PeerSessions& sessions;
  Scheduler& scheduler;
  // This agent's own folders (its configuration and logs): a restore never
  // writes into them nor over a folder holding them.
  std::vector<std::string> own_folders;
  std::stop_token stop;  // the agent's
  Sender me;             // who this installation is, for writing verbs
};

// How many files a restore reads at once.
inline constexpr int kRestoreInflight = 16;

class Restores {
 public:
  explicit Restores(RestoreParts parts) : parts_(std::move(parts)) {}

  // "list-snapshots", "browse-remote".
  Result<Json> ListSnapshots(const std::optional<Json>& payload);
  Result<Json> BrowseRemote(const std::optional<Json>& payload);
  // "restore-files", "restore-progress".
  Result<Json> RestoreFiles(const std::optional<Json>& payload);
  Json Progress() const { return ToJson(progress_.Status()); }
  // "check-encryption", "verify-passphrase", "change-passphrase",
  // "wipe-share".
  Result<Json> CheckEncryption(const std::optional<Json>& payload);
  Result<Json> VerifyPassphrase(const std::optional<Json>& payload);
  Result<Json> ChangePassphrase(const std::optional<Json>& payload);
  Result<Json> WipeShare(const std::optional<Json>& payload);

  // For "job-passphrase": whether a remote share is encrypted (only a
  // share without encryption file is not), and re-wrapping its key.
  Result<bool> ShareEncrypted(const std::string& agent_id, const std::string& share);
  Result<void> ChangeRemotePassphrase(const std::string& agent_id, const std::string& share,
                                      const std::string& old_passphrase, const std::string& new_passphrase);

  RestoreParts& parts() { return parts_; }

 private:
  // A source for one request, bounded by `timeout` and the agent's stop.
  Result<std::unique_ptr<RestoreSource>> Source(const SourceSpec& spec, std::chrono::seconds timeout);

  RestoreParts parts_;
  RestoreProgress progress_;
};

}  // namespace nv
