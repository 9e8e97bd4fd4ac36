// Command dispatch: maps each control command to the code that serves it.
//
//   ControlParts parts{store, jobs, server, identity, peers, ring, restores, protected_folders};
//   IPCServer::Create(socket, [&](const std::string& cmd, const std::optional<Json>& p) {
//     return HandleIPC(cmd, p, parts);
//   });
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "control/ipc.h"
#include "control/parts.h"

namespace nv {

// The handler given to the control server; nullopt for an unknown command
// (names are compared exactly). Called from control-connection threads,
// concurrently.
std::optional<IPCResponse> HandleIPC(const std::string& cmd, const std::optional<Json>& payload,
                                     ControlParts& parts);

// The names of the commands HandleIPC answers, sorted.
std::vector<std::string_view> CommandNames();

}  // namespace nv
