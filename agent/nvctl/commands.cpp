// nvctl's subcommands: each turns its command line into one or a few control
// commands and prints the answers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "cli.h"

namespace nv::ctl {

// Runs the subcommands: checks the words, builds a JSON payload, sends it through CallAgent and
// prints the result. Most of them follow one order: Parse, then the payload, then the call, then a
// check for a missing response, then one for a refusal, and the data is read last. Commands that
// change something leave those checks to Report. RunLogs, FollowJob and RunPing keep asking the
// agent, and compare or redraw what they have already shown.
void Print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void PrintJson(const Json& j) { Print(json::Dump(j) + "\n"); }

int BadUsage(const std::string& problem, const char* usage) {
  std::fprintf(stderr, "nvctl: %s\n", problem.c_str());
  return Usage(usage, false);
}

// `*status` is written just on the paths that return nullopt. Callers start it at 0 and return it
// when there is no result; after a successful parse it says nothing about the command.
std::optional<ParsedArgs> Parse(const std::vector<std::string>& args, const char* usage, int* status,
                                const std::set<std::string>& values, const std::set<std::string>& flags,
                                size_t min_words, size_t max_words) {
  ParsedArgs p;
  if (auto err = ParseArgs(args, values, flags, p)) {
    *status = BadUsage(*err, usage);
    return std::nullopt;
  }
  // Tested after the parse error, so "--help --bogus" is a usage error, but before the word count,
  // so "share add --help" works without NAME and PATH.
  if (p.help) {
    *status = Usage(usage, true);
    return std::nullopt;
  }
  if (p.words.size() < min_words || p.words.size() > max_words) {
    *status = BadUsage(p.words.size() < min_words ? "missing arguments" : "too many arguments", usage);
    return std::nullopt;
  }
  return p;
}

namespace {

// How many lines the agent keeps.
constexpr int kRingSize = 500;

// Puts an integer option into the payload; false (after printing) when it
// is not a number.
bool IntOption(const ParsedArgs& p, const std::string& opt, const char* key, Json& payload, const char* usage,
               int* status) {
  // An absent option counts as success and leaves the payload without the key, so the agent can
  // tell "not given" from 0. No range is checked here; a caller that needs one, such as RunLogs,
  // does it itself.
  auto v = p.Value(opt);
  if (!v) return true;
  auto n = ParseInt(*v);
  if (!n) {
    *status = BadUsage(fmt::format("--{} needs a whole number, not {:?}", opt, *v), usage);
    return false;
  }
  payload[key] = *n;
  return true;
}

// ---- usage texts ----------------------------------------------------------------------

constexpr const char* kStatusUsage =
    "usage: nvctl status\n"
    "\n"
    "Shows the agent's version, whether it serves its shares, the account the\n"
    "machine is enrolled in, and each backup job with its state and next run.\n";

// The numbers in this text are typed by hand: 100 is the fallback in RunLogs and 500 is kRingSize.
// A change to either has to be repeated here.
constexpr const char* kLogsUsage =
    "usage: nvctl logs [-n N] [-f]\n"
    "\n"
    "Prints the agent's recent log lines, oldest first.\n"
    "  -n N      the last N lines (default 100; the agent keeps 500)\n"
    "  -f        keep printing new lines as the agent logs them (Ctrl+C stops)\n"
    "  --clear   forget the lines the agent keeps\n";

constexpr const char* kShareUsage =
    "usage: nvctl share list\n"
    "       nvctl share add NAME PATH [--create-dir] [--max-backup-mb N]\n"
    "                                 [--history-versions N --history-mb N]\n"
    "       nvctl share set NAME [--path PATH [--create-dir]] [--max-backup-mb N]\n"
    "                            [--history-versions N] [--history-mb N]\n"
    "       nvctl share remove NAME\n"
    "\n"
    "Shares are folders of this machine that other machines of the account back\n"
    "up into. PATH is absolute; --create-dir creates it when its parent exists.\n"
    "  --max-backup-mb N     quota of the share in MiB (0: none)\n"
    "  --history-versions N  dated snapshots kept of what backups replace or delete\n"
    "  --history-mb N        size cap of those snapshots in MiB (set both, or neither)\n"
    "Removing a share leaves its folder and content in place.\n";

constexpr const char* kJobUsage =
    "usage: nvctl job list\n"
    "       nvctl job add NAME SOURCE AGENT:SHARE HH:MM [--disabled] [--passphrase]\n"
    "       nvctl job set NAME [--rename NEW] [--source DIR] [--destination AGENT:SHARE]\n"
    "                          [--schedule HH:MM] [--enable | --disable]\n"
    "       nvctl job remove NAME\n"
    "       nvctl job run NAME [--force] [--detach]\n"
    "\n"
    "A job backs up the folder SOURCE once a day at HH:MM into the share SHARE of\n"
    "the machine whose agent id is AGENT. New jobs are enabled unless --disabled.\n"
    "  --passphrase  encrypt the backups: the passphrase is read from the terminal\n"
    "                without echo, or as one line of standard input\n"
    "  --force       take over a share that another installation with the same\n"
    "                agent id owns\n";

constexpr const char* kServerUsage =
    "usage: nvctl server on|off\n"
    "\n"
    "Starts or stops serving this machine's shares to the other machines of the\n"
    "account. Serving needs an enrolled machine (nvctl identity set).\n";

constexpr const char* kIdentityUsage =
    "usage: nvctl identity set EMAIL AGENT_ID [--replace]\n"
    "\n"
    "Enrolls this machine in the account EMAIL under the name AGENT_ID, which\n"
    "other machines use in their destinations (AGENT_ID:SHARE). The account\n"
    "password is read from the terminal without echo, or as one line of standard\n"
    "input; it is sent to the registrar once and stored nowhere.\n"
    "  --replace  take the agent id over from another machine of the account\n";

constexpr const char* kPingUsage =
    "usage: nvctl ping AGENT_ID\n"
    "\n"
    "Connects to AGENT_ID, another agent of this machine's account, the way a\n"
    "backup does (registrar, hole punching, QUIC), greets it, and shows its\n"
    "version, how long the connection took and one request's round trip. On a\n"
    "terminal, the step it is at is shown while it waits.\n";

constexpr const char* kCallUsage =
    "usage: nvctl call COMMAND [JSON]\n"
    "\n"
    "Sends COMMAND (with the JSON payload, if given) to this user's agent and\n"
    "prints the agent's answer as one JSON line.\n";

// ---- logs --------------------------------------------------------------------------

void PrintEntries(const Cli& cli, const Json& entries, size_t from) {
  // `from` may equal the number of entries, which prints nothing; that is the usual case while
  // following a quiet log.
  for (size_t i = from; i < entries.size(); ++i) {
    if (cli.json)
      PrintJson(entries[i]);
    else
      Print(FormatLogEntry(entries[i]));
  }
  // Standard output is normally block-buffered when it goes to a pipe or file, so without this the
  // lines of "logs -f" would sit in the buffer while the loop sleeps.
  std::fflush(stdout);
}

}  // namespace

// Both windows show the same ring, oldest first. While the ring grows, the
// new window starts where the old one did; once it is full (or the answer
// is capped), it has moved on and begins inside the old window.
size_t FirstNewLogEntry(const Json& prev, const Json& cur) {
  // Works on content alone, comparing whole entries, as no position in the ring is used. The
  // result is an index into `cur`, from 0 (print everything) to cur.size() (print nothing).
  size_t n = prev.size();
  if (n == 0) return 0;
  // Compares `len` entries of the two windows from the given starts. The callers below keep both
  // ranges inside their arrays.
  auto same = [&](size_t cur_from, size_t prev_from, size_t len) {
    for (size_t i = 0; i < len; ++i)
      if (cur[cur_from + i] != prev[prev_from + i]) return false;
    return true;
  };
  // First looks for the whole old window inside the new one. With prev = [a, b] and cur = [a, b,
  // c], end = 2 matches at once and c is the new entry. The loop does not run when `cur` is
  // shorter than `prev`.
  for (size_t end = n; end <= cur.size(); ++end)
    if (same(end - n, 0, n)) return end;
  // Then looks for the longest tail of the old window that begins the new one. With prev = [a, b,
  // c] and cur = [b, c, d], k = 3 fails and k = 2 matches, so printing starts at d. Trying the
  // long overlaps first keeps a short chance match from printing old lines again.
  for (size_t k = std::min(n, cur.size()); k > 0; --k)
    if (same(0, n - k, k)) return k;
  return 0;  // nothing shown is left: the ring was cleared or overtaken
}

int RunStatus(const Cli& cli, const std::vector<std::string>& args) {
  int status = 0;
  if (!Parse(args, kStatusUsage, &status)) return status;
  Answer st = CallAgent(cli, "status");
  if (!st.response) return st.exit;
  if (!st.response->ok) return Refused(cli, *st.response);
  // The data of "status" is enough for JSON, so this returns before the second call. The readable
  // form also needs the configuration, and prints nothing if either call fails.
  if (cli.json) {
    PrintJson(st.response->data);
    return kExitOk;
  }
  Answer cfg = CallAgent(cli, "get-config");
  if (!cfg.response) return cfg.exit;
  if (!cfg.response->ok) return Refused(cli, *cfg.response);
  Print(FormatStatus(st.response->data, cfg.response->data));
  return kExitOk;
}

int RunLogs(const Cli& cli, const std::vector<std::string>& args) {
  int status = 0;
  auto p = Parse(args, kLogsUsage, &status, {"n"}, {"f", "clear"});
  if (!p) return status;
  // Handled before -n and -f are looked at, so with --clear those two have no effect.
  if (p->Has("clear")) return Report(cli, CallAgent(cli, "clear-logs"), "Log lines cleared.");
  Json opt = Json::object();
  if (!IntOption(*p, "n", "n", opt, kLogsUsage, &status)) return status;
  int64_t n = opt.contains("n") ? opt["n"].get<int64_t>() : 100;
  // Also guards the unsigned cast below: a negative count would turn into a huge one and select
  // every line.
  if (n < 1) return BadUsage("-n needs a number above 0", kLogsUsage);

  // The whole ring every time, so that following can tell the old lines from
  // the new ones; only the last N are printed at first.
  const Json all = {{"n", kRingSize}};
  Answer a = CallAgent(cli, "get-logs", all);
  if (!a.response) return a.exit;
  if (!a.response->ok) return Refused(cli, *a.response);
  // An answer that is not an array is read as an empty window, so the size and index arithmetic
  // below stays valid.
  Json shown = a.response->data.is_array() ? a.response->data : Json::array();
  // Index of the first line to print: 500 kept lines and n = 100 give 400, while 30 kept lines
  // give 0 and print them all.
  size_t from = shown.size() > static_cast<uint64_t>(n) ? shown.size() - static_cast<size_t>(n) : 0;
  // Without -f, JSON output is a single array. With -f there is no last element to close an array
  // on, so PrintEntries writes one JSON value per line instead.
  if (cli.json && !p->Has("f")) {
    PrintJson(Json(shown.begin() + static_cast<std::ptrdiff_t>(from), shown.end()));
    return kExitOk;
  }
  PrintEntries(cli, shown, from);
  if (!p->Has("f")) return kExitOk;
  // Left through a failed or refused call; otherwise it runs until the process is stopped.
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Answer next = CallAgent(cli, "get-logs", all);
    if (!next.response) return next.exit;
    if (!next.response->ok) return Refused(cli, *next.response);
    Json cur = next.response->data.is_array() ? next.response->data : Json::array();
    PrintEntries(cli, cur, FirstNewLogEntry(shown, cur));
    // Each window is compared with the one just before it. After the ring is cleared this becomes
    // empty, and the next lines logged all count as new.
    shown = std::move(cur);
  }
}

