// Command dispatch: maps each control command to the code that serves it.
//
//   IPCServer::Create(socket, [&](const std::string& cmd, const std::optional<Json>& p) {
//     return HandleIPC(cmd, p, services);
//   });
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "control/ipc.h"
#include "control/services.h"

namespace nv {

// The handler given to the control server; nullopt for an unknown command.
// Called from control-connection threads, concurrently.
std::optional<IPCResponse> HandleIPC(const std::string& cmd, const std::optional<Json>& payload,
                                     AgentServices& services);

}  // namespace nv
