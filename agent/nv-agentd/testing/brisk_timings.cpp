// The timings of nv-agentd-brisk, the agent the fault tests run: a peer that
// went silent is given up after a few seconds instead of three minutes, the
// scheduler looks at its jobs every second and catches a missed slot up a
// second after the start, and the attempts of a run are seconds apart. The
// order of events is the agent's own; only the waits are shorter.
#include "daemon/timings.h"

namespace nv {

using namespace std::chrono_literals;

const AgentTimings& BuiltinTimings() {
  static const AgentTimings t{
      .quic = {.keep_alive = 1s, .idle_timeout = 5s},
      .scheduler = {.check_every = 1s,
                    .catch_up_delay = 1s,
                    .scheduled = {{2s, 4s, 8s}, 6},
                    .manual = {{2s, 4s, 8s}, 4}},
      .header_deadline = 2s,
      .control_line_deadline = 2s,
  };
  return t;
}

}  // namespace nv