int RunShare(const Cli& cli, const std::vector<std::string>& args) {
  int status = 0;
  // Asking for help prints to standard output and succeeds. Giving no verb prints the same text to
  // standard error with kExitUsage. The test must come first, as args[0] is read right after it.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") return Usage(kShareUsage, !args.empty());
  const std::string& verb = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::set<std::string> limits = {"max-backup-mb", "history-versions", "history-mb"};

  if (verb == "list") {
    if (!Parse(rest, kShareUsage, &status)) return status;
    Answer a = CallAgent(cli, "get-config");
    if (!a.response) return a.exit;
    if (!a.response->ok) return Refused(cli, *a.response);
    const Json& cfg = a.response->data;
    if (cli.json) {
      Json shares = Json::array();
      // A configuration without a server section or its shares prints as [], so a script gets
      // valid JSON in that case too.
      if (cfg.contains("server") && cfg["server"].contains("shares")) shares = cfg["server"]["shares"];
      PrintJson(shares);
    } else {
      Print(FormatShares(cfg));
    }
    return kExitOk;
  }
  if (verb == "add" || verb == "set") {
    bool add = verb == "add";
    std::set<std::string> values = limits;
    // "add" takes the path as its second word and "set" as an option. Leaving "path" out for "add"
    // makes "share add docs /srv/docs --path /x" an unknown option instead of two competing paths.
    if (!add) values.insert("path");
    auto p = Parse(rest, kShareUsage, &status, values, {"create-dir"}, add ? 2 : 1, add ? 2 : 1);
    if (!p) return status;
    Json payload = Json::object();
    payload["name"] = p->words[0];
    if (add) payload["path"] = p->words[1];
    if (auto path = p->Value("path")) payload["path"] = *path;
    // The || stops at the first bad number, so one message is printed, and the return comes before
    // anything is sent to the agent.
    if (!IntOption(*p, "max-backup-mb", "max_backup_mb", payload, kShareUsage, &status) ||
        !IntOption(*p, "history-versions", "max_history_versions", payload, kShareUsage, &status) ||
        !IntOption(*p, "history-mb", "max_history_mb", payload, kShareUsage, &status))
      return status;
    // Sent when given and otherwise left out, like the limits above, so "share set" names just
    // what the user typed.
    if (p->Has("create-dir")) payload["create_dir"] = true;
    return Report(cli, CallAgent(cli, add ? "share-add" : "share-set", payload),
                  fmt::format("Share {:?} {}.", p->words[0], add ? "added" : "changed"));
  }
  if (verb == "remove") {
    auto p = Parse(rest, kShareUsage, &status, {}, {}, 1, 1);
    if (!p) return status;
    return Report(cli, CallAgent(cli, "share-remove", Json{{"name", p->words[0]}}),
                  fmt::format("Share {:?} removed; its folder is left as it is.", p->words[0]));
  }
  return BadUsage(fmt::format("unknown share command {:?}", verb), kShareUsage);
}

