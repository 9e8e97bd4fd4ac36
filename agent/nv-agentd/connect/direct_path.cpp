/*
 * Tries the direct route in stages of rising cost: a comparison of the two NAT kinds, a hole punch
 * on the caller's UDP socket, then a QUIC session on that same socket. The first stage that fails
 * records a failure kind and a detail and ends the attempt. The socket is handed over only at the
 * last stage.
 */
#include "connect/direct_path.h"

#include <chrono>

#include "base/errors.h"
#include "base/log.h"

namespace nv {

Result<DirectAttempt> TryDirect(std::stop_token st, UniqueFd& udp, const DirectPeer& peer,
                                const p2p::PunchOptions& punch_opts, const p2p::QuicOptions& quic_opts) {
  DirectAttempt out;
  const NatMapping theirs = NatMappingFromName(peer.peer.nat);
  if (PunchCannotWork(peer.own, theirs)) {
    out.failure = DirectFailure::kNatsCannotMeet;
    out.detail = Errorf("no direct path: NAT here maps {}, the peer's {} (public {}): punching cannot cross them",
                        NatMappingName(peer.own), NatMappingName(theirs), peer.peer_public);
    return out;
  }

  p2p::PunchOptions punch = punch_opts;
  punch.stop = st;
  const auto t0 = std::chrono::steady_clock::now();
  auto found = p2p::HolePunch(udp.get(), peer.peer_public, peer.peer.local_addr, peer.initiator, punch);
  // Set for a failed punch as well; it stays 0 when the NAT check ended the attempt first.
  out.punch_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Tested before the punch's own result: a stop that cuts the punch short would otherwise be
  // reported as kNoAnswer, as if the peer were silent.
  if (st.stop_requested()) return Fail(kCanceled);
  if (!found) {
    out.failure = DirectFailure::kNoAnswer;
    out.detail = Errorf("hole punch : {} (NAT here {}, the peer's {})", found.error().message(),
                        NatMappingName(peer.own).empty() ? "unknown" : NatMappingName(peer.own),
                        theirs == NatMapping::kUnknown ? "unknown" : NatMappingName(theirs));
    return out;
  }

  if (peer.punched) peer.punched();
  p2p::QuicOptions quic = quic_opts;
  quic.stop = st;
  auto session = p2p::StartQUIC(std::move(udp), found->storage, *peer.cert, peer.peer.cert_fingerprint,
                                peer.initiator, quic);
  if (st.stop_requested()) return Fail(kCanceled);
  if (!session) {
    out.failure = DirectFailure::kHandshake;
    out.detail = Wrapf(session.error(), "QUIC : {}");
    return out;
  }
  out.session = std::move(*session);
  return out;
}

}  // namespace nv
