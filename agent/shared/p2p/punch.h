// UDP hole punching between two agents behind NAT routers.
//
// Both sides are fired at the same moment by the registrar (PUNCH_GO) and
// send "NV_PUNCH" datagrams towards each other's endpoints from the socket
// that did the STUN exchange. Each side's outgoing datagrams open its own
// router for the peer's, so after a short while datagrams pass both ways.
// Each side reads while it sends and stops as soon as the path is proven:
// the initiator at the peer's first datagram (its QUIC packets carry on from
// there), the responder once it has the peer's answer ("NV_PUNCH_ACK") or
// its first QUIC packet. The sender of that datagram is the peer's address:
// the public endpoint through the NATs, or the local one when both machines
// share a network.
//
//   nv::net::UdpAddr peer = TRY_CTX(
//       nv::p2p::HolePunch(stun.conn.get(), go.responder_addr, ep.local_addr, /*is_initiator=*/true),
//       "hole punch : {}");
//   // then StartQUIC(stun.conn, peer, ...) on the same socket
//
// See NAT.md in this folder for the timing and why it is what it is.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "net/udp.h"

namespace nv::p2p {

// The datagrams, exactly these bytes.
inline constexpr std::string_view kPunch = "NV_PUNCH";
inline constexpr std::string_view kPunchAck = "NV_PUNCH_ACK";

// Knobs for tests; zero means the production value.
struct PunchOptions {
  // The whole punch's limit (20 s).
  std::chrono::milliseconds confirm_timeout{};
  // How long to go on while not a single datagram of the peer arrived
  // (5 s; never more than confirm_timeout).
  std::chrono::milliseconds silence_timeout{};
  // Ends the punch early, at any point, with kCanceled (the agent stopping).
  std::stop_token stop;
};

// Punches towards `peer_public` (first) and `peer_local` (when non-empty and
// different), both "ip:port" texts as the registrar relayed them, from
// `conn`, the caller's UDP socket, until the path is proven. Returns the
// sender of the datagram that proved it. `conn` stays open and is left
// without any time limit; datagrams that arrive later stay queued on it for
// the QUIC layer. A STUN message (a late answer to discovery) never counts.
//
// Failures: "no valid address for the peer" when neither endpoint resolves;
// "hole punch failed: %w" (the cause is kTimedOut) when nothing of the peer
// arrived within the silence limit, or no proof within the whole limit;
// kCanceled when `opts.stop` fires. Send errors are ignored: a path that
// does not work shows as the time-out.
//
// Where the path is open from the start, returns within a round trip or
// two of both sides starting.
Result<net::UdpAddr> HolePunch(int conn, std::string_view peer_public, std::string_view peer_local, bool is_initiator,
                          PunchOptions opts = {});

}  // namespace nv::p2p
