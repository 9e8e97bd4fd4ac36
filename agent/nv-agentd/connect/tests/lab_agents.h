// Two real agents in the NAT lab, one on each host, enrolled in one account
// of a registrar on the public side; "alpha" (host_a) serves and waits for a
// peer. The agents are the test build nv-agentd-natlab, which finds its
// registrar at the lab's public address with the lab's keys.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "testing/agent_fixture.h"
#include "testing/builtin_registrar.h"
#include "testing/netns.h"

namespace nv::testing {

inline constexpr const char* kLabEmail = "owner@example.org";
inline constexpr const char* kLabPassword = "a long and unique password";

// Whether a hole punch can cross between sides of these kinds. A NAT that
// gives every destination a new port can only be met from a public host:
// whatever the other side's NAT lets in, it lets in from the port this side
// showed the registrar, which is not the one it then uses.
inline bool Punchable(NatKind x, NatKind y) {
  auto blocks = [](NatKind self, NatKind other) { return self == NatKind::kSymmetric && other != NatKind::kPublic; };
  return !blocks(x, y) && !blocks(y, x);
}

// Starts an agent process on a host of the lab, for AgentHome::StartReady.
inline auto InLab(const Netns& ns) {
  return [&ns](const Child::Options& o) { return ns.Start(BinPath("nv-agentd-natlab"), o); };
}

struct LabAgents {
  AgentHome a, b;  // before the processes: their folders outlive them
  Child a_proc, b_proc;

  explicit LabAgents(const NatLab& lab)
      : a_proc(a.StartReady(InLab(lab.host_a()))), b_proc(b.StartReady(InLab(lab.host_b()))) {}

  // Enrolls both agents and turns serving on for "alpha"; what went wrong,
  // or empty.
  std::string EnrollAndServe(BuiltinRegistrar& reg) {
    using namespace std::chrono_literals;
    for (auto [home, id] : {std::pair{&a, "alpha"}, std::pair{&b, "beta"}}) {
      auto r = home->Call("set-identity", Json{{"email", kLabEmail}, {"password", kLabPassword}, {"agent_id", id}});
      if (!r || !r->ok) return "set-identity failed: " + (r ? r->error : "no answer") + "\nregistrar:\n" + reg.Log();
    }
    auto on = a.Call("server-enable", Json{{"enabled", true}});
    if (!on || !on->ok) return "server-enable failed: " + (on ? on->error : "no answer");
    if (!WaitUntil([&] { return Count(a.Log(), "[server] Waiting for PUNCH_GO") >= 1; }, 30s))
      return "A never waited:\n" + a.Log();
    return "";
  }
};

}  // namespace nv::testing
