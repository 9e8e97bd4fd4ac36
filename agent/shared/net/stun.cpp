/*
 * Turns Message values into STUN datagrams and back. Encoding appends to one growing byte vector
 * and patches the header's length field afterwards, because the HMAC and the CRC each cover a
 * length that ends with their own attribute. Decoding checks the header first, then walks the
 * padded attributes. The integrity check walks the received bytes again, since an HMAC needs them
 * exactly as sent. Xored addresses depend on the transaction id, so the id must be set before one
 * is added or read.
 */
#include "net/stun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <future>

#include "crypto/primitives.h"
#include "base/log.h"

namespace nv::stun {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554e;

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }
// Rounds up to a multiple of 4: 5 becomes 8, while 0 and 8 stay as they are.
size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

// The 16 bytes an IPv6 XOR-MAPPED-ADDRESS is xored with: cookie, then
// transaction id. Its first 4 bytes serve IPv4.
std::array<uint8_t, 16> XorKey(const TransactionID& tid) {
  std::array<uint8_t, 16> k{};
  k[0] = kMagicCookie >> 24;
  k[1] = (kMagicCookie >> 16) & 0xff;
  k[2] = (kMagicCookie >> 8) & 0xff;
  k[3] = kMagicCookie & 0xff;
  std::memcpy(k.data() + 4, tid.data(), tid.size());
  return k;
}

bool IsXorAddress(uint16_t t) {
  return t == kAttrXorMappedAddress || t == kAttrXorPeerAddress || t == kAttrXorRelayedAddress;
}

// Overwrites bytes 2 and 3 in place, so the header must already be there. `body` excludes the 20
// header bytes and has to fit in 16 bits.
void SetLength(std::vector<uint8_t>& b, size_t body) {
  b[2] = static_cast<uint8_t>(body >> 8);
  b[3] = static_cast<uint8_t>(body);
}

// Must come last, on a buffer already padded to 4 bytes. The 8 is a 4-byte attribute header plus
// the 4-byte CRC: a bare 20-byte message gets length 8 and ends up 28 bytes long.
void AppendFingerprint(std::vector<uint8_t>& b) {
  // The CRC covers the header with its length already counting the
  // FINGERPRINT attribute itself.
  SetLength(b, b.size() - kHeaderSize + 8);
  uint32_t crc = Crc32(b) ^ kFingerprintXor;
  Put16(b, kAttrFingerprint);
  Put16(b, 4);
  Put32(b, crc);
}

}  // namespace

// The pointer aims into `attributes`, so a later Add may leave it dangling. With duplicates, the
// first in wire order wins.
const Attribute* Message::Find(uint16_t t) const {
  for (const auto& a : attributes)
    if (a.type == t) return &a;
  return nullptr;
}

void Message::Add(uint16_t t, std::span<const uint8_t> value) {
  attributes.push_back(Attribute{t, std::vector<uint8_t>(value.begin(), value.end())});
}

// The value is a zero byte, a family byte (1 or 2), the port, then the address. Changing
// `transaction` afterwards would make an xored IPv6 address read back wrong, as the key is taken
// from it here.
void Message::AddAddress(uint16_t t, const net::UdpAddr& addr) {
  const bool x = IsXorAddress(t);
  auto key = XorKey(transaction);
  std::vector<uint8_t> v;
  v.push_back(0);
  uint16_t port = addr.port();
  // The port is xored with the cookie's upper half, 0x2112: port 4242 (0x1092) goes out as 0x3180.
  // Address undoes it with the same xor.
  if (x) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  if (addr.family() == AF_INET) {
    v.push_back(0x01);
    Put16(v, port);
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr.storage);
    const auto* ip = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    // The socket structure holds the address in network order already, so its bytes are copied
    // without swapping.
    for (int i = 0; i < 4; ++i) v.push_back(x ? ip[i] ^ key[i] : ip[i]);
  } else {
    v.push_back(0x02);
    Put16(v, port);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
    const auto* ip = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    for (int i = 0; i < 16; ++i) v.push_back(x ? ip[i] ^ key[i] : ip[i]);
  }
  attributes.push_back(Attribute{t, std::move(v)});
}

