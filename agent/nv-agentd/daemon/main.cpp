// nv-agentd: the per-user backup agent. Options: "--version", "--help";
// "--debug" (every step of every connection in the log, down to single
// datagrams).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>

#include "daemon/daemon.h"
#include "config/exewatch.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/paths.h"
#include "platform/platform.h"
#include "base/version.h"

namespace {

constexpr const char* kUsage =
    "usage: nv-agentd [--version | --help | --debug]\n"
    "\n"
    "The per-user Nuvela agent: it keeps this user's configuration, serves the\n"
    "shares, runs the backup jobs and answers nvctl over its control socket.\n"
    "One agent runs per user; a second one exits at once. It stops on SIGINT or\n"
    "SIGTERM, and logs to standard error (when started from a terminal) and to\n"
    "logs/nv-agentd.log in its folder.\n"
    "\n"
    "  --version  print the version line and exit\n"
    "  --help     print this text and exit\n"
    "  --debug    log every step of every connection, down to single datagrams\n";

}  // namespace

int main(int argc, char** argv) {
  nv::ExitIfVersionFlag("nv-agentd", argc, argv);
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--debug") nv::SetDebugLogging(true);
  // Before any thread exists, so that every thread inherits the mask and the
  // signals reach only the waiter below.
  nv::platform::BlockStopSignals();

  nv::Paths paths = nv::SystemPaths();
  if (!nv::EnsureDirs(paths)) return 1;
  auto lock = nv::InstanceLock::Acquire(paths.PIDFile);
  if (!lock) {
    // Someone at a terminal wants to know why nothing happened.
    if (nv::platform::HasUsableStderr()) {
      std::string pid = nv::Trim(nv::platform::ReadFile(paths.PIDFile).value_or(""));
      std::fprintf(stderr, "nv-agentd: already running for this user (PID %s); this one exits\n",
                   pid.empty() ? "unknown" : pid.c_str());
    }
    return 0;
  }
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
