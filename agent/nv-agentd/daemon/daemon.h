// The agent's life: start-up order, the control channel, and the orderly
// stop.
#pragma once

#include <stop_token>
#include <string>

#include "config/paths.h"

namespace nv {

// The per-user instance lock on `path`, held for the life of the process.
// False only when another process holds it; any other failure lets the
// agent run without a lock.
bool AcquireInstanceLock(const std::string& path);
// Lets a new process take the lock (before restarting on a new executable).
void ReleaseInstanceLock();

enum class DaemonExit { kStopped, kRestart, kFailed };
struct DaemonResult {
  DaemonExit exit = DaemonExit::kStopped;
  std::string restart_with;  // the executable to start, for kRestart
};

// Runs the agent until `stop` fires (or an update asks for a restart).
// `is_service`: no person reads standard error, so no log goes there.
DaemonResult RunDaemon(std::stop_token stop, bool is_service);

}  // namespace nv
