/*
 * Builds job entries from the configured fields plus a constant running flag, and refuses each
 * start request with an error naming the job.
 */
#include "control/jobs.h"

#include <fmt/format.h>

namespace nv {

Json JobStatusFromConfig(const AgentConfig& cfg) {
  Json jobs = Json::array();
  for (const auto& j : cfg.jobs) {
    Json o = JobConfigToJson(j);
    o["running"] = false;
    jobs.push_back(std::move(o));
  }
  return jobs;
}

Result<void> ConfiguredJobs::RunNow(const std::string& name, bool) {
  return Fail(Errorf("job {:?} cannot run: this agent runs no jobs yet", name));
}

}  // namespace nv
