// The rules the configuration commands check a change against. Each rule
// answers nothing, or an error carrying an Issue (a stable code and named
// arguments that the user interfaces translate). A command applies its rules
// in a fixed order; the first failing rule answers.
//
//   TRY(ConfigName(share.name));
//   TRY(SharePathSafe(share.path, protected_folders));   // config/share_safety.h
//   TRY(SharePathFree(cfg, share.path, share.name));
//   bool create = TRY(ShareDir(share.path, create_dir));
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/agentconfig.h"

namespace nv {

// `s` as the commands quote names and paths in their messages ("docs").
std::string Quote(std::string_view s);
// A plain error that carries the issue `code` {args}.
Error Coded(std::string code, std::map<std::string, std::string> args, std::string message);

// Not empty, not "." or "..", no "/", "\" or ":", no surrounding white
// space (ASCII or Unicode). "bad_name" {name}.
Result<void> ConfigName(const std::string& s);
// An absolute path of an existing directory (links followed). "bad_path"
// {path}.
Result<void> ConfigDir(const std::string& p);
// "agent:share", both halves passing ConfigName. "bad_destination" {dest}.
Result<void> ConfigDestination(const std::string& d);
// The share a destination names, as jobs are compared: "agent:share" with
// one trailing "/" of the share left out.
std::string DestinationShare(std::string_view d);
// No job but the one named `self` sends to the share `d` names: two jobs
// mirroring into one share would delete each other's files.
// "destination_in_use" {job: the other job, dest: d}. With `current`, a pair
// of jobs that already sent to one share there is let through (a file
// written by an older version must stay changeable).
Result<void> DestinationFree(const AgentConfig& cfg, const std::string& d, const std::string& self,
                             const AgentConfig* current = nullptr);
// "H:M" with one or two digits each, hour 0-23, minute 0-59, nothing around;
// returns the normalised "HH:MM". "bad_schedule" {schedule}.
Result<std::string> ConfigSchedule(const std::string& s);
// Neither within nor around the folder of another share (the share named
// `self` is skipped). "share_path_taken" {path, share}.
Result<void> SharePathFree(const AgentConfig& cfg, const std::string& p, const std::string& self);
// True when `p` is missing but may be created (absolute, the nearest folder
// of it that exists is a directory, and `create` is set); false when it
// already is a directory. "dir_missing" {path} when it may be created but
// `create` is not set; otherwise ConfigDir's error.
Result<bool> ShareDir(const std::string& p, bool create);
// Creates the folder `p` and its missing parents, mode 0700; an existing
// directory is fine.
Result<void> MakeShareDir(const std::string& p);
// The history limits of a share: none negative, and versions and size given
// together or not at all ("history_pair").
Result<void> ShareLimits(const ShareConfig& sh);

// "share_exists" {share} / "job_exists" {job}.
Error ShareExists(const std::string& name);
Error JobExists(const std::string& name);

// Every rule a share added to `cfg` passes, in the order "share-add" checks
// them: no share of that name yet, ConfigName, SharePathSafe, SharePathFree,
// ShareDir, ShareLimits. True when its folder needs creating.
// `folder_known`: the folder was accepted before (the same share, same
// folder, in the running configuration); it need not exist now, so that a
// disk not mounted does not block unrelated changes.
Result<bool> ShareRules(const AgentConfig& cfg, const ShareConfig& sh, bool create_dir,
                        const std::vector<std::string>& protected_folders, bool folder_known = false);
// Every rule a job added to `cfg` passes, in the order "job-add" checks
// them: no job of that name yet, ConfigName, ConfigDir(source),
// ConfigDestination, DestinationFree (with `current`, see there),
// ConfigSchedule. Returns the normalised schedule. `source_known` as
// `folder_known` above; `destination_known`: the job kept its destination
// from the running configuration, whose form an older version may have
// written ("nas:docs/"), so its form is not judged again.
Result<std::string> JobRules(const AgentConfig& cfg, const JobConfig& job, const AgentConfig* current = nullptr,
                             bool source_known = false, bool destination_known = false);
// A whole configuration offered in place of `current` ("set-config"): each
// share, then each job, in file order, through the rules above against the
// ones before it. The first failure answers; schedules are normalised in
// `next`. Folders are never created here.
Result<void> ConfigRules(AgentConfig& next, const AgentConfig& current,
                         const std::vector<std::string>& protected_folders);

}  // namespace nv
