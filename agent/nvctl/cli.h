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
  bool json = false;    // machine-readable output
  std::string socket;   // the agent's control socket
};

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

// Prints a refusal ("code: message" on standard error, or the raw answer
// with --json) and returns kExitRefused.
int Refused(const Cli& cli, const IPCResponse& r);
// For commands that change something: prints `done` (or the data with
// --json) on success, the refusal otherwise; returns the exit status.
int Report(const Cli& cli, const Answer& a, const std::string& done);

// Prints a usage text on standard output (for --help) or standard error.
int Usage(const char* text, bool asked);

// Reads a secret without echo from the terminal, or one line of standard
// input when that is not a terminal. Nullopt when nothing could be read.
std::optional<std::string> ReadSecret(const std::string& prompt);

// Subcommands; `args` are the words after the subcommand's name.
int RunStatus(const Cli& cli, const std::vector<std::string>& args);
int RunLogs(const Cli& cli, const std::vector<std::string>& args);
int RunShare(const Cli& cli, const std::vector<std::string>& args);
int RunJob(const Cli& cli, const std::vector<std::string>& args);
int RunServer(const Cli& cli, const std::vector<std::string>& args);
int RunIdentity(const Cli& cli, const std::vector<std::string>& args);
int RunPing(const Cli& cli, const std::vector<std::string>& args);
int RunCall(const Cli& cli, const std::vector<std::string>& args);

// For "logs -f": where the new entries of `cur` start, given the window
// `prev` already shown (both windows on the same ring, oldest first); 0 when
// nothing of `prev` is left in `cur`.
size_t FirstNewLogEntry(const Json& prev, const Json& cur);

// Readable forms of the agent's answers.
std::string FormatStatus(const Json& status, const Json& config);
std::string FormatShares(const Json& config);
std::string FormatJobs(const Json& jobs);
std::string IssueText(const Json& job, const char* message_key, const char* issue_key);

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

}  // namespace nv::ctl
