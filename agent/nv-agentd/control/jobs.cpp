#include "control/jobs.h"

namespace nv {

Json JobStatusFromConfig(const AgentConfig& cfg) {
  Json jobs = Json::array();
  for (const auto& j : cfg.jobs) jobs.push_back(JobConfigToJson(j));
  return jobs;
}

}  // namespace nv