Result<std::optional<net::UdpAddr>> Message::Address(uint16_t t) const {
  const Attribute* a = Find(t);
  if (!a) return std::optional<net::UdpAddr>{};
  const bool x = IsXorAddress(t);
  const auto& v = a->value;
  // Guards the reads of the family byte and the port below. The exact sizes checked per family, 4
  // + 4 and 4 + 16, keep the address loops in bounds.
  if (v.size() < 4) return Fail(Errorf("address attribute 0x{:04x} too short ({} bytes)", t, v.size()));
  auto key = XorKey(transaction);
  uint16_t port = Get16(v.data() + 2);
  if (x) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  uint8_t ip[16];
  switch (v[1]) {
    case 0x01:
      if (v.size() != 8) return Fail(Errorf("IPv4 address attribute 0x{:04x} of {} bytes", t, v.size()));
      for (int i = 0; i < 4; ++i) ip[i] = x ? v[4 + i] ^ key[i] : v[4 + i];
      return std::optional(net::UdpAddr::V4(ip, port));
    case 0x02:
      if (v.size() != 20) return Fail(Errorf("IPv6 address attribute 0x{:04x} of {} bytes", t, v.size()));
      for (int i = 0; i < 16; ++i) ip[i] = x ? v[4 + i] ^ key[i] : v[4 + i];
      return std::optional(net::UdpAddr::V6(ip, port));
    default:
      return Fail(Errorf("address attribute 0x{:04x} of unknown family {}", t, v[1]));
  }
}

Result<Message> NewBindingRequest() {
  Message m;
  m.type = kBindingRequest;
  TRY(crypto::RandomBytes(m.transaction));
  return m;
}

