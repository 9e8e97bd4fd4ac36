#include "control/dispatch.h"

#include <map>
#include <thread>

#include "control/identity_cmds.h"
#include "control/issues.h"
#include "control/job_cmds.h"
#include "control/server_cmds.h"
#include "control/share_cmds.h"
#include "control/status.h"

namespace nv {
namespace {

using Command = std::function<IPCResponse(const std::optional<Json>& payload, AgentServices& s)>;

IPCResponse Status(const std::optional<Json>&, AgentServices& s) {
  auto cfg = s.store->Get();
  return IPCOk(StatusData(*cfg, s));
}

IPCResponse GetConfig(const std::optional<Json>&, AgentServices& s) {
  return IPCOk(AgentConfigToJson(*s.store->Get()));
}

IPCResponse SetConfig(const std::optional<Json>& payload, AgentServices& s) {
  if (!payload) return IPCErr("invalid payload: no payload");
  auto decoded = AgentConfigFromJson(*payload);
  if (!decoded) return IPCErr("invalid payload: " + decoded.error().message());
  auto previous = s.store->Get();
  // Remote administration is changed only through its own commands.
  decoded->remote_admin = previous->remote_admin;
  bool identity_changed = decoded->email != previous->email || decoded->agent_id != previous->agent_id;
  if (auto r = s.store->Set(std::move(*decoded)); !r) return IPCErr("writing config: " + r.error().message());
  s.reload_scheduler();
  if (identity_changed) {
    s.restart_server();
    std::this_thread::sleep_for(s.identity_restart_pause);
  }
  return IPCOk();
}

// A validating command whose failures carry their codes.
Command Validated(Result<Json> (*fn)(const std::optional<Json>&, AgentServices&)) {
  return [fn](const std::optional<Json>& payload, AgentServices& s) { return IPCResult(fn(payload, s), payload); };
}

IPCResponse GetLogsCmd(const std::optional<Json>& payload, AgentServices& s) {
  if (!s.logs) return IPCOk(Json::array());
  return GetLogs(payload, *s.logs);
}

IPCResponse ClearLogsCmd(const std::optional<Json>&, AgentServices& s) {
  if (!s.logs) return IPCOk();
  return ClearLogs(*s.logs);
}

// Reaches another agent the way a backup would. Local control only: remote
// administration must not make this agent open sessions to others.
Result<Json> PingPeerCmd(const std::optional<Json>& payload, AgentServices& s) {
  if (!payload || !payload->is_object()) return Fail(Error("invalid payload: agent_id required"));
  auto it = payload->find("agent_id");
  if (it == payload->end() || !it->is_string() || it->get<std::string>().empty())
    return Fail(Error("invalid payload: agent_id required"));
  if (!s.ping_peer) return Fail(Error("peer connections are not available"));
  return s.ping_peer(it->get<std::string>());
}

IPCResponse RestartServer(const std::optional<Json>&, AgentServices& s) {
  s.restart_server();
  return IPCOk();
}

const std::map<std::string, Command, std::less<>>& Commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"status", Status},
      {"get-config", GetConfig},
      {"set-config", SetConfig},
      {"get-logs", GetLogsCmd},
      {"clear-logs", ClearLogsCmd},
      {"share-add", Validated(ShareAdd)},
      {"share-set", Validated(ShareSet)},
      {"share-remove", Validated(ShareRemove)},
      {"job-add", Validated(JobAdd)},
      {"job-set", Validated(JobSet)},
      {"job-remove", Validated(JobRemove)},
      {"job-passphrase", Validated(JobPassphrase)},
      {"server-enable", Validated(ServerEnable)},
      {"set-identity", Validated(SetIdentity)},
      {"restart-server", RestartServer},
      {"ping-peer", Validated(PingPeerCmd)},
  };
  return table;
}

}  // namespace

std::optional<IPCResponse> HandleIPC(const std::string& cmd, const std::optional<Json>& payload,
                                     AgentServices& services) {
  const auto& table = Commands();
  auto it = table.find(cmd);
  if (it == table.end()) return std::nullopt;
  return it->second(payload, services);
}

}  // namespace nv
