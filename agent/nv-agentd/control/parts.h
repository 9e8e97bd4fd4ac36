// What the control commands work with besides their payload: the parts of
// the agent they read or tell, owned by the daemon. Each command takes only
// the parts it uses; the dispatcher holds them all.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "connect/identity.h"
#include "connect/peer_reach.h"
#include "control/jobs.h"
#include "control/logring.h"
#include "host/serving.h"
#include "restore/restore.h"

namespace nv {

struct ControlParts {
  ConfigStore& store;
  JobSource& jobs;
  Serving& serving;
  MachineIdentity& identity;
  PeerReach& peers;
  LogRing& logs;
  Restores& restores;
  // Folders a share must neither be nor contain (the agent's own files, the
  // home folder).
  std::vector<std::string> protected_folders;
};

// How long a command that changes the identity waits for the server loop to
// start over before it answers: the answer then means "serving under the new
// identity". The loop begins within milliseconds; the bound only keeps a
// stuck loop from holding the answer.
inline constexpr std::chrono::seconds kRestartWait{5};

}  // namespace nv
