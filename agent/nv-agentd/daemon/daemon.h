// The agent's life: start-up order, the control channel, and the orderly
// stop.
//
//   auto lock = InstanceLock::Acquire(paths.PIDFile);
//   if (!lock) return 0;                     // another agent runs for this user
//   DaemonResult r = RunDaemon(stop, is_service);
//   lock->Release();                         // before starting a new executable
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "config/paths.h"
#include "platform/platform.h"

namespace nv {

// The per-user instance lock (a `flock` on the PID file, which holds our
// process id), kept by `main` for the life of the process.
class InstanceLock {
 public:
  // Nullopt only when another process holds the lock. Any other failure
  // yields a lock that holds nothing, so that the agent runs without one.
  static std::optional<InstanceLock> Acquire(const std::string& path);
  // Lets a new process take the lock (before restarting on a new executable).
  void Release() { lock_.reset(); }

 private:
  explicit InstanceLock(std::optional<platform::FileLock> lock) : lock_(std::move(lock)) {}
  std::optional<platform::FileLock> lock_;
};

enum class DaemonExit { kStopped, kRestart, kFailed };
struct DaemonResult {
  DaemonExit exit = DaemonExit::kStopped;
  std::string restart_with;  // the executable to start, for kRestart
};

// Runs the agent until `stop` fires (or an update asks for a restart).
// `is_service`: no person reads standard error, so no log goes there.
DaemonResult RunDaemon(std::stop_token stop, bool is_service);

}  // namespace nv
