// The agent's waits that last minutes: how long a silent session is kept,
// how often the scheduler looks at the jobs, how long after the start a
// missed slot is caught up, the pauses between the attempts of a run.
//
// They come from one function, defined in a translation unit of its own
// (builtin_timings.cpp), for the same reason as DefaultRegistrar(): the test
// build nv-agentd-brisk links the same agent with an object file of short
// ones (testing/brisk_timings.cpp), so that the tests that kill an agent in
// the middle of a run, cut the network under it or make a job miss its slot
// watch the real program recover without waiting its minutes. Nothing else
// differs between the two programs; there is no switch at run time.
#pragma once

#include "p2p/quic_session.h"
#include "scheduler/scheduler.h"

namespace nv {

struct AgentTimings {
  // The sessions the agent opens (backups) and serves; zero fields are the
  // defaults (a silent peer is given up after 180 s).
  p2p::QuicOptions quic;
  SchedulerTimings scheduler;
  // How long a served stream's request header may take (zero: 20 s).
  std::chrono::milliseconds header_deadline{};
  // How long a control request line may take (zero: kIPCLineDeadline).
  std::chrono::milliseconds control_line_deadline{};
};

const AgentTimings& BuiltinTimings();

}  // namespace nv
