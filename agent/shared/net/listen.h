// The socket side of a network service: listening sockets bound from
// "ip:port" text, accepting connections, answering datagrams from the
// address they reached, and the poll loop that waits on them until the
// service stops. The service itself (what a connection or a datagram means)
// stays with its owner; nothing here keeps state between calls.
//
//   auto tcp = TRY(net::ListenTcp("0.0.0.0:4242"));
//   auto stop = TRY(Waker::Create());
//   std::jthread loop([&] {
//     const int fds[] = {tcp.fd.get()};
//     auto done = net::PollLoop(fds, stop, [](int listener) {
//       auto conn = net::AcceptConn(listener);
//       ...
//     });
//   });
//   ...
//   stop.Wake();  // the loop returns, the thread joins
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/addr.h"
#include "platform/fd.h"
#include "platform/waker.h"

namespace nv::net {

struct BoundSocket {
  UniqueFd fd;
  std::string addr;  // the address actually bound, "ip:port" (useful with port 0)
};

// A TCP socket listening on `addr`: "ip:port" or "[v6]:port" (numeric, see
// ParseAddr), port 0 for any free port, no host ("":4242) for 0.0.0.0. The
// address can be bound again at once after a restart; an IPv6 socket takes
// IPv6 only, so that "0.0.0.0:p" and "[::]:p" can both be listened on.
Result<BoundSocket> ListenTcp(std::string_view addr);

// A UDP socket bound to `addr` (as ListenTcp) that learns at which of the
// host's addresses each datagram arrived, for AnswerDatagram.
Result<BoundSocket> ListenUdp(std::string_view addr);

struct Accepted {
  UniqueFd fd;   // blocking, closed on exec
  UdpAddr peer;  // an IPv4 peer of an IPv6 socket reads as IPv4 (Unmapped)
};
// Accepts one pending connection of a listening socket. When the process is
// out of descriptors (EMFILE, ENFILE: `err.errnum()`), the connection stays
// pending and the caller should pause before polling again.
Result<Accepted> AcceptConn(int listener);

// The answer to one datagram from `from` that reached `to` (the host's
// address it was sent to and the socket's port; unknown, a default address,
// when the system did not say); empty: none (the datagram is dropped without
// a word).
using DatagramAnswer = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> datagram,
                                                                         const UdpAddr& from, const UdpAddr& to)>;

// Reads one pending datagram (up to 1500 bytes) of a ListenUdp socket
// without waiting and sends back `answer`'s reply, from the very address the
// datagram reached: a NAT in front of a host with several addresses drops
// answers from any other. No datagram, no answer or a failed send: nothing
// happens (the sender asks again).
void AnswerDatagram(int fd, const DatagramAnswer& answer);

// Waits on `fds` for input until `stop` is woken, handing each readable
// descriptor to `ready` on the calling thread. `stop` is never drained, so
// several loops may end on one waker. Fails only when waiting itself fails.
Result<void> PollLoop(std::span<const int> fds, const Waker& stop, const std::function<void(int fd)>& ready);

}  // namespace nv::net
