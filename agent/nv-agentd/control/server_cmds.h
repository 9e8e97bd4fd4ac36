// "server-enable": serving on (only with an account: e-mail, agent id and a
// machine key that loads) or off; the server loop starts over either way.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "control/services.h"

namespace nv {

Result<Json> ServerEnable(const std::optional<Json>& payload, AgentServices& s);

}  // namespace nv
