// Reading shares back: their snapshots, their folders, and restores into a
// folder of this machine, from another agent's share or from a share folder
// of this one.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cli.h"

namespace nv::ctl {
namespace {

constexpr const char* kSnapshotsUsage =
    "usage: nvctl snapshots AGENT:SHARE\n"
    "       nvctl snapshots --local DIR\n"
    "\n"
    "Lists the dated snapshots that a share keeps of what its backups replaced or\n"
    "deleted, newest first: date, files, size, and the name that ls and restore\n"
    "take with --at. AGENT:SHARE is the share SHARE of the machine whose agent id\n"
    "is AGENT; --local DIR reads a share folder of this machine instead.\n";

constexpr const char* kLsUsage =
    "usage: nvctl ls AGENT:SHARE [PATH] [--at SNAPSHOT] [--passphrase-file F]\n"
    "       nvctl ls --local DIR [PATH] [--at SNAPSHOT] [--passphrase-file F]\n"
    "\n"
    "Lists a folder of a share (its root without PATH), sorted by name: size,\n"
    "modification time and name, folders ending in \"/\".\n"
    "  --at SNAPSHOT        the share as it was at that snapshot (nvctl snapshots)\n"
    "  --local DIR          a share folder of this machine instead of AGENT:SHARE\n"
    "  --passphrase-file F  the passphrase of an encrypted share is the first line\n"
    "                       of F; otherwise it is read from the terminal without\n"
    "                       echo, or as one line of standard input\n";

constexpr const char* kRestoreUsage =
    "usage: nvctl restore AGENT:SHARE [PATH...] --to DIR [--at SNAPSHOT] [--overwrite]\n"
    "                     [--passphrase-file F]\n"
    "       nvctl restore --local DIR [PATH...] --to DIR [--at SNAPSHOT] [--overwrite]\n"
    "                     [--passphrase-file F]\n"
    "\n"
    "Restores files and folders of a share (the whole share without PATH) into the\n"
    "folder given with --to, each under its path in the share. Files of the\n"
    "destination that are the same as the backup are not copied again.\n"
    "  --to DIR             where to restore; it must be empty unless --overwrite\n"
    "  --overwrite          restore into a folder that is not empty, replacing files\n"
    "                       of the same names\n"
    "  --at SNAPSHOT        the share as it was at that snapshot (nvctl snapshots)\n"
    "  --local DIR          a share folder of this machine instead of AGENT:SHARE\n"
    "  --passphrase-file F  the passphrase of an encrypted share is the first line\n"
    "                       of F; otherwise it is read from the terminal without\n"
    "                       echo, or as one line of standard input\n"
    "The agent does the restore; its progress is shown until it ends (Ctrl+C stops\n"
    "nvctl only: the restore goes on in the agent).\n";

// Samples older than this no longer count in the rate.
constexpr auto kRateWindow = std::chrono::seconds(5);
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
// Without a terminal, a progress line at most this often.
constexpr auto kPlainLineEvery = std::chrono::seconds(5);

// `path` made absolute against the working folder, without "." or ".."
// parts nor a trailing "/".
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The share of the first word (AGENT:SHARE), taken off the words, or the
// folder of --local.
std::optional<ShareTarget> TargetOf(ParsedArgs& p, const char* usage, int* status) {
  if (auto local = p.Value("local")) {
    if (local->empty()) {
      *status = BadUsage("--local needs a folder", usage);
      return std::nullopt;
    }
    return ShareTarget{"", "", AbsolutePath(*local)};
  }
  if (p.words.empty()) {
    *status = BadUsage("missing AGENT:SHARE (or --local DIR)", usage);
    return std::nullopt;
  }
  auto t = ParseDestination(p.words[0]);
  if (!t) {
    *status = BadUsage(fmt::format("expected AGENT:SHARE, not {:?}", p.words[0]), usage);
    return std::nullopt;
  }
  p.words.erase(p.words.begin());
  return t;
}

// The snapshot of --at, "" for the current state.
std::optional<std::string> SnapshotOf(const ParsedArgs& p, const char* usage, int* status) {
  auto at = p.Value("at");
  if (at && at->empty()) {
    *status = BadUsage("--at needs a snapshot name (nvctl snapshots lists them)", usage);
    return std::nullopt;
  }
  return at.value_or("");
}

Json BrowsePayload(const ShareTarget& t, const std::string& path, const std::string& snapshot,
                   const std::string& passphrase) {
  Json req = t.Payload();
  req["path"] = path;
  req["snapshot_name"] = snapshot;
  if (!passphrase.empty()) req["passphrase"] = passphrase;
  return req;
}

std::optional<std::string> FirstLineOf(const std::string& file, std::string* why) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *why = std::strerror(errno);
    return std::nullopt;
  }
  std::string line;
  std::getline(in, line);
  if (in.bad()) {
    *why = "read error";
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

size_t TerminalWidth() {
  struct winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// `s` cut to its first `width` columns.
std::string CutTo(const std::string& s, size_t width) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen == width) return s.substr(0, i);
    ++seen;
  }
  return s;
}

}  // namespace

