// The direct path between two agents: punching through both NATs, then the
// pinned QUIC session on the punched socket. Both roles use it once the
// registrar has fired them (PUNCH_GO) and each knows the other's endpoint.
//
// Its outcome is a value, not just an error: when the direct path does not
// work, the caller learns why (the NATs cannot be crossed, the peer never
// answered, the handshake failed) and decides what comes next (another way
// to the peer, or a failure the user can read).
//
//   DirectAttempt d = TRY(TryDirect(st, std::move(stun.conn), {.cert = ..., .own = stun.mapping,
//                                    .peer_public = go.responder_addr, .peer = ep, .initiator = true}));
//   if (d.session) return d.session;
//   Logf("[client] {}", d.detail.message());  // then: relay, or PeerUnreachable(...)
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "p2p/cert.h"
#include "p2p/discovery.h"
#include "p2p/punch.h"
#include "p2p/quic_session.h"
#include "platform/fd.h"
#include "rendezvous/protocol.h"

namespace nv {

// Why the direct path did not work.
enum class DirectFailure {
  kNone,
  kNatsCannotMeet,  // known before a single punch (see p2p::PunchCannotWork)
  kNoAnswer,        // the punch heard nothing, or never got proof
  kHandshake,       // punched, but the pinned QUIC session did not open
};

struct DirectAttempt {
  std::shared_ptr<p2p::Session> session;     // set when it worked
  DirectFailure failure = DirectFailure::kNone;
  std::optional<Error> detail;               // the technical cause, for the log
  int64_t punch_ms = 0;                      // how long the punch took
};

struct DirectPeer {
  const p2p::EphemeralCert* cert = nullptr;  // this side's certificate
  NatMapping own = NatMapping::kUnknown;     // this side's NAT
  std::string peer_public;                   // from PUNCH_GO
  EndpointPayload peer;                      // the peer's ENDPOINT: local address, fingerprint, NAT
  bool initiator = false;
  // Called once the punch has worked, before the handshake.
  std::function<void()> punched;
};

// Punches from `udp` and opens QUIC on it. Only a stop (`st`) is an error
// (kCanceled); every other outcome is a DirectAttempt. `udp` is consumed
// when the punch worked (the session owns it, or it is closed with a failed
// handshake); otherwise it is left to the caller.
Result<DirectAttempt> TryDirect(std::stop_token st, UniqueFd& udp, const DirectPeer& peer,
                                const p2p::PunchOptions& punch = {}, const p2p::QuicOptions& quic = {});

}  // namespace nv
