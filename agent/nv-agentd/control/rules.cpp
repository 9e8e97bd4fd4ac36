/*
 * Checks configuration changes and answers the first rule that fails. Small helpers judge text and
 * paths, and Coded attaches the issue code and its arguments to a message. ShareRules and JobRules
 * chain the single rules in a fixed order, and ConfigRules replays them over a configuration that
 * grows entry by entry. MakeShareDir is the one function here that changes the disk; callers run
 * it after ShareRules or ShareDir has answered true.
 */
#include "control/rules.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/pathcheck.h"
#include "config/share_safety.h"

namespace nv {
namespace {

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
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC2 means 2, 0xE2 means 3. A continuation byte
  // such as 0x80 matches no pattern and gives 0, which is reported as malformed with length 1.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  *len = n ? n : 1;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  if (n == 1) return c;
  // The mask keeps the payload bits of the lead byte, 0x0F for three bytes. E2 80 83 gives 0x2,
  // then 0x80, then 0x2003, which IsUnicodeSpace accepts.
  char32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool StartsOrEndsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  if (IsSpace(s.front()) || IsSpace(s.back())) return true;
  size_t len = 0;
  if (IsUnicodeSpace(DecodeAt(s, 0, &len))) return true;
  // Walks back over continuation bytes to the start of the last character. In the bytes 61 C2 A0
  // it moves from index 2 to 1 and decodes U+00A0; decoding at index 2 would miss it.
  size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  return IsUnicodeSpace(DecodeAt(s, last, &len));
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Two digits at most keep the sum below 100, so it cannot overflow. `out` may be written even when
// the answer is false.
bool ParseSchedulePart(std::string_view s, int max, int& out) {
  if (s.empty() || s.size() > 2) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return out <= max;
}

}  // namespace

std::string Quote(std::string_view s) { return fmt::format("{:?}", s); }

Error Coded(std::string code, std::map<std::string, std::string> args, std::string message) {
  return WithIssue(std::move(code), std::move(args), Error(std::move(message)));
}

Result<void> ConfigName(const std::string& s) {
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
  auto colon = d.find(':');
  // Splits at the first colon, so a second one lands in the share half and ConfigName refuses it:
  // "a:b:c" fails on "b:c". Without a colon the halves are never taken.
  if (colon == std::string::npos || !ConfigName(d.substr(0, colon)) || !ConfigName(d.substr(colon + 1)))
    return Fail(Coded("bad_destination", {{"dest", d}},
                      fmt::format("invalid destination {}: expected agent:share", Quote(d))));
  return {};
}

std::string DestinationShare(std::string_view d) {
  // Drops one slash, not all: "nas:docs/" equals "nas:docs" afterwards, while "nas:docs//" still
  // differs.
  if (d.ends_with('/')) d.remove_suffix(1);
  return std::string(d);
}

namespace {

Error DestinationInUse(const std::string& d, const std::string& other) {
  return Coded("destination_in_use", {{"job", other}, {"dest", d}},
               fmt::format("destination {} is already used by job {}", Quote(d), Quote(other)));
}

}  // namespace

Result<void> DestinationFree(const AgentConfig& cfg, const std::string& d, const std::string& self,
                             const AgentConfig* current) {
  const std::string share = DestinationShare(d);
  // Whether the named job already sent to this same share in `current`. Without `current` the
  // answer is false, so every clash is refused.
  auto sent_there_before = [&](const std::string& name) {
    if (!current) return false;
    for (const auto& j : current->jobs)
      if (j.name == name && DestinationShare(j.destination) == share) return true;
    return false;
  };
  for (const auto& j : cfg.jobs) {
    if (j.name == self || DestinationShare(j.destination) != share) continue;
    // Both jobs must have sent there before. A new job, or one moved onto the share now, is
    // refused even if the other job was there already.
    if (sent_there_before(j.name) && sent_there_before(self)) continue;
    return Fail(DestinationInUse(d, j.name));
  }
  return {};
}

Result<std::string> ConfigSchedule(const std::string& s) {
  auto colon = s.find(':');
  int h = 0, m = 0;
  // "7:5" passes and comes back as "07:05"; "24:00" fails on the hour's limit of 23, and "7:" on
  // its empty minute.
  if (colon == std::string::npos || !ParseSchedulePart(std::string_view(s).substr(0, colon), 23, h) ||
      !ParseSchedulePart(std::string_view(s).substr(colon + 1), 59, m))
    return Fail(Coded("bad_schedule", {{"schedule", s}}, fmt::format("invalid schedule {}: expected HH:MM", Quote(s))));
  return fmt::format("{:02d}:{:02d}", h, m);
}

Result<void> SharePathFree(const AgentConfig& cfg, const std::string& p, const std::string& self) {
  if (!cfg.server) return {};
  for (const auto& sh : cfg.server->shares) {
    if (sh.name == self) continue;
    // Tested both ways round: a folder inside a share and a folder holding one would each put the
    // same files in two shares.
    if (PathWithin(p, sh.path) || PathWithin(sh.path, p))
      return Fail(Coded("share_path_taken", {{"path", p}, {"share", sh.name}},
                        fmt::format("{} overlaps the folder of share {} ({})", Quote(p), Quote(sh.name), sh.path)));
  }
  return {};
}

Result<bool> ShareDir(const std::string& p, bool create) {
  // An existing directory needs no creating, whatever `create` says.
  if (ConfigDir(p)) return false;
  if (!p.empty() && p.front() == '/') {
    // lstat: a dangling link is not a missing folder (creating it would fail).
    struct stat st;
    // Only ENOENT counts as missing. A refused lookup or a file in the middle of the path leaves
    // this false and ends in ConfigDir's error.
    bool missing = ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
    // The nearest folder that exists must be one: a missing folder under a
    // file cannot be made.
    std::string_view trimmed = p;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string ancestor = DirOf(std::string(trimmed));
    // Climbs while the ancestor is missing too: for "/srv/a/b" with only "/srv" present it goes
    // from "/srv/a" to "/srv". The length test stops the climb at "/".
    while (missing && ancestor.size() > 1 && ::lstat(ancestor.c_str(), &st) != 0 && errno == ENOENT)
      ancestor = DirOf(ancestor);
    if (missing && IsDir(ancestor)) {
      if (create) return true;
      return Fail(Coded("dir_missing", {{"path", p}}, Quote(p) + " does not exist"));
    }
  }
  // Reached for a relative or empty path, a file, a dangling link, or a missing folder whose
  // nearest ancestor is no directory. Running ConfigDir again supplies the error.
  return Fail(ConfigDir(p).error());
}

Result<void> MakeShareDir(const std::string& p) {
  // Folders made on the way are the share's too: closed to other users
  // like the share itself.
  std::string_view trimmed = p;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string parent = DirOf(std::string(trimmed));
  // Recurses upwards until a parent exists, then makes the folders from the top down, since mkdir
  // creates one level at a time.
  if (!IsDir(parent)) {
    if (auto made = MakeShareDir(parent); !made) return made;
  }
  if (::mkdir(p.c_str(), 0700) == 0) return {};
  // Saved at once, because the stat inside IsDir can overwrite errno before the message is built.
  int err = errno;
  // An existing directory is fine; an existing file or link elsewhere is not.
  if (err == EEXIST && IsDir(p)) return {};
  return Fail(Wrapf(Error::FromErrno(err), "create {}: {}", Quote(p)));
}

Result<void> ShareLimits(const ShareConfig& sh) {
  if (sh.max_history_versions < 0 || sh.max_history_mb < 0 || sh.max_backup_mb < 0)
    return Fail(Error("negative limit"));
  // Versions 5 with size 0 is refused; 0 with 0 and 5 with 100 pass. The backup limit stands
  // alone.
  if ((sh.max_history_versions > 0) != (sh.max_history_mb > 0))
    return Fail(Coded("history_pair", {}, "history needs both limits, versions and size"));
  return {};
}

Error ShareExists(const std::string& name) {
  return Coded("share_exists", {{"share", name}}, fmt::format("share {} already exists", Quote(name)));
}

Error JobExists(const std::string& name) {
  return Coded("job_exists", {{"job", name}}, fmt::format("job {} already exists", Quote(name)));
}

Result<bool> ShareRules(const AgentConfig& cfg, const ShareConfig& sh, bool create_dir,
                        const std::vector<std::string>& protected_folders, bool folder_known) {
  if (cfg.server)
    for (const auto& other : cfg.server->shares)
      if (other.name == sh.name) return Fail(ShareExists(sh.name));
  TRY(ConfigName(sh.name));
  TRY(SharePathSafe(sh.path, protected_folders));
  // The duplicate check above has already ruled out a share of this name, so skipping `self`
  // leaves out nothing and all shares in `cfg` are compared.
  TRY(SharePathFree(cfg, sh.path, sh.name));
  // A known folder skips just this test and is never reported as needing creation; the overlap and
  // protection rules above still apply to it.
  bool needs_creating = folder_known ? false : TRY(ShareDir(sh.path, create_dir));
  TRY(ShareLimits(sh));
  return needs_creating;
}

Result<std::string> JobRules(const AgentConfig& cfg, const JobConfig& job, const AgentConfig* current,
                             bool source_known, bool destination_known) {
  for (const auto& other : cfg.jobs)
    if (other.name == job.name) return Fail(JobExists(job.name));
  TRY(ConfigName(job.name));
  if (!source_known) TRY(ConfigDir(job.source));
  if (!destination_known) TRY(ConfigDestination(job.destination));
  TRY(DestinationFree(cfg, job.destination, job.name, current));
  return ConfigSchedule(job.schedule);
}

Result<void> ConfigRules(AgentConfig& next, const AgentConfig& current,
                         const std::vector<std::string>& protected_folders) {
  // Each entry is checked against the ones before it, as if they had been
  // added one by one.
  AgentConfig seen;
  if (next.server) {
    // ShareRules and the push below work on this section; without it there would be nowhere to
    // collect the accepted shares.
    seen.server = ServerConfig{};
    for (const auto& sh : next.server->shares) {
      bool known = false;
      // Name and path must both match the running configuration. A renamed share, or one pointed
      // elsewhere, has to show an existing folder again.
      if (current.server)
        for (const auto& c : current.server->shares) known = known || (c.name == sh.name && c.path == sh.path);
      TRY(ShareRules(seen, sh, /*create_dir=*/false, protected_folders, known));
      seen.server->shares.push_back(sh);
    }
  }
  for (auto& job : next.jobs) {
    // Judged apart, so a job that changes only its destination may keep a source that is not
    // mounted at the moment.
    bool source_known = false, destination_known = false;
    for (const auto& c : current.jobs) {
      if (c.name != job.name) continue;
      source_known = source_known || c.source == job.source;
      destination_known = destination_known || c.destination == job.destination;
    }
    // `seen` supplies the jobs to compare with, `current` the history. If two jobs already share
    // "nas:docs", the first passes and the second meets it in `seen`, but is let through because
    // both sent there before. The schedule is written back as the loop goes, so a later failure
    // leaves earlier jobs in `next` already normalised.
    job.schedule = TRY(JobRules(seen, job, &current, source_known, destination_known));
    seen.jobs.push_back(job);
  }
  return {};
}

}  // namespace nv