namespace {

// The job's entry in "list-jobs", or null when the agent has no such job
// (or could not be asked).
std::optional<Json> JobEntry(const Cli& cli, const std::string& name) {
  // CallAgent prints the reason itself when the agent cannot be reached; a refusal gives nullopt
  // without a message. The entry is returned as a copy, because the answer it lies in ends with
  // this function.
  Answer a = CallAgent(cli, "list-jobs");
  if (!a.response || !a.response->ok) return std::nullopt;
  const Json& data = a.response->data;
  // Accepts both a bare array and an object holding the array under "jobs".
  const Json* jobs = data.is_array() ? &data : (data.contains("jobs") ? &data["jobs"] : nullptr);
  if (!jobs || !jobs->is_array()) return std::nullopt;
  for (const auto& j : *jobs)
    if (j.is_object() && j.value("name", "") == name) return j;
  return std::nullopt;
}

}  // namespace

// Starts a run and follows it until it ends: a progress bar on a terminal,
// a plain line every few seconds otherwise. Ctrl+C stops following only:
// the run goes on in the agent.
int FollowJob(const Cli& cli, const std::string& name, bool force) {
  // Must be read before the run is requested. Read afterwards, it could already hold the end time
  // of a very short run, and that run would then look as if it had not ended.
  const std::optional<Json> before = JobEntry(cli, name);
  const std::string last_run_before = before ? before->value("last_run", "") : "";
  Answer started = CallAgent(cli, "run-job", Json{{"name", name}, {"force", force}});
  if (!started.response) return started.exit;
  if (!started.response->ok) return Refused(cli, *started.response);
  // Decides the whole style of output: a line redrawn in place on a terminal, separate lines
  // otherwise, so that files and pipes get no control sequences.
  const bool tty = ::isatty(1) == 1;
  if (!tty) std::printf("Job \"%s\" started.\n", name.c_str());
  std::fflush(stdout);
  ProgressMeter meter;
  // Starting at now rather than at zero holds the first plain progress line back for five seconds;
  // a short run then prints just its start and its result.
  auto last_line = std::chrono::steady_clock::now();
  const auto asked = std::chrono::steady_clock::now();
  bool saw_running = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::optional<Json> job = JobEntry(cli, name);
    // Also reached when one look at the job list fails; there is no second try, and following ends
    // with kExitRefused although the run itself may go on.
    if (!job) {
      std::fprintf(stderr, "%snvctl: job \"%s\" is gone or the agent stopped answering\n", tty ? "\n" : "",
                   name.c_str());
      return kExitRefused;
    }
    const bool running = job->value("running", false);
    if (running) {
      saw_running = true;
      // Sampled at every look, about four times a second, even when no line is printed, so that
      // the rate does not depend on the slower plain output.
      meter.Sample(*job);
      if (tty) {
        // The carriage return goes back to the start of the line and the escape sequence erases
        // what is left of a longer earlier one.
        std::printf("\r%s\x1b[K", meter.Line(*job, 28).c_str());
        std::fflush(stdout);
      } else if (std::chrono::steady_clock::now() - last_line >= std::chrono::seconds(5)) {
        std::printf("%s\n", meter.Line(*job, 0).c_str());
        std::fflush(stdout);
        last_line = std::chrono::steady_clock::now();
      }
      continue;
    }
    // Not running: ended, unless it has not shown as running yet. A run
    // that ended between two looks shows by its new end time (kept to the
    // second), or, ending in the same second as the last one, by staying
    // idle.
    if (!saw_running && job->value("last_run", "") == last_run_before &&
        std::chrono::steady_clock::now() - asked < std::chrono::seconds(3))
      continue;
    // Clears the progress bar so the result below does not share its line.
    if (tty) std::printf("\r\x1b[K");
    const std::string error = IssueText(*job, "last_error", "last_error_issue");
    if (!error.empty()) {
      std::fprintf(stderr, "Job \"%s\" failed: %s\n", name.c_str(), error.c_str());
      if (job->value("retry_pending", false))
        std::fprintf(stderr, "It will be tried again at %s.\n", job->value("next_run", "").c_str());
      return kExitRefused;
    }
    const std::string warning = IssueText(*job, "last_warning", "last_warning_issue");
    // The summary comes from the last sample, so a run that ended before it was seen running
    // prints without size and file count.
    std::printf("Job \"%s\" finished%s.\n", name.c_str(), meter.Summary().c_str());
    if (!warning.empty()) std::printf("Warning: %s\n", warning.c_str());
    return kExitOk;
  }
}

