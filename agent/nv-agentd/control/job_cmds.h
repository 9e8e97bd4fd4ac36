// The job commands: "job-add", "job-set", "job-remove" (the scheduler is
// told after each change) and "job-passphrase" (a stored passphrase, and the
// share's key re-wrapped on the destination when the share is encrypted).
#pragma once

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "control/services.h"

namespace nv {

Result<Json> JobAdd(const std::optional<Json>& payload, AgentServices& s);
Result<Json> JobSet(const std::optional<Json>& payload, AgentServices& s);
Result<Json> JobRemove(const std::optional<Json>& payload, AgentServices& s);
// Answers {"rewrapped": bool}.
Result<Json> JobPassphrase(const std::optional<Json>& payload, AgentServices& s);

}  // namespace nv
