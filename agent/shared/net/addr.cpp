#include "net/addr.h"

#include <arpa/inet.h>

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
  if (!is_ip()) return "";
  return JoinHostPort(IP(), std::to_string(port()));
}

UdpAddr UdpAddr::Unmapped() const {
  if (family() != AF_INET6) return *this;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return *this;
  return V4(&in6->sin6_addr.s6_addr[12], port());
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

std::string AddrText(const sockaddr* sa, socklen_t len) { return UdpAddr::From(sa, len).Unmapped().String(); }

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

Result<uint16_t> ParsePort(std::string_view hostport, std::string_view port, bool empty_is_zero) {
  if (port.empty() && empty_is_zero) return uint16_t{0};
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535)
    return Fail(Errorf("address {}: invalid port", hostport));
  return static_cast<uint16_t>(v);
}

Result<UdpAddr> ParseAddr(std::string_view text) {
  HostPort hp = TRY(SplitHostPort(text));
  uint16_t port = TRY(ParsePort(text, hp.port));
  uint8_t ip[16];
  // The brackets, not the look of the host, say which family is meant.
  if (text.starts_with('[')) {
    if (::inet_pton(AF_INET6, hp.host.c_str(), ip) != 1) return Fail(Errorf("address {}: invalid IPv6 address", text));
    return UdpAddr::V6(ip, port);
  }
  if (::inet_pton(AF_INET, hp.host.c_str(), ip) != 1) return Fail(Errorf("address {}: invalid IPv4 address", text));
  return UdpAddr::V4(ip, port);
}

}  // namespace nv::net