int RunJob(const Cli& cli, const std::vector<std::string>& args) {
  int status = 0;
  if (args.empty() || args[0] == "--help" || args[0] == "-h") return Usage(kJobUsage, !args.empty());
  const std::string& verb = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());

  if (verb == "list") {
    if (!Parse(rest, kJobUsage, &status)) return status;
    Answer a = CallAgent(cli, "status");
    if (!a.response) return a.exit;
    if (!a.response->ok) return Refused(cli, *a.response);
    // An answer without "jobs" is shown as an empty list rather than as an error.
    Json jobs = a.response->data.contains("jobs") ? a.response->data["jobs"] : Json::array();
    if (cli.json)
      PrintJson(jobs);
    else
      Print(FormatJobs(jobs));
    return kExitOk;
  }
  if (verb == "add") {
    auto p = Parse(rest, kJobUsage, &status, {}, {"disabled", "passphrase"}, 4, 4);
    if (!p) return status;
    // The four words go by position: name, source, destination, schedule. "enabled" is the reverse
    // of the flag and is sent in both cases, so a new job's state does not rest on a default of
    // the agent.
    Json payload = {{"name", p->words[0]},        {"source", p->words[1]},   {"destination", p->words[2]},
                    {"schedule", p->words[3]},    {"enabled", !p->Has("disabled")}};
    // All reading of the passphrase happens before the "job-add" call, so an empty or mistyped one
    // leaves the agent's jobs untouched.
    if (p->Has("passphrase")) {
      auto pp = ReadSecret("Passphrase for the backups of " + p->words[0] + ": ");
      if (!pp || pp->empty()) return BadUsage("no passphrase was given", kJobUsage);
      // A typed passphrase is not visible, so it is asked for twice. Piped input holds a single
      // line by the usage text, and a second read would find nothing and fail the comparison.
      if (isatty(0)) {
        auto again = ReadSecret("The same passphrase again: ");
        if (!again || *again != *pp) {
          std::fprintf(stderr, "nvctl: the two passphrases differ; nothing was changed\n");
          return kExitUsage;
        }
      }
      payload["passphrase"] = *pp;
    }
    return Report(cli, CallAgent(cli, "job-add", payload), fmt::format("Job {:?} added.", p->words[0]));
  }
  if (verb == "set") {
    auto p = Parse(rest, kJobUsage, &status, {"rename", "source", "destination", "schedule"}, {"enable", "disable"}, 1,
                   1);
    if (!p) return status;
    // Rejected here because the assignments below would otherwise let --disable win silently.
    if (p->Has("enable") && p->Has("disable")) return BadUsage("--enable and --disable together", kJobUsage);
    Json payload = Json::object();
    // This is the job's present name; a new one travels under "rename".
    payload["name"] = p->words[0];
    // The option names double as payload keys, so a new option of this kind has to be added both
    // here and in the Parse call above.
    for (const char* key : {"rename", "source", "destination", "schedule"})
      if (auto v = p->Value(key)) payload[key] = *v;
    // With neither flag the key stays out of the payload, so the request does not mention the
    // job's state.
    if (p->Has("enable")) payload["enabled"] = true;
    if (p->Has("disable")) payload["enabled"] = false;
    return Report(cli, CallAgent(cli, "job-set", payload), fmt::format("Job {:?} changed.", p->words[0]));
  }
  if (verb == "remove") {
    auto p = Parse(rest, kJobUsage, &status, {}, {}, 1, 1);
    if (!p) return status;
    return Report(cli, CallAgent(cli, "job-remove", Json{{"name", p->words[0]}}),
                  fmt::format("Job {:?} removed.", p->words[0]));
  }
  if (verb == "run") {
    auto p = Parse(rest, kJobUsage, &status, {}, {"force", "detach"}, 1, 1);
    if (!p) return status;
    const std::string name = p->words[0];
    // JSON output does not follow the run either, since FollowJob writes readable text. The status
    // then tells whether the start was accepted, not how the run ended.
    if (p->Has("detach") || cli.json)
      return Report(cli, CallAgent(cli, "run-job", Json{{"name", name}, {"force", p->Has("force")}}),
                    fmt::format("Job {:?} started.", name));
    return FollowJob(cli, name, p->Has("force"));
  }
  return BadUsage(fmt::format("unknown job command {:?}", verb), kJobUsage);
}

