// The share commands: "share-add", "share-set", "share-remove". Each checks
// the change rule by rule (control/rules.h, config/share_safety.h), applies it
// to a copy of the configuration through ConfigStore::Update and answers null;
// a refused command leaves the file and the live configuration untouched.
// The server reads the shares afresh for every request, so nothing is told.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "control/services.h"

namespace nv {

Result<Json> ShareAdd(const std::optional<Json>& payload, AgentServices& s);
Result<Json> ShareSet(const std::optional<Json>& payload, AgentServices& s);
Result<Json> ShareRemove(const std::optional<Json>& payload, AgentServices& s);

}  // namespace nv
