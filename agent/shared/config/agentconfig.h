// The agent configuration: one record, stored as "agentd.toml" in the agent
// folder and exchanged as JSON over the control channel.
//
// Job passphrases are plain in memory and in JSON; on disk they are stored
// protected with a per-user key (see ProtectSecret in secrets.h). A plain value
// found in an older file is accepted and stored protected at the next write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace nv {

struct ShareConfig {
  std::string name;
  std::string path;
  int64_t max_history_versions = 0;
  int64_t max_history_mb = 0;
  int64_t max_backup_mb = 0;
  bool operator==(const ShareConfig&) const = default;
};

struct ServerConfig {
  bool enabled = false;
  std::vector<ShareConfig> shares;
  bool operator==(const ServerConfig&) const = default;
};

struct JobConfig {
  std::string name;
  std::string source;
  std::string destination;  // "agent_id:share"
  std::string schedule;     // "HH:MM"
  bool enabled = false;
  std::string passphrase;   // empty: not encrypted
  bool operator==(const JobConfig&) const = default;
};

struct RemoteAdminConfig {
  std::string key;  // stored verifier; never part of the JSON form
  std::vector<std::string> allowed_roots;
  bool operator==(const RemoteAdminConfig&) const = default;
};

struct AgentConfig {
  std::string email;
  std::string agent_id;
  std::optional<ServerConfig> server;
  std::vector<JobConfig> jobs;
  std::optional<RemoteAdminConfig> remote_admin;
  bool operator==(const AgentConfig&) const = default;

  // A server section with serving on, or a remote-administration key: the
  // server loop has something to do.
  bool Listening() const;
};

// Missing file: an empty configuration and no error (nothing is created).
// Any other failure: "reading config <path>: <cause>".
Result<AgentConfig> ReadAgentConfig(const std::string& path);
// TOML with nested tables indented two spaces per level, written atomically
// with mode 0600; passphrases protected.
Result<void> WriteAgentConfig(const std::string& path, const AgentConfig& config);
// Removes the account password older versions kept at the top level under
// `password`. True when one was found (the file is then rewritten).
Result<bool> ScrubLegacyPassword(const std::string& path);

// The TOML text WriteAgentConfig stores, with passphrases as given (callers
// protect them first).
std::string EncodeAgentConfigToml(const AgentConfig& config);

// JSON form (control channel): no remote-administration key, passphrase only
// when set.
Json AgentConfigToJson(const AgentConfig& config);
// One job in the JSON form (passphrase only when set).
Json JobConfigToJson(const JobConfig& job);
// Decodes the JSON form; the error is the decoder's message.
Result<AgentConfig> AgentConfigFromJson(const Json& j);
// One share or one job of that form (absent keys read as empty or 0); the
// control commands that add them take the same fields.
Result<ShareConfig> ShareConfigFromJson(const Json& o);
Result<JobConfig> JobConfigFromJson(const Json& o);

}  // namespace nv
