#include "connect/relay_path.h"

#include "base/errors.h"
#include "base/log.h"
#include "net/udp.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

constexpr auto kRelayLifetime = std::chrono::seconds(3600);

// A session and the relay under it, released together: the session first
// (its destructor closes the connection while the relay still carries the
// close), then the relay.
struct RelayedSession {
  std::unique_ptr<p2p::RelayLink> link;
  std::shared_ptr<p2p::Session> session;
  ~RelayedSession() { session.reset(); }
};

}  // namespace

std::unique_ptr<p2p::RelayLink> OpenRelay(const std::optional<RelayGrant>& grant, std::stop_token st,
                                          p2p::TurnOptions opts) {
  if (!grant || grant->addr.empty()) return nullptr;
  opts.stop = st;
  if (opts.lifetime.count() == 0) opts.lifetime = kRelayLifetime;
  auto link = p2p::RelayLink::Open({grant->addr, grant->username, grant->password}, opts);
  if (!link) {
    Logf("[relay] no relayed address: {}", link.error().message());
    return nullptr;
  }
  return std::move(*link);
}

std::string_view RelayMissing(const p2p::RelayLink* ours, std::string_view peer_relay_addr) {
  if (!ours && peer_relay_addr.empty()) return "neither side has a relayed address";
  if (!ours) return "this agent has no relayed address";
  if (peer_relay_addr.empty()) return "the peer published no relayed address";
  return "";
}

Result<std::shared_ptr<p2p::Session>> StartRelayedQUIC(std::unique_ptr<p2p::RelayLink> link,
                                                       std::string_view peer_relay_addr,
                                                       const p2p::EphemeralCert& cert,
                                                       std::string_view peer_fingerprint, bool is_initiator,
                                                       const p2p::QuicOptions& quic) {
  if (!link) return Fail(Error("no relayed address"));
  net::UdpAddr peer = TRY_CTX(net::ResolveUDP4(peer_relay_addr), "peer's relayed address {}: {}", peer_relay_addr);
  Logf("[relay] trying the relay: {} → {}", link->relayed_addr(), peer.String());
  p2p::RelayLink::Local local = TRY(link->Start(peer));
  // QUIC sees a loopback socket here and would size its packets for
  // loopback; the datagrams really cross two internet paths inside TURN
  // framing, where anything near the loopback size is fragmented or lost.
  p2p::QuicOptions relayed = quic;
  relayed.max_packet = p2p::kRelayedPacket;
  auto session = TRY(p2p::StartQUIC(std::move(local.socket), local.peer.storage, cert, peer_fingerprint,
                                    is_initiator, relayed));
  Logf("[relay] ✓ QUIC session through the relay with {}", peer.String());
  auto owner = std::make_shared<RelayedSession>();
  owner->link = std::move(link);
  owner->session = std::move(session);
  p2p::Session* raw = owner->session.get();
  return std::shared_ptr<p2p::Session>(std::move(owner), raw);
}

Error RelayFailed(std::string_view agent_id, const Error& direct, const Error& relayed) {
  std::string text = fmt::format(
      "agent {:?} could not be reached, neither directly ({}) nor through the relay ({})", agent_id,
      direct.message(), relayed.message());
  return WithIssue("peer_unreachable", {{"agent_id", std::string(agent_id)}, {"reason", "relay_failed"}},
                   Error::OfKind(kErrPeerUnreachable, std::move(text)));
}

}  // namespace nv
