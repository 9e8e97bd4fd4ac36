// The jobs as the control commands see them (`JobSource`,
// scheduler/job_source.h), and the source an agent without a scheduler
// answers from: the configuration alone.
#pragma once

#include <string>

#include "base/json.h"
#include "config/agentconfig.h"
#include "scheduler/job_source.h"

namespace nv {

// JobStatus entries built from the configuration alone: never running,
// nothing recorded.
Json JobStatusFromConfig(const AgentConfig& cfg);

// The source while no scheduler runs: nothing to reload, the status from
// the configuration, and no job can be started.
class ConfiguredJobs final : public JobSource {
 public:
  void Reload() override {}
  Json Status(const AgentConfig& cfg) override { return JobStatusFromConfig(cfg); }
  Result<void> RunNow(const std::string& name, bool force) override;
};

}  // namespace nv
