// The share commands: "share-add", "share-set", "share-remove". Each checks
// the change rule by rule (control/rules.h, config/share_safety.h), applies it
// to a copy of the configuration through ConfigStore::Update and answers null;
// a refused command leaves the file and the live configuration untouched.
// The server reads the shares afresh for every request, so nothing is told.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config_store.h"

namespace nv {

// `protected_folders`: what a share must neither be nor contain.
Result<Json> ShareAdd(const std::optional<Json>& payload, ConfigStore& store,
                      const std::vector<std::string>& protected_folders);
Result<Json> ShareSet(const std::optional<Json>& payload, ConfigStore& store,
                      const std::vector<std::string>& protected_folders);
Result<Json> ShareRemove(const std::optional<Json>& payload, ConfigStore& store);

}  // namespace nv
