/*
 * Runs a ping with the account read at call time, and keeps its current step under mu_ so another
 * thread can poll PingStep while Ping blocks.
 */
#include "connect/peer_reach.h"

#include "base/errors.h"

namespace nv {

Result<PingResult> AccountPeers::Ping(const std::string& agent_id) {
  auto cfg = store_.Get();
  if (cfg->email.empty() || cfg->agent_id.empty()) return Fail(Error(kErrNoAccount));
  ClientConfig cc{registrar_, cfg->email, cfg->agent_id, key_path_};
  ConnectOptions opts;
  opts.on_step = [this](ConnectStep s) {
    std::lock_guard lk(mu_);
    step_ = ConnectStepText(s);
  };
  // mu_ must be free during this call, because on_step locks it.
  auto r = PingPeer(stop_, parts_, cc, agent_id, opts);
  std::lock_guard lk(mu_);
  step_.clear();
  return r;
}

std::string AccountPeers::PingStep() const {
  std::lock_guard lk(mu_);
  return step_;
}

}  // namespace nv
