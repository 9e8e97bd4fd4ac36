// UDP endpoints, their text form, and reading a datagram with a time limit.
//
// Peer endpoints travel as text ("203.0.113.7:41000", "[2001:db8::1]:3478"):
// the registrar relays them, the log prints them. `UdpAddr` is the socket
// layer's form of one, and these helpers convert between the two the same
// way everywhere, so that an endpoint read back from its text is the same
// endpoint.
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

namespace nv::net {

// An IPv4 or IPv6 socket address.
struct UdpAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  // From a raw address as recvfrom/getsockname fill it.
  static UdpAddr From(const sockaddr* sa, socklen_t len);
  // An IPv4 address from its 4 bytes in network order and a port.
  static UdpAddr V4(const uint8_t ip[4], uint16_t port);
  // An IPv6 address from its 16 bytes in network order and a port.
  static UdpAddr V6(const uint8_t ip[16], uint16_t port);

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  uint16_t port() const;
  // The address alone: "192.0.2.1", "2001:db8::1".
  std::string IP() const;
  // "192.0.2.1:32853"; IPv6 in brackets: "[2001:db8::1]:32853".
  std::string String() const;

  bool operator==(const UdpAddr& o) const;
};

// "host:port" split into its parts, the way endpoints are written: the host
// of "[v6]:port" loses its brackets; an empty port is allowed ("host:").
struct HostPort {
  std::string host;
  std::string port;
};
// Fails on a text without port ("missing port in address"), with a colon
// in an unbracketed host ("too many colons in address") or with a malformed
// bracket.
Result<HostPort> SplitHostPort(std::string_view hostport);

// host + ":" + port; the host is bracketed when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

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
