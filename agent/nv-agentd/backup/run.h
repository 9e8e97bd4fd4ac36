// One run of a backup job: connect to the hosting agent, settle encryption
// with the share, announce the listing, send what changed, close the run.
//
//   BackupClient client({gate, enrollment}, DefaultRegistrar(), paths.MachineKey(), {InstanceID(), ClientLabel()});
//   RunTransferFn run = [&](auto... a) { return client.Run(a...); };   // for the scheduler
#pragma once

#include <stop_token>
#include <string>

#include "backup/exchanges.h"
#include "backup/sender.h"
#include "backup/transfer_state.h"
#include "connect/peer_client.h"

namespace nv {

class BackupClient {
 public:
  BackupClient(ClientParts parts, Registrar registrar, std::string key_path, Sender me, ConnectOptions opts = {},
               int inflight = kDefaultInflight)
      : parts_(parts), registrar_(std::move(registrar)), key_path_(std::move(key_path)), me_(std::move(me)),
        opts_(std::move(opts)), inflight_(inflight) {}

  // Mirrors `job.source` into `job.destination`; see RunTransferFn.
  Result<void> Run(std::stop_token stop, const AgentConfig& cfg, const JobConfig& job, bool force_claim,
                   TransferState& st);

  // The part of a run that follows the connection, on an open session:
  // encryption, listing, manifest, files, sync_done.
  Result<void> RunOn(std::stop_token stop, PeerSession& s, const JobConfig& job, const std::string& share,
                     bool force_claim, TransferState& st);

 private:
  ClientParts parts_;
  Registrar registrar_;
  std::string key_path_;
  Sender me_;
  ConnectOptions opts_;
  int inflight_;
};

}  // namespace nv
