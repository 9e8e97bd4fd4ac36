// "server-enable": serving on (only with an account: e-mail, agent id and a
// machine key that loads) or off; the server loop starts over either way.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "config/config_store.h"
#include "connect/identity.h"
#include "host/serving.h"

namespace nv {

Result<Json> ServerEnable(const std::optional<Json>& payload, ConfigStore& store, const MachineIdentity& identity,
                          Serving& serving);

}  // namespace nv
