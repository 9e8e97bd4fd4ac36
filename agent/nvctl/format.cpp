// Readable forms of the agent's answers, for people at a terminal. Scripts
// use --json, which prints the answers as the agent sent them.
#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/timestamp.h"
#include "cli.h"

namespace nv::ctl {

std::string Str(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t Int(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
bool Bool(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

namespace {

// Columns padded to their widest cell, two spaces apart.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  // Widths are gathered over all rows, header included, before any text is written. The list grows
  // on demand, so rows may differ in length.
  std::vector<size_t> widths;
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], TextWidth(r[i]));
    }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // The last cell of a row gets no padding, so lines don't end in blanks. The subtraction
      // can't wrap, because the width is the maximum of the same measure: under an 8-wide cell,
      // NAME gets 8 - 4 + 2 = 6 spaces.
      if (i + 1 < r.size()) line.append(widths[i] - TextWidth(r[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

// Counts characters rather than bytes by skipping UTF-8 continuation bytes (binary 10xxxxxx). "…"
// is three bytes but counts as 1, which keeps columns aligned where size() would not.
size_t TextWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Puts the code of the structured issue before the plain message, giving "code: message". Without
// an issue object or a code the message stands alone, and it is empty when there is nothing to
// report, which FormatStatus uses to leave the line out.
std::string IssueText(const Json& job, const char* message_key, const char* issue_key) {
  std::string msg = Str(job, message_key);
  std::string code;
  if (auto it = job.find(issue_key); it != job.end() && it->is_object()) code = Str(*it, "code");
  if (code.empty()) return msg;
  return code + ": " + msg;
}

std::string HumanSize(int64_t b) {
  if (b < 1024) return fmt::format("{} B", b);
  if (b < 1048576) return fmt::format("{:.1f} KiB", static_cast<double>(b) / 1024);
  if (b < 1073741824) return fmt::format("{:.1f} MiB", static_cast<double>(b) / 1048576);
  return fmt::format("{:.1f} GiB", static_cast<double>(b) / 1073741824);
}

// Hours appear only from 3600 seconds on: 65 gives "1:05", and 3725 gives "1:02:05".
std::string ClockText(int64_t s) {
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

// Updates the smoothed transfer rate from the bytes gained since the previous call. Call it once
// per fresh job answer, before Line, which reads the rate but doesn't change it.
void ProgressMeter::Sample(const Json& job) {
  const int64_t done = Int(job, "progress_done_bytes");
  total_ = Int(job, "progress_total_bytes");
  files_total_ = Int(job, "progress_total_files");
  const auto now = std::chrono::steady_clock::now();
  // A negative last_done_ means there is no earlier sample to compare with. A count that went
  // down, as when a transfer starts over, would give a negative rate, so the old rate is kept and
  // only the baseline moves.
  if (last_done_ >= 0 && done >= last_done_) {
    const double dt = std::chrono::duration<double>(now - last_at_).count();
    // Two samples at the same clock reading would divide by zero.
    if (dt > 0) {
      const double r = static_cast<double>(done - last_done_) / dt;
      // The first nonzero rate is taken whole, later ones are blended in so the display doesn't
      // jump: 100 B/s followed by a measured 200 B/s gives 0.7 * 100 + 0.3 * 200 = 130.
      rate_ = rate_ == 0 ? r : 0.7 * rate_ + 0.3 * r;
    }
  }
  // The baseline moves only after the rate is computed, since the difference above needs the old
  // values.
  last_done_ = done;
  last_at_ = now;
}

std::string ProgressMeter::Line(const Json& job, int bar_width) const {
  const int64_t done = Int(job, "progress_done_bytes"), total = Int(job, "progress_total_bytes");
  int64_t pct = Int(job, "progress");
  // With a known total the percentage comes from the bytes and is capped at 100, in case more was
  // done than announced. Otherwise the agent's own "progress" figure stands.
  if (total > 0) pct = std::min<int64_t>(100, done * 100 / total);
  std::string out;
  if (bar_width > 0) {
    // At 45% and width 10, filled is 4: four "=", one ">" and five blanks. At 100% the ">" is
    // dropped, so the bar keeps its width.
    const int filled = static_cast<int>(pct * bar_width / 100);
    out = "[" + std::string(static_cast<size_t>(filled), '=') + (filled < bar_width ? ">" : "") +
          std::string(static_cast<size_t>(std::max(0, bar_width - filled - 1)), ' ') + "] ";
  }
  out += fmt::format("{:3}%", pct);
  if (total > 0) out += fmt::format("  {} / {}", HumanSize(done), HumanSize(total));
  if (const int64_t ft = Int(job, "progress_total_files"); ft > 0)
    out += fmt::format("  {}/{} files", Int(job, "progress_done_files"), ft);
  // Without a positive rate both the speed and the time left are omitted, which also guards the
  // division below. With 300 MiB to go at 10 MiB/s it shows "0:30 left".
  if (rate_ > 0) {
    out += fmt::format("  {}/s", HumanSize(static_cast<int64_t>(rate_)));
    if (total > done) out += "  " + ClockText(static_cast<int64_t>(static_cast<double>(total - done) / rate_)) + " left";
  }
  return out;
}

// Uses the totals stored by the last Sample, so no job is needed at this point. The leading space
// lets the text be appended directly to a message; it is empty when neither total is known.
std::string ProgressMeter::Summary() const {
  if (total_ <= 0 && files_total_ <= 0) return "";
  return fmt::format(" ({}, {} files)", HumanSize(total_), files_total_);
}

namespace {

// The first matching condition wins, so the order matters: a running job says so even if its last
// run failed, and a pending retry hides the error behind it. "idle" is left for an enabled job
// with neither an error nor a last run.
std::string JobState(const Json& job) {
  if (Bool(job, "running")) {
    // Looked up by hand because Int would turn a missing figure into 0, and "running 0%" differs
    // from an unknown progress.
    auto it = job.find("progress");
    if (it != job.end() && it->is_number_integer()) return fmt::format("running {}%", it->get<int64_t>());
    return "running";
  }
  if (Bool(job, "suspended")) return "suspended (a restore writes into its source)";
  if (!Bool(job, "enabled")) return "disabled";
  if (Bool(job, "retry_pending")) return "retry pending";
  if (!Str(job, "last_error").empty()) return "failed";
  if (!Str(job, "last_run").empty()) return "ok";
  return "idle";
}

std::string Limits(const Json& share) {
  // History counts as on only if both limits are positive; a single one still shows "off".
  int64_t versions = Int(share, "max_history_versions"), mb = Int(share, "max_history_mb");
  if (versions > 0 && mb > 0) return fmt::format("{} versions, {} MiB", versions, mb);
  return "off";
}

}  // namespace

// Builds the status page from two answers: the state from status, the account from config.
// Optional lines are left out when their field is empty or missing, so the page grows with what
// the agent reports.
std::string FormatStatus(const Json& status, const Json& config) {
  std::string out;
  out += fmt::format("Agent:       nv-agentd {}\n", Str(status, "version"));
  const std::string verdict = Str(status, "enrollment");
  // These two verdicts change the Serving line too, so a server that is running doesn't look
  // reachable when the registrar refuses the machine.
  const bool refused = verdict == "machine_revoked" || verdict == "not_enrolled";
  if (!Bool(status, "server_running"))
    out += "Serving:     off\n";
  else if (refused)
    out += fmt::format("Serving:     on, but the registrar refuses this machine ({})\n",
                       verdict == "machine_revoked" ? "revoked" : "not enrolled");
  else
    out += "Serving:     on\n";
  std::string email = Str(config, "email"), agent = Str(config, "agent_id");
  if (email.empty() || agent.empty())
    out += "Account:     none (enroll with: nvctl identity set EMAIL AGENT_ID)\n";
  else
    out += fmt::format("Account:     {} as agent {}\n", email, agent);
  // The two refusals are spelled out with what to do next; any other non-empty verdict is printed
  // as it came.
  std::string enrollment = Str(status, "enrollment");
  if (enrollment == "not_enrolled")
    out += "Enrollment:  this machine is not enrolled on the account: enroll it again\n";
  else if (enrollment == "machine_revoked")
    out += "Enrollment:  this machine has been revoked from the account: enroll it again\n";
  else if (!enrollment.empty())
    out += fmt::format("Enrollment:  {}\n", enrollment);
  if (auto it = status.find("release"); it != status.end() && it->is_object() && !Str(*it, "version").empty())
    out += fmt::format("Release:     {} announced\n", Str(*it, "version"));
  if (auto it = status.find("update_progress"); it != status.end() && it->is_object() && !it->empty())
    out += fmt::format("Update:      {}\n", json::Dump(*it));

  const Json jobs = status.contains("jobs") && status["jobs"].is_array() ? status["jobs"] : Json::array();
  if (jobs.empty()) {
    out += "Jobs:        none\n";
    return out;
  }
  out += "Jobs:\n";
  for (const auto& job : jobs) {
    out += fmt::format("  {}: {} → {} daily at {} — {}\n", Str(job, "name"), Str(job, "source"),
                       Str(job, "destination"), Str(job, "schedule"), JobState(job));
    // A disabled job has no next run to speak of.
    if (auto next = Str(job, "next_run"); !next.empty() && Bool(job, "enabled"))
      out += fmt::format("    next run:     {}\n", LocalTimeText(next));
    if (auto last = Str(job, "last_run"); !last.empty())
      out += fmt::format("    last run:     {}\n", LocalTimeText(last));
    if (auto err = IssueText(job, "last_error", "last_error_issue"); !err.empty())
      out += fmt::format("    last error:   {}\n", err);
    if (auto warn = IssueText(job, "last_warning", "last_warning_issue"); !warn.empty())
      out += fmt::format("    last warning: {}\n", warn);
    // A quota of 0 or less is taken as no quota, and just the usage is printed.
    if (int64_t used = Int(job, "last_used_bytes"); used > 0) {
      int64_t quota = Int(job, "last_quota_bytes");
      out += quota > 0 ? fmt::format("    share usage:  {} of {} bytes\n", used, quota)
                       : fmt::format("    share usage:  {} bytes\n", used);
    }
  }
  return out;
}

std::string FormatShares(const Json& config) {
  // Points into config rather than copying, and stays null when there is no server object; the
  // later uses test it first, so such a config reads as "off" with no shares.
  const Json* server = nullptr;
  if (auto it = config.find("server"); it != config.end() && it->is_object()) server = &*it;
  std::string out = fmt::format("Serving: {}\n", server && Bool(*server, "enabled") ? "on" : "off");
  const Json shares = server && server->contains("shares") && (*server)["shares"].is_array() ? (*server)["shares"]
                                                                                               : Json::array();
  if (shares.empty()) return out + "No shares.\n";
  std::vector<std::vector<std::string>> rows = {{"NAME", "PATH", "QUOTA", "HISTORY"}};
  for (const auto& s : shares) {
    int64_t quota = Int(s, "max_backup_mb");
    rows.push_back({Str(s, "name"), Str(s, "path"), quota > 0 ? fmt::format("{} MiB", quota) : "none", Limits(s)});
  }
  return out + Table(rows);
}

// The passphrase is tested for emptiness to fill the ENCRYPTED column; its text is not put in the
// table.
std::string FormatJobs(const Json& jobs) {
  if (!jobs.is_array() || jobs.empty()) return "No jobs.\n";
  std::vector<std::vector<std::string>> rows = {{"NAME", "SCHEDULE", "SOURCE", "DESTINATION", "ENCRYPTED", "STATE"}};
  for (const auto& j : jobs)
    rows.push_back({Str(j, "name"), Str(j, "schedule"), Str(j, "source"), Str(j, "destination"),
                    Str(j, "passphrase").empty() ? "no" : "yes", JobState(j)});
  return Table(rows);
}

std::string FormatLogEntry(const Json& entry) { return Str(entry, "message") + "\n"; }

// Shows a timestamp in the machine's local zone. An empty or zero time gives "-", and text that
// can't be parsed or converted comes back unchanged, so the reader still sees what the agent sent.
std::string LocalTimeText(const std::string& rfc3339) {
  if (rfc3339.empty()) return "-";
  auto t = ParseRFC3339(rfc3339);
  if (!t) return rfc3339;
  if (t->IsZero()) return "-";
  const time_t secs = static_cast<time_t>(t->unix_sec);
  struct tm tm{};
  if (!::localtime_r(&secs, &tm)) return rfc3339;
  // struct tm counts years from 1900 and months from 0, hence the two additions.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Keeps both ends of a text and replaces the middle with "…", so that the result is exactly width
// characters. For "abcdefghij" and width 6, keep is 5, head 3 and tail 2, giving "abc…ij".
std::string ShortenMiddle(const std::string& s, size_t width) {
  const size_t n = TextWidth(s);
  if (n <= width) return s;
  // Must come before width - 1 below, which would wrap around for an unsigned 0.
  if (width == 0) return "";
  // Whole characters only: cut at the starts of UTF-8 sequences.
  auto prefix = [&](size_t chars) {
    // Gives the byte offset at which character number chars starts, counting from 0, or the size
    // of s if there are no more. Stopping at a start byte leaves the preceding character whole.
    size_t i = 0, seen = 0;
    for (; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
        if (seen == chars) break;
        ++seen;
      }
    }
    return i;
  };
  const size_t keep = width - 1;  // one column for "…"
  // An odd remainder goes to the head. With width 1 both are 0 and the result is "…" alone.
  const size_t tail = keep / 2, head = keep - tail;
  return s.substr(0, prefix(head)) + "…" + s.substr(prefix(n - tail));
}

// The name comes last and unshortened, because it is what the user copies into --at.
std::string FormatSnapshots(const Json& snapshots) {
  if (!snapshots.is_array() || snapshots.empty()) return "No snapshots.\n";
  std::vector<std::vector<std::string>> rows = {{"DATE", "FILES", "SIZE", "NAME (for --at)"}};
  for (const auto& s : snapshots)
    rows.push_back({LocalTimeText(Str(s, "date")), fmt::format("{}", Int(s, "file_count")),
                    HumanSize(Int(s, "size_bytes")), Str(s, "name")});
  return Table(rows);
}

std::string FormatListing(const Json& entries) {
  if (!entries.is_array()) return "";
  // Holds pointers into entries to sort without copying the objects; entries must stay unchanged
  // until the rows are built. Elements that aren't objects are dropped.
  std::vector<const Json*> sorted;
  for (const auto& e : entries)
    if (e.is_object()) sorted.push_back(&e);
  // Names compare byte by byte, so upper case ASCII sorts before lower case and folders mix with
  // files. Equal names keep the agent's order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Json* a, const Json* b) { return Str(*a, "name") < Str(*b, "name"); });
  struct Row {
    std::string size, time, name;
  };
  std::vector<Row> rows;
  size_t size_w = 0, time_w = 0;
  for (const Json* e : sorted) {
    const bool dir = Bool(*e, "is_dir");
    // A folder has "-" for its size and a trailing "/", which is added after sorting and so
    // doesn't affect the order.
    Row r{dir ? "-" : HumanSize(Int(*e, "size")), LocalTimeText(Str(*e, "mod_time")),
          Str(*e, "name") + (dir ? "/" : "")};
    size_w = std::max(size_w, TextWidth(r.size));
    time_w = std::max(time_w, TextWidth(r.time));
    rows.push_back(std::move(r));
  }
  // Sizes are padded on the left so their right edges line up, times on the right. If the widest
  // size is "1.5 KiB", a folder's "-" gets 7 - 1 = 6 blanks before it.
  std::string out;
  for (const auto& r : rows)
    out += std::string(size_w - TextWidth(r.size), ' ') + r.size + "  " + r.time +
           std::string(time_w - TextWidth(r.time), ' ') + "  " + r.name + "\n";
  return out;
}

}  // namespace nv::ctl
