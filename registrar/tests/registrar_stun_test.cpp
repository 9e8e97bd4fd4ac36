// The STUN answer codec, checked against the sample messages of RFC 5769,
// and which requests claim to come from the registrar itself.
#include <gtest/gtest.h>

#include "crypto/primitives.h"
#include "stun.h"

namespace nv::registrar {
namespace {

using crypto::Bytes;

Bytes Hex(std::string_view h) {
  std::string s;
  for (char c : h)
    if (c != ' ') s += c;
  return crypto::HexDecode(s).value();
}

// RFC 5769 sample transaction id.
const char* kTid = "b7e7a701 bc34d686 fa87dfae";

net::UdpAddr Addr(const char* text) { return MUST(net::ParseAddr(text)); }

bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(Stun, AnswersMatchTheRfc5769Samples) {
  Bytes req = Hex(std::string("0001 0000 2112a442 ") + kTid);
  struct Case {
    const char* name;
    net::UdpAddr from;
    const char* xor_mapped;  // the attribute exactly as the RFC's sample response carries it
    const char* mapped;
  } cases[] = {
      {"IPv4 192.0.2.1:32853", Addr("192.0.2.1:32853"), "0020 0008 0001 a147 e112a643", "0001 0008 0001 8055 c0000201"},
      {"IPv6 2001:db8:1234:5678:11:2233:4455:6677 port 32853", Addr("[2001:db8:1234:5678:11:2233:4455:6677]:32853"),
       "0020 0014 0002 a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9",
       "0001 0014 0002 8055 20010db8 12345678 00112233 44556677"},
      {"IPv4-mapped IPv6 reads as IPv4", Addr("[::ffff:192.0.2.1]:32853"), "0020 0008 0001 a147 e112a643",
       "0001 0008 0001 8055 c0000201"},
  };
  for (auto& c : cases) {
    auto got = StunAnswer(req, c.from);
    ASSERT_TRUE(got) << c.name;
    Bytes& a = *got;
    ASSERT_GE(a.size(), 20u);
    EXPECT_EQ(crypto::HexEncode(std::span(a).first(2)), "0101") << c.name;
    EXPECT_EQ(static_cast<size_t>(a[2] << 8 | a[3]), a.size() - 20) << c.name;
    EXPECT_EQ(Bytes(a.begin() + 4, a.begin() + 20), Hex(std::string("2112a442 ") + kTid)) << c.name;
    EXPECT_TRUE(Contains(a, Hex(c.xor_mapped))) << c.name << ": " << crypto::HexEncode(a);
    EXPECT_TRUE(Contains(a, Hex(c.mapped))) << c.name << ": " << crypto::HexEncode(a);
  }
}

TEST(Stun, OlderRequestsWithoutTheCookieGetMappedAddressOnly) {
  Bytes req = Hex("0001 0008 0102030405060708090a0b0c0d0e0f10 0003 0004 00000000");  // with CHANGE-REQUEST
  auto got = StunAnswer(req, Addr("192.0.2.1:32853"));
  ASSERT_TRUE(got);
  EXPECT_EQ(crypto::HexEncode(*got), "0101000c0102030405060708090a0b0c0d0e0f10" "000100080001" "8055c0000201");
}

TEST(Stun, MalformedDatagramsAreDropped) {
  std::string tid = std::string("2112a442 ") + kTid;
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"too short", "0001 0000 2112a442"},
      {"a response, not a request", "0101 0000 " + tid},
      {"a binding indication", "0011 0000 " + tid},
      {"top bits set (not STUN)", "c001 0000 " + tid},
      {"length beyond the datagram", "0001 0008 " + tid},
      {"length not a multiple of four", "0001 0002 " + tid + " 0000"},
      {"attribute overruns the body", "0001 0008 " + tid + " 8022 0010 74657374"},
      {"trailing bytes", "0001 0000 " + tid + " 00000000"},
  };
  for (auto& c : cases) EXPECT_FALSE(StunAnswer(Hex(c.hex), Addr("192.0.2.1:1"))) << c.name;
  EXPECT_TRUE(StunAnswer(Hex("0001 0008 " + tid + " 8022 0003 61626300"), Addr("192.0.2.1:1")))
      << "a padded attribute is fine";
}

TEST(Stun, RequestsClaimingToComeFromTheRegistrarItself) {
  const uint16_t own[] = {4242};
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    bool itself;
  } cases[] = {
      {"another host", "198.51.100.7:40000", "203.0.113.1:3478", false},
      {"the very address it reached", "203.0.113.1:40000", "203.0.113.1:3478", true},
      {"... seen through an IPv6 socket", "[::ffff:203.0.113.1]:53", "[::ffff:203.0.113.1]:3478", true},
      {"the IPv6 address it reached", "[2001:db8::1]:40000", "[2001:db8::1]:3478", true},
      {"port 0", "198.51.100.7:0", "203.0.113.1:3478", true},
      {"a client of this host over loopback", "127.0.0.1:40000", "127.0.0.1:3478", false},
      {"over IPv6 loopback", "[::1]:40000", "[::1]:3478", false},
      {"the registrar's TLS port over loopback", "127.0.0.1:4242", "127.0.0.1:3478", true},
      {"its own STUN port over loopback", "127.0.0.1:3478", "127.0.0.1:3478", false},  // listed by the service
      {"arrival unknown", "198.51.100.7:40000", nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FromItself(Addr(c.from), c.to ? Addr(c.to) : net::UdpAddr{}, own), c.itself) << c.what;
}

}  // namespace
}  // namespace nv::registrar
