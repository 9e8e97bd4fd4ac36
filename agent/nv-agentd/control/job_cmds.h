// The job commands: "job-add", "job-set", "job-remove" (the scheduler is
// told after each change) and "job-passphrase" (a stored passphrase, and the
// share's key re-wrapped on the destination when the share is encrypted).
#pragma once

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "config/config_store.h"
#include "connect/peer_reach.h"
#include "control/jobs.h"

namespace nv {

Result<Json> JobAdd(const std::optional<Json>& payload, ConfigStore& store, JobSource& jobs);
Result<Json> JobSet(const std::optional<Json>& payload, ConfigStore& store, JobSource& jobs);
Result<Json> JobRemove(const std::optional<Json>& payload, ConfigStore& store, JobSource& jobs);
// Answers {"rewrapped": bool}. The next run reads the passphrase itself: the
// jobs are not told.
Result<Json> JobPassphrase(const std::optional<Json>& payload, ConfigStore& store, PeerReach& peers);

}  // namespace nv
