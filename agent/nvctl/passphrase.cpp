// A job's passphrase: checked against the share it backs up into, or
// changed there and in the job at once.
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "cli.h"

namespace nv::ctl {
namespace {

// Checks or changes the passphrase of a backup job through the agent. RunPassphrase picks the
// verb, parses the rest and hands over to Check or Change. Check first resolves the job to its
// share with JobDestination, asks whether that share is encrypted, and only then reads a
// passphrase to verify. Change collects the old and new passphrases and sends them with the job
// name in a single command, leaving the share lookup to the agent. Each step that fails ends the
// command with its own exit status.
constexpr const char* kPassphraseUsage =
    "usage: nvctl passphrase check JOB [--passphrase-file F]\n"
    "       nvctl passphrase change JOB\n"
    "\n"
    "check   asks the share of the job whether a passphrase opens it: the\n"
    "        passphrase is the first line of F, or read from the terminal without\n"
    "        echo, or one line of standard input\n"
    "change  gives the job a new passphrase and re-wraps the share's key under it,\n"
    "        so that what is stored stays readable. It asks the current passphrase\n"
    "        (empty: the one the job keeps), then the new one twice; from standard\n"
    "        input, two lines: the current one (or an empty line), the new one.\n";

// The job's destination, from the agent's configuration.
std::optional<ShareTarget> JobDestination(const Cli& cli, const std::string& job, int* status) {
  // Each path that returns nullopt sets *status first, so the caller can return it as the exit
  // status straight away. On success *status is left alone.
  Answer a = CallAgent(cli, "get-config");
  if (!a.response) {
    *status = a.exit;
    return std::nullopt;
  }
  // An answer that refuses is distinct from no answer at all: the former goes through Refused, the
  // latter carries its exit status in the Answer.
  if (!a.response->ok) {
    *status = Refused(cli, *a.response);
    return std::nullopt;
  }
  const Json& cfg = a.response->data;
  if (cfg.is_object() && cfg.contains("jobs") && cfg["jobs"].is_array())
    for (const auto& j : cfg["jobs"])
      if (Str(j, "name") == job) {
        // The first job with this name decides. If its destination can't be parsed, t is empty and
        // the search ends here with the error set.
        auto t = ParseDestination(Str(j, "destination"));
        if (!t) {
          fmt::print(stderr, "nvctl: job {:?} has no destination of the form AGENT:SHARE\n", job);
          *status = kExitRefused;
        }
        return t;
      }
  fmt::print(stderr, "nvctl: no job named {:?}\n", job);
  *status = kExitRefused;
  return std::nullopt;
}

int Check(const Cli& cli, const ParsedArgs& p) {
  int status = 0;
  const std::string& job = p.words[0];
  auto target = JobDestination(cli, job, &status);
  if (!target) return status;
  // Asked before the prompt, so nobody has to type a passphrase for a share that has none. That
  // case counts as success.
  Answer enc = CallAgent(cli, "check-encryption", target->Payload());
  if (!enc.response) return enc.exit;
  if (!enc.response->ok) return Refused(cli, *enc.response);
  if (!Bool(enc.response->data, "encrypted")) {
    if (cli.json)
      PrintJson(cli, enc.response->data);
    else
      Print(fmt::format("The share {} of job {:?} is not encrypted: there is no passphrase to check.\n",
                        target->Text(), job));
    return kExitOk;
  }
  auto passphrase = ReadPassphrase("Passphrase of " + target->Text() + ": ", p, kPassphraseUsage, &status);
  if (!passphrase) return status;
  // The request names the share as before, with the passphrase added.
  Json payload = target->Payload();
  payload["passphrase"] = *passphrase;
  return Report(cli, CallAgent(cli, "verify-passphrase", payload), "passphrase is correct");
}

int Change(const Cli& cli, const ParsedArgs& p) {
  const std::string& job = p.words[0];
  // An empty line is valid here and is sent on as an empty old_passphrase, meaning the one the job
  // keeps. Only missing input stops the command. This read must precede the next one, as piped
  // input supplies the current passphrase first.
  auto current = ReadSecret(fmt::format("Current passphrase of job {:?} (Enter: the one the job keeps): ", job));
  if (!current) return BadUsage("no passphrase was given", kPassphraseUsage);
  auto fresh = ReadSecret("New passphrase: ");
  if (!fresh || fresh->empty()) return BadUsage("the new passphrase is empty", kPassphraseUsage);
  // The repeat catches typing errors that no echo would show. Piped input consists of two lines,
  // so a third read is made only at a terminal. The comparison comes before the agent is called,
  // so a mismatch changes nothing.
  if (::isatty(STDIN_FILENO)) {
    auto again = ReadSecret("The same new passphrase again: ");
    if (!again || *again != *fresh) {
      std::fprintf(stderr, "nvctl: the two new passphrases differ; nothing was changed\n");
      return kExitUsage;
    }
  }
  Json payload = {{"name", job}, {"old_passphrase", *current}, {"new_passphrase", *fresh}};
  Answer a = CallAgent(cli, "job-passphrase", payload);
  if (!a.response) return a.exit;
  if (!a.response->ok) return Refused(cli, *a.response);
  // "rewrapped" tells whether the share already had a key; without it the new passphrase takes
  // effect with the next backup.
  if (cli.json)
    PrintJson(cli, a.response->data);
  else if (Bool(a.response->data, "rewrapped"))
    Print(fmt::format("Passphrase of job {:?} changed; the share's key was re-wrapped under the new one.\n", job));
  else
    Print(fmt::format("Passphrase of job {:?} changed; the share is not encrypted yet, so there was no key to "
                      "re-wrap: the next backup encrypts with the new one.\n",
                      job));
  return kExitOk;
}

}  // namespace

int RunPassphrase(const Cli& cli, const std::vector<std::string>& args) {
  int status = 0;
  // No arguments at all is a usage error, while an explicit help flag is a normal request; the
  // second argument to Usage tells them apart.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") return Usage(kPassphraseUsage, !args.empty());
  const std::string& verb = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (verb == "check") {
    auto p = Parse(rest, kPassphraseUsage, &status, {"passphrase-file"}, {}, 1, 1);
    return p ? Check(cli, *p) : status;
  }
  if (verb == "change") {
    // Unlike check, change accepts no --passphrase-file.
    auto p = Parse(rest, kPassphraseUsage, &status, {}, {}, 1, 1);
    return p ? Change(cli, *p) : status;
  }
  return BadUsage(fmt::format("unknown passphrase command {:?}", verb), kPassphraseUsage);
}

}  // namespace nv::ctl
