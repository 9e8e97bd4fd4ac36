// One session with another agent as this agent keeps it: the transport, and
// the version record the peer gave in its "hello". The record belongs to the
// peer protocol, so it lives here and not in the transport.
//
//   PeerSession session(TRY(Connect(st, parts, cfg, key)));
//   TRY(Greet(st, session, key));                 // stores the peer's record
//   if (session.PeerProto() >= 2) ...
//   session.transport().Close(0, "done");
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "p2p/quic_session.h"
#include "peer/peer_info.h"

namespace nv {

class PeerSession {
 public:
  explicit PeerSession(std::shared_ptr<p2p::Session> transport) : transport_(std::move(transport)) {}
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  p2p::Session& transport() const { return *transport_; }

  // Each text of a peer's record is kept up to this many bytes: the peer
  // chooses them, and they are logged and shown.
  static constexpr size_t kPeerTextMax = 64;

  // The peer's version record, set by the "hello" exchange (its texts cut
  // to kPeerTextMax); any thread may set or read it at any time.
  void SetPeer(const PeerInfo& p);
  std::optional<PeerInfo> Peer() const;
  // Its version, or "" while there is none.
  std::string PeerVersion() const;
  // Its protocol generation, or 0 while there is none.
  int PeerProto() const;

 private:
  std::shared_ptr<p2p::Session> transport_;
  mutable std::mutex mu_;  // guards peer_
  std::optional<PeerInfo> peer_;
};

}  // namespace nv