int RunServer(const Cli& cli, const std::vector<std::string>& args) {
  int status = 0;
  auto p = Parse(args, kServerUsage, &status, {}, {}, 1, 1);
  if (!p) return status;
  const std::string& v = p->words[0];
  // The match is exact, so "ON" or "1" is a usage error and not taken as off, which the comparison
  // in the payload would do.
  if (v != "on" && v != "off") return BadUsage(fmt::format("expected on or off, not {:?}", v), kServerUsage);
  return Report(cli, CallAgent(cli, "server-enable", Json{{"enabled", v == "on"}}),
                v == "on" ? "Serving the shares." : "Not serving the shares.");
}

int RunIdentity(const Cli& cli, const std::vector<std::string>& args) {
  int status = 0;
  if (args.empty() || args[0] == "--help" || args[0] == "-h") return Usage(kIdentityUsage, !args.empty());
  if (args[0] != "set") return BadUsage(fmt::format("unknown identity command {:?}", args[0]), kIdentityUsage);
  // Parsed before the password is asked for, so a wrong command line does not cost the user a
  // prompt. The two words are the email and the agent id, in that order.
  auto p = Parse(std::vector<std::string>(args.begin() + 1, args.end()), kIdentityUsage, &status, {}, {"replace"}, 2, 2);
  if (!p) return status;
  auto password = ReadSecret("Password of " + p->words[0] + ": ");
  if (!password || password->empty()) return BadUsage("no password was given", kIdentityUsage);
  Json payload = {{"email", p->words[0]}, {"password", *password}, {"agent_id", p->words[1]}};
  // Taking over an agent id has to be asked for by the user; without the flag the key is not sent
  // at all.
  if (p->Has("replace")) payload["replace"] = true;
  return Report(cli, CallAgent(cli, "set-identity", payload),
                fmt::format("This machine is enrolled as agent {:?}.", p->words[1]));
}

