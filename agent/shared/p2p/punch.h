// UDP hole punching between two agents behind NAT routers.
//
// Both sides are fired at the same moment by the registrar (PUNCH_GO) and
// send "NV_PUNCH" datagrams towards each other's endpoints from the socket
// that did the STUN exchange. Each side's outgoing datagrams open its own
// router for the peer's, so after a short while datagrams pass both ways.
// The side then takes the first datagram that reached it as proof of the
// path, and its sender as the peer's address: the public endpoint through
// the NATs, or the local one when both machines share a network.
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
  // How long to wait for the first datagram after the send phase (20 s).
  std::chrono::milliseconds confirm_timeout{};
  // Ends the punch early, at any point, with kCanceled (the agent stopping).
  std::stop_token stop;
};

// Punches towards `peer_public` (first) and `peer_local` (when non-empty and
// different), both "ip:port" texts as the registrar relayed them, from
// `conn`, the caller's UDP socket. Returns the sender of the first datagram
// received after the send phase. `conn` stays open and is left without any
// time limit; datagrams that arrive later stay queued on it for the QUIC
// layer.
//
// Failures: "no valid address for the peer" when neither endpoint resolves;
// "hole punch failed: %w" when nothing arrives in time (the cause is
// kTimedOut); kCanceled when `opts.stop` fires. Send errors are ignored: a
// path that does not work shows as the time-out.
//
// Blocks the calling task for about 1.55 s (initiator) or 1.62 s
// (responder) plus the wait for the peer.
Result<net::UdpAddr> HolePunch(int conn, std::string_view peer_public, std::string_view peer_local, bool is_initiator,
                          PunchOptions opts = {});

}  // namespace nv::p2p
