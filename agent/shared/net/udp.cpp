/*
 * Turns endpoint text into an IPv4 address, reads one datagram against a fixed deadline, and
 * prints a socket's own address, which also labels the read errors. RecvFrom works out the
 * remaining wait from the deadline on every round, so signals and vanished datagrams do not extend
 * it.
 */
#include "net/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <cstring>

namespace nv::net {

Result<UdpAddr> ResolveUDP4(std::string_view hostport) {
  HostPort hp = TRY(SplitHostPort(hostport));
  uint16_t port = TRY(ParsePort(hostport, hp.port, /*empty_is_zero=*/true));
  in_addr a4{};
  if (hp.host.empty()) {
    // Like a listening address without host: the unspecified address.
    a4.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, hp.host.c_str(), &a4) != 1) {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, hp.host.c_str(), &a6) == 1)
      return Fail(Errorf("address {}: not an IPv4 address", hostport));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(hp.host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) return Fail(Errorf("lookup {}: {}", hp.host, ::gai_strerror(rc)));
    // Takes the first answer only, copied out before the list is freed; the AF_INET hint makes the
    // cast valid.
    a4 = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  }
  uint8_t bytes[4];
  std::memcpy(bytes, &a4, 4);
  return UdpAddr::V4(bytes, port);
}

Result<size_t> RecvFrom(int fd, std::span<uint8_t> buf, UdpAddr& from,
                        std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  while (true) {
    // The cast drops fractions: 2.4 ms left gives 2, raised to 3 below. A deadline already passed
    // gives 0, so poll still looks once and a queued datagram is returned.
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() < 0) left = milliseconds(0);
    // Round up so a wait never ends a fraction of a millisecond early.
    if (deadline > steady_clock::now() + left) left += milliseconds(1);
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, fmt::format("read udp {}", LocalAddrString(fd))));
    }
    if (rc == 0) {
      // A wait cut to INT32_MAX milliseconds can end before the deadline.
      if (steady_clock::now() < deadline) continue;
      return Fail(Error::OfKind(kTimedOut, fmt::format("read udp {}: i/o timeout", LocalAddrString(fd))));
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // MSG_DONTWAIT matters because the datagram may be gone since poll, and a blocking read could
    // then outlast the deadline.
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      // A queued ICMP error or a datagram someone else took: wait again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) continue;
      return Fail(Error::FromErrno(errno, fmt::format("read udp {}", LocalAddrString(fd))));
    }
    from = UdpAddr::From(reinterpret_cast<sockaddr*>(&ss), len);
    // Zero is a valid result, an empty datagram, and not an end of stream.
    return static_cast<size_t>(n);
  }
}

std::string LocalAddrString(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return UdpAddr::From(reinterpret_cast<sockaddr*>(&ss), len).String();
}

}  // namespace nv::net
