/*
 * Keeps the peer's record behind one mutex; getters return copies, so no caller holds a reference
 * into peer_ while SetPeer replaces it.
 */
#include "connect/peer_session.h"

#include "base/strings.h"

namespace nv {

void PeerSession::SetPeer(const PeerInfo& p) {
  // Cut before locking, so the mutex covers only the move.
  PeerInfo kept{TextPrefix(p.version, kPeerTextMax), TextPrefix(p.os, kPeerTextMax), TextPrefix(p.arch, kPeerTextMax),
                p.proto};
  std::lock_guard lk(mu_);
  peer_ = std::move(kept);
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
