#include "connect/peer_reach.h"

#include <fmt/format.h>

#include "base/errors.h"

namespace nv {
namespace {

Error NoRemoteShares(const std::string& agent, const std::string& share) {
  return Errorf("cannot check whether share {:?} on {} is encrypted: this agent cannot reach remote shares yet", share,
                agent);
}

}  // namespace

Result<PingResult> AccountPeers::Ping(const std::string& agent_id) {
  auto cfg = store_.Get();
  if (cfg->email.empty() || cfg->agent_id.empty()) return Fail(Error(kErrNoAccount));
  ClientConfig cc{registrar_, cfg->email, cfg->agent_id, key_path_};
  return PingPeer(stop_, parts_, cc, agent_id);
}

Result<bool> AccountPeers::ShareEncrypted(const std::string& agent_id, const std::string& share) {
  return Fail(NoRemoteShares(agent_id, share));
}

Result<void> AccountPeers::ChangePassphrase(const std::string& agent_id, const std::string& share,
                                            const std::string&, const std::string&) {
  return Fail(NoRemoteShares(agent_id, share));
}

}  // namespace nv
