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

// How the NAT in front of a socket maps it, as learnt by asking two
// destinations (the registrar's STUN ports 3478 and 3479) from the socket.
enum class NatMapping {
  kUnknown,         // the second destination did not answer
  kNone,            // no NAT: the socket's own address is its public one
  kIndependent,     // one public port whatever the destination: punchable
  kPerDestination,  // a new public port per destination ("symmetric")
};

// "" (unknown), "public", "independent", "symmetric": the text the
// registrar relays between agents, and the log's.
std::string_view NatMappingName(NatMapping m);
// The inverse; anything else is kUnknown.
NatMapping NatMappingFromName(std::string_view name);

// Whether two sides with these mappings can never open a direct path by
// punching: a side whose NAT picks a new port per destination cannot be
// found behind another NAT (the port the peer learnt is not the one that
// side's punches leave from, and the peer's router drops those). Only a
// peer without NAT, which accepts whatever port arrives, can meet it.
// Unknown mappings are given the benefit of the doubt.
bool PunchCannotWork(NatMapping a, NatMapping b);

// The outcome of StunDiscover; owned by the caller, lives for one
// connection attempt.
struct StunResult {
  UniqueFd conn;                 // IPv4 UDP socket of the exchange, open, no deadline
  std::string local_addr;        // RealLocalAddr(conn)
  std::string public_addr;       // the socket's address as the STUN server saw it
  std::string nat_type;          // AnalyzeNAT(local_addr, public_addr), for the log
  NatMapping mapping = NatMapping::kUnknown;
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
//
// Behind a NAT, a second request then goes to the registrar host's second
// STUN port (3479); its answer tells the mapping apart (`mapping`). That
// answer is awaited briefly (at most 300 ms, never past the exchange's own
// limit); a second port that does not answer leaves the mapping unknown and
// fails nothing.
Result<StunResult> StunDiscover(std::string_view registrar_addr, StunOptions opts = {});

// A new IPv4 UDP socket bound to all local addresses on a port the system
// chooses; "ListenUDP : %w" on failure.
Result<UniqueFd> NewUDPConn();

struct StunEndpoints {
  std::string local_addr;
  std::string public_addr;
  NatMapping mapping = NatMapping::kUnknown;
};

// The STUN exchange alone, on a socket the caller owns and keeps (open in
// every case), then the mapping probe as in StunDiscover. Failures: "STUN DNS resolution: %w", "STUN send: %w",
// "timeout STUN : %w", "STUN decoding: %w", "mapped address not found",
// kCanceled when `opts.stop` fires first.
Result<StunEndpoints> STUNProbe(int conn, std::string_view registrar_addr, StunOptions opts = {});

// The STUN server of a registrar address: the same host, UDP port 3478
// ("reg.example:4242" -> "reg.example:3478", "[2001:db8::1]:4242" ->
// "[2001:db8::1]:3478", "reg.example" -> "reg.example:3478").
std::string StunAddrFromRegistrar(std::string_view registrar_addr);
// The second STUN destination on the same host: UDP port 3479.
std::string StunAltAddrFromRegistrar(std::string_view registrar_addr);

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