int RunPing(const Cli& cli, const std::vector<std::string>& args) {
  int status = 0;
  auto p = Parse(args, kPingUsage, &status, {}, {}, 1, 1);
  if (!p) return status;
  // Declared outside the block below because the worker fills it and the code after the block
  // reads it. No lock is needed there: leaving the block joins the worker first.
  QuietAnswer a;
  bool drawn = false;
  {
    // The mutex, the condition variable and `over` must stay declared before the thread. Locals
    // are destroyed in reverse order, so the jthread joins while the three it uses still exist.
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
    std::jthread call([&] {
      // The call blocks until the ping is answered or fails, hence its own thread. The quiet form
      // is used because a message printed from here could land in the middle of the spinner line.
      QuietAnswer r = CallAgentQuietly(cli, "ping-peer", Json{{"agent_id", p->words[0]}});
      // Taken after the call has returned; holding it during the call would block the waiting loop
      // and freeze the spinner.
      std::lock_guard lk(mu);
      a = std::move(r);
      over = true;
      cv.notify_all();
    });
    // On a terminal, a spinner with the step the agent is at, until it
    // answers; elsewhere nothing but the answer.
    const bool tty = !cli.json && ::isatty(STDOUT_FILENO) == 1;
    static constexpr const char* kSpin[] = {"|", "/", "-", "\\"};
    for (int turn = 0;; ++turn) {
      {
        std::unique_lock lk(mu);
        // Waits up to 100 ms and leaves as soon as the answer is in. The predicate covers an
        // answer that came before the wait began, and a wakeup without cause. The lock is released
        // at the end of this block, before the progress call.
        if (cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return over; })) break;
      }
      if (!tty) continue;
      // Goes over a connection of its own, as each call dials anew, so it can be answered while
      // the ping is still waiting. A failure here is ignored: the spinner skips a turn, and the
      // result of the ping decides the outcome.
      QuietAnswer step = CallAgentQuietly(cli, "ping-progress");
      std::string what = step.response && step.response->ok ? Str(step.response->data, "step") : "";
      if (what.empty()) continue;
      std::printf("\r%s %s…\x1b[K", kSpin[turn % 4], what.c_str());
      std::fflush(stdout);
      drawn = true;
    }
  }
  // The spinner line is erased just when one was drawn, so output to a file or with --json gets no
  // escape sequence.
  if (drawn) {
    std::printf("\r\x1b[K");
    std::fflush(stdout);
  }
  if (!a.response) {
    // Printed here, after the spinner is gone, because the quiet call left the message to its
    // caller.
    std::fprintf(stderr, "%s\n", a.problem.c_str());
    return a.exit;
  }
  if (!a.response->ok) return Refused(cli, *a.response);
  const Json& d = a.response->data;
  if (cli.json) {
    PrintJson(d);
    return kExitOk;
  }
  Print(fmt::format("{}: {} — connected in {} ms, round trip {} ms\n", p->words[0], d.value("peer", ""),
                    d.value("connect_ms", int64_t{0}), d.value("rtt_ms", int64_t{0})));
  return kExitOk;
}

int RunCall(const Cli& cli, const std::vector<std::string>& args) {
  // Checks its words itself instead of through Parse, which would take a JSON payload such as -1
  // for an option.
  if (args.empty()) return Usage(kCallUsage, false);
  if (args[0] == "--help" || args[0] == "-h") return Usage(kCallUsage, true);
  if (args.size() > 2) return BadUsage("too many arguments", kCallUsage);
  std::optional<Json> payload;
  if (args.size() == 2) {
    // Checked before the call, so malformed JSON is reported as a usage error without reaching the
    // agent. Without a second word the payload stays nullopt, which differs from sending an empty
    // object.
    auto parsed = json::Parse(args[1]);
    if (!parsed) {
      std::fprintf(stderr, "nvctl: payload is not valid JSON: %s\n", parsed.error().message().c_str());
      return kExitUsage;
    }
    payload = std::move(*parsed);
  }
  Answer a = CallAgent(cli, args[0], payload);
  if (!a.response) return a.exit;
  PrintJson(a.response->ToJson());
  // A refusal is printed as the response itself, without the text and hint of Refused, so a script
  // reads one form and can tell the cases apart by the status.
  return a.response->ok ? kExitOk : kExitRefused;
}

}  // namespace nv::ctl
