// The agent's side of machine identity: enrollment, the enrollment check at
// start-up, and the registrar's last verdict on this machine.
//
//   EnrollmentState state;                               // one per agent, owned by the daemon
//   EnrollRequest req{.email = NormalizeEmail(e), .password = pw, .agent_id = id};
//   TRY(Enroll(DefaultRegistrar(), key_path, req));    // writes machine.key on OK
//   state.Note(nullptr);                                 // clears a stale verdict
//
//   // at start-up, on a task of its own that a stop ends:
//   CheckEnrollment(key_path, state, {.on_contact = [] { releases.contacted(); }, .stop = st});
//   status.enrollment = state.Get();                     // "", "not_enrolled", "machine_revoked"
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "rendezvous/machinekey.h"
#include "rendezvous/registrar_client.h"

namespace nv {

// One enrollment. The caller has normalized the e-mail (NormalizeEmail) and
// trimmed the agent id; all three texts are non-empty.
struct EnrollRequest {
  std::string email;
  std::string password;
  std::string agent_id;
  bool replace = false;  // take over an agent id another machine of the account holds
  bool new_key = false;  // force a fresh key (the machine moves to another account)
};

// Enrolls the machine: loads the key at `key_path` (or makes a fresh one when
// there is none or `req.new_key`), sends ENROLL, retries once with a fresh
// key when the registrar rejects an existing one, and writes the key file
// only after the registrar accepted a fresh key. A corrupt key file fails the
// enrollment and is left as it is.
Result<void> Enroll(const Registrar& registrar, const std::string& key_path, const EnrollRequest& req);

// One ENROLL exchange with `key`. A dial failure reads
// "registrar unreachable: <cause>" and is kRegistrarUnreachable.
Result<void> EnrollWith(const Registrar& registrar, const MachineKey& key, const EnrollRequest& req);

// The machine key as the agent's operations load it: no key file is
// kNoAccount; other failures pass unchanged.
Result<MachineKey> LoadAgentMachineKey(const std::string& key_path);

// True when the configuration names the account (`email`, `agent_id` both
// non-empty) and the machine key loads: what serving and remote
// administration require.
bool HasIdentity(std::string_view email, std::string_view agent_id, const std::string& key_path);

// The registrar's last verdict on this machine. The daemon keeps one and hands
// it to everything that talks to the registrar under the machine key.
class EnrollmentState {
 public:
  // "", "machine_revoked" or "not_enrolled".
  std::string Get() const;
  // Records the outcome of a registrar exchange: null clears the verdict,
  // kMachineRevoked / kNotEnrolled set it, anything else changes nothing.
  // Logs when a new adverse verdict replaces another code.
  void Note(const Error* err);
  void Note(const Result<void>& r) { Note(r ? nullptr : &r.error()); }

 private:
  mutable std::mutex mu_;
  std::string code_;
};

struct CheckOptions {
  Registrar registrar = DefaultRegistrar();
  // Called after a successful answer (the release store notes the contact).
  // Runs on the calling task.
  std::function<void()> on_contact;
  // Ends the check early with kCanceled, noting nothing (the agent stopping):
  // the dial, and the wait for the registrar's answer.
  std::stop_token stop;
};

// The enrollment check: without a machine key it does nothing; otherwise it
// sends CHECK, notes the verdict in `state` and returns the exchange's
// outcome (for the caller's log; the state is already updated).
Result<void> CheckEnrollment(const std::string& key_path, EnrollmentState& state, const CheckOptions& opts = {});

}  // namespace nv
