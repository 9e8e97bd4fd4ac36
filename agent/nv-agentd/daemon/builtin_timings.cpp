// The agent's own timings. Alone in its translation unit so that a test
// build (nv-agentd-brisk) can link an object file that defines the function
// instead: this one, kept in an archive, is then never pulled in.
#include "daemon/timings.h"

namespace nv {

const AgentTimings& BuiltinTimings() {
  static const AgentTimings t{};
  return t;
}

}  // namespace nv
