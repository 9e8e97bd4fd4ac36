// "set-identity": enrolls this machine on an account through the registrar,
// then stores the e-mail and agent id; the scheduler is told and the server
// loop starts over under the new identity.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "control/services.h"

namespace nv {

// The password serves this enrollment only: it is never stored or logged.
Result<Json> SetIdentity(const std::optional<Json>& payload, AgentServices& s);

}  // namespace nv