uint32_t Crc32(std::span<const uint8_t> data) {
  // Built once, on the first call; the language makes the initialization of a local static
  // thread-safe.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Works from the low bit up (the reflected form), which is why both this loop and the lookup
      // below shift right.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// An attribute's length field holds the unpadded size while the message length counts the padding:
// a 5-byte value is written with length 5 but takes 4 + 5 + 3 = 12 bytes.
std::vector<uint8_t> Encode(const Message& m, bool fingerprint) {
  std::vector<uint8_t> b;
  Put16(b, m.type);
  Put16(b, 0);  // length, filled in below
  Put32(b, kMagicCookie);
  b.insert(b.end(), m.transaction.begin(), m.transaction.end());
  for (const auto& a : m.attributes) {
    Put16(b, a.type);
    Put16(b, static_cast<uint16_t>(a.value.size()));
    b.insert(b.end(), a.value.begin(), a.value.end());
    b.resize(kHeaderSize + Padded(b.size() - kHeaderSize), 0);
  }
  if (fingerprint) AppendFingerprint(b);
  SetLength(b, b.size() - kHeaderSize);
  return b;
}

std::vector<uint8_t> EncodeSigned(const Message& m, std::span<const uint8_t> key, bool fingerprint) {
  // Encoded without FINGERPRINT, which has to follow MESSAGE-INTEGRITY. With no other attributes,
  // the HMAC sees length 24 over 20 bytes; the result is 44 bytes, or 52 with a fingerprint.
  std::vector<uint8_t> b = Encode(m);
  // The HMAC covers the header with its length already counting the
  // MESSAGE-INTEGRITY attribute (4 + 20 bytes), not what follows it.
  SetLength(b, b.size() - kHeaderSize + 24);
  auto mac = crypto::HmacSha1(key, b);
  Put16(b, kAttrMessageIntegrity);
  Put16(b, static_cast<uint16_t>(mac.size()));
  b.insert(b.end(), mac.begin(), mac.end());
  if (fingerprint) AppendFingerprint(b);
  SetLength(b, b.size() - kHeaderSize);
  return b;
}

Result<void> CheckIntegrity(std::span<const uint8_t> d, std::span<const uint8_t> key) {
  size_t off = kHeaderSize;
  while (off + 4 <= d.size()) {
    const uint16_t at = Get16(d.data() + off);
    const size_t al = Get16(d.data() + off + 2);
    // A value running past the end stops the walk, and the message then counts as having no
    // MESSAGE-INTEGRITY.
    if (off + 4 + al > d.size()) break;
    if (at == kAttrMessageIntegrity) {
      if (al != 20) return Fail(Errorf("MESSAGE-INTEGRITY of {} bytes", al));
      std::vector<uint8_t> prefix(d.begin(), d.begin() + static_cast<ptrdiff_t>(off));
      // The received length also counts what follows the HMAC, so the copy gets the value the
      // sender hashed. A message with only MESSAGE-INTEGRITY and FINGERPRINT arrives with length
      // 32, and 24 is put back here.
      SetLength(prefix, off - kHeaderSize + 24);
      auto mac = crypto::HmacSha1(key, prefix);
      // The comparison takes the same time wherever the first difference lies, so timing does not
      // tell how much of a forged value was right.
      if (!crypto::ConstantTimeEqual(mac, d.subspan(off + 4, 20)))
        return Fail(Error("MESSAGE-INTEGRITY does not match"));
      return {};
    }
    off += 4 + Padded(al);
  }
  return Fail(Error("no MESSAGE-INTEGRITY"));
}

std::optional<std::pair<int, std::string>> Message::ErrorCode() const {
  const Attribute* a = Find(kAttrErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  // The hundreds digit is in the low three bits of the third byte and the rest in the fourth: 4
  // and 1 give 401.
  const int code = (a->value[2] & 0x07) * 100 + a->value[3];
  std::string reason(a->value.begin() + 4, a->value.end());
  return std::pair{code, std::move(reason)};
}

Result<Message> Decode(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize) return Fail(Errorf("message too short ({} bytes)", d.size()));
  const uint16_t type = Get16(d.data());
  // The top two bits of a STUN type are zero, which tells it from other traffic on the same port,
  // such as TURN channel data.
  if (type & 0xC000) return Fail(Errorf("not a STUN message (type 0x{:04x})", type));
  const size_t length = Get16(d.data() + 2);
  if (Get32(d.data() + 4) != kMagicCookie) return Fail(Error("not a STUN message (bad magic cookie)"));
  if (length % 4 != 0 || kHeaderSize + length != d.size())
    return Fail(Errorf("length field {} does not match a message of {} bytes", length, d.size()));
  Message m;
  m.type = type;
  std::memcpy(m.transaction.data(), d.data() + 8, m.transaction.size());
  size_t off = kHeaderSize;
  while (off < d.size()) {
    if (d.size() - off < 4) return Fail(Errorf("truncated attribute header at offset {}", off));
    const uint16_t at = Get16(d.data() + off);
    const size_t al = Get16(d.data() + off + 2);
    // Comparing with what is left, rather than adding to `off`, avoids overflow. Counting the
    // padding keeps `off` from stepping past the end.
    if (Padded(al) > d.size() - off - 4)
      return Fail(Errorf("attribute 0x{:04x} of {} bytes runs past the end of the message", at, al));
    // Tested before the new attribute is added, so whatever follows a FINGERPRINT is refused, a
    // second FINGERPRINT included.
    if (m.Find(kAttrFingerprint)) return Fail(Error("attribute after FINGERPRINT"));
    if (at == kAttrFingerprint) {
      if (al != 4) return Fail(Errorf("FINGERPRINT of {} bytes", al));
      // The received header can be hashed unchanged: FINGERPRINT is last, so the length already
      // counts it, just as AppendFingerprint had it.
      const uint32_t want = Crc32(d.first(off)) ^ kFingerprintXor;
      if (Get32(d.data() + off + 4) != want) return Fail(Error("FINGERPRINT does not match the message"));
    }
    m.Add(at, d.subspan(off + 4, al));
    off += 4 + Padded(al);
  }
  return m;
}

}  // namespace nv::stun
