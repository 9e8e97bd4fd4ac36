/*
 * Serves the job commands in a common order: decode the payload, check and change the job list
 * inside one store update, log, then reload the jobs. Rules run inside the update because they
 * compare against the other jobs of the record being changed. The passphrase command differs: it
 * deals with the destination share before it touches the store, and it does not reload.
 */
#include "control/job_cmds.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "control/payload.h"
#include "control/rules.h"

namespace nv {
namespace {

Error NoJob(const std::string& name) {
  return Coded("job_not_found", {{"job", name}}, "no job named " + Quote(name));
}

// The pointer leads into `cfg.jobs`, so it holds only until that vector is changed; nullptr means
// no such name.
const JobConfig* FindJob(const AgentConfig& cfg, const std::string& name) {
  for (const auto& j : cfg.jobs)
    if (j.name == name) return &j;
  return nullptr;
}
// Casting const away is valid here because `cfg` itself came in as non-const.
JobConfig* FindJob(AgentConfig& cfg, const std::string& name) {
  return const_cast<JobConfig*>(FindJob(static_cast<const AgentConfig&>(cfg), name));
}

}  // namespace

Result<Json> JobAdd(const std::optional<Json>& payload, ConfigStore& store, JobSource& jobs) {
  const Json& p = *TRY(PayloadObject(payload, "a job"));
  JobConfig job = DECODE(JobConfigFromJson(p));

  TRY(store.Update([&](AgentConfig& cfg) -> Result<void> {
    // JobRules both checks the job and returns the schedule to keep, so the stored job and the log
    // line below carry that value.
    job.schedule = TRY(JobRules(cfg, job));
    cfg.jobs.push_back(job);
    return {};
  }));
  Logf("[agentd] Job {} added: {} to {} daily at {}{}", Quote(job.name), job.source, job.destination, job.schedule,
       job.enabled ? "" : " (disabled)");
  jobs.Reload();
  return Json(nullptr);
}

// Changes only the fields present in the payload; an absent one keeps its stored value.
Result<Json> JobSet(const std::optional<Json>& payload, ConfigStore& store, JobSource& jobs) {
  const Json& p = *TRY(PayloadObject(payload, "a job change"));
  std::string name = DECODE(json::GetString(p, "name"));
  auto rename = TRY(OptString(p, "rename"));
  auto source = TRY(OptString(p, "source"));
  auto destination = TRY(OptString(p, "destination"));
  auto schedule = TRY(OptString(p, "schedule"));
  auto enabled = TRY(OptBool(p, "enabled"));

  // Carries the final job out of the update for the log line.
  JobConfig changed;
  TRY(store.Update([&](AgentConfig& cfg) -> Result<void> {
    const JobConfig* current = FindJob(cfg, name);
    if (!current) return Fail(NoJob(name));
    // Edits go to a copy, so a rule that fails halfway, say on the schedule after a valid rename,
    // leaves the job in `cfg` unchanged.
    JobConfig job = *current;
    // A rename to the present name is skipped; otherwise the lookup would find the job itself and
    // report it as a duplicate.
    if (rename && *rename != job.name) {
      TRY(ConfigName(*rename));
      if (FindJob(cfg, *rename)) return Fail(JobExists(*rename));
      job.name = *rename;
    }
    if (source) {
      TRY(ConfigDir(*source));
      job.source = *source;
    }
    if (destination) {
      TRY(ConfigDestination(*destination));
      // A job may keep a share it already shares with another (a file
      // written by an older version); it may not move into one.
      if (DestinationShare(*destination) != DestinationShare(job.destination))
        TRY(DestinationFree(cfg, *destination, name));
      job.destination = *destination;
    }
    if (schedule) job.schedule = TRY(ConfigSchedule(*schedule));
    if (enabled) job.enabled = *enabled;
    // Copied before the move below, which would leave `job` without its values.
    changed = job;
    *FindJob(cfg, name) = std::move(job);
    return {};
  }));
  Logf("[agentd] Job {} changed{}: {} to {} daily at {}{}", Quote(name),
       changed.name != name ? " and renamed " + Quote(changed.name) : "", changed.source, changed.destination,
       changed.schedule, changed.enabled ? "" : " (disabled)");
  jobs.Reload();
  return Json(nullptr);
}

Result<Json> JobRemove(const std::optional<Json>& payload, ConfigStore& store, JobSource& jobs) {
  const Json& p = *TRY(PayloadObject(payload, "a job name"));
  std::string name = DECODE(json::GetString(p, "name"));
  TRY(store.Update([&](AgentConfig& cfg) -> Result<void> {
    auto it = std::find_if(cfg.jobs.begin(), cfg.jobs.end(), [&](const JobConfig& j) { return j.name == name; });
    // An unknown name is an error, so removing the same job twice fails the second time.
    if (it == cfg.jobs.end()) return Fail(NoJob(name));
    cfg.jobs.erase(it);
    return {};
  }));
  Logf("[agentd] Job {} removed", Quote(name));
  jobs.Reload();
  return Json(nullptr);
}

// Changes a job's stored passphrase and, for an encrypted share, the share's side first.
Result<Json> JobPassphrase(const std::optional<Json>& payload, ConfigStore& store, SharePassphrases& shares) {
  const Json& p = *TRY(PayloadObject(payload, "a passphrase change"));
  std::string name = DECODE(json::GetString(p, "name"));
  std::string old_passphrase = DECODE(json::GetString(p, "old_passphrase"));
  std::string new_passphrase = DECODE(json::GetString(p, "new_passphrase"));
  // An empty passphrase marks a job as not encrypted, as the check below shows, so it cannot serve
  // as a new one.
  if (new_passphrase.empty()) return Fail(Error("new passphrase is empty"));

  // `snapshot` must stay in scope, because `job` and `dest` point into it.
  auto snapshot = store.Get();
  const JobConfig* job = FindJob(*snapshot, name);
  if (!job) return Fail(NoJob(name));
  if (job->passphrase.empty())
    return Fail(Coded("job_not_encrypted", {{"job", name}}, fmt::format("job {} is not encrypted", Quote(name))));

  const std::string& dest = job->destination;
  // Splits at the first colon: "nas:photos" gives agent "nas" and share "photos". Without a colon
  // the whole text is the agent and the share is empty.
  auto colon = dest.find(':');
  std::string agent = dest.substr(0, colon);
  std::string share = colon == std::string::npos ? std::string() : dest.substr(colon + 1);

  // A failed check stores nothing: a passphrase kept without re-wrapping
  // would no longer open the share.
  bool encrypted = TRY(shares.ShareEncrypted(agent, share));
  if (encrypted) {
    // The user interfaces show a stored passphrase as this mask.
    static constexpr std::string_view kMask = "••••••••";
    // An empty or masked old passphrase means the user did not retype it, so the stored one is
    // used.
    std::string old = (old_passphrase.empty() || old_passphrase == kMask) ? job->passphrase : old_passphrase;
    TRY(shares.ChangeRemotePassphrase(agent, share, old, new_passphrase));
  }

  TRY(store.Update([&](AgentConfig& cfg) -> Result<void> {
    // Looked up again because `job` belongs to the earlier snapshot, not to the record being
    // updated, which may no longer hold that name.
    JobConfig* j = FindJob(cfg, name);
    if (!j) return Fail(NoJob(name));
    j->passphrase = new_passphrase;
    return {};
  }));
  Logf("[agentd] Passphrase of job {} changed{}", Quote(name), encrypted ? " (the share's key re-wrapped)" : "");
  Json out = Json::object();
  out["rewrapped"] = encrypted;
  return out;
}

}  // namespace nv
