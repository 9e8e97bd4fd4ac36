// The jobs as the control commands see them: told when the configuration of
// jobs changed, asked for their state. The scheduler will be the source;
// until it exists, the configuration alone is.
#pragma once

#include "base/json.h"
#include "config/agentconfig.h"

namespace nv {

class JobSource {
 public:
  virtual ~JobSource() = default;
  // The jobs in the configuration changed: read them again.
  virtual void Reload() = 0;
  // One JobStatus per configured job, in configuration order.
  virtual Json Status(const AgentConfig& cfg) = 0;
};

// JobStatus entries built from the configuration alone.
Json JobStatusFromConfig(const AgentConfig& cfg);

// The source while no scheduler runs: nothing to reload, the status from
// the configuration.
class ConfiguredJobs final : public JobSource {
 public:
  void Reload() override {}
  Json Status(const AgentConfig& cfg) override { return JobStatusFromConfig(cfg); }
};

}  // namespace nv
