/*
 * Registers this machine's key with the registrar and later asks whether the key is still
 * accepted. Enrollment and the check share one dial helper, and each exchange runs on a connection
 * of its own. The check records its verdict in a mutex-guarded state; enrollment does not touch
 * that state, so its caller clears an old verdict.
 */
#include "connect/enrollment.h"

#include "base/errors.h"
#include "base/log.h"

namespace nv {
namespace {

Result<RegistrarConn> DialOrUnreachable(const Registrar& registrar, const MachineKey& key,
                                        std::stop_token stop = {}) {
  auto conn = RegistrarConn::Dial(registrar.addr, registrar.pins, &key, stop);
  // A stop keeps its own kind; wrapped like other dial failures, it would read as an unreachable
  // registrar.
  if (!conn && conn.error().is(kCanceled)) return Fail(conn.error());
  if (!conn)
    return Fail(Error::Wrap(fmt::format("{}: {}", kRegistrarUnreachable.message, conn.error().message()),
                            Error(kRegistrarUnreachable)));
  return conn;
}

}  // namespace

Result<void> EnrollWith(const Registrar& registrar, const MachineKey& key, const EnrollRequest& req) {
  auto conn = TRY(DialOrUnreachable(registrar, key));
  LoginPayload me = ThisClient();
  EnrollPayload p{req.email, req.password, req.agent_id, req.replace, me.version, me.os, me.arch};
  Json payload = p.ToJson();
  // The result is held rather than returned at once, so the wiping below also runs after a failed
  // send.
  auto sent = conn.Send(kMsgEnroll, payload);
  // The password leaves this process once; do not keep copies around.
  if (auto it = payload.find("password"); it != payload.end()) {
    // A reference, so the wipe overwrites the payload's own buffer and not a copy.
    auto& s = it->get_ref<std::string&>();
    crypto::Wipe(s.data(), s.size());
  }
  crypto::Wipe(p.password.data(), p.password.size());
  if (!sent) return Fail(sent.error());
  return conn.ExpectOK("enroll");
}

Result<void> Enroll(const Registrar& registrar, const std::string& key_path, const EnrollRequest& req) {
  auto loaded = LoadMachineKey(key_path);
  // With new_key set the load result is ignored, so even a corrupt key file does not stop the
  // enrollment.
  bool fresh = req.new_key || (!loaded && loaded.error().is(kNotEnrolled));
  MachineKey key;
  if (fresh) {
    key = TRY(NewMachineKey());
  } else if (!loaded) {
    return Fail(loaded.error());
  } else {
    key = std::move(*loaded);
  }

  auto result = EnrollWith(registrar, key, req);
  // A rejected fresh key is not retried, which limits this to two exchanges. Setting fresh below
  // also gets the replacement key saved.
  if (!result && result.error().is(kKeyRejected) && !fresh) {
    key = TRY(NewMachineKey());
    fresh = true;
    result = EnrollWith(registrar, key, req);
  }
  if (!result) {
    if (result.error().is(kKeyRejected)) return Fail(Wrapf(result.error(), "enroll: {}"));
    return Fail(result.error());
  }
  if (fresh) TRY(SaveMachineKey(key_path, key));
  return {};
}

Result<MachineKey> LoadAgentMachineKey(const std::string& key_path) {
  auto key = LoadMachineKey(key_path);
  if (!key && key.error().is(kNotEnrolled)) return Fail(kNoAccount);
  return key;
}

bool HasIdentity(std::string_view email, std::string_view agent_id, const std::string& key_path) {
  return !email.empty() && !agent_id.empty() && MachineEnrolled(key_path);
}

std::string EnrollmentState::Get() const {
  std::lock_guard lk(mu_);
  return code_;
}

void EnrollmentState::Note(const Error* err) {
  std::string code;
  if (err) {
    if (err->is(kMachineRevoked))
      code = "machine_revoked";
    else if (err->is(kNotEnrolled))
      code = "not_enrolled";
    else
      return;
  }
  bool changed;
  {
    // Comparing and storing under one lock lets only one of several concurrent callers see the
    // change, so a repeated verdict is logged once.
    std::lock_guard lk(mu_);
    changed = code != code_;
    code_ = code;
  }
  if (changed && !code.empty())
    Logf("[agentd] The registrar no longer accepts this machine ({}): enroll it again", code);
}

Result<void> CheckEnrollment(const std::string& key_path, EnrollmentState& state, const CheckOptions& opts) {
  auto key = LoadAgentMachineKey(key_path);
  if (!key) return {};  // no identity, nothing to check
  const Registrar& registrar = opts.registrar;

  auto exchange = [&]() -> Result<void> {
    // Declared before on_stop, so destroyed after it: the callback's destructor waits for a
    // running Close, which therefore never touches a dead connection.
    auto conn = TRY(DialOrUnreachable(registrar, *key, opts.stop));
    // The answer has no time limit of its own: a stop closes the connection,
    // which ends the wait for it.
    std::stop_callback on_stop(opts.stop, [&conn] { conn.Close(); });
    TRY(conn.Send(kMsgCheck, ThisClient().ToJson()));
    return conn.ExpectOK("check");
  };
  auto result = exchange();
  // Comes before Note because the outcome of an exchange cut off by a stop says nothing about the
  // machine.
  if (opts.stop.stop_requested()) return Fail(Error(kCanceled));
  state.Note(result);
  if (result && opts.on_contact) opts.on_contact();
  return result;
}

}  // namespace nv
