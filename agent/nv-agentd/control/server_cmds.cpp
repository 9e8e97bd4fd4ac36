#include "control/server_cmds.h"

#include "base/errors.h"
#include "control/payload.h"

namespace nv {

Result<Json> ServerEnable(const std::optional<Json>& payload, AgentServices& s) {
  const Json& p = *TRY(PayloadObject(payload, "a server switch"));
  bool enabled = DECODE(json::GetBool(p, "enabled"));
  TRY(s.store->Update([&](AgentConfig& cfg) -> Result<void> {
    bool has_identity = !cfg.email.empty() && !cfg.agent_id.empty() && s.machine_key_loads();
    if (enabled && !has_identity) return Fail(kErrNoAccount);
    if (!cfg.server) cfg.server = ServerConfig{};
    cfg.server->enabled = enabled;
    return {};
  }));
  s.restart_server();
  return Json(nullptr);
}

}  // namespace nv
