// IP socket addresses and their text form: the one printer and parser of
// "ip:port" text in the system.
//
// Endpoints travel and are logged as text ("203.0.113.7:41000",
// "[2001:db8::1]:3478"): the registrar relays them, the log prints them, the
// listeners are configured with them. `UdpAddr` is the socket layer's form of
// one (for TCP as much as UDP), and these helpers convert between the two the
// same way everywhere, so that an endpoint read back from its text is the
// same endpoint.
//
//   nv::net::UdpAddr a = TRY(nv::net::ParseAddr("[2001:db8::1]:3478"));
//   nv::Logf("[registrar] connection from {}", nv::net::AddrText(sa, len));
//
// A dual-stack socket reports an IPv4 peer as an IPv4-mapped IPv6 address
// (::ffff:192.0.2.1). Such a peer is an IPv4 peer: `Unmapped()` says so, and
// `AddrText` prints it as "192.0.2.1:port".
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nv::net {

// An IPv4 or IPv6 socket address.
struct UdpAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  // From a raw address as recvfrom/accept/getsockname fill it.
  static UdpAddr From(const sockaddr* sa, socklen_t len);
  // An IPv4 address from its 4 bytes in network order and a port.
  static UdpAddr V4(const uint8_t ip[4], uint16_t port);
  // An IPv6 address from its 16 bytes in network order and a port.
  static UdpAddr V6(const uint8_t ip[16], uint16_t port);

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  bool is_v4() const { return family() == AF_INET; }
  // IPv4 or IPv6 (a default-constructed address is neither).
  bool is_ip() const { return family() == AF_INET || family() == AF_INET6; }
  uint16_t port() const;
  // The address alone: "192.0.2.1", "2001:db8::1".
  std::string IP() const;
  // "192.0.2.1:32853"; IPv6 in brackets: "[2001:db8::1]:32853"; "" for
  // anything but IPv4 and IPv6.
  std::string String() const;
  // The same address with an IPv4-mapped IPv6 address turned into the IPv4
  // address it stands for; any other address unchanged.
  UdpAddr Unmapped() const;

  bool operator==(const UdpAddr& o) const;
};

// The text of a raw socket address, the way logs and the registrar show a
// peer: `UdpAddr::From(sa, len).Unmapped().String()`.
std::string AddrText(const sockaddr* sa, socklen_t len);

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

// A port number, 0 to 65535, in decimal digits only. Fails with "address
// <hostport>: invalid port"; an empty port is 0 only with `empty_is_zero`.
Result<uint16_t> ParsePort(std::string_view hostport, std::string_view port, bool empty_is_zero = false);

// A numeric endpoint, never looked up: "a.b.c.d:port" (IPv4) or
// "[v6]:port" (IPv6, brackets required), port 0 to 65535. Fails with
// "address <text>: " + "missing port in address", "invalid port",
// "invalid IPv4 address" or "invalid IPv6 address".
Result<UdpAddr> ParseAddr(std::string_view text);

}  // namespace nv::net
