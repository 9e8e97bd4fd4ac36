// Emptying a share so that a job can start afresh in it. There is no way
// round the confirmation: what is deleted cannot be restored.
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli.h"

namespace nv::ctl {
namespace {

constexpr const char* kWipeUsage =
    "usage: nvctl wipe AGENT:SHARE\n"
    "\n"
    "Deletes everything in the share SHARE of the machine whose agent id is\n"
    "AGENT: backups and snapshots alike. To confirm, type the share's name (from\n"
    "the terminal, or as one line of standard input). When the share belongs to\n"
    "another installation that uses this machine's agent id, it asks whether to\n"
    "take the share over (y), which a further line answers.\n";

// No answer at all counts as a refusal, as does an empty line. Case and surrounding blanks are
// ignored, so " YES " agrees but "yep" does not.
bool Yes(const std::optional<std::string>& answer) {
  if (!answer) return false;
  std::string a = Trim(*answer);
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == "y" || a == "yes";
}

}  // namespace

// Asks for confirmation before the agent is called, then sends wipe-share once, or twice when the
// share has to be taken over. An ok response is therefore not yet proof of a deletion: a non-empty
// takeover_owner in it means the agent wants a decision first.
int RunWipe(const Cli& cli, const std::vector<std::string>& args) {
  int status = 0;
  auto p = Parse(args, kWipeUsage, &status, {}, {}, 1, 1);
  if (!p) return status;
  auto target = ParseDestination(p->words[0]);
  if (!target) return BadUsage(fmt::format("expected AGENT:SHARE, not {:?}", p->words[0]), kWipeUsage);

  auto typed = ReadAnswer(fmt::format("This deletes everything in share {:?} on agent {:?}.\n"
                                      "Type the share's name to confirm: ",
                                      target->share, target->agent_id));
  // The match is exact, without the trimming and case folding that Yes applies: "Docs" does not
  // confirm "docs". A missing answer is refused too.
  if (!typed || *typed != target->share) {
    std::fprintf(stderr, "nvctl: not confirmed; nothing was deleted\n");
    return kExitRefused;
  }
  Json payload = {{"agent_id", target->agent_id}, {"share", target->share}};
  Answer a = CallAgent(cli, "wipe-share", payload);
  // Without a response there is nothing to report, so the exit code that CallAgent chose is passed
  // on.
  if (!a.response) return a.exit;
  if (!a.response->ok) return Refused(cli, *a.response);
  if (const std::string owner = Str(a.response->data, "takeover_owner"); !owner.empty()) {
    const std::string label = Str(a.response->data, "takeover_label");
    fmt::print(stderr, "Share {:?} on agent {:?} belongs to another installation of that agent id: {}{}.\n",
               target->share, target->agent_id, owner, label.empty() ? "" : " (" + label + ")");
    if (!Yes(ReadAnswer("Take it over? [y/N] "))) {
      std::fprintf(stderr, "nvctl: not taken over; nothing was deleted\n");
      return kExitRefused;
    }
    // The same request goes out again, now with the user's consent in it. Its answer replaces the
    // first one in `a`, so the count reported below comes from this second call.
    payload["force_claim"] = true;
    a = CallAgent(cli, "wipe-share", payload);
    if (!a.response) return a.exit;
    if (!a.response->ok) return Refused(cli, *a.response);
  }
  if (cli.json)
    PrintJson(cli, a.response->data);
  else
    Print(fmt::format("Deleted {} entries from share {:?} on agent {:?}.\n", Int(a.response->data, "deleted"),
                      target->share, target->agent_id));
  return kExitOk;
}

}  // namespace nv::ctl
