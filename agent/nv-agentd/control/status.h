// The "status" answer: version, serving, jobs, the registrar's verdict on
// this machine.
#pragma once

#include "base/json.h"
#include "config/agentconfig.h"
#include "control/services.h"

namespace nv {

// The "status" answer.
Json StatusData(const AgentConfig& cfg, AgentServices& services);
// JobStatus entries built from the configuration alone (the scheduler adds
// its run state when it exists).
Json JobStatusFromConfig(const AgentConfig& cfg);

}  // namespace nv
