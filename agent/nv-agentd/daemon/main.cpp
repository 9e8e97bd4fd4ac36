// nv-agentd: the per-user backup agent. Options: "--version"; "--debug"
// (every step of every connection in the log, down to single datagrams).
#include <cstdlib>
#include <string_view>
#include <stop_token>
#include <thread>

#include "daemon/daemon.h"
#include "config/exewatch.h"
#include "base/log.h"
#include "config/paths.h"
#include "platform/platform.h"
#include "base/version.h"

int main(int argc, char** argv) {
  nv::ExitIfVersionFlag("nv-agentd", argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--debug") nv::SetDebugLogging(true);
  // Before any thread exists, so that every thread inherits the mask and the
  // signals reach only the waiter below.
  nv::platform::BlockStopSignals();

  nv::Paths paths = nv::SystemPaths();
  if (!nv::EnsureDirs(paths)) return 1;
  auto lock = nv::InstanceLock::Acquire(paths.PIDFile);
  if (!lock) return 0;
  // Ends (and is waited for) when main returns.
  std::jthread cleanup = nv::RemoveReplacedExes();

  std::stop_source stop;
  std::jthread signals([&stop](std::stop_token st) {
    if (nv::platform::WaitStopSignal(st)) stop.request_stop();
  });
  bool is_service = !nv::platform::HasUsableStderr();

  nv::DaemonResult r = nv::RunDaemon(stop.get_token(), is_service);
  signals.request_stop();
  switch (r.exit) {
    case nv::DaemonExit::kFailed:
      return 1;
    case nv::DaemonExit::kStopped:
      nv::Logf("[agentd] Stopped");
      return 0;
    case nv::DaemonExit::kRestart:
      break;
  }
  lock->Release();
  auto pid = nv::platform::SpawnDetached(r.restart_with, {});
  if (!pid) {
    nv::Logf("[agentd] Restart on {} failed: {}", r.restart_with, pid.error().message());
    return 1;
  }
  nv::Logf("[agentd] Restarted on {} (PID {})", r.restart_with, *pid);
  return 0;
}
