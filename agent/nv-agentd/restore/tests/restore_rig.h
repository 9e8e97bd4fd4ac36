// The restore commands in the test's own process, with the real parts they
// work with: a configuration store in a temporary home, a scheduler that is
// never started (restores only ask it where they may write), the session
// pool and the progress record. Nothing here reaches a registrar unless the
// test enrolls the home's machine key.
#pragma once

#include <memory>

#include "connect/enrollment.h"
#include "connect/rendezvous_gate.h"
#include "restore/restore.h"
#include "scheduler/clock.h"
#include "scheduler/scheduler.h"
#include "testing/testing.h"

namespace nv::testing {

struct RestoreRig {
  TempDir home;
  std::unique_ptr<ConfigStore> store = [this] { return MUST(ConfigStore::Open(home / "agentd.toml")); }();
  EnrollmentState enrollment;
  RendezvousGate gate;
  SystemClock clock;
  Scheduler scheduler{*store, clock,
                      [](std::stop_token, const AgentConfig&, const JobConfig&, bool, TransferState&) -> Result<void> {
                        return Fail(Error("no runs here"));
                      },
                      ""};
  PeerSessions sessions{{gate, enrollment}, DefaultRegistrar(), home / "machine.key", {}};
  Restores restores{RestoreParts{.store = *store, .sessions = sessions, .scheduler = scheduler,
                                 .own_folders = {home.path()}}};
};

}  // namespace nv::testing
