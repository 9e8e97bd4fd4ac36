// The STUN codec (RFC 5389), Binding method only: requests with a fresh
// transaction id, answers with MAPPED-ADDRESS or XOR-MAPPED-ADDRESS, and the
// FINGERPRINT attribute. MESSAGE-INTEGRITY is carried as opaque bytes: the
// registrar's STUN service asks for no credentials. Discovery on top of it
// (which socket, which server, what the answer means) is p2p/discovery.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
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
  // Appends MAPPED-ADDRESS or XOR-MAPPED-ADDRESS (by `type`) for `addr`.
  void AddAddress(uint16_t type, const net::UdpAddr& addr);
  // Reads MAPPED-ADDRESS or XOR-MAPPED-ADDRESS (by `type`): empty when the
  // message has none, an error when it is malformed.
  Result<std::optional<net::UdpAddr>> Address(uint16_t type) const;
};

// A Binding Request with a transaction id from the system's cryptographic
// random source, so that an off-path sender cannot guess it.
Result<Message> NewBindingRequest();

// The wire form. With `fingerprint`, a FINGERPRINT attribute is appended
// (the message must not carry one already).
std::vector<uint8_t> Encode(const Message& m, bool fingerprint = false);

// Parses one datagram. Refuses anything that is not a well-formed STUN
// message: short or misaligned data, a wrong magic cookie, a length field
// that disagrees with the datagram, an attribute running past the end, a
// FINGERPRINT that is not last or does not match.
Result<Message> Decode(std::span<const uint8_t> datagram);

// CRC-32 (the ISO-HDLC polynomial FINGERPRINT is built from, before its
// XOR with 0x5354554e).
uint32_t Crc32(std::span<const uint8_t> data);

}  // namespace nv::stun
