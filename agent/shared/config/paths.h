// Where the agent's files and control socket are, identical in every program
// of the system, plus the installation's identity.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"  // WriteFileAtomic, DirOf

namespace nv {

struct Paths {
  std::string Config;     // agent folder / "agentd.toml"
  std::string Socket;     // the control socket
  std::string LogDir;     // agent folder / "logs"
  std::string PIDFile;    // agent folder / "agentd.pid"
  std::string StateFile;  // agent folder / "jobstate.json"

  // The agent folder (the folder of Config and StateFile).
  std::string AgentDir() const;
  // agent folder / "machine.key".
  std::string MachineKey() const;
};

// Pure function of the environment and the current user.
Paths SystemPaths();

// Creates the folder of Config, the folder of Socket, then LogDir, stopping
// at the first failure.
Result<void> EnsureDirs(const Paths& paths);

// 32 lower-case hex digits identifying this installation; computed once per
// process (read from "instance" in the agent folder, or drawn and stored).
std::string InstanceID();
// Reads or creates the identifier in `agent_dir` (no caching; for tests and
// for InstanceID itself).
std::string LoadOrCreateInstanceID(const std::string& agent_dir);

// "<host name> (linux)"; "unknown" stands in for an unreadable host name.
std::string ClientLabel();

}  // namespace nv
