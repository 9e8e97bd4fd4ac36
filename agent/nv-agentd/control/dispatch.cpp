/*
 * Looks a command name up in one fixed table and calls the matching handler with the optional
 * payload and the shared ControlParts. The functions here keep nothing between calls except that
 * table; the configuration, jobs, server loop and logs are reached through the parts. Commands
 * that produce a Result go through IPCResult together with their payload, while the others build
 * their answer directly. A configuration change follows a fixed order: decode, update the store,
 * then signal the jobs and the server loop, so a refused or unwritten record triggers no reload.
 */
#include "control/dispatch.h"

#include <map>

#include "control/identity_cmds.h"
#include "control/issues.h"
#include "control/job_cmds.h"
#include "control/rules.h"
#include "control/server_cmds.h"
#include "control/share_cmds.h"
#include "control/status.h"

namespace nv {
namespace {

using Command = IPCResponse (*)(const std::optional<Json>& payload, ControlParts& parts);

// `cfg` keeps one configuration alive for the whole call, so StatusData reads a single record
// throughout.
IPCResponse Status(const std::optional<Json>&, ControlParts& a) {
  auto cfg = a.store.Get();
  return IPCOk(StatusData(*cfg, a.jobs, a.identity));
}

// The temporary returned by Get lives until the end of the full expression, so it can be
// dereferenced in place.
IPCResponse GetConfig(const std::optional<Json>&, ControlParts& a) { return IPCOk(AgentConfigToJson(*a.store.Get())); }

// Replaces the stored configuration with the payload's, apart from the remote administration
// settings, which are carried over from the current record.
IPCResponse SetConfig(const std::optional<Json>& payload, ControlParts& a) {
  if (!payload) return IPCErr("invalid payload: no payload");
  auto decoded = AgentConfigFromJson(*payload);
  if (!decoded) return IPCErr("invalid payload: " + decoded.error().message());
  // The whole record is replaced, but inside Update: the rule and the
  // identity comparison see the very record being replaced.
  bool identity_changed = false;
  // Set only when the destination rule refuses. It tells a refusal, answered through IPCFail, from
  // a failed write, answered as plain text after "writing config".
  std::optional<Error> refused;
  auto r = a.store.Update([&](AgentConfig& current) -> Result<void> {
    // The check runs on the new record against the one being replaced; returning its error leaves
    // `current` unassigned.
    if (auto free = JobDestinationsFree(*decoded, current); !free) {
      refused = free.error();
      return free;
    }
    // Remote administration is changed only through its own commands.
    decoded->remote_admin = std::move(current.remote_admin);
    // Must come before the move below, after which the old values are gone. An agent_id going from
    // "nas" to "nas2" sets the flag; a change to a job alone does not.
    identity_changed = decoded->email != current.email || decoded->agent_id != current.agent_id;
    current = std::move(*decoded);
    return {};
  });
  // Not the payload: its agent_id is this agent's, not the destination's.
  if (refused) return IPCFail(*refused, std::nullopt);
  // A refusal also makes Update fail, so it is answered first and only other failures get here.
  if (!r) return IPCErr("writing config: " + r.error().message());
  a.jobs.Reload();
  // The server loop runs under the e-mail and agent id, so other changes leave it running. The
  // wait holds back the answer until the restart is done or kRestartWait has passed.
  if (identity_changed) a.serving.RestartAndWait(kRestartWait);
  return IPCOk();
}

IPCResponse ListJobs(const std::optional<Json>&, ControlParts& a) { return IPCOk(a.jobs.Status(*a.store.Get())); }

// Starts a job by name. A failure to start, unlike a malformed payload, is answered through
// IPCFail and so can carry an issue code.
IPCResponse RunJob(const std::optional<Json>& payload, ControlParts& a) {
  // A payload that does not decode is a client's bug: no detail, no code.
  if (!payload || !payload->is_object()) return IPCErr("invalid payload");
  auto name = json::GetString(*payload, "name");
  auto force = json::GetBool(*payload, "force");
  if (!name || !force) return IPCErr("invalid payload");
  if (auto r = a.jobs.RunNow(*name, *force); !r) return IPCFail(r.error(), payload);
  return IPCOk();
}

// Gives GetLogs the table's signature and hands it only the log ring.
IPCResponse GetLogsCmd(const std::optional<Json>& payload, ControlParts& a) { return GetLogs(payload, a.logs); }

IPCResponse ClearLogsCmd(const std::optional<Json>&, ControlParts& a) { return ClearLogs(a.logs); }

// Reaches another agent the way a backup would. Local control only: remote
// administration must not make this agent open sessions to others.
Result<Json> PingPeerCmd(const std::optional<Json>& payload, PeerReach& peers) {
  if (!payload || !payload->is_object()) return Fail(Error("invalid payload: agent_id required"));
  auto it = payload->find("agent_id");
  // The order of the tests matters: the value is read as a string only once it is known to exist
  // and to be one, so an agent_id of 7 gets the error below.
  if (it == payload->end() || !it->is_string() || it->get<std::string>().empty())
    return Fail(Error("invalid payload: agent_id required"));
  // A failed ping returns its own error from here, and IPCResult in the table turns it into the
  // answer.
  PingResult p = TRY(peers.Ping(it->get<std::string>()));
  Json j = Json::object();
  j["peer"] = p.peer;
  j["connect_ms"] = p.connect_ms;
  j["rtt_ms"] = p.rtt_ms;
  return j;
}

// What a running ping is doing, for a client that shows it while it waits.
IPCResponse PingProgressCmd(const std::optional<Json>&, PeerReach& peers) {
  Json j = Json::object();
  j["step"] = peers.PingStep();
  return IPCOk(j);
}

// Uses Restart rather than RestartAndWait, so the answer is not tied to the kRestartWait limit
// that "set-config" passes.
IPCResponse RestartServer(const std::optional<Json>&, ControlParts& a) {
  a.serving.Restart();
  return IPCOk();
}

// The validating commands answer through IPCResult, so that their failures
// carry their codes.
const std::map<std::string, Command, std::less<>>& Commands() {
  using P = const std::optional<Json>&;
  // Built once, on the first call, and const from then on, so concurrent connection threads can
  // search it without a lock. The map's ordering is also what sorts CommandNames.
  static const std::map<std::string, Command, std::less<>> table = {
      {"status", Status},
      {"get-config", GetConfig},
      {"set-config", SetConfig},
      {"list-jobs", ListJobs},
      {"run-job", RunJob},
      {"get-logs", GetLogsCmd},
      {"clear-logs", ClearLogsCmd},
      {"share-add", [](P p, ControlParts& a) { return IPCResult(ShareAdd(p, a.store, a.protected_folders), p); }},
      {"share-set", [](P p, ControlParts& a) { return IPCResult(ShareSet(p, a.store, a.protected_folders), p); }},
      {"share-remove", [](P p, ControlParts& a) { return IPCResult(ShareRemove(p, a.store), p); }},
      {"job-add", [](P p, ControlParts& a) { return IPCResult(JobAdd(p, a.store, a.jobs), p); }},
      {"job-set", [](P p, ControlParts& a) { return IPCResult(JobSet(p, a.store, a.jobs), p); }},
      {"job-remove", [](P p, ControlParts& a) { return IPCResult(JobRemove(p, a.store, a.jobs), p); }},
      {"job-passphrase",
       [](P p, ControlParts& a) {
         // A local adapter that only refers to `a.restores`; it has to outlive the JobPassphrase
         // call on the next line, and nothing more.
         RestoresPassphrases shares(a.restores);
         return IPCResult(JobPassphrase(p, a.store, shares), p);
       }},
      {"server-enable",
       [](P p, ControlParts& a) { return IPCResult(ServerEnable(p, a.store, a.identity, a.serving), p); }},
      {"set-identity",
       [](P p, ControlParts& a) {
         return IPCResult(SetIdentity(p, a.store, a.identity, a.jobs, a.serving, kRestartWait), p);
       }},
      {"restart-server", RestartServer},
      {"share-usage", [](P, ControlParts& a) { return IPCOk(ShareUsage(*a.store.Get())); }},
      {"ping-peer", [](P p, ControlParts& a) { return IPCResult(PingPeerCmd(p, a.peers), p); }},
      {"ping-progress", [](P p, ControlParts& a) { return PingProgressCmd(p, a.peers); }},
      {"list-snapshots", [](P p, ControlParts& a) { return IPCResult(a.restores.ListSnapshots(p), p); }},
      {"browse-remote", [](P p, ControlParts& a) { return IPCResult(a.restores.BrowseRemote(p), p); }},
      {"restore-files", [](P p, ControlParts& a) { return IPCResult(a.restores.RestoreFiles(p), p); }},
      {"restore-progress", [](P, ControlParts& a) { return IPCOk(a.restores.Progress()); }},
      {"check-encryption", [](P p, ControlParts& a) { return IPCResult(a.restores.CheckEncryption(p), p); }},
      {"verify-passphrase", [](P p, ControlParts& a) { return IPCResult(a.restores.VerifyPassphrase(p), p); }},
      {"change-passphrase", [](P p, ControlParts& a) { return IPCResult(a.restores.ChangePassphrase(p), p); }},
      {"wipe-share", [](P p, ControlParts& a) { return IPCResult(a.restores.WipeShare(p), p); }},
  };
  return table;
}

}  // namespace

std::optional<IPCResponse> HandleIPC(const std::string& cmd, const std::optional<Json>& payload,
                                     ControlParts& parts) {
  const auto& table = Commands();
  auto it = table.find(cmd);
  // An unknown name yields nullopt instead of an error answer, which leaves the reply to the
  // caller.
  if (it == table.end()) return std::nullopt;
  return it->second(payload, parts);
}

// The views point at the keys of the static table, so they stay valid after the return.
std::vector<std::string_view> CommandNames() {
  std::vector<std::string_view> names;
  for (const auto& [name, command] : Commands()) names.push_back(name);
  return names;
}

}  // namespace nv
