// The way round for two agents whose routers cannot be punched through: a
// relay server the registrar names, and QUIC through it.
//
// At login the registrar may grant time-limited credentials for its relay
// (RegistrarConn::Relay). Each side then takes an address on the relay
// before it publishes its endpoint and publishes it beside the direct ones
// and its NAT kind. When the two NAT kinds say a punch cannot cross, or the
// direct attempt fails, both sides run QUIC through the relay, unchanged:
// still pinned to both certificates, so the relay carries nothing but
// ciphertext. Each side decides from the same facts (both NAT kinds and
// both relayed addresses are in ENDPOINT), so no message settles the path.
//
//   auto relay = OpenRelay(reg.Relay(), st);          // null: no relay
//   TRY(reg.PublishEP(pub, local, fp, nat, relay ? relay->relayed_addr() : ""));
//   ... TryDirect gives no session, RelayMissing(...) is empty ...
//   auto s = TRY(StartRelayedQUIC(std::move(relay), ep.relay_addr, cert, ep.cert_fingerprint, true, quic));
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "p2p/cert.h"
#include "p2p/quic_session.h"
#include "p2p/turn.h"
#include "rendezvous/protocol.h"

namespace nv {

// Our address on the relay of `grant`; null when there is no grant or the
// relay cannot be had (logged: the direct path may still work). The
// allocation asks for an hour, more than a responder's wait between two
// logins.
std::unique_ptr<p2p::RelayLink> OpenRelay(const std::optional<RelayGrant>& grant, std::stop_token st,
                                          p2p::TurnOptions opts = {});

// QUIC through `link` with the peer at `peer_relay_addr` (its relayed
// address as published), with packets of p2p::kRelayedPacket bytes. The link lives exactly as long as the session:
// the returned pointer owns both.
Result<std::shared_ptr<p2p::Session>> StartRelayedQUIC(std::unique_ptr<p2p::RelayLink> link,
                                                       std::string_view peer_relay_addr,
                                                       const p2p::EphemeralCert& cert,
                                                       std::string_view peer_fingerprint, bool is_initiator,
                                                       const p2p::QuicOptions& quic);

// Why the relay could not be tried, or "" when it can: both sides need a
// relayed address.
std::string_view RelayMissing(const p2p::RelayLink* ours, std::string_view peer_relay_addr);

// Neither the direct path nor the relay reached the agent `agent_id`: the
// "peer_unreachable" error with reason "relay_failed", naming both causes.
Error RelayFailed(std::string_view agent_id, const Error& direct, const Error& relayed);

}  // namespace nv
