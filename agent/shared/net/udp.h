// UDP endpoints: resolving one, and reading a datagram with a time limit.
// The address type and its text form are in net/addr.h.
//
//   nv::net::UdpAddr peer = TRY(nv::net::ResolveUDP4("198.51.100.12:41000"));
//   ::sendto(fd, buf, n, 0, peer.sa(), peer.len);
//   nv::Logf("[punch] {}", peer.String());
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/errors.h"
#include "net/addr.h"

namespace nv::net {

// Resolves "host:port" to one IPv4 UDP address. An IPv4 literal is taken as
// is; an IPv6 literal fails without asking the resolver; a name is looked
// up (IPv4 answers only).
Result<UdpAddr> ResolveUDP4(std::string_view hostport);


// One datagram read from `fd` into `buf`, waiting until `deadline` at most.
// Returns the datagram's length (truncated to `buf.size()`) and fills
// `from`. Fails with kTimedOut ("read udp <local>: i/o timeout") when the
// deadline passes first, or with the socket's error.
Result<size_t> RecvFrom(int fd, std::span<uint8_t> buf, UdpAddr& from,
                        std::chrono::steady_clock::time_point deadline);

// The local address of a socket ("0.0.0.0:41000"), or "" when the socket
// has none.
std::string LocalAddrString(int fd);

}  // namespace nv::net
