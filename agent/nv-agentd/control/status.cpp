/*
 * Builds the status answer; "server_running" reports the configured switch, not the loop's state,
 * and "enrollment" is left out when the verdict is empty.
 */
#include "control/status.h"

#include "base/version.h"

namespace nv {

Json StatusData(const AgentConfig& cfg, JobSource& jobs, const MachineIdentity& identity) {
  Json j = Json::object();
  j["version"] = Version();
  j["server_running"] = cfg.server && cfg.server->enabled;
  j["jobs"] = jobs.Status(cfg);
  if (std::string e = identity.Verdict(); !e.empty()) j["enrollment"] = e;
  j["update_installable"] = true;
  return j;
}

}  // namespace nv
