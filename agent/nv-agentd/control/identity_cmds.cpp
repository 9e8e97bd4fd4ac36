#include "control/identity_cmds.h"

#include <thread>

#include "base/strings.h"
#include "control/payload.h"
#include "rendezvous/protocol.h"

namespace nv {

Result<Json> SetIdentity(const std::optional<Json>& payload, AgentServices& s) {
  const Json& p = *TRY(PayloadObject(payload, "an identity"));
  std::string email = NormalizeEmail(DECODE(json::GetString(p, "email")));
  std::string password = DECODE(json::GetString(p, "password"));
  std::string agent_id = Trim(DECODE(json::GetString(p, "agent_id")));
  bool replace = DECODE(json::GetBool(p, "replace"));
  if (email.empty() || password.empty() || agent_id.empty())
    return Fail(Error("email, password and agent_id required"));

  // Moving to another account gets a fresh machine key.
  std::string current = NormalizeEmail(s.store->Get()->email);
  bool new_key = !current.empty() && current != email;

  if (!s.enroll) return Fail(Error("enrollment through the registrar is not available in this agent"));
  TRY(s.enroll(EnrollInput{email, password, agent_id, replace, new_key}));
  s.clear_enrollment();

  TRY(s.store->Update([&](AgentConfig& cfg) -> Result<void> {
    cfg.email = email;
    cfg.agent_id = agent_id;
    return {};
  }));
  s.reload_scheduler();
  s.restart_server();
  std::this_thread::sleep_for(s.identity_restart_pause);
  return Json(nullptr);
}

}  // namespace nv
