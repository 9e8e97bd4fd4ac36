#include "connect/peer_session.h"

namespace nv {

void PeerSession::SetPeer(const PeerInfo& p) {
  std::lock_guard lk(mu_);
  peer_ = p;
}

std::optional<PeerInfo> PeerSession::Peer() const {
  std::lock_guard lk(mu_);
  return peer_;
}

std::string PeerSession::PeerVersion() const {
  std::lock_guard lk(mu_);
  return peer_ ? peer_->version : "";
}

int PeerSession::PeerProto() const {
  std::lock_guard lk(mu_);
  return peer_ ? peer_->proto : 0;
}

}  // namespace nv
