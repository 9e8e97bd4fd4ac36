// The one printer and parser of "ip:port" text.
#include "net/addr.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <gtest/gtest.h>

namespace nv::net {
namespace {

// Builds the address with inet_pton rather than ParseAddr, so that the printer is checked against
// input the parser under test had no part in. Fields not set here, such as the IPv6 scope, stay
// zero.
sockaddr_storage Raw(int family, const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, ip, &in->sin_addr), 1) << ip;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, ip, &in6->sin6_addr), 1) << ip;
  }
  return ss;
}

// Each row goes both ways: raw address to text, then that text back to an address equal to the
// first.
TEST(NetAddr, RawAddressesPrintAsLogsShowThem) {
  struct Case {
    const char* what;
    int family;
    const char* ip;
    uint16_t port;
    const char* text;
  } cases[] = {
      {"IPv4", AF_INET, "192.0.2.1", 32853, "192.0.2.1:32853"},
      {"IPv6 in brackets", AF_INET6, "2001:db8::1", 80, "[2001:db8::1]:80"},
      {"an IPv4-mapped IPv6 peer is IPv4", AF_INET6, "::ffff:192.0.2.1", 4242, "192.0.2.1:4242"},
      {"IPv4-compatible is not mapped", AF_INET6, "::192.0.2.1", 1, "[::192.0.2.1]:1"},
      {"the unspecified address, port 0", AF_INET, "0.0.0.0", 0, "0.0.0.0:0"},
  };
  for (auto& c : cases) {
    sockaddr_storage ss = Raw(c.family, c.ip, c.port);
    // The length passed is that of the whole storage, not of the IPv4 or IPv6 structure, so the
    // family field has to decide how the bytes are read.
    EXPECT_EQ(AddrText(reinterpret_cast<sockaddr*>(&ss), sizeof ss), c.text) << c.what;
    // Read back from its text, it is the same endpoint.
    auto parsed = ParseAddr(c.text);
    ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, UdpAddr::From(reinterpret_cast<sockaddr*>(&ss), sizeof ss).Unmapped()) << c.what;
    EXPECT_EQ(parsed->String(), c.text) << c.what;
  }
  // A family that is neither IPv4 nor IPv6 yields an empty string.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_EQ(AddrText(reinterpret_cast<sockaddr*>(&un), sizeof un), "") << "not an IP address";

  // Unmapped changes nothing but a mapped address.
  auto v6 = MUST(ParseAddr("[::ffff:198.51.100.7]:9"));
  // Parsing keeps a mapped address as IPv6, and String prints it so. The short IPv4 form comes
  // from Unmapped, or from AddrText as in the table above.
  EXPECT_EQ(v6.family(), AF_INET6);
  EXPECT_EQ(v6.String(), "[::ffff:198.51.100.7]:9");
  EXPECT_TRUE(v6.Unmapped().is_v4());
  EXPECT_EQ(v6.Unmapped().String(), "198.51.100.7:9");
  auto plain = MUST(ParseAddr("[2001:db8::7]:9"));
  EXPECT_EQ(plain.Unmapped(), plain);
}

TEST(NetAddr, ParseAddrTakesNumericEndpointsOnly) {
  struct Case {
    const char* text;
    const char* error;  // empty: parses and prints back as given
  } cases[] = {
      {"127.0.0.1:4242", ""},
      {"[2001:db8::1]:65535", ""},
      {"10.0.1.2:0", ""},
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"1.2.3.4:", "address 1.2.3.4:: invalid port"},
      {"1.2.3.4:65536", "address 1.2.3.4:65536: invalid port"},
      {"1.2.3.4:8x", "address 1.2.3.4:8x: invalid port"},
      {"1.2.3.4:-1", "address 1.2.3.4:-1: invalid port"},
      {"[1.2.3.4]:80", "address [1.2.3.4]:80: invalid IPv6 address"},
      {"example.org:80", "address example.org:80: invalid IPv4 address"},
      {"127.1:80", "address 127.1:80: invalid IPv4 address"},
      {":80", "address :80: invalid IPv4 address"},
      {"2001:db8::1:80", "address 2001:db8::1:80: too many colons in address"},
  };
  for (auto& c : cases) {
    auto a = ParseAddr(c.text);
    // An empty `error` marks a row that must parse; printing it has to give back the very same
    // text.
    if (*c.error == 0) {
      ASSERT_TRUE(a) << c.text << ": " << a.error().message();
      EXPECT_EQ(a->String(), c.text);
    } else {
      ASSERT_FALSE(a) << c.text;
      EXPECT_EQ(a.error().message(), c.error);
    }
  }
}

// Splitting does not judge the parts: a name, an empty host and an empty port all pass here,
// though ParseAddr refuses them.
TEST(NetAddr, SplitAndJoinHostPort) {
  struct Case {
    const char* text;
    const char* host;  // null: refused with `error`
    const char* port;
    const char* error;
  } cases[] = {
      {"registrar.example:4242", "registrar.example", "4242", ""},
      {"[2001:db8::1]:3478", "2001:db8::1", "3478", ""},
      {"host:", "host", "", ""},
      {":4242", "", "4242", ""},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"[::1]x80", nullptr, nullptr, "address [::1]x80: unexpected character after ']' in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"a]:80", nullptr, nullptr, "address a]:80: unexpected bracket in address"},
  };
  for (auto& c : cases) {
    auto hp = SplitHostPort(c.text);
    // Null, not empty, marks a refusal, because the empty host of ":4242" is a valid result.
    if (!c.host) {
      ASSERT_FALSE(hp) << c.text;
      EXPECT_EQ(hp.error().message(), c.error);
      // A refused row has no host or port to compare.
      continue;
    }
    ASSERT_TRUE(hp) << c.text << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host) << c.text;
    EXPECT_EQ(hp->port, c.port) << c.text;
    // The split drops the brackets of "[2001:db8::1]:3478", so joining has to put them back around
    // a host that contains colons.
    EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.text) << "joined back";
  }
}

}  // namespace
}  // namespace nv::net
