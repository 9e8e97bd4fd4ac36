#include "p2p/punch.h"

#include "base/strings.h"

#include <sys/socket.h>

#include <thread>
#include <vector>

#include "base/log.h"
#include "p2p/quic_session.h"
#include "base/task.h"

namespace nv::p2p {
namespace {

using namespace std::chrono_literals;

// The initiator starts a little earlier than the responder: its first
// datagrams open its own router before the responder's arrive there, and the
// responder's then find that mapping already in place.
constexpr auto kInitiatorDelay = 50ms;
constexpr auto kResponderDelay = 120ms;
constexpr int kBursts = 10;
constexpr auto kBurstInterval = 150ms;
constexpr auto kConfirmTimeout = 20s;
constexpr size_t kMaxDatagram = 512;
// How often a wait for the peer's datagram looks at the stop token.
constexpr auto kStopCheck = 200ms;


void SendTo(int fd, std::string_view what, const net::UdpAddr& to) {
  // Errors ignored on purpose: an unreachable target shows up as silence.
  (void)::sendto(fd, what.data(), what.size(), MSG_DONTWAIT, to.sa(), to.len);
}

}  // namespace

Result<net::UdpAddr> HolePunch(int conn, std::string_view peer_public, std::string_view peer_local, bool is_initiator,
                          PunchOptions opts) {
  std::vector<net::UdpAddr> targets;
  if (auto pub = net::ResolveUDP4(peer_public)) {
    targets.push_back(*pub);
    Logf("[punch] public target: {}", pub->String());
  }
  if (!peer_local.empty() && peer_local != peer_public) {
    if (auto local = net::ResolveUDP4(peer_local)) {
      targets.push_back(*local);
      Logf("[punch] local target:  {}", local->String());
    }
  }
  if (targets.empty()) return Fail(Error("no valid address for the peer"));

  Logf("[punch] socket={} initiator={}", net::LocalAddrString(conn), is_initiator);
  if (!SleepFor(is_initiator ? kInitiatorDelay : kResponderDelay, opts.stop)) return Fail(kCanceled);

  for (int burst = 1; burst <= kBursts; ++burst) {
    for (const auto& t : targets) SendTo(conn, kPunch, t);
    Logf("[punch] → #{} to {} target(s)", burst, targets.size());
    if (!SleepFor(kBurstInterval, opts.stop)) return Fail(kCanceled);
  }

  // The peer's datagrams of the send phase are already queued, so this
  // normally returns at once. The acknowledgement below is sent once and
  // never awaited: the peer may be past its own read already, and any
  // datagram at all (even its first QUIC packet) proves the path.
  const auto timeout = opts.confirm_timeout.count() > 0 ? opts.confirm_timeout : kConfirmTimeout;
  Logf("[punch] Waiting for confirmation (timeout {})...", ShortDuration(timeout));
  uint8_t buf[kMaxDatagram];
  net::UdpAddr from;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Result<size_t> n = Fail(Error(kTimedOut));
  for (;;) {
    if (opts.stop.stop_requested()) return Fail(kCanceled);
    const auto slice = std::min(deadline, std::chrono::steady_clock::now() + kStopCheck);
    n = net::RecvFrom(conn, buf, from, slice);
    if (n || !n.error().is(kTimedOut) || slice >= deadline) break;
  }
  if (!n) return Fail(Wrapf(n.error(), "hole punch failed: {}"));

  std::string_view got(reinterpret_cast<const char*>(buf), *n);
  if (got == kPunch) {
    Logf("[punch] ✓ NV_PUNCH received from {}", from.String());
    SendTo(conn, kPunchAck, from);
  } else if (got == kPunchAck) {
    Logf("[punch] ✓ NV_PUNCH_ACK received from {}", from.String());
  } else {
    Logf("[punch] ✓ Data received from {}", from.String());
  }
  return from;
}

}  // namespace nv::p2p
