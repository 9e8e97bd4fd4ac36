// NAT discovery: what address the internet sees for our UDP socket.
//
// Before a peer can reach this agent directly, the agent needs three things:
// its public endpoint (the socket's address as a STUN server outside the NAT
// sees it), its local endpoint (the socket's address on its own network, for
// a peer on the same network), and a fresh certificate whose fingerprint the
// peer will pin. `StunDiscover` produces all three on one new UDP socket and
// leaves that socket open: the NAT mapping the STUN exchange created is the
// one the peer then punches towards, and the same socket carries the QUIC
// session afterwards.
//
//   nv::StunResult r = TRY_CTX(nv::StunDiscover(registrar), "STUN : {}");
//   publish(r.public_addr, r.local_addr, r.cert_fingerprint);
//   auto peer = TRY(nv::p2p::HolePunch(r.conn.get(), ...));
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "p2p/cert.h"
#include "net/udp.h"
#include "platform/fd.h"


namespace nv {

// The outcome of StunDiscover; owned by the caller, lives for one
// connection attempt.
struct StunResult {
  UniqueFd conn;                 // IPv4 UDP socket of the exchange, open, no deadline
  std::string local_addr;        // RealLocalAddr(conn)
  std::string public_addr;       // the socket's address as the STUN server saw it
  std::string nat_type;          // AnalyzeNAT(local_addr, public_addr), for the log
  p2p::EphemeralCert tls_cert;   // this attempt's certificate and key
  std::string cert_fingerprint;  // lower-case hex SHA-256 of tls_cert's DER, 64 characters
};

// Knobs for tests; zero means the production value.
struct StunOptions {
  // How long the whole exchange may take (default 8 s: a STUN server that
  // answers at all answers well within it, and the caller's own 30 s
  // rendezvous window must still have room for punching).
  std::chrono::milliseconds timeout{};
  // Ends the wait for the answer early with kCanceled (the agent stopping);
  // none by default.
  std::stop_token stop;
};

// New certificate, new socket and one STUN exchange with the registrar
// host's STUN service. Failures: "generating TLS certificate: %w",
// "ListenUDP : %w", "STUN DNS resolution: %w", "STUN send: %w",
// "timeout STUN (<server>) : %w", "STUN decoding: %w",
// "mapped address not found in STUN response", and kCanceled when
// `opts.stop` fires first. The socket is closed on every failure. There is
// no retransmission: one request, one answer.
Result<StunResult> StunDiscover(std::string_view registrar_addr, StunOptions opts = {});

// A new IPv4 UDP socket bound to all local addresses on a port the system
// chooses; "ListenUDP : %w" on failure.
Result<UniqueFd> NewUDPConn();

struct StunEndpoints {
  std::string local_addr;
  std::string public_addr;
};

// The STUN exchange alone, on a socket the caller owns and keeps (open in
// every case). Failures: "STUN DNS resolution: %w", "STUN send: %w",
// "timeout STUN : %w", "STUN decoding: %w", "mapped address not found",
// kCanceled when `opts.stop` fires first.
Result<StunEndpoints> STUNProbe(int conn, std::string_view registrar_addr, StunOptions opts = {});

// The STUN server of a registrar address: the same host, UDP port 3478
// ("reg.example:4242" -> "reg.example:3478", "[2001:db8::1]:4242" ->
// "[2001:db8::1]:3478", "reg.example" -> "reg.example:3478").
std::string StunAddrFromRegistrar(std::string_view registrar_addr);

// The socket's endpoint as a machine on the same network reaches it: the
// address of the interface that carries the default route, with the
// socket's port. When there is no route, the socket's own address text
// ("0.0.0.0:41000").
std::string RealLocalAddr(int conn);

// A one-line description of the NAT between `local` and `public_addr`
// endpoints, for the log.
std::string AnalyzeNAT(std::string_view local, std::string_view public_addr);

// True for an address in 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or
// 100.64.0.0/10 (carrier-grade NAT); false for anything else, including a
// text that is not an address.
bool IsPrivate(std::string_view ip);

}  // namespace nv
