// The validating configuration commands: shares, jobs, the server switch,
// the machine's identity and a job's passphrase.
//
// Each command decodes its payload, checks it rule by rule (the first
// failing rule answers, with a stable code the user interfaces translate),
// applies the change to a copy of the configuration through
// ConfigStore::Update, and only then tells the scheduler or the server loop.
// A refused command leaves the file and the live configuration untouched.
//
//   Result<Json> r = ShareAdd(payload, services);   // null on success
//   IPCResponse answer = IPCResult(r, payload);
#pragma once

#include <optional>
#include <string>

#include "config/agentconfig.h"
#include "dispatch.h"
#include "base/error.h"
#include "base/json.h"

namespace nv {

// ---- rules (each: nothing, or an error carrying an Issue) ------------------

// Not empty, not "." or "..", no "/", "\" or ":", no surrounding white
// space. "bad_name" {name}.
Result<void> ConfigName(const std::string& s);
// An absolute path of an existing directory (links followed). "bad_path"
// {path}.
Result<void> ConfigDir(const std::string& p);
// "agent:share", both halves passing ConfigName. "bad_destination" {dest}.
Result<void> ConfigDestination(const std::string& d);
// "H:M" with one or two digits each, hour 0-23, minute 0-59, nothing around;
// returns the normalised "HH:MM". "bad_schedule" {schedule}.
Result<std::string> ConfigSchedule(const std::string& s);
// Not one of `protected_folders` and containing none of them.
// "share_unsafe" {path}.
Result<void> SharePathSafe(const std::string& p, const std::vector<std::string>& protected_folders);
// Neither within nor around the folder of another share (the share named
// `self` is skipped). "share_path_taken" {path, share}.
Result<void> SharePathFree(const AgentConfig& cfg, const std::string& p, const std::string& self);
// True when `p` is missing but may be created (its parent is a directory and
// `create` is set); false when it already is a directory. "dir_missing"
// {path} when it may be created but `create` is not set; otherwise
// ConfigDir's error.
Result<bool> ShareDir(const std::string& p, bool create);
// Creates the single folder `p`, mode 0700; an existing directory is fine.
Result<void> MakeShareDir(const std::string& p);

// ---- commands (payload as received; null data on success) -------------------

Result<Json> ShareAdd(const std::optional<Json>& payload, AgentServices& s);
Result<Json> ShareSet(const std::optional<Json>& payload, AgentServices& s);
Result<Json> ShareRemove(const std::optional<Json>& payload, AgentServices& s);
Result<Json> JobAdd(const std::optional<Json>& payload, AgentServices& s);
Result<Json> JobSet(const std::optional<Json>& payload, AgentServices& s);
Result<Json> JobRemove(const std::optional<Json>& payload, AgentServices& s);
// Answers {"rewrapped": bool}.
Result<Json> JobPassphrase(const std::optional<Json>& payload, AgentServices& s);
Result<Json> ServerEnable(const std::optional<Json>& payload, AgentServices& s);
// The password serves this enrollment only: it is never stored or logged.
Result<Json> SetIdentity(const std::optional<Json>& payload, AgentServices& s);

}  // namespace nv
