// The "status" answer: version, serving, jobs, the registrar's verdict on
// this machine.
#pragma once

#include "base/json.h"
#include "config/agentconfig.h"
#include "connect/identity.h"
#include "control/jobs.h"

namespace nv {

Json StatusData(const AgentConfig& cfg, JobSource& jobs, const MachineIdentity& identity);

}  // namespace nv
