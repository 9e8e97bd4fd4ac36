// The jobs as the control commands see them: told when the configuration of
// jobs changed, asked for their state, asked to run one now. The scheduler
// is the source in a running agent (`Scheduler`); the control commands know
// only this interface.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "config/agentconfig.h"

namespace nv {

class JobSource {
 public:
  virtual ~JobSource() = default;
  // The jobs in the configuration changed: read them again.
  virtual void Reload() = 0;
  // One JobStatus per configured job, in configuration order. `cfg` is the
  // snapshot the command answers from; a source with a table of its own
  // answers from that table, which every Reload brings in line with the
  // configuration.
  virtual Json Status(const AgentConfig& cfg) = 0;
  // "run-job": starts the job's run and returns at once; the outcome shows
  // in Status and in the log. `force` lets the run take over a destination
  // share that another installation of this agent id owns.
  virtual Result<void> RunNow(const std::string& name, bool force) = 0;
};

}  // namespace nv
