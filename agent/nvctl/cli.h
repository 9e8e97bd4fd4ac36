// nvctl's pieces: argument parsing, the call to the agent with its exit
// statuses, the subcommands and the readable output.
//
//   Cli cli{.json = true};
//   return RunShare(cli, {"add", "docs", "/srv/docs"});
#pragma once

#include <chrono>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control/ipc.h"
#include "base/json.h"

namespace nv::ctl {

// Exit statuses: the agent did it; the agent refused it; the agent could not
// be asked (not running, connection lost) or the command line was wrong.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUnreachable = 2;
inline constexpr int kExitUsage = 2;

struct Cli {
  bool json = false;          // machine-readable output
  bool show_secrets = false;  // print passwords and passphrases as the agent sent them
  std::string socket;         // the agent's control socket
};

// What stands in for a secret in printed answers.
inline constexpr const char* kSecretMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
// `j` with the value of every member whose key contains "password" or
// "passphrase" (any letter case, at any depth) replaced by kSecretMask; an
// empty text stays empty, since it tells only that there is none.
Json MaskSecrets(Json j);

// A parsed subcommand line: positional words, options with a value
// ("--path P", "--path=P", "-n 5") and flags ("--force").
struct ParsedArgs {
  std::vector<std::string> words;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  bool help = false;  // "--help" or "-h" was given

  bool Has(const std::string& flag) const { return flags.contains(flag); }
  std::optional<std::string> Value(const std::string& name) const;
};

// Parses `args` knowing which options take a value and which are flags;
// an unknown option is an error message.
std::optional<std::string> ParseArgs(const std::vector<std::string>& args, const std::set<std::string>& value_opts,
                                     const std::set<std::string>& flag_opts, ParsedArgs& out);

// A whole decimal integer (optional sign), or nullopt.
std::optional<int64_t> ParseInt(const std::string& s);

// The answer of one command, or the exit status when the agent could not be
// asked (the reason is already printed).
struct Answer {
  std::optional<IPCResponse> response;
  int exit = kExitOk;
};
Answer CallAgent(const Cli& cli, const std::string& cmd, const std::optional<Json>& payload = std::nullopt);
// The same exchange, printing nothing: when the agent could not be asked,
// `problem` holds what CallAgent would have printed, for a caller that
// has a progress line to clear first.
struct QuietAnswer {
  std::optional<IPCResponse> response;
  int exit = kExitOk;
  std::string problem;
};
QuietAnswer CallAgentQuietly(const Cli& cli, const std::string& cmd, const std::optional<Json>& payload = std::nullopt);

// What the user can do about a refusal, from its code ("" when nothing
// useful can be said): the option that fixes it, or the rule it broke.
std::string HintFor(const IPCResponse& r);
// Prints a refusal ("nvctl: code: message (hint)" on standard error, or the
// raw answer with --json) and returns kExitRefused. `hint` replaces the one
// HintFor gives.
int Refused(const Cli& cli, const IPCResponse& r, const std::string& hint = {});
// For commands that change something: prints `done` (or the data with
// --json) on success, the refusal otherwise; returns the exit status.
int Report(const Cli& cli, const Answer& a, const std::string& done);

// Prints a usage text on standard output (for --help) or standard error.
int Usage(const char* text, bool asked);
// Prints "nvctl: <problem>" and the usage text on standard error; returns
// kExitUsage.
int BadUsage(const std::string& problem, const char* usage);
// Parses a subcommand's words, answering --help and usage errors (a count
// of words outside [min_words, max_words]); nullopt means "exit with
// *status".
std::optional<ParsedArgs> Parse(const std::vector<std::string>& args, const char* usage, int* status,
                                const std::set<std::string>& values = {}, const std::set<std::string>& flags = {},
                                size_t min_words = 0, size_t max_words = 0);

void Print(const std::string& s);
// One JSON line; secrets masked unless --show-secrets.
void PrintJson(const Cli& cli, const Json& j);

// Fields of an agent's answer; absent, or of another type, they read as
// "", 0 and false.
std::string Str(const Json& obj, const char* key);
int64_t Int(const Json& obj, const char* key);
bool Bool(const Json& obj, const char* key);

// Reads a secret without echo from the terminal, or one line of standard
// input when that is not a terminal. Nullopt when nothing could be read.
std::optional<std::string> ReadSecret(const std::string& prompt);
// Reads an answer typed at the terminal (echoed), or one line of standard
// input when that is not a terminal. Nullopt when nothing could be read.
std::optional<std::string> ReadAnswer(const std::string& prompt);

// A share to read back: another agent's ("AGENT:SHARE") or a share folder
// of this machine (`local_path`, absolute).
struct ShareTarget {
  std::string agent_id, share, local_path;

