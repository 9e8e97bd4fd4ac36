// The parts the control commands work with, for tests: real ones wherever
// they run here (configuration store, enrollment state, gate, share guard,
// log ring, server controller, identity, peers; none of them reaches a
// registrar in these tests), and recorders for what a test drives branch by
// branch (the jobs, the server loop, the enrollment).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "connect/identity.h"
#include "connect/peer_reach.h"
#include "control/parts.h"
#include "host/server.h"
#include "restore/restore.h"
#include "restore/session_pool.h"
#include "scheduler/clock.h"
#include "scheduler/scheduler.h"
#include "testing/testing.h"

namespace nv::testing {

inline std::unique_ptr<ConfigStore> OpenStore(const std::string& path) { return MUST(ConfigStore::Open(path)); }

// Appends "reload " to `trail` each time the commands tell the jobs, and
// "run(<name>[,force]) " for each job they start.
class RecordingJobs final : public JobSource {
 public:
  explicit RecordingJobs(std::string& trail) : trail_(trail) {}
  void Reload() override {
    ++reloads;
    trail_ += "reload ";
  }
  Json Status(const AgentConfig& cfg) override { return JobStatusFromConfig(cfg); }
  Result<void> RunNow(const std::string& name, bool force) override {
    trail_ += "run(" + name + (force ? ",force" : "") + ") ";
    return {};
  }
  int reloads = 0;

 private:
  std::string& trail_;
};

// Appends "restart " to `trail` for each restart; `waited` counts the
// restarts the command waited for.
class RecordingServing final : public Serving {
 public:
  explicit RecordingServing(std::string& trail) : trail_(trail) {}
  void Restart() override { trail_ += "restart "; }
  bool RestartAndWait(std::chrono::milliseconds) override {
    ++waited;
    Restart();
    return true;
  }
  void Stop() override { trail_ += "stop "; }
  int waited = 0;

 private:
  std::string& trail_;
};

// Appends "enroll(<email>,<agent id>[,new key]) " and "clear " to `trail`;
// an enrollment fails with `enroll_error` when set.
class RecordingIdentity final : public MachineIdentity {
 public:
  explicit RecordingIdentity(std::string& trail) : trail_(trail) {}
  std::string Verdict() const override { return ""; }
  bool KeyLoads() const override { return true; }
  Result<void> Enroll(const EnrollRequest& in) override {
    trail_ += "enroll(" + in.email + "," + in.agent_id + (in.new_key ? ",new key" : "") + ") ";
    if (enroll_error) return Fail(*enroll_error);
    return {};
  }
  void ClearVerdict() override { trail_ += "clear "; }
  std::optional<Error> enroll_error;

 private:
  std::string& trail_;
};

// The real parts of an agent whose files live in a temporary folder; no
// machine key, so nothing here contacts a registrar.
struct RealParts {
  TempDir dir;
  std::unique_ptr<ConfigStore> store = OpenStore(dir / "agentd.toml");
  EnrollmentState enrollment;
  RendezvousGate gate;
  ShareGuard guard;
  LogRing logs;
  ConfiguredJobs jobs;
  ServerController server{{*store, enrollment, gate, guard}, {.key_path = dir / "machine.key"}};
  RegistrarIdentity identity{DefaultRegistrar(), dir / "machine.key", enrollment};
  AccountPeers peers{{gate, enrollment}, *store, DefaultRegistrar(), dir / "machine.key", {}};
  // Never started: restores only ask it where they may write.
  SystemClock clock;
  Scheduler scheduler{*store, clock,
                      [](std::stop_token, const AgentConfig&, const JobConfig&, bool, TransferState&) -> Result<void> {
                        return Fail(Error("no runs here"));
                      },
                      ""};
  PeerSessions sessions{{gate, enrollment}, DefaultRegistrar(), dir / "machine.key", {}};
  Restores restores{RestoreParts{.store = *store, .sessions = sessions, .scheduler = scheduler, .own_folders = {dir.path()}}};

  ControlParts Parts() { return {*store, jobs, server, identity, peers, logs, restores, {}}; }
};

}  // namespace nv::testing
