// What the control commands work with besides their payload.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config_store.h"
#include "control/logring.h"

namespace nv {

// One enrollment of this machine: the e-mail already normalised, the agent id
// trimmed, `new_key` set when the machine moves to another account.
struct EnrollInput {
  std::string email;
  std::string password;
  std::string agent_id;
  bool replace = false;
  bool new_key = false;
};

// What the dispatcher works with besides the configuration. Parts of the
// agent that run on their own (scheduler, server loop, enrollment check)
// plug in here; until one is wired, its hook keeps the default, which does
// nothing (or reports nothing). Hooks are called from control-connection
// threads, concurrently.
struct AgentServices {
  ConfigStore* store = nullptr;
  // The scheduler re-reads its jobs.
  std::function<void()> reload_scheduler = [] {};
  // The server loop starts over (new registrar login, new configuration).
  std::function<void()> restart_server = [] {};
  // One `JobStatus` per configured job, in configuration order.
  std::function<Json(const AgentConfig&)> job_status;
  // "not_enrolled", "machine_revoked" or empty.
  std::function<std::string()> enrollment = [] { return std::string(); };
  // The agent's recent log lines; "get-logs" answers an empty list without.
  LogRing* logs = nullptr;
  // Folders a share must neither be nor contain (the agent's own files, the
  // home folder).
  std::vector<std::string> protected_folders;
  // True when this machine's key loads (it was enrolled here).
  std::function<bool()> machine_key_loads = [] { return false; };
  // Enrolls the machine through the registrar; unset: enrollment unavailable.
  std::function<Result<void>(const EnrollInput&)> enroll;
  // Forgets the registrar's last adverse verdict (after an enrollment).
  std::function<void()> clear_enrollment = [] {};
  // Whether a share on another agent is encrypted, and the change of its
  // passphrase; unset: such shares cannot be reached from here.
  std::function<Result<bool>(const std::string& agent_id, const std::string& share)> check_encryption;
  std::function<Result<void>(const std::string& agent_id, const std::string& share, const std::string& old_passphrase,
                             const std::string& new_passphrase)>
      change_passphrase;
  // Connects to another agent of the account and greets it ("ping-peer"):
  // {peer, connect_ms, rtt_ms}; unset: peers cannot be reached from here.
  std::function<Result<Json>(const std::string& agent_id)> ping_peer;
  // Pause after a server restart caused by an identity change, so that the
  // answer comes once the server has started over.
  std::chrono::milliseconds identity_restart_pause{500};
};

}  // namespace nv
