/*
 * Enrolls the machine first and only then stores the e-mail and agent id, so a failed enrollment
 * leaves the configuration as it was. Jobs and the server loop are signalled last, when the store
 * already holds the new identity.
 */
#include "control/identity_cmds.h"

#include "base/log.h"
#include "base/strings.h"
#include "control/payload.h"
#include "control/rules.h"
#include "rendezvous/protocol.h"

namespace nv {

Result<Json> SetIdentity(const std::optional<Json>& payload, ConfigStore& store, MachineIdentity& identity,
                         JobSource& jobs, Serving& serving, std::chrono::milliseconds restart_wait) {
  const Json& p = *TRY(PayloadObject(payload, "an identity"));
  std::string email = NormalizeEmail(DECODE(json::GetString(p, "email")));
  std::string password = DECODE(json::GetString(p, "password"));
  std::string agent_id = Trim(DECODE(json::GetString(p, "agent_id")));
  bool replace = DECODE(json::GetBool(p, "replace"));
  if (email.empty() || password.empty() || agent_id.empty())
    return Fail(Error("email, password and agent_id required"));
  // Other agents name this one in destinations ("agent:share"): the same
  // rules as any name of the configuration.
  TRY(ConfigName(agent_id));

  // Moving to another account gets a fresh machine key.
  std::string current = NormalizeEmail(store.Get()->email);
  // A first enrollment, with no stored e-mail, does not ask for a new key, nor does enrolling
  // again on the same account. Both e-mails are normalized before they are compared.
  bool new_key = !current.empty() && current != email;

  TRY(identity.Enroll(EnrollRequest{email, password, agent_id, replace, new_key}));
  // Done only after a successful enrollment; a failed one returns above and leaves the verdict
  // alone.
  identity.ClearVerdict();

  TRY(store.Update([&](AgentConfig& cfg) -> Result<void> {
    cfg.email = email;
    cfg.agent_id = agent_id;
    return {};
  }));
  Logf("[agentd] Enrolled in account {} as agent {}{}", email, Quote(agent_id),
       replace ? " (taken over from another machine)" : "");
  jobs.Reload();
  serving.RestartAndWait(restart_wait);
  return Json(nullptr);
}

}  // namespace nv
