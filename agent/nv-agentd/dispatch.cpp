/*
 * Answers the agent's control commands: a command name is looked up in a fixed table, and the
 * handler found there gets the optional payload and the shared AgentServices. Handlers read or
 * replace the configuration through the store, and call hooks in AgentServices when a change has
 * to reach the scheduler or the server. Commands that return Result<Json> are wrapped, so a
 * failure passes through IPCResult, IPCFail and IssueOf, and its answer carries a code beside the
 * message where one is known. Handlers that build an IPCResponse themselves bypass that route.
 */
#include "dispatch.h"

#include <thread>

#include "cfgcmds.h"
#include "base/errors.h"
#include "base/version.h"

namespace nv {
namespace {

// Pairs a code with the error kind it stands for. IssueOf compares kinds, not texts, so rewording
// a message leaves the code as it is.
struct CodedError {
  const char* code;
  const ErrorKind* kind;
};

// Tried in this order; the first match names the code.
const CodedError kCodedErrors[] = {
    {"connection_lost", &kErrConnectionLost},
    {"peer_unreachable", &kErrPeerUnreachable},
    {"invalid_credentials", &kErrInvalidCredentials},
    {"share_busy", &kErrShareBusy},
    {"share_owned", &kErrShareOwned},
    {"quota_exceeded", &kErrQuotaExceeded},
    {"wrong_passphrase", &kErrWrongPassphrase},
    {"data_too_new", &kErrDataTooNew},
    {"source_modified", &kErrSourceModified},
    {"agent_id_taken", &kErrAgentIDTaken},
    {"registrar_unreachable", &kErrRegistrarUnreachable},
    {"too_many_attempts", &kErrTooManyAttempts},
    {"not_enrolled", &kErrNotEnrolled},
    {"machine_revoked", &kErrMachineRevoked},
    {"no_account", &kErrNoAccount},
};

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
  // Compared before Set, because the decoded configuration is moved into the store there and must
  // not be read afterwards.
  bool identity_changed = decoded->email != previous->email || decoded->agent_id != previous->agent_id;
  if (auto r = s.store->Set(std::move(*decoded)); !r) return IPCErr("writing config: " + r.error().message());
  // Reached only once the store has accepted the configuration; a refusal returns above with
  // scheduler and server untouched.
  s.reload_scheduler();
  if (identity_changed) {
    s.restart_server();
    // Delays the answer after the restart, so the calling thread is blocked for the whole pause.
    std::this_thread::sleep_for(s.identity_restart_pause);
  }
  return IPCOk();
}

// A validating command whose failures carry their codes.
Command Validated(Result<Json> (*fn)(const std::optional<Json>&, AgentServices&)) {
  // The payload goes to IPCResult as well, since IPCFail takes missing issue arguments from it.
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
  // The order of the tests matters: the end iterator is ruled out before it is dereferenced, and
  // the type is checked before the string is read.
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
  // Built on the first call and shared by later ones. A new command needs only an entry here; one
  // returning Result<Json> goes through Validated to get its codes.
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

// An issue attached to the error wins over the table, and keeps its arguments; a table match gives
// a code with none. Without either, the answer has only its message.
std::optional<Issue> IssueOf(const Error& err) {
  if (const Issue* is = err.issue()) return *is;
  for (const auto& c : kCodedErrors)
    if (err.is(*c.kind)) return Issue{c.code, {}};
  return std::nullopt;
}

IPCResponse IPCFail(const Error& err, const std::optional<Json>& payload) {
  IPCResponse r = IPCErr(err.message());
  r.issue = IssueOf(err);
  if (r.issue && payload && payload->is_object()) {
    // Copies a non-empty string from the payload unless the error already supplied a non-empty
    // argument. With agent_id "desk" in the payload, args["agent"] becomes "desk"; an agent named
    // by the error itself stays.
    auto fill = [&](const char* arg, const char* key) {
      auto it = payload->find(key);
      if (it == payload->end() || !it->is_string()) return;
      std::string v = it->get<std::string>();
      if (v.empty()) return;
      auto have = r.issue->args.find(arg);
      if (have == r.issue->args.end() || have->second.empty()) r.issue->args[arg] = v;
    };
    fill("agent", "agent_id");
    fill("share", "share");
  }
  return r;
}

IPCResponse IPCResult(const Result<Json>& r, const std::optional<Json>& payload) {
  if (!r) return IPCFail(r.error(), payload);
  return IPCOk(*r);
}

Json JobStatusFromConfig(const AgentConfig& cfg) {
  Json jobs = Json::array();
  for (const auto& j : cfg.jobs) jobs.push_back(JobConfigToJson(j));
  return jobs;
}

Json StatusData(const AgentConfig& cfg, AgentServices& s) {
  Json j = Json::object();
  j["version"] = Version();
  // Taken from the configuration: true when it has a server section and that section is enabled.
  j["server_running"] = cfg.server && cfg.server->enabled;
  j["jobs"] = s.job_status ? s.job_status(cfg) : JobStatusFromConfig(cfg);
  if (std::string e = s.enrollment(); !e.empty()) j["enrollment"] = e;
  j["update_installable"] = true;
  return j;
}

// An unknown name gives nullopt, which lets the caller tell it from a command that ran and failed.
std::optional<IPCResponse> HandleIPC(const std::string& cmd, const std::optional<Json>& payload,
                                     AgentServices& services) {
  const auto& table = Commands();
  auto it = table.find(cmd);
  if (it == table.end()) return std::nullopt;
  return it->second(payload, services);
}

}  // namespace nv
