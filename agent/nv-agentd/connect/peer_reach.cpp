#include "connect/peer_reach.h"

#include "base/errors.h"

namespace nv {

Result<PingResult> AccountPeers::Ping(const std::string& agent_id) {
  auto cfg = store_.Get();
  if (cfg->email.empty() || cfg->agent_id.empty()) return Fail(Error(kErrNoAccount));
  ClientConfig cc{registrar_, cfg->email, cfg->agent_id, key_path_};
  return PingPeer(stop_, parts_, cc, agent_id);
}

}  // namespace nv
