// Other agents of the account, as the control commands reach them: a ping.
//
//   AccountPeers peers({gate, enrollment}, store, DefaultRegistrar(), paths.MachineKey(), stop);
//   PingResult p = TRY(peers.Ping("office"));
#pragma once

#include <mutex>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "config/config_store.h"
#include "connect/peer_client.h"

namespace nv {

class PeerReach {
 public:
  virtual ~PeerReach() = default;

  // Connects to `agent_id` of this account, greets it and measures one
  // request's round trip.
  virtual Result<PingResult> Ping(const std::string& agent_id) = 0;
  // The step the latest ping is at ("asking the registrar", "opening a
  // path", "securing the session"), or empty when no ping runs.
  virtual std::string PingStep() const { return {}; }
};

// The agent's reach: the account and agent id of the current configuration,
// the machine key, and the rendezvous gate and enrollment state it shares
// with the server loop.
class AccountPeers final : public PeerReach {
 public:
  // `stop` ends every attempt early (the agent stopping).
  AccountPeers(ClientParts parts, ConfigStore& store, Registrar registrar, std::string key_path, std::stop_token stop)
      : parts_(parts), store_(store), registrar_(std::move(registrar)), key_path_(std::move(key_path)),
        stop_(std::move(stop)) {}

  // No e-mail or agent id configured: kErrNoAccount.
  Result<PingResult> Ping(const std::string& agent_id) override;
  std::string PingStep() const override;

 private:
  mutable std::mutex mu_;
  std::string step_;  // guarded by mu_

  ClientParts parts_;
  ConfigStore& store_;
  Registrar registrar_;
  std::string key_path_;
  std::stop_token stop_;
};

}  // namespace nv
