// This machine's identity as the control commands see and change it: the
// registrar's verdict, whether a machine key loads, enrollment.
//
//   RegistrarIdentity identity(DefaultRegistrar(), paths.MachineKey(), enrollment);
//   if (identity.Verdict() == "machine_revoked") ...
//   TRY(identity.Enroll({.email = e, .password = pw, .agent_id = id}));
//   identity.ClearVerdict();
#pragma once

#include <string>

#include "base/error.h"
#include "connect/enrollment.h"
#include "rendezvous/registrar_client.h"

namespace nv {

class MachineIdentity {
 public:
  virtual ~MachineIdentity() = default;

  // The registrar's last adverse verdict on this machine: "",
  // "not_enrolled" or "machine_revoked".
  virtual std::string Verdict() const = 0;
  // True when this machine's key loads (it was enrolled here).
  virtual bool KeyLoads() const = 0;
  // Enrolls the machine through the registrar (see Enroll in enrollment.h).
  virtual Result<void> Enroll(const EnrollRequest& req) = 0;
  // Forgets the registrar's last adverse verdict (after an enrollment).
  virtual void ClearVerdict() = 0;
};

// The identity the agent runs with: its registrar, its key file and the
// enrollment state the rest of the agent notes the registrar's verdicts in.
class RegistrarIdentity final : public MachineIdentity {
 public:
  RegistrarIdentity(Registrar registrar, std::string key_path, EnrollmentState& state)
      : registrar_(std::move(registrar)), key_path_(std::move(key_path)), state_(state) {}

  std::string Verdict() const override { return state_.Get(); }
  bool KeyLoads() const override { return MachineEnrolled(key_path_); }
  Result<void> Enroll(const EnrollRequest& req) override { return nv::Enroll(registrar_, key_path_, req); }
  void ClearVerdict() override { state_.Note(nullptr); }

 private:
  Registrar registrar_;
  std::string key_path_;
  EnrollmentState& state_;
};

}  // namespace nv
