// The STUN codec (RFC 5389 / 8489): requests with a fresh transaction id,
// answers with MAPPED-ADDRESS or XOR-MAPPED-ADDRESS, the FINGERPRINT
// attribute, and MESSAGE-INTEGRITY (HMAC-SHA-1) for the relay client's
// long-term credentials. The registrar's STUN service asks for no
// credentials. Discovery on top of it (which socket, which server, what the
// answer means) is p2p/discovery.h; the relay client is p2p/turn.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/udp.h"

namespace nv::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

// Message types (method and class together) of the Binding method.
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;

// Attribute types this system reads or writes.
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrUsername = 0x0006;
inline constexpr uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
// Those of the relay methods (RFC 8656).
inline constexpr uint16_t kAttrChannelNumber = 0x000C;
inline constexpr uint16_t kAttrLifetime = 0x000D;
inline constexpr uint16_t kAttrXorPeerAddress = 0x0012;
inline constexpr uint16_t kAttrData = 0x0013;
inline constexpr uint16_t kAttrRealm = 0x0014;
inline constexpr uint16_t kAttrNonce = 0x0015;
inline constexpr uint16_t kAttrXorRelayedAddress = 0x0016;
inline constexpr uint16_t kAttrRequestedTransport = 0x0019;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrFingerprint = 0x8028;

using TransactionID = std::array<uint8_t, 12>;

struct Attribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;  // without padding
};

struct Message {
  uint16_t type = 0;
  TransactionID transaction{};
  std::vector<Attribute> attributes;  // in wire order

  // The first attribute of `type`, or null.
  const Attribute* Find(uint16_t type) const;
  // Appends an attribute.
  void Add(uint16_t type, std::span<const uint8_t> value);
  // Appends an address attribute of `type` for `addr`: MAPPED-ADDRESS as
  // is, the XOR- ones (mapped, peer, relayed) xored with cookie and id.
  void AddAddress(uint16_t type, const net::UdpAddr& addr);
  // Reads an address attribute of `type`: empty when the message has none,
  // an error when it is malformed.
  Result<std::optional<net::UdpAddr>> Address(uint16_t type) const;
  // The ERROR-CODE as class * 100 + number and its reason phrase; empty
  // when the message has none or it is malformed.
  std::optional<std::pair<int, std::string>> ErrorCode() const;
};

// A Binding Request with a transaction id from the system's cryptographic
// random source, so that an off-path sender cannot guess it.
Result<Message> NewBindingRequest();

// The wire form. With `fingerprint`, a FINGERPRINT attribute is appended
// (the message must not carry one already).
std::vector<uint8_t> Encode(const Message& m, bool fingerprint = false);

// The wire form with MESSAGE-INTEGRITY under `key` (HMAC-SHA-1 over the
// message up to the attribute, the length already counting it), followed
// by FINGERPRINT when asked for.
std::vector<uint8_t> EncodeSigned(const Message& m, std::span<const uint8_t> key, bool fingerprint = false);

// Checks the MESSAGE-INTEGRITY of a received datagram (already decoded
// without error) under `key`. Fails with "no MESSAGE-INTEGRITY" when there
// is none and "MESSAGE-INTEGRITY does not match" when it is wrong.
Result<void> CheckIntegrity(std::span<const uint8_t> datagram, std::span<const uint8_t> key);

// Parses one datagram. Refuses anything that is not a well-formed STUN
// message: short or misaligned data, a wrong magic cookie, a length field
// that disagrees with the datagram, an attribute running past the end, a
// FINGERPRINT that is not last or does not match.
Result<Message> Decode(std::span<const uint8_t> datagram);

// CRC-32 (the ISO-HDLC polynomial FINGERPRINT is built from, before its
// XOR with 0x5354554e).
uint32_t Crc32(std::span<const uint8_t> data);

}  // namespace nv::stun
