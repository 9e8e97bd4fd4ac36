#include "p2p/punch.h"

#include "base/strings.h"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/task.h"

namespace nv::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kConfirmTimeout = 20s;
constexpr auto kSilenceTimeout = 5s;
constexpr size_t kMaxDatagram = 512;
// How often a wait for the peer's datagram looks at the stop token.
constexpr auto kStopCheck = 200ms;

// The pause after burst `n` (1-based). Dense at first, so that a path that
// is open from the start (loopback, one network, a router that is already
// open) is confirmed within a round trip or two; then sparser, because by
// then the peer is either late (its first datagram opens its router, and our
// next one passes within this interval) or not coming at all.
Clock::duration PauseAfter(int n) {
  if (n < 10) return 25ms;
  if (n < 30) return 100ms;
  return 250ms;
}

void SendTo(int fd, std::string_view what, const net::UdpAddr& to) {
  // Errors ignored on purpose: an unreachable target shows up as silence.
  (void)::sendto(fd, what.data(), what.size(), MSG_DONTWAIT, to.sa(), to.len);
}

// The STUN header: two zero bits, then the magic cookie at offset 4. No
// QUIC packet starts that way (their first bit, or the fixed bit, is set).
bool LooksLikeStun(std::string_view d) {
  return d.size() >= 20 && (static_cast<uint8_t>(d[0]) & 0xC0) == 0 && static_cast<uint8_t>(d[4]) == 0x21 &&
         static_cast<uint8_t>(d[5]) == 0x12 && static_cast<uint8_t>(d[6]) == 0xA4 && static_cast<uint8_t>(d[7]) == 0x42;
}

template <typename D>
std::chrono::milliseconds Or(D set, std::chrono::milliseconds fallback) {
  return set.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(set) : fallback;
}

}  // namespace

Result<net::UdpAddr> HolePunch(int conn, std::string_view peer_public, std::string_view peer_local, bool is_initiator,
                               PunchOptions opts) {
  std::vector<net::UdpAddr> targets;
  if (auto pub = net::ResolveUDP4(peer_public)) {
    targets.push_back(*pub);
    Debugf("[punch] public target: {}", pub->String());
  }
  if (!peer_local.empty() && peer_local != peer_public) {
    if (auto local = net::ResolveUDP4(peer_local)) {
      targets.push_back(*local);
      Debugf("[punch] local target:  {}", local->String());
    }
  }
  if (targets.empty()) return Fail(Error("no valid address for the peer"));
  Debugf("[punch] socket={} initiator={}", net::LocalAddrString(conn), is_initiator);

  const auto limit = Or(opts.confirm_timeout, kConfirmTimeout);
  const auto silence = std::min(limit, Or(opts.silence_timeout, kSilenceTimeout));
  const auto start = Clock::now();
  const auto give_up = start + limit;
  const auto give_up_unheard = start + silence;

  // Reading while sending: whatever the peer sent before we started is
  // already queued, and anything later is seen within a round trip.
  bool heard = false;
  int burst = 0;
  auto next_send = start;
  uint8_t buf[kMaxDatagram];
  for (;;) {
    if (opts.stop.stop_requested()) return Fail(kCanceled);
    auto now = Clock::now();
    if (now >= next_send) {
      for (const auto& t : targets) SendTo(conn, kPunch, t);
      ++burst;
      Debugf("[punch] → #{} to {} target(s)", burst, targets.size());
      next_send += PauseAfter(burst);
      if (next_send < now) next_send = now + PauseAfter(burst);
    }
    const auto deadline = heard ? give_up : give_up_unheard;
    const auto wake = std::min({next_send, deadline, now + kStopCheck});
    net::UdpAddr from;
    auto n = net::RecvFrom(conn, buf, from, wake);
    if (!n) {
      if (!n.error().is(kTimedOut)) return Fail(Wrapf(n.error(), "hole punch failed: {}"));
      if (Clock::now() >= deadline) {
        Debugf("[punch] gave up after {} burst(s), {} from the peer", burst,
               heard ? "punches but no answer" : "nothing");
        return Fail(Wrapf(n.error(), "hole punch failed: {}"));
      }
      continue;
    }
    std::string_view got(reinterpret_cast<const char*>(buf), *n);
    if (LooksLikeStun(got)) {
      // A late answer to our own discovery, never the peer.
      Debugf("[punch] STUN message from {} ignored", from.String());
      continue;
    }
    if (got == kPunch) {
      Debugf("[punch] ✓ NV_PUNCH received from {}", from.String());
      // Every punch is answered: an answer that is lost is made up for by
      // the next one.
      SendTo(conn, kPunchAck, from);
      heard = true;
      // The initiator speaks first on the path (its QUIC Initial packets,
      // retransmitted), and those reach the responder as data: it need not
      // wait for proof that the responder heard it.
      if (is_initiator) return from;
      continue;
    }
    if (got == kPunchAck) {
      Debugf("[punch] ✓ NV_PUNCH_ACK received from {}", from.String());
    } else {
      Debugf("[punch] ✓ Data received from {}", from.String());
    }
    // The initiator may hear the answer to its punch before any punch of the
    // responder, which then has no proof yet: one answer tells it. (The
    // responder's proof always comes from the initiator, who is done by then.)
    if (is_initiator) SendTo(conn, kPunchAck, from);
    return from;
  }
}

}  // namespace nv::p2p
