#include "daemon/daemon.h"

#include <unistd.h>

#include <optional>
#include <thread>

#include "base/log.h"
#include "base/task.h"
#include "base/version.h"
#include "config/config_store.h"
#include "config/exewatch.h"
#include "config/pathcheck.h"
#include "config/rotlog.h"
#include "backup/run.h"
#include "connect/enrollment.h"
#include "scheduler/clock.h"
#include "scheduler/scheduler.h"
#include "connect/identity.h"
#include "connect/peer_reach.h"
#include "control/dispatch.h"
#include "control/ipc.h"
#include "control/logring.h"
#include "daemon/timings.h"
#include "host/server.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "restore/restore.h"
#include "restore/session_pool.h"

namespace nv {
namespace {

// Opens the agent's rotating log file; none when the folder or file cannot
// be made (the agent then logs to memory and standard error only).
std::shared_ptr<RotatingLog> OpenLogFile(const Paths& paths) {
  if (!platform::MakeDirs(paths.LogDir, 0700)) return nullptr;
  auto log = RotatingLog::Open(paths.LogDir + "/nv-agentd.log", kAgentLogMax);
  if (!log) return nullptr;
  return std::shared_ptr<RotatingLog>(std::move(*log));
}

}  // namespace

std::optional<InstanceLock> InstanceLock::Acquire(const std::string& path) {
  std::optional<platform::FileLock> lock;
  switch (platform::FileLock::TryAcquire(path, &lock)) {
    case platform::FileLock::Outcome::kHeldElsewhere:
      return std::nullopt;
    case platform::FileLock::Outcome::kUnavailable:
      return InstanceLock(std::nullopt);
    case platform::FileLock::Outcome::kAcquired:
      break;
  }
  int fd = lock->fd();
  if (::ftruncate(fd, 0) == 0) {
    std::string pid = std::to_string(::getpid());
    [[maybe_unused]] auto n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return InstanceLock(std::move(lock));
}

DaemonResult RunDaemon(std::stop_token stop, bool is_service) {
  Paths paths = SystemPaths();
  if (!EnsureDirs(paths)) return {DaemonExit::kFailed, {}};

  // Log outputs: the in-memory ring, standard error when someone reads it,
  // then the rotating file. Each line reaches them whole and in the same
  // order; the transport's buffer-size warnings reach none of them.
  auto ring = std::make_shared<LogRing>();
  std::shared_ptr<RotatingLog> file = OpenLogFile(paths);
  SetLogOutput(FilterBufferWarnings([ring, file, is_service](std::string_view line) {
    ring->Write(line);
    if (!is_service) {
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }
    if (file) (void)file->Write(line);
  }));

  // Older versions made the folder and its log readable by everyone.
  if (size_t closed = platform::CloseToOthers(paths.AgentDir()); closed > 0)
    Logf("[agentd] Permissions tightened on {} entries of {} (folders 0700, files 0600)", closed, paths.AgentDir());

  // Under the instance lock nothing else writes in the agent folder: a
  // temporary file there is what a crash cut short.
  for (const auto& name : RemoveAtomicLeftovers(paths.AgentDir()))
    Logf("[agentd] Removed {} left by an interrupted write", name);

  auto scrubbed = ScrubLegacyPassword(paths.Config);
  if (!scrubbed) {
    Logf("[agentd] Removing the stored account password: {}", scrubbed.error().message());
  } else if (*scrubbed) {
    Logf("[agentd] Stored account password removed from {} — enroll this machine again (identity)", paths.Config);
  }

  auto store = ConfigStore::Open(paths.Config);
  if (!store) {
    Logf("[agentd] Config : {}", store.error().message());
    return {DaemonExit::kFailed, {}};
  }
  Logf("[agentd] Config : {}", paths.Config);

  // The parts the subsystems share, handed to each by reference.
  ConfigStore& cfg_store = **store;
  EnrollmentState enrollment;
  RendezvousGate gate;
  ShareGuard guard;
  const std::string key_path = paths.MachineKey();

  // The one-shot enrollment check asks the registrar whether this machine is
  // still enrolled. It may wait on the network, so it runs on a task of its
  // own, which the stop below ends at once.
  std::jthread check([&key_path, &enrollment](std::stop_token st) {
    (void)CheckEnrollment(key_path, enrollment, {.stop = st});
  });

  const AgentTimings& timings = BuiltinTimings();
  const std::vector<std::string> protected_folders = ProtectedFolders(paths, platform::HomeDir());
  auto server_ctl = std::make_unique<ServerController>(
      ServerParts{cfg_store, enrollment, gate, guard},
      ServerOptions{.key_path = key_path,
                    .protected_folders = protected_folders,
                    .header_deadline = timings.header_deadline,
                    .quic = timings.quic});
  RegistrarIdentity identity(DefaultRegistrar(), key_path, enrollment);
  AccountPeers peers({gate, enrollment}, cfg_store, DefaultRegistrar(), key_path, stop);
  // Backups: the scheduler decides when a job runs, the backup client runs
  // it (over a session of its own, through the same gate and enrollment
  // state as the server loop).
  BackupClient backup({gate, enrollment}, DefaultRegistrar(), key_path, Sender{InstanceID(), ClientLabel()},
                      ConnectOptions{.quic = timings.quic}, BackupInflight());
  SystemClock clock;
  Scheduler scheduler(
      cfg_store, clock,
      [&backup](std::stop_token st, const AgentConfig& cfg, const JobConfig& job, bool force, TransferState& ts) {
        return backup.Run(std::move(st), cfg, job, force, ts);
      },
      paths.StateFile, timings.scheduler);
  scheduler.Start();
  // Browsing and restores: sessions kept for reuse between clicks, the
  // progress of the restore under way.
  PeerSessions sessions({gate, enrollment}, DefaultRegistrar(), key_path, stop, ConnectOptions{.quic = timings.quic});
  Restores restores(RestoreParts{.store = cfg_store,
                                 .sessions = sessions,
                                 .scheduler = scheduler,
                                 .own_folders = ProtectedFolders(paths, ""),
                                 .stop = stop,
                                 .me = Sender{InstanceID(), ClientLabel()}});
  ControlParts control{cfg_store, scheduler, *server_ctl, identity, peers, *ring, restores, protected_folders};

  auto server = IPCServer::Create(
      paths.Socket,
      [&control](const std::string& cmd, const std::optional<Json>& p) { return HandleIPC(cmd, p, control); },
      timings.control_line_deadline.count() ? timings.control_line_deadline : kIPCLineDeadline);
  if (!server) {
    Logf("[agentd] IPC : {}", server.error().message());
    return {DaemonExit::kFailed, {}};
  }
  Logf("[agentd] {} started — socket: {}", VersionLine("nv-agentd"), paths.Socket);
  IPCServer* srv = server->get();
  std::jthread serve([srv] { srv->Serve(); });
  if (cfg_store.Get()->Listening()) server_ctl->Start();

  // An update's restart request arrives here once the upgrade watch exists.
  Channel<std::string> restart;
  DaemonResult result;
  if (auto path = restart.Receive(stop)) {
    Logf("[agentd] Restarting on the updated binary {}", *path);
    result = {DaemonExit::kRestart, *path};
  } else {
    Logf("[agentd] Shutting down...");
  }

  srv->Close();
  serve.join();
  server->reset();  // waits for connections in progress
  // Runs end first: each holds a session of its own.
  scheduler.Stop();
  sessions.CloseIdle();
  server_ctl->Stop();
  // Waits for the cancelled server task, then closes the sessions it served.
  server_ctl.reset();
  check.request_stop();
  check.join();
  if (file) (void)file->Close();
  return result;
}

}  // namespace nv
