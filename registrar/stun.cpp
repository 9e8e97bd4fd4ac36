#include "stun.h"

#include <netinet/in.h>

#include <cstring>

#include "net/stun.h"

namespace nv::registrar {
namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The sender as the answer names it: an IPv4 client reaching a dual-stack
// socket shows up IPv4-mapped and is answered as the IPv4 address it is.
std::optional<net::UdpAddr> ClientAddr(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) return net::UdpAddr::From(reinterpret_cast<const sockaddr*>(&from), sizeof(sockaddr_in));
  if (from.ss_family != AF_INET6) return std::nullopt;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return net::UdpAddr::V4(&in6->sin6_addr.s6_addr[12], ntohs(in6->sin6_port));
  return net::UdpAddr::V6(in6->sin6_addr.s6_addr, ntohs(in6->sin6_port));
}

// The older form (no magic cookie, a 16-byte transaction id) that the
// shared codec does not take: header and attribute framing are checked
// here, and the answer carries MAPPED-ADDRESS alone.
std::optional<std::vector<uint8_t>> ClassicAnswer(std::span<const uint8_t> req, const net::UdpAddr& addr) {
  const uint8_t* p = req.data();
  const size_t length = Get16(p + 2);
  if (length % 4 != 0 || stun::kHeaderSize + length != req.size()) return std::nullopt;
  for (size_t off = stun::kHeaderSize; off < req.size();) {
    if (off + 4 > req.size()) return std::nullopt;
    off += 4 + ((size_t{Get16(p + off + 2)} + 3) & ~size_t{3});
    if (off > req.size()) return std::nullopt;
  }
  stun::Message m;
  m.AddAddress(stun::kAttrMappedAddress, addr);
  const auto& value = m.attributes.front().value;
  std::vector<uint8_t> out = {stun::kBindingSuccess >> 8, stun::kBindingSuccess & 0xff, 0,
                              static_cast<uint8_t>(4 + value.size())};
  out.insert(out.end(), p + 4, p + stun::kHeaderSize);  // the 16-byte transaction id
  out.insert(out.end(), {stun::kAttrMappedAddress >> 8, stun::kAttrMappedAddress & 0xff, 0,
                         static_cast<uint8_t>(value.size())});
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> StunAnswer(std::span<const uint8_t> req, const sockaddr_storage& from) {
  if (req.size() < stun::kHeaderSize || Get16(req.data()) != stun::kBindingRequest) return std::nullopt;
  auto addr = ClientAddr(from);
  if (!addr) return std::nullopt;
  if (Get32(req.data() + 4) != stun::kMagicCookie) return ClassicAnswer(req, *addr);

  auto request = stun::Decode(req);
  if (!request) return std::nullopt;
  stun::Message answer{.type = stun::kBindingSuccess, .transaction = request->transaction};
  answer.AddAddress(stun::kAttrXorMappedAddress, *addr);
  answer.AddAddress(stun::kAttrMappedAddress, *addr);
  return stun::Encode(answer);
}

}  // namespace nv::registrar
