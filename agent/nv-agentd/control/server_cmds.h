// "server-enable": serving on (only with an account: e-mail, agent id and a
// machine key that loads) or off; the server loop starts over either way.
// "share-usage": what each served share holds.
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

// One {"share", "used_bytes"} per configured share, in configuration order,
// whether serving is on or not; [] without a server section. The size is
// the one the share's last completed run recorded in its root metadata (0
// when none did), not a measurement: a share of millions of files answers
// at once.
Json ShareUsage(const AgentConfig& cfg);

}  // namespace nv
