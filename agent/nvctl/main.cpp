// nvctl: drives this user's agent from a terminal, for machines without a
// desktop (a share host in a cupboard is the common case).
//
//   nvctl status
//   nvctl share add docs /srv/backups/docs --create-dir
//   nvctl --json job list
//   nvctl restore nas:docs reports/2024 --to ~/restored --at _nv_history_20240301-02h00m00s
//
// Exit status: 0 success, 1 the agent refused the command ("nvctl: code:
// message" on standard error), 2 the agent is not running or the command
// line is wrong.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "config/paths.h"
#include "base/version.h"

namespace {

constexpr const char* kUsage =
    "usage: nvctl [--json] COMMAND [ARGS]\n"
    "\n"
    "Drives this user's Nuvela agent.\n"
    "\n"
    "Commands:\n"
    "  status                       version, serving, account, jobs and their state\n"
    "  logs [-n N] [-f] [--clear]   the agent's recent log lines\n"
    "  share list|add|set|remove    the folders this machine hosts for the account\n"
    "  job list|add|set|remove|run  the backup jobs of this machine\n"
    "  server on|off                serve the shares, or stop\n"
    "  identity set EMAIL AGENT_ID  enroll this machine in an account\n"
    "  ping AGENT_ID                reach another agent of the account and greet it\n"
    "  snapshots AGENT:SHARE        the dated snapshots a share keeps\n"
    "  ls AGENT:SHARE [PATH]        a folder of a share, now or at a snapshot\n"
    "  restore AGENT:SHARE [PATH]  restore a share, or files of it, into --to DIR\n"
    "  passphrase check|change JOB  check or change the passphrase of a job\n"
    "  wipe AGENT:SHARE             delete everything in a share\n"
    "  call COMMAND [JSON]          send any control command, print the raw answer\n"
    "\n"
    "  --json          print the agent's answers as JSON, for scripts\n"
    "  --show-secrets  print passwords and passphrases in JSON answers (masked\n"
    "                  as \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022 otherwise)\n"
    "  --version       print the version\n"
    "Each command takes --help.\n"
    "\n"
    "Exit status: 0 success, 1 refused by the agent, 2 agent not running (or a\n"
    "wrong command line).\n";

}  // namespace

int main(int argc, char** argv) {
  nv::ExitIfVersionFlag("nvctl", argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  nv::ctl::Cli cli;
  size_t i = 0;
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    if (args[i] == "--json") {
      cli.json = true;
    } else if (args[i] == "--show-secrets") {
      cli.show_secrets = true;
    } else if (args[i] == "--help" || args[i] == "-h") {
      return nv::ctl::Usage(kUsage, true);
    } else {
      std::fprintf(stderr, "nvctl: unknown option %s\n", args[i].c_str());
      return nv::ctl::Usage(kUsage, false);
    }
  }
  if (i == args.size()) return nv::ctl::Usage(kUsage, false);
  std::string cmd = args[i];
  std::vector<std::string> rest;
  for (size_t k = i + 1; k < args.size(); ++k) {
    // --json may also follow the command (but a payload of "call" is data).
    if (args[k] == "--json" && cmd != "call") {
      cli.json = true;
      continue;
    }
    if (args[k] == "--show-secrets" && cmd != "call") {
      cli.show_secrets = true;
      continue;
    }
    rest.push_back(args[k]);
  }
  cli.socket = nv::SystemPaths().Socket;

  if (cmd == "status") return nv::ctl::RunStatus(cli, rest);
  if (cmd == "logs") return nv::ctl::RunLogs(cli, rest);
  if (cmd == "share") return nv::ctl::RunShare(cli, rest);
  if (cmd == "job") return nv::ctl::RunJob(cli, rest);
  if (cmd == "server") return nv::ctl::RunServer(cli, rest);
  if (cmd == "identity") return nv::ctl::RunIdentity(cli, rest);
  if (cmd == "ping") return nv::ctl::RunPing(cli, rest);
  if (cmd == "call") return nv::ctl::RunCall(cli, rest);
  if (cmd == "snapshots") return nv::ctl::RunSnapshots(cli, rest);
  if (cmd == "ls") return nv::ctl::RunLs(cli, rest);
  if (cmd == "restore") return nv::ctl::RunRestore(cli, rest);
  if (cmd == "passphrase") return nv::ctl::RunPassphrase(cli, rest);
  if (cmd == "wipe") return nv::ctl::RunWipe(cli, rest);
  std::fprintf(stderr, "nvctl: unknown command %s\n", cmd.c_str());
  return nv::ctl::Usage(kUsage, false);
}