std::string ShareTarget::Text() const { return local_path.empty() ? agent_id + ":" + share : local_path; }

Json ShareTarget::Payload() const {
  Json j = Json::object();
  j["agent_id"] = agent_id;
  j["share"] = share;
  j["local_path"] = local_path;
  return j;
}

std::optional<ShareTarget> ParseDestination(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  return ShareTarget{text.substr(0, colon), text.substr(colon + 1), ""};
}

std::optional<std::string> SharePath(std::string_view typed) {
  std::string out;
  size_t i = 0;
  while (i <= typed.size()) {
    size_t end = typed.find('/', i);
    if (end == std::string_view::npos) end = typed.size();
    std::string_view part = typed.substr(i, end - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = end + 1;
  }
  return out;
}

std::optional<std::string> ReadPassphrase(const std::string& prompt, const ParsedArgs& p, const char* usage,
                                          int* status) {
  std::optional<std::string> pp;
  if (auto file = p.Value("passphrase-file")) {
    std::string why;
    pp = FirstLineOf(*file, &why);
    if (!pp) {
      std::fprintf(stderr, "nvctl: cannot read the passphrase file %s: %s\n", file->c_str(), why.c_str());
      *status = kExitUsage;
      return std::nullopt;
    }
  } else {
    pp = ReadSecret(prompt);
  }
  if (!pp || pp->empty()) {
    *status = BadUsage("no passphrase was given", usage);
    return std::nullopt;
  }
  return pp;
}

std::optional<std::string> SharePassphrase(const Cli& cli, const ShareTarget& target, const ParsedArgs& p,
                                           const char* usage, int* status) {
  Answer a = CallAgent(cli, "check-encryption", target.Payload());
  if (!a.response) {
    *status = a.exit;
    return std::nullopt;
  }
  if (!a.response->ok) {
    *status = Refused(cli, *a.response);
    return std::nullopt;
  }
  // A plain share refuses any passphrase: none is asked.
  if (!Bool(a.response->data, "encrypted")) return std::string();
  return ReadPassphrase("Passphrase of " + target.Text() + ": ", p, usage, status);
}

int RunSnapshots(const Cli& cli, const std::vector<std::string>& args) {
  int status = 0;
  auto p = Parse(args, kSnapshotsUsage, &status, {"local"}, {}, 0, 1);
  if (!p) return status;
  auto target = TargetOf(*p, kSnapshotsUsage, &status);
  if (!target) return status;
  if (!p->words.empty()) return BadUsage("too many arguments", kSnapshotsUsage);
  Answer a = CallAgent(cli, "list-snapshots", target->Payload());
  if (!a.response) return a.exit;
  if (!a.response->ok) return Refused(cli, *a.response);
  if (cli.json)
    PrintJson(cli, a.response->data);
  else
    Print(FormatSnapshots(a.response->data));
  return kExitOk;
}

int RunLs(const Cli& cli, const std::vector<std::string>& args) {
  int status = 0;
  auto p = Parse(args, kLsUsage, &status, {"at", "local", "passphrase-file"}, {}, 0, 2);
  if (!p) return status;
  auto target = TargetOf(*p, kLsUsage, &status);
  if (!target) return status;
  if (p->words.size() > 1) return BadUsage("too many arguments", kLsUsage);
  auto path = SharePath(p->words.empty() ? "" : p->words[0]);
  if (!path) return BadUsage(fmt::format("{:?} is not a path inside the share", p->words[0]), kLsUsage);
  auto snapshot = SnapshotOf(*p, kLsUsage, &status);
  if (!snapshot) return status;
  auto passphrase = SharePassphrase(cli, *target, *p, kLsUsage, &status);
  if (!passphrase) return status;
  Answer a = CallAgent(cli, "browse-remote", BrowsePayload(*target, *path, *snapshot, *passphrase));
  if (!a.response) return a.exit;
  if (!a.response->ok) return Refused(cli, *a.response);
  if (cli.json)
    PrintJson(cli, a.response->data);
  else
    Print(FormatListing(a.response->data));
  return kExitOk;
}

void RestoreMeter::Sample(const Json& progress, std::chrono::steady_clock::time_point at) {
  total_ = Int(progress, "total_bytes");
  done_ = Int(progress, "done_bytes");
  files_ = Int(progress, "done_files");
  file_ = Str(progress, "file");
  // The count goes back when a file is written again (an older version
  // over a newer one) or another restore begins: the rate starts afresh.
  if (!window_.empty() && done_ < window_.back().done) window_.clear();
  window_.push_back({at, done_});
  while (window_.size() > 2 && at - window_[1].at >= kRateWindow) window_.erase(window_.begin());
}

double RestoreMeter::Rate() const {
  if (window_.size() < 2) return 0;
  const double dt = std::chrono::duration<double>(window_.back().at - window_.front().at).count();
  if (dt < 0.2) return 0;
  return static_cast<double>(window_.back().done - window_.front().done) / dt;
}

std::string RestoreMeter::Line(size_t width, bool bar) const {
  std::string out;
  if (total_ > 0) {
    const int64_t pct = std::min<int64_t>(100, done_ * 100 / total_);
    constexpr int kBar = 20;
    if (bar && width >= 72) {
      const int filled = static_cast<int>(pct * kBar / 100);
      out = "[" + std::string(static_cast<size_t>(filled), '=') + (filled < kBar ? ">" : "") +
            std::string(static_cast<size_t>(std::max(0, kBar - filled - 1)), ' ') + "] ";
    }
    out += fmt::format("{:3}%  {} / {}", pct, HumanSize(done_), HumanSize(total_));
  } else {
    out = HumanSize(done_);
  }
  out += fmt::format("  {} file{}", files_, files_ == 1 ? "" : "s");
  if (const double rate = Rate(); rate > 0) {
    out += fmt::format("  {}/s", HumanSize(static_cast<int64_t>(rate)));
    if (total_ > done_)
      out += "  " + ClockText(static_cast<int64_t>(static_cast<double>(total_ - done_) / rate)) + " left";
  }
  // The file name takes what is left, if that is enough to be of use.
  constexpr size_t kLeastName = 8;
  if (!file_.empty() && TextWidth(out) + 2 + kLeastName <= width)
    out += "  " + ShortenMiddle(file_, width - TextWidth(out) - 2);
  return CutTo(out, width);
}

namespace {

// Runs the restore on a connection of its own and shows its progress from
// other connections until the agent answers.
int FollowRestore(const Cli& cli, const Json& request, const std::string& dest) {
  const bool tty = ::isatty(STDOUT_FILENO) == 1;
  const auto started = std::chrono::steady_clock::now();
  std::mutex mu;
  std::condition_variable cv;
  bool over = false;
  QuietAnswer result;
  RestoreMeter meter;
  bool drawn = false;
  {
    // The agent answers when the restore is over, which may be hours away:
    // the control client waits on its connection as long as it takes.
    std::jthread call([&] {
      QuietAnswer r = CallAgentQuietly(cli, "restore-files", request);
      std::lock_guard lk(mu);
      result = std::move(r);
      over = true;
      cv.notify_all();
    });
    auto last_plain = started;
    for (;;) {
      {
        std::unique_lock lk(mu);
        if (cv.wait_for(lk, kProgressEvery, [&] { return over; })) break;
      }
      QuietAnswer p = CallAgentQuietly(cli, "restore-progress");
      // Until the agent has begun (or when a look fails) there is nothing
      // new to show; the restore's own answer says how it ended.
      if (!p.response || !p.response->ok || !Bool(p.response->data, "active")) continue;
      const auto now = std::chrono::steady_clock::now();
      meter.Sample(p.response->data, now);
      if (tty) {
        std::printf("\r%s\x1b[K", meter.Line(TerminalWidth() - 1, true).c_str());
        std::fflush(stdout);
        drawn = true;
      } else if (now - last_plain >= kPlainLineEvery) {
        std::printf("%s\n", meter.Line(SIZE_MAX, false).c_str());
        std::fflush(stdout);
        last_plain = now;
      }
    }
  }
  if (drawn) {
    std::printf("\r\x1b[K");
    std::fflush(stdout);
  }
  if (!result.response) {
    std::fprintf(stderr, "%s\n", result.problem.c_str());
    return result.exit;
  }
  if (!result.response->ok) return Refused(cli, *result.response);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The agent keeps its counters once the restore is over: one more look
  // gives the final ones.
  int64_t bytes = meter.DoneBytes(), files = meter.DoneFiles();
  QuietAnswer last = CallAgentQuietly(cli, "restore-progress");
  if (last.response && last.response->ok) {
    bytes = Int(last.response->data, "done_bytes");
    files = Int(last.response->data, "done_files");
  }
  std::printf("Restored %lld file%s (%s) into %s in %.1f s.\n", static_cast<long long>(files),
              files == 1 ? "" : "s", HumanSize(bytes).c_str(), dest.c_str(), seconds);
  return kExitOk;
}

}  // namespace

int RunRestore(const Cli& cli, const std::vector<std::string>& args) {
  int status = 0;
  auto p = Parse(args, kRestoreUsage, &status, {"to", "at", "local", "passphrase-file"}, {"overwrite"}, 0, SIZE_MAX);
  if (!p) return status;
  auto target = TargetOf(*p, kRestoreUsage, &status);
  if (!target) return status;
  auto to = p->Value("to");
  if (!to || to->empty()) return BadUsage("--to DIR is required: where to restore", kRestoreUsage);
  auto snapshot = SnapshotOf(*p, kRestoreUsage, &status);
  if (!snapshot) return status;
  std::vector<std::string> paths;
  bool whole = p->words.empty();
  for (const auto& w : p->words) {
    auto path = SharePath(w);
    if (!path) return BadUsage(fmt::format("{:?} is not a path inside the share", w), kRestoreUsage);
    if (path->empty()) whole = true;  // the root: everything
    if (std::find(paths.begin(), paths.end(), *path) == paths.end()) paths.push_back(*path);
  }
  const std::string dest = AbsolutePath(*to);
  auto passphrase = SharePassphrase(cli, *target, *p, kRestoreUsage, &status);
  if (!passphrase) return status;

  // The agent takes files and folders apart: each path is looked up in its
  // parent folder, as of the same snapshot.
  Json files = Json::array(), dirs = Json::array();
  std::map<std::string, Json> listings;  // parent folder → its entries
  for (const auto& path : whole ? std::vector<std::string>{} : paths) {
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto it = listings.find(parent);
    if (it == listings.end()) {
      Answer a = CallAgent(cli, "browse-remote", BrowsePayload(*target, parent, *snapshot, *passphrase));
      if (!a.response) return a.exit;
      if (!a.response->ok) {
        fmt::print(stderr, "nvctl: cannot look {:?} up in {}:\n", path, target->Text());
        return Refused(cli, *a.response);
      }
      it = listings.emplace(parent, a.response->data).first;
    }
    const Json* found = nullptr;
    if (it->second.is_array())
      for (const auto& e : it->second)
        if (Str(e, "name") == name) {
          found = &e;
          break;
        }
    if (!found) {
      fmt::print(stderr, "nvctl: {:?} is not in {}{}; nothing was restored\n", path, target->Text(),
                 snapshot->empty() ? "" : " at snapshot " + *snapshot);
      return kExitRefused;
    }
    (Bool(*found, "is_dir") ? dirs : files).push_back(path);
  }

  Json request = target->Payload();
  request["paths"] = files;
  request["dirs"] = dirs;
  request["snapshot_name"] = *snapshot;
  request["local_dest"] = dest;
  if (!passphrase->empty()) request["passphrase"] = *passphrase;
  if (p->Has("overwrite")) request["overwrite"] = true;
  if (cli.json) return Report(cli, CallAgent(cli, "restore-files", request), "");
  return FollowRestore(cli, request, dest);
}

}  // namespace nv::ctl
