/*
 * Switches serving on or off in the stored configuration and reports the recorded size of the
 * shares. ServerEnable tests its conditions inside the store update, so a refusal returns through
 * TRY before the log line and the restart. ShareUsage only reads.
 */
#include "control/server_cmds.h"

#include "base/errors.h"
#include "base/log.h"
#include "control/payload.h"
#include "host/share_meta.h"

namespace nv {

Result<Json> ServerEnable(const std::optional<Json>& payload, ConfigStore& store, const MachineIdentity& identity,
                          Serving& serving) {
  const Json& p = *TRY(PayloadObject(payload, "a server switch"));
  bool enabled = DECODE(json::GetBool(p, "enabled"));
  TRY(store.Update([&](AgentConfig& cfg) -> Result<void> {
    bool has_identity = !cfg.email.empty() && !cfg.agent_id.empty() && identity.KeyLoads();
    // The conditions bind switching on alone; switching off works without an account or after a
    // revocation.
    if (enabled && !has_identity) return Fail(kErrNoAccount);
    // Serving on a machine the registrar turned away would only fail at
    // every login; the user must enroll it again first.
    if (enabled && identity.Verdict() == "machine_revoked") return Fail(kErrMachineRevoked);
    if (enabled && identity.Verdict() == "not_enrolled") return Fail(kErrNotEnrolled);
    // Switching off also creates a missing section, which then records the choice as false.
    if (!cfg.server) cfg.server = ServerConfig{};
    cfg.server->enabled = enabled;
    return {};
  }));
  Logf("[agentd] Serving the shares: {}", enabled ? "on" : "off");
  serving.Restart();
  return Json(nullptr);
}

Json ShareUsage(const AgentConfig& cfg) {
  Json out = Json::array();
  if (!cfg.server) return out;
  for (const auto& s : cfg.server->shares) {
    Json u = Json::object();
    u["share"] = s.name;
    u["used_bytes"] = ReadMetaDoc(s.path).mirror_bytes;
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace nv