  // "nas:docs", or the folder.
  std::string Text() const;
  // The keys every share command takes: agent_id, share, local_path.
  Json Payload() const;
};
// "AGENT:SHARE", both parts non-empty; nullopt otherwise.
std::optional<ShareTarget> ParseDestination(const std::string& text);
// The passphrase to read an encrypted share with, asked once "check-encryption"
// says it is encrypted ("" when it is not): the first line of
// --passphrase-file, or typed (ReadSecret). Nullopt means "exit with *status".
std::optional<std::string> SharePassphrase(const Cli& cli, const ShareTarget& target, const ParsedArgs& p,
                                           const char* usage, int* status);
// The passphrase from --passphrase-file, or typed after `prompt`; never
// empty. Nullopt means "exit with *status".
std::optional<std::string> ReadPassphrase(const std::string& prompt, const ParsedArgs& p, const char* usage,
                                          int* status);

// Subcommands; `args` are the words after the subcommand's name.
int RunStatus(const Cli& cli, const std::vector<std::string>& args);
int RunLogs(const Cli& cli, const std::vector<std::string>& args);
int RunShare(const Cli& cli, const std::vector<std::string>& args);
int RunJob(const Cli& cli, const std::vector<std::string>& args);
int RunServer(const Cli& cli, const std::vector<std::string>& args);
int RunIdentity(const Cli& cli, const std::vector<std::string>& args);
int RunPing(const Cli& cli, const std::vector<std::string>& args);
int RunCall(const Cli& cli, const std::vector<std::string>& args);
int RunSnapshots(const Cli& cli, const std::vector<std::string>& args);
int RunLs(const Cli& cli, const std::vector<std::string>& args);
int RunRestore(const Cli& cli, const std::vector<std::string>& args);
int RunPassphrase(const Cli& cli, const std::vector<std::string>& args);
int RunWipe(const Cli& cli, const std::vector<std::string>& args);

// A path inside a share as the agent takes it: plain names joined by "/",
// empty for the root. "/a//b/" and "./a/b" give "a/b"; nullopt when a part
// is "..".
std::optional<std::string> SharePath(std::string_view typed);

// For "logs -f": where the new entries of `cur` start, given the window
// `prev` already shown (both windows on the same ring, oldest first); 0 when
// nothing of `prev` is left in `cur`.
size_t FirstNewLogEntry(const Json& prev, const Json& cur);

// Readable forms of the agent's answers.
std::string FormatStatus(const Json& status, const Json& config);
std::string FormatShares(const Json& config);
std::string FormatJobs(const Json& jobs);
std::string IssueText(const Json& job, const char* message_key, const char* issue_key);
// "2024-03-01 10:20:30" in this machine's time zone, from RFC 3339 text;
// "-" when there is no time, the text itself when it does not parse.
std::string LocalTimeText(const std::string& rfc3339);
// "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB".
std::string HumanSize(int64_t bytes);
// "0:05", "12:34", "1:02:03".
std::string ClockText(int64_t seconds);
// Display width of UTF-8 text: one column per character.
size_t TextWidth(std::string_view s);
// `s` cut to at most `width` columns, its middle replaced by "…" when it is
// too long (the end of a file name says more than its middle).
std::string ShortenMiddle(const std::string& s, size_t width);
// The answer of "list-snapshots" (newest first, kept in that order) and of
// "browse-remote" (sorted by name, folders ending in "/").
std::string FormatSnapshots(const Json& snapshots);
std::string FormatListing(const Json& entries);

// Starts a job's run and follows it to its end; the exit status says how
// it ended.
int FollowJob(const Cli& cli, const std::string& name, bool force);

// The progress of a run as "list-jobs" reports it, turned into a bar, a
// rate and the time left.
class ProgressMeter {
 public:
  // Notes the job entry's byte counter at this moment.
  void Sample(const Json& job);
  // "[=======>     ] 42%  12.3 MiB / 29.3 MiB  120/400 files  5.1 MiB/s  0:03 left";
  // a bar of `bar_width` characters (none when 0).
  std::string Line(const Json& job, int bar_width) const;
  // " (29.3 MiB, 400 files)" for the last sample, or "".
  std::string Summary() const;

 private:
  double rate_ = 0;  // bytes per second, smoothed
  int64_t last_done_ = -1, total_ = 0, files_total_ = 0;
  std::chrono::steady_clock::time_point last_at_{};
};
std::string FormatLogEntry(const Json& entry);

// The progress of a restore as "restore-progress" reports it, with a rate
// averaged over the last few seconds.
class RestoreMeter {
 public:
  // Notes the answer of "restore-progress" taken at `at`.
  void Sample(const Json& progress, std::chrono::steady_clock::time_point at);
  // "[=====>        ] 42%  12.3 MiB / 29.3 MiB  120 files  5.1 MiB/s  0:03 left  photo.jpg"
  // at most `width` columns (the file name is shortened, then dropped); a
  // bar only when `bar` and the total is known; without a known total, no
  // percentage and no time left.
  std::string Line(size_t width, bool bar) const;
  // Bytes per second over the samples kept; 0 until two samples span some
  // time.
  double Rate() const;
  int64_t DoneBytes() const { return done_; }
  int64_t DoneFiles() const { return files_; }

 private:
  struct Point {
    std::chrono::steady_clock::time_point at;
    int64_t done;
  };
  std::vector<Point> window_;  // oldest first, the last few seconds
  int64_t total_ = 0, done_ = 0, files_ = 0;
  std::string file_;
};

}  // namespace nv::ctl
