#include "net/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <charconv>
#include <cstring>

namespace nv::net {

UdpAddr UdpAddr::From(const sockaddr* sa, socklen_t len) {
  UdpAddr a;
  if (len > sizeof(a.storage)) len = sizeof(a.storage);
  std::memcpy(&a.storage, sa, len);
  a.len = len;
  return a;
}

UdpAddr UdpAddr::V4(const uint8_t ip[4], uint16_t port) {
  UdpAddr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  std::memcpy(&in->sin_addr, ip, 4);
  a.len = sizeof(sockaddr_in);
  return a;
}

UdpAddr UdpAddr::V6(const uint8_t ip[16], uint16_t port) {
  UdpAddr a;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(&in6->sin6_addr, ip, 16);
  a.len = sizeof(sockaddr_in6);
  return a;
}

uint16_t UdpAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string UdpAddr::IP() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
  } else if (family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string UdpAddr::String() const {
  if (family() != AF_INET && family() != AF_INET6) return "";
  return JoinHostPort(IP(), std::to_string(port()));
}

bool UdpAddr::operator==(const UdpAddr& o) const {
  if (family() != o.family() || port() != o.port()) return false;
  if (family() == AF_INET)
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(&o.storage)->sin_addr, 4) == 0;
  if (family() == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&o.storage)->sin6_addr, 16) == 0;
  return false;
}

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("address {}: {}", hp, why)); };
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 == hp.size()) return bad("missing port in address");
    if (hp[close + 1] != ':') return bad("unexpected character after ']' in address");
    std::string_view host = hp.substr(1, close - 1);
    std::string_view port = hp.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return bad("too many colons in address");
    return HostPort{std::string(host), std::string(port)};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = hp.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected bracket in address");
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

Result<uint16_t> ParsePort(std::string_view hp, std::string_view port) {
  if (port.empty()) return uint16_t{0};
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec != std::errc() || p != port.data() + port.size() || v > 65535)
    return Fail(Errorf("address {}: invalid port", hp));
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<UdpAddr> ResolveUDP4(std::string_view hostport) {
  HostPort hp = TRY(SplitHostPort(hostport));
  uint16_t port = TRY(ParsePort(hostport, hp.port));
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
      if (steady_clock::now() < deadline) continue;
      return Fail(Error::OfKind(kTimedOut, fmt::format("read udp {}: i/o timeout", LocalAddrString(fd))));
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      // A queued ICMP error or a datagram someone else took: wait again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) continue;
      return Fail(Error::FromErrno(errno, fmt::format("read udp {}", LocalAddrString(fd))));
    }
    from = UdpAddr::From(reinterpret_cast<sockaddr*>(&ss), len);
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
