// "set-identity": enrolls this machine on an account through the registrar,
// then stores the e-mail and agent id; the scheduler is told and the server
// loop starts over under the new identity.
#pragma once

#include <chrono>
#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "config/config_store.h"
#include "connect/identity.h"
#include "control/jobs.h"
#include "host/serving.h"

namespace nv {

// The password serves this enrollment only: it is never stored or logged.
// Answers once the server loop has started over under the new identity (or
// after `restart_wait` at the latest).
Result<Json> SetIdentity(const std::optional<Json>& payload, ConfigStore& store, MachineIdentity& identity,
                         JobSource& jobs, Serving& serving, std::chrono::milliseconds restart_wait);

}  // namespace nv
