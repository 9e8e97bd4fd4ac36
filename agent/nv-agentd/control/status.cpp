#include "control/status.h"

#include "base/version.h"

namespace nv {

Json JobStatusFromConfig(const AgentConfig& cfg) {
  Json jobs = Json::array();
  for (const auto& j : cfg.jobs) jobs.push_back(JobConfigToJson(j));
  return jobs;
}

Json StatusData(const AgentConfig& cfg, AgentServices& s) {
  Json j = Json::object();
  j["version"] = Version();
  j["server_running"] = cfg.server && cfg.server->enabled;
  j["jobs"] = s.job_status ? s.job_status(cfg) : JobStatusFromConfig(cfg);
  if (std::string e = s.enrollment(); !e.empty()) j["enrollment"] = e;
  j["update_installable"] = true;
  return j;
}

}  // namespace nv
