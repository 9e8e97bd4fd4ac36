/*
 * Turns JSON command payloads into checked changes of the agent's stored configuration: shares,
 * backup jobs, the server switch and the account identity. A command decodes its payload, then
 * makes its checks and its change inside a `store->Update` callback, so names are looked up in the
 * configuration being changed. An error there ends the command before the scheduler is reloaded or
 * the server restarted, since those calls follow the update. Changing a passphrase or an identity
 * also has an outside step, which must succeed before the configuration is written. Refusals with
 * a code carry arguments beside the message; payload errors are plain text.
 */
#include "cfgcmds.h"

#include "base/strings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "base/errors.h"
#include "pathcheck.h"
#include "rendezvous/protocol.h"

namespace nv {
namespace {

// The debug format adds the quotes and escapes control characters, so a name with a line break
// stays on one line of the message.
std::string Quote(std::string_view s) { return fmt::format("{:?}", s); }

Error Coded(std::string code, std::map<std::string, std::string> args, std::string message) {
  return WithIssue(std::move(code), std::move(args), Error(std::move(message)));
}

// A fixed list instead of std::isspace, so the result does not depend on the locale. The unsigned
// parameter keeps bytes from 0x80 up from turning negative.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }


// White space beyond ASCII, as UTF-8: U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. A name that starts or ends
// with one looks like another name that does not.
bool IsUnicodeSpace(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point a UTF-8 sequence starting at `s[i]` encodes (0xFFFD when
// malformed), and its length.
char32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  // The leading bits of the first byte give the length: 110 is two bytes, 1110 three, 11110 four.
  // Anything else from 0x80 up, such as a stray continuation byte, gives 0. The caller must pass
  // an `i` inside `s`.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  *len = n ? n : 1;
  // A sequence cut off by the end of the string is malformed too. 0xFFFD is not among the spaces
  // of IsUnicodeSpace, so a malformed end does not count as a space.
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  if (n == 1) return c;
  // The mask drops the length bits. For U+00A0, bytes C2 A0, n is 2 and the mask 0x1F: C2 leaves
  // 0x02, and the loop makes it (0x02 << 6) | 0x20 = 0xA0.
  char32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool StartsOrEndsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  if (IsSpace(s.front()) || IsSpace(s.back())) return true;
  size_t len = 0;
  if (IsUnicodeSpace(DecodeAt(s, 0, &len))) return true;
  // Steps back from the last byte over continuation bytes (10xxxxxx) to the start of the last
  // character. A name ending in C2 A0 is thus decoded from C2, not from A0. The stop at 0 keeps a
  // string made only of continuation bytes in range.
  size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  return IsUnicodeSpace(DecodeAt(s, last, &len));
}

// stat follows links, so a link to a directory counts as one. A path that cannot be examined
// counts as no directory.
bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- payload decoding ----------------------------------------------------------

// The payload as an object, or "invalid payload: ..." (no code).
Result<const Json*> PayloadObject(const std::optional<Json>& payload, std::string_view record) {
  if (!payload) return Fail(Error("invalid payload: no payload"));
  if (!payload->is_object())
    return Fail(Errorf("invalid payload: json: cannot decode {} into {}", payload->type_name(), record));
  return &*payload;
}

// Gives the decoded value, or returns from the enclosing function with the prefix added. The Opt
// helpers below already use it, so their callers use plain TRY; DECODE there would add the prefix
// twice.
#define DECODE(expr) TRY_CTX(expr, "invalid payload: {}")

// A key left out or null reads as "not given".
bool Given(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

// Nothing given is kept apart from an empty value: "" or 0 is a value to store, while a missing or
// null key leaves the setting as it is.
Result<std::optional<std::string>> OptString(const Json& obj, std::string_view key) {
  if (!Given(obj, key)) return std::nullopt;
  return DECODE(json::GetString(obj, key));
}
Result<std::optional<int64_t>> OptInt(const Json& obj, std::string_view key) {
  if (!Given(obj, key)) return std::nullopt;
  return DECODE(json::GetInt(obj, key));
}
Result<std::optional<bool>> OptBool(const Json& obj, std::string_view key) {
  if (!Given(obj, key)) return std::nullopt;
  return DECODE(json::GetBool(obj, key));
}

// ---- lookups ---------------------------------------------------------------------

Error NoShare(const AgentConfig& cfg, const std::string& name) {
  return Coded("share_not_found", {{"agent", cfg.agent_id}, {"share", name}}, "no share named " + Quote(name));
}
Error NoJob(const std::string& name) {
  return Coded("job_not_found", {{"job", name}}, "no job named " + Quote(name));
}
Error JobExists(const std::string& name) {
  return Coded("job_exists", {{"job", name}}, fmt::format("job {} already exists", Quote(name)));
}

// The pointer goes into the vector of shares and is invalid once a share is added or removed. A
// configuration without a server section simply has no shares.
ShareConfig* FindShare(AgentConfig& cfg, const std::string& name) {
  if (!cfg.server) return nullptr;
  for (auto& sh : cfg.server->shares)
    if (sh.name == name) return &sh;
  return nullptr;
}
const JobConfig* FindJob(const AgentConfig& cfg, const std::string& name) {
  for (const auto& j : cfg.jobs)
    if (j.name == name) return &j;
  return nullptr;
}
JobConfig* FindJob(AgentConfig& cfg, const std::string& name) {
  // The static_cast picks the const overload; without it this function would call itself without
  // end. Casting const away is allowed because `cfg` came in as non-const.
  return const_cast<JobConfig*>(FindJob(static_cast<const AgentConfig&>(cfg), name));
}

// The history rules shared by "share-add" and "share-set".
Result<void> CheckLimits(const ShareConfig& sh) {
  if (sh.max_history_versions < 0 || sh.max_history_mb < 0 || sh.max_backup_mb < 0)
    return Fail(Error("negative limit"));
  // Both limits are zero or both are positive. 5 versions with 0 MB is refused, and so is 0
  // versions with 100 MB.
  if ((sh.max_history_versions > 0) != (sh.max_history_mb > 0))
    return Fail(Coded("history_pair", {}, "history needs both limits, versions and size"));
  return {};
}

bool ParseSchedulePart(std::string_view s, int max, int& out) {
  // One or two digits, so `out` cannot overflow. It may hold a partial value when the result is
  // false, for instance 2 after "2x".
  if (s.empty() || s.size() > 2) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return out <= max;
}

Error NoEncryptionCheck(const std::string& agent, const std::string& share) {
  return Errorf("cannot check whether share {} on {} is encrypted: this agent cannot reach remote shares yet",
                Quote(share), agent);
}

}  // namespace

// ---- rules -------------------------------------------------------------------------

Result<void> ConfigName(const std::string& s) {
  // A slash would make the name more than one path component, and a colon is what separates agent
  // from share in a destination. Spaces inside a name are accepted, only those at either end are
  // refused.
  bool bad = s.empty() || s == "." || s == ".." || s.find_first_of("/\\:") != std::string::npos ||
             StartsOrEndsWithSpace(s);
  if (bad) return Fail(Coded("bad_name", {{"name", s}}, "invalid name " + Quote(s)));
  return {};
}

Result<void> ConfigDir(const std::string& p) {
  if (p.empty() || p.front() != '/' || !IsDir(p))
    return Fail(Coded("bad_path", {{"path", p}}, Quote(p) + " is not the absolute path of an existing directory"));
  return {};
}

Result<void> ConfigDestination(const std::string& d) {
  // Splits at the first colon and leaves a second one to ConfigName: "a:b:c" gives "a" and "b:c",
  // and "b:c" is refused for its colon. This checks the form only; the agent is not contacted.
  auto colon = d.find(':');
  if (colon == std::string::npos || !ConfigName(d.substr(0, colon)) || !ConfigName(d.substr(colon + 1)))
    return Fail(Coded("bad_destination", {{"dest", d}},
                      fmt::format("invalid destination {}: expected agent:share", Quote(d))));
  return {};
}

Result<std::string> ConfigSchedule(const std::string& s) {
  auto colon = s.find(':');
  int h = 0, m = 0;
  if (colon == std::string::npos || !ParseSchedulePart(std::string_view(s).substr(0, colon), 23, h) ||
      !ParseSchedulePart(std::string_view(s).substr(colon + 1), 59, m))
    return Fail(Coded("bad_schedule", {{"schedule", s}}, fmt::format("invalid schedule {}: expected HH:MM", Quote(s))));
  // Returns the normal form, which is what callers store: "3:5" becomes "03:05". "24:00" is
  // refused because 24 is over 23, and "1:2:3" because "2:3" is longer than two characters.
  return fmt::format("{:02d}:{:02d}", h, m);
}

Result<void> SharePathSafe(const std::string& p, const std::vector<std::string>& protected_folders) {
  for (const auto& f : protected_folders) {
    if (PathWithin(f, p))
      return Fail(Coded("share_unsafe", {{"path", p}},
                        fmt::format("{} cannot be a share: it contains {} — use a dedicated subfolder", Quote(p), f)));
  }
  return {};
}

// Overlap is refused in both directions, the new folder inside an existing share or around it.
// `self` names the share being changed, so that it can move to a folder inside or above its
// present one.
Result<void> SharePathFree(const AgentConfig& cfg, const std::string& p, const std::string& self) {
  if (!cfg.server) return {};
  for (const auto& sh : cfg.server->shares) {
    if (sh.name == self) continue;
    if (PathWithin(p, sh.path) || PathWithin(sh.path, p))
      return Fail(Coded("share_path_taken", {{"path", p}, {"share", sh.name}},
                        fmt::format("{} overlaps the folder of share {} ({})", Quote(p), Quote(sh.name), sh.path)));
  }
  return {};
}

// False means the folder exists, true that the caller still has to create it with MakeShareDir.
// Nothing is created here, which lets the caller finish its other checks first.
Result<bool> ShareDir(const std::string& p, bool create) {
  if (ConfigDir(p)) return false;
  if (!p.empty() && p.front() == '/') {
    // lstat: a dangling link is not a missing folder (creating it would fail).
    struct stat st;
    bool missing = ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
    std::string_view trimmed = p;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    // Trailing slashes are cut first so that "/srv/new/" has the parent "/srv". Only the last
    // component may be missing: without an existing parent the path is refused as bad_path,
    // whatever `create` says.
    std::string parent = DirOf(std::string(trimmed));
    if (missing && IsDir(parent)) {
      if (create) return true;
      // A separate code from bad_path tells the caller that the same request with `create_dir` set
      // can get past this check.
      return Fail(Coded("dir_missing", {{"path", p}}, Quote(p) + " does not exist"));
    }
  }
  return Fail(ConfigDir(p).error());
}

Result<void> MakeShareDir(const std::string& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return {};
  // Saved at once, because the stat inside IsDir can overwrite errno before the error is built.
  int err = errno;
  // An existing directory is fine; an existing file or link elsewhere is not.
  if (err == EEXIST && IsDir(p)) return {};
  return Fail(Wrapf(Error::FromErrno(err), "create {}: {}", Quote(p)));
}

// ---- shares -------------------------------------------------------------------------

Result<Json> ShareAdd(const std::optional<Json>& payload, AgentServices& s) {
  const Json& p = *TRY(PayloadObject(payload, "a share"));
  ShareConfig sh = DECODE(ShareConfigFromJson(p));
  bool create_dir = DECODE(json::GetBool(p, "create_dir"));

  TRY(s.store->Update([&](AgentConfig& cfg) -> Result<void> {
    if (FindShare(cfg, sh.name))
      return Fail(Coded("share_exists", {{"share", sh.name}}, fmt::format("share {} already exists", Quote(sh.name))));
    // The checks run before MakeShareDir, so a refused share leaves no new folder behind. A new
    // check belongs above that call.
    TRY(ConfigName(sh.name));
    TRY(SharePathSafe(sh.path, s.protected_folders));
    TRY(SharePathFree(cfg, sh.path, sh.name));
    bool needs_creating = TRY(ShareDir(sh.path, create_dir));
    TRY(CheckLimits(sh));
    if (needs_creating) TRY(MakeShareDir(sh.path));
    // The first share brings the server section into being with its default values; switching the
    // server on is left to ServerEnable.
    if (!cfg.server) cfg.server = ServerConfig{};
    cfg.server->shares.push_back(sh);
    return {};
  }));
  return Json(nullptr);
}

Result<Json> ShareSet(const std::optional<Json>& payload, AgentServices& s) {
  const Json& p = *TRY(PayloadObject(payload, "a share change"));
  std::string name = DECODE(json::GetString(p, "name"));
  auto path = TRY(OptString(p, "path"));
  auto backup = TRY(OptInt(p, "max_backup_mb"));
  auto versions = TRY(OptInt(p, "max_history_versions"));
  auto history = TRY(OptInt(p, "max_history_mb"));
  bool create_dir = DECODE(json::GetBool(p, "create_dir"));

  TRY(s.store->Update([&](AgentConfig& cfg) -> Result<void> {
    ShareConfig* current = FindShare(cfg, name);
    if (!current) return Fail(NoShare(cfg, name));
    // Changes are made on a copy and written back after the last check, so a refusal halfway
    // leaves the stored entry as it was.
    ShareConfig sh = *current;
    bool needs_creating = false;
    // An unchanged path skips the folder checks, so the limits can still be edited while the
    // share's folder is absent.
    if (path && *path != sh.path) {
      TRY(SharePathSafe(*path, s.protected_folders));
      TRY(SharePathFree(cfg, *path, name));
      needs_creating = TRY(ShareDir(*path, create_dir));
      sh.path = *path;
    }
    if (backup) sh.max_backup_mb = *backup;
    if (versions) sh.max_history_versions = *versions;
    if (history) sh.max_history_mb = *history;
    // Checks the merged result, not just the keys sent. With 5 versions and 100 MB stored, a
    // request that only sets versions to 0 is refused: both limits must be cleared in one request.
    TRY(CheckLimits(sh));
    if (needs_creating) TRY(MakeShareDir(sh.path));
    *FindShare(cfg, name) = std::move(sh);
    return {};
  }));
  return Json(nullptr);
}

Result<Json> ShareRemove(const std::optional<Json>& payload, AgentServices& s) {
  const Json& p = *TRY(PayloadObject(payload, "a share name"));
  std::string name = DECODE(json::GetString(p, "name"));
  TRY(s.store->Update([&](AgentConfig& cfg) -> Result<void> {
    // This check also guards the lines below: it proves that the server section exists and that
    // find_if finds an entry, since erasing the end iterator is undefined. Only the configuration
    // entry is removed here, not the files in the folder.
    if (!FindShare(cfg, name)) return Fail(NoShare(cfg, name));
    auto& shares = cfg.server->shares;
    shares.erase(std::find_if(shares.begin(), shares.end(), [&](const ShareConfig& sh) { return sh.name == name; }));
    return {};
  }));
  return Json(nullptr);
}

// ---- jobs ---------------------------------------------------------------------------

Result<Json> JobAdd(const std::optional<Json>& payload, AgentServices& s) {
  const Json& p = *TRY(PayloadObject(payload, "a job"));
  JobConfig job = DECODE(JobConfigFromJson(p));

  TRY(s.store->Update([&](AgentConfig& cfg) -> Result<void> {
    if (FindJob(cfg, job.name)) return Fail(JobExists(job.name));
    TRY(ConfigName(job.name));
    TRY(ConfigDir(job.source));
    TRY(ConfigDestination(job.destination));
    // Stores the normal form, so the configuration holds "03:05" even when "3:5" was sent.
    job.schedule = TRY(ConfigSchedule(job.schedule));
    cfg.jobs.push_back(job);
    return {};
  }));
  // Runs after the update so that the scheduler reads the new job. A refused update has already
  // returned and leaves the schedule alone.
  s.reload_scheduler();
  return Json(nullptr);
}

Result<Json> JobSet(const std::optional<Json>& payload, AgentServices& s) {
  const Json& p = *TRY(PayloadObject(payload, "a job change"));
  std::string name = DECODE(json::GetString(p, "name"));
  auto rename = TRY(OptString(p, "rename"));
  auto source = TRY(OptString(p, "source"));
  auto destination = TRY(OptString(p, "destination"));
  auto schedule = TRY(OptString(p, "schedule"));
  auto enabled = TRY(OptBool(p, "enabled"));

  TRY(s.store->Update([&](AgentConfig& cfg) -> Result<void> {
    const JobConfig* current = FindJob(cfg, name);
    if (!current) return Fail(NoJob(name));
    JobConfig job = *current;
    // A rename to the present name is no change. Without this test the lookup below would find the
    // job itself and report job_exists.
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
      job.destination = *destination;
    }
    // The entry is still stored under `name` at this point, because the rename so far affects only
    // the copy; the write-back therefore looks it up by the old name.
    if (schedule) job.schedule = TRY(ConfigSchedule(*schedule));
    if (enabled) job.enabled = *enabled;
    *FindJob(cfg, name) = std::move(job);
    return {};
  }));
  s.reload_scheduler();
  return Json(nullptr);
}

Result<Json> JobRemove(const std::optional<Json>& payload, AgentServices& s) {
  const Json& p = *TRY(PayloadObject(payload, "a job name"));
  std::string name = DECODE(json::GetString(p, "name"));
  TRY(s.store->Update([&](AgentConfig& cfg) -> Result<void> {
    auto it = std::find_if(cfg.jobs.begin(), cfg.jobs.end(), [&](const JobConfig& j) { return j.name == name; });
    if (it == cfg.jobs.end()) return Fail(NoJob(name));
    cfg.jobs.erase(it);
    return {};
  }));
  s.reload_scheduler();
  return Json(nullptr);
}

// Changes the passphrase on the remote share first and in the configuration second. If the remote
// step fails, the job keeps the old passphrase, which is the one the share still takes.
Result<Json> JobPassphrase(const std::optional<Json>& payload, AgentServices& s) {
  const Json& p = *TRY(PayloadObject(payload, "a passphrase change"));
  std::string name = DECODE(json::GetString(p, "name"));
  std::string old_passphrase = DECODE(json::GetString(p, "old_passphrase"));
  std::string new_passphrase = DECODE(json::GetString(p, "new_passphrase"));
  if (new_passphrase.empty()) return Fail(Error("new passphrase is empty"));

  // `job` and `dest` point into this snapshot, so it has to stay in scope while they are used.
  auto snapshot = s.store->Get();
  const JobConfig* job = FindJob(*snapshot, name);
  if (!job) return Fail(NoJob(name));
  if (job->passphrase.empty())
    return Fail(Coded("job_not_encrypted", {{"job", name}}, fmt::format("job {} is not encrypted", Quote(name))));

  const std::string& dest = job->destination;
  auto colon = dest.find(':');
  std::string agent = dest.substr(0, colon);
  std::string share = colon == std::string::npos ? std::string() : dest.substr(colon + 1);

  if (!s.check_encryption) return Fail(NoEncryptionCheck(agent, share));
  // A share that is not encrypted has nothing to change remotely. Only the job's own passphrase is
  // replaced then, and `rewrapped` is false in the answer.
  bool encrypted = TRY(s.check_encryption(agent, share));
  if (encrypted) {
    // The user interfaces show a stored passphrase as this mask.
    static constexpr std::string_view kMask = "••••••••";
    // An empty field or the mask sent back unchanged means that the user did not type the old
    // passphrase, so the stored one is used. Passing the mask on would offer its dots as the
    // passphrase.
    std::string old = (old_passphrase.empty() || old_passphrase == kMask) ? job->passphrase : old_passphrase;
    if (!s.change_passphrase) return Fail(NoEncryptionCheck(agent, share));
    TRY(s.change_passphrase(agent, share, old, new_passphrase));
  }

  TRY(s.store->Update([&](AgentConfig& cfg) -> Result<void> {
    // Looked up again because the configuration may have changed during the remote calls. A job
    // removed or renamed meanwhile gives job_not_found.
    JobConfig* j = FindJob(cfg, name);
    if (!j) return Fail(NoJob(name));
    j->passphrase = new_passphrase;
    return {};
  }));
  Json out = Json::object();
  out["rewrapped"] = encrypted;
  return out;
}

// ---- server and identity ------------------------------------------------------------

Result<Json> ServerEnable(const std::optional<Json>& payload, AgentServices& s) {
  const Json& p = *TRY(PayloadObject(payload, "a server switch"));
  bool enabled = DECODE(json::GetBool(p, "enabled"));
  TRY(s.store->Update([&](AgentConfig& cfg) -> Result<void> {
    // The key is tried only when email and agent id are both set. A missing identity blocks
    // switching on, while switching off works without one.
    bool has_identity = !cfg.email.empty() && !cfg.agent_id.empty() && s.machine_key_loads();
    if (enabled && !has_identity) return Fail(kErrNoAccount);
    if (!cfg.server) cfg.server = ServerConfig{};
    cfg.server->enabled = enabled;
    return {};
  }));
  s.restart_server();
  return Json(nullptr);
}

Result<Json> SetIdentity(const std::optional<Json>& payload, AgentServices& s) {
  const Json& p = *TRY(PayloadObject(payload, "an identity"));
  // Normalized here and again for the stored address below, so that a mere difference in spelling
  // does not pass for a move to another account.
  std::string email = NormalizeEmail(DECODE(json::GetString(p, "email")));
  std::string password = DECODE(json::GetString(p, "password"));
  std::string agent_id = Trim(DECODE(json::GetString(p, "agent_id")));
  bool replace = DECODE(json::GetBool(p, "replace"));
  if (email.empty() || password.empty() || agent_id.empty())
    return Fail(Error("email, password and agent_id required"));

  // Moving to another account gets a fresh machine key.
  std::string current = NormalizeEmail(s.store->Get()->email);
  // False for the first identity, when no address is stored, and for a new agent id under the same
  // account.
  bool new_key = !current.empty() && current != email;

  if (!s.enroll) return Fail(Error("enrollment through the registrar is not available in this agent"));
  // Enrollment comes before the update, so a refusal by the registrar leaves the stored identity
  // in place. The password goes only into this call and is not written to the configuration.
  TRY(s.enroll(EnrollInput{email, password, agent_id, replace, new_key}));
  s.clear_enrollment();

  TRY(s.store->Update([&](AgentConfig& cfg) -> Result<void> {
    cfg.email = email;
    cfg.agent_id = agent_id;
    return {};
  }));
  s.reload_scheduler();
  s.restart_server();
  // Holds back the answer for a configured time after the restart was asked for.
  std::this_thread::sleep_for(s.identity_restart_pause);
  return Json(nullptr);
}

}  // namespace nv
