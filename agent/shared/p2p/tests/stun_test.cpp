/*
 * Checks the STUN message codec, the helpers that derive and classify addresses, and discovery
 * over real sockets. The codec tests decode fixed sample messages, re-encode or re-sign them, and
 * compare bytes, attribute order or exact error texts. The wire tests enter a private network
 * namespace, where a packaged server or a FakeStunServer answers on port 3478 of loopback, and
 * then inspect the returned addresses, mapping, certificate and socket. FakeStunServer has to
 * exist before discovery is called and be gone before the next one binds the same port, hence the
 * inner blocks and loop-local servers. LogCapture takes over the process-wide log output for as
 * long as it lives.
 */
#include "p2p/discovery.h"
#include "net/stun.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "crypto/primitives.h"
#include "testing/netns.h"
#include "testing/testing.h"

namespace nv {
namespace {

using Bytes = std::vector<uint8_t>;

// The sample messages of RFC 5769, byte for byte.
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
// The table of malformed messages patches this sample by offset, so its layout matters there: 80
// bytes in all, a length field of 60, the first attribute's length at offset 22 and the last
// checksum byte at offset 79.
const Bytes kSampleIPv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
const Bytes kSampleIPv6Response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};
// Unlike the other samples, this one ends with MESSAGE-INTEGRITY and has no FINGERPRINT, so a
// changed byte is not caught by a checksum when it is decoded.
const Bytes kSampleLongTermRequest = {
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0,
    0x29, 0xda, 0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83,
    0xaa, 0xe3, 0x83, 0x83, 0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c,
    0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39, 0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34,
    0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79, 0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b,
    0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72, 0x67, 0x00, 0x00, 0x08, 0x00, 0x14,
    0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02, 0xb8, 0xe0, 0x71, 0x2e, 0x85, 0xc9, 0xa2,
    0x8c, 0xa8, 0x96, 0x66};

const stun::TransactionID kSampleTid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// A null attribute becomes a marker text, so a missing attribute shows up as a failed comparison
// instead of a null dereference.
std::string Text(const stun::Attribute* a) { return a ? std::string(a->value.begin(), a->value.end()) : "<absent>"; }
// Keeps the order of the decoded list, so comparing its result checks which attributes are
// present, how often, and in what sequence.
std::vector<uint16_t> Types(const stun::Message& m) {
  std::vector<uint16_t> t;
  for (auto& a : m.attributes) t.push_back(a.type);
  return t;
}

TEST(StunCodec, DecodesTheSampleRequest) {
  auto m = stun::Decode(kSampleRequest);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, stun::kBindingRequest);
  EXPECT_EQ(m->transaction, kSampleTid);
  // Decoding keeps attributes these tests have no named constant for, such as 0x0024 and 0x8029,
  // and leaves MESSAGE-INTEGRITY and FINGERPRINT in the list as well.
  EXPECT_EQ(Types(*m), (std::vector<uint16_t>{0x8022, 0x0024, 0x8029, 0x0006, 0x0008, 0x8028}));
  EXPECT_EQ(Text(m->Find(stun::kAttrSoftware)), "STUN test client");
  EXPECT_EQ(Text(m->Find(stun::kAttrUsername)), "evtj:h6vY");  // padding not part of the value
  // The value is an HMAC-SHA1, which is 20 bytes long.
  EXPECT_EQ(m->Find(stun::kAttrMessageIntegrity)->value.size(), 20u);
}

TEST(StunCodec, DecodesTheSampleResponsesMappedAddresses) {
  struct Case {
    // A reference suffices because the samples have static storage and outlive the table.
    const Bytes& wire;
    std::string addr;
  } cases[] = {{kSampleIPv4Response, "192.0.2.1:32853"},
               {kSampleIPv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const auto& c : cases) {
    auto m = stun::Decode(c.wire);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type, stun::kBindingSuccess);
    EXPECT_EQ(m->transaction, kSampleTid);
    EXPECT_EQ(Text(m->Find(stun::kAttrSoftware)), "test vector");
    // Address() answers on two levels: the outer result fails on a malformed attribute, the inner
    // value is empty when the attribute is absent. Both must hold here, while the check for the
    // plain attribute below expects outer success with an empty inner value.
    auto a = m->Address(stun::kAttrXorMappedAddress);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->String(), c.addr);
    // No plain MAPPED-ADDRESS in these answers.
    EXPECT_FALSE(*m->Address(stun::kAttrMappedAddress));
  }
}

TEST(StunCodec, DecodesTheLongTermRequestAndReencodesItExactly) {
  // This sample pads with zero bytes, as our encoder does, so the round trip
  // must give back the very same bytes.
  auto m = stun::Decode(kSampleLongTermRequest);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(Types(*m), (std::vector<uint16_t>{0x0006, 0x0015, 0x0014, 0x0008}));
  EXPECT_EQ(Text(m->Find(0x0015)), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(Text(m->Find(0x0014)), "example.org");
  // The username's own length is 18; the two zero bytes that pad it to 20 on the wire are not
  // counted. Dropping them must still let the encoder put them back for the exact comparison that
  // follows.
  EXPECT_EQ(m->Find(stun::kAttrUsername)->value.size(), 18u);
  EXPECT_EQ(stun::Encode(*m), kSampleLongTermRequest);
}

TEST(StunCodec, EncodesXorMappedAddressesAsTheSamples) {
  // The attribute bytes of the samples, given the sample transaction id.
  struct Case {
    const Bytes& wire;
    // The offset is the 20-byte header plus the SOFTWARE attribute: 4 bytes of type and length,
    // and 11 bytes of text padded to 12, giving 36. The address attribute is 4 + 8 = 12 bytes for
    // IPv4 and 4 + 20 = 24 for IPv6.
    size_t offset, length;
  } cases[] = {{kSampleIPv4Response, 36, 12}, {kSampleIPv6Response, 36, 24}};
  for (const auto& c : cases) {
    auto sample = *stun::Decode(c.wire);
    auto addr = **sample.Address(stun::kAttrXorMappedAddress);
    stun::Message m;
    m.type = stun::kBindingSuccess;
    // The XOR form of an IPv6 address mixes in the transaction id as well as the cookie, so the
    // sample's id must be set before the address is added, or the bytes would differ.
    m.transaction = kSampleTid;
    m.AddAddress(stun::kAttrXorMappedAddress, addr);
    Bytes wire = stun::Encode(m);
    ASSERT_EQ(wire.size(), 20 + c.length);
    // The header is left out of the comparison: this message has no SOFTWARE attribute, so its
    // length field cannot equal the sample's.
    EXPECT_EQ(Bytes(wire.begin() + 20, wire.end()),
              Bytes(c.wire.begin() + c.offset, c.wire.begin() + c.offset + c.length));
  }
}

TEST(StunCodec, FingerprintMatchesTheSamplesAndTheEncoder) {
  for (const Bytes* s : {&kSampleRequest, &kSampleIPv4Response, &kSampleIPv6Response}) {
    // FINGERPRINT is the last 8 bytes, 4 of type and length and 4 of checksum. The checksum covers
    // what comes before it, including a header length that already counts those 8 bytes.
    Bytes head(s->begin(), s->end() - 8);
    // The stored checksum is big-endian. Each byte is widened before the shift so that the top
    // byte cannot overflow a signed int.
    uint32_t want = uint32_t{(*s)[s->size() - 4]} << 24 | uint32_t{(*s)[s->size() - 3]} << 16 |
                    uint32_t{(*s)[s->size() - 2]} << 8 | (*s)[s->size() - 1];
    EXPECT_EQ(stun::Crc32(head) ^ 0x5354554eu, want);
  }
  // What we encode with a fingerprint, we decode (which checks it).
  stun::Message m;
  m.type = stun::kBindingSuccess;
  m.transaction = kSampleTid;
  // Ten bytes of text need two bytes of padding. If encoder and decoder disagreed about them, the
  // address attribute behind it would be read from the wrong place.
  m.Add(stun::kAttrSoftware, crypto::AsBytes("odd length"));
  uint8_t ip[4] = {198, 51, 100, 7};
  m.AddAddress(stun::kAttrMappedAddress, net::UdpAddr::V4(ip, 4242));
  // The second argument asks for a FINGERPRINT, which is why 0x8028 ends the decoded list although
  // the test never added it.
  Bytes wire = stun::Encode(m, true);
  auto back = stun::Decode(wire);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Types(*back), (std::vector<uint16_t>{0x8022, 0x0001, 0x8028}));
  EXPECT_EQ(Text(back->Find(stun::kAttrSoftware)), "odd length");
  EXPECT_EQ((*back->Address(stun::kAttrMappedAddress))->String(), "198.51.100.7:4242");
}

// A message whose FINGERPRINT is valid but followed by another attribute.
Bytes FingerprintThenMore() {
  stun::Message m;
  m.type = stun::kBindingSuccess;
  m.transaction = kSampleTid;
  // Without attributes this is just the 20-byte header; the two attributes appended by hand bring
  // it to 36 bytes, matching the length of 16 set next.
  Bytes b = stun::Encode(m);
  b[3] = 16;  // the FINGERPRINT (8) and a 4-byte SOFTWARE after it (8)
  // The checksum must be taken after the length is patched, because it covers the header.
  // Otherwise the message would also have a wrong FINGERPRINT and no longer single out the
  // attribute behind it.
  uint32_t crc = stun::Crc32(b) ^ 0x5354554eu;
  b.insert(b.end(), {0x80, 0x28, 0x00, 0x04, uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
  b.insert(b.end(), {0x80, 0x22, 0x00, 0x04, 'a', 'b', 'c', 'd'});
  return b;
}

// MESSAGE-INTEGRITY as the samples carry it: the short-term ones under
// their password, the long-term one under MD5(user:realm:password). Our
// signing reproduces each sample byte for byte, and a wrong key, a changed
// byte or a missing attribute is refused.
TEST(StunCodec, MessageIntegrityMatchesTheSamplesAndTheSigner) {
  const std::string short_term = "VOkJxbRl1RmTxUk/WvJxBt";
  const auto md5 = crypto::Md5(crypto::AsBytes("\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9"
                                               ":example.org:TheMatrIX"));
  const Bytes long_term(md5.begin(), md5.end());
  struct Case {
    const char* name;
    const Bytes& sample;
    Bytes key;
    // Tells whether to append a FINGERPRINT when signing again; it mirrors the sample, so that
    // both decode to the same list of attribute types.
    bool fingerprint;
    bool exact;  // the short-term samples pad with blanks, we with zeros
  };
  const Case cases[] = {
      {"request", kSampleRequest, Bytes(short_term.begin(), short_term.end()), true, false},
      {"IPv4 response", kSampleIPv4Response, Bytes(short_term.begin(), short_term.end()), true, false},
      {"long-term request", kSampleLongTermRequest, long_term, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(stun::CheckIntegrity(c.sample, c.key)) << c.name;
    Bytes wrong_key = c.key;
    // One flipped bit keeps the key's length, so the refusal can come from the digest alone.
    wrong_key[0] ^= 1;
    auto bad = stun::CheckIntegrity(c.sample, wrong_key);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().message(), "MESSAGE-INTEGRITY does not match");

    // Re-signing the decoded message without its MESSAGE-INTEGRITY (and
    // FINGERPRINT) gives a message that verifies, and decodes (FINGERPRINT
    // included) to the same attributes.
    stun::Message m = MUST(stun::Decode(c.sample));
    // Signing appends a fresh MESSAGE-INTEGRITY and, if asked, a FINGERPRINT. Left in place, the
    // old ones would appear twice, and the comparison of types below would fail.
    std::erase_if(m.attributes, [](const stun::Attribute& a) {
      return a.type == stun::kAttrMessageIntegrity || a.type == stun::kAttrFingerprint;
    });
    const Bytes resigned = stun::EncodeSigned(m, c.key, c.fingerprint);
    if (c.exact) {
      EXPECT_EQ(resigned, c.sample) << c.name;
    }
    EXPECT_TRUE(stun::CheckIntegrity(resigned, c.key)) << c.name;
    EXPECT_FALSE(stun::CheckIntegrity(resigned, wrong_key)) << c.name;
    // Types are compared rather than bytes, since different padding bytes change the digest and
    // the checksum in the short-term cases.
    EXPECT_EQ(Types(MUST(stun::Decode(resigned))), Types(MUST(stun::Decode(c.sample)))) << c.name;
    // The message still lacks the attribute erased above. The exact text keeps "absent" apart from
    // "present but wrong", which the wrong key produced earlier.
    auto unsigned_msg = stun::CheckIntegrity(stun::Encode(m), c.key);
    ASSERT_FALSE(unsigned_msg);
    EXPECT_EQ(unsigned_msg.error().message(), "no MESSAGE-INTEGRITY");
  }
  // A changed byte before the attribute breaks it.
  Bytes changed = kSampleRequest;
  // Byte 30 lies within the SOFTWARE text, which fills bytes 24 to 39, so the message keeps its
  // structure and only covered content changes.
  changed[30] ^= 0x20;
  EXPECT_FALSE(stun::CheckIntegrity(changed, Bytes(short_term.begin(), short_term.end())));
}

TEST(StunCodec, RefusesMalformedMessages) {
  // Takes the message by value and returns the patched copy, so the cases do not affect one
  // another. The patch must fit within the message, because the index is not checked.
  auto with = [](Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t v : bytes) b[at++] = v;
    return b;
  };
  Bytes v4 = kSampleIPv4Response;
  // The rows are worked out from the 80-byte sample. A length of 0x40 promises 20 + 64 = 84 bytes,
  // and cutting 4 bytes leaves 76 where 80 are promised. At offset 22 the same 0x40 makes the
  // first attribute claim 64 bytes, although 56 remain after its own header. Exact texts ensure
  // that each message is refused for the intended reason.
  struct Case {
    std::string name;
    Bytes wire;
    std::string error;
  } cases[] = {
      {"empty", {}, "message too short (0 bytes)"},
      {"header cut", Bytes(v4.begin(), v4.begin() + 19), "message too short (19 bytes)"},
      {"top bits set", with(v4, 0, {0xc1}), "not a STUN message (type 0xc101)"},
      {"bad cookie", with(v4, 4, {0x21, 0x12, 0xa4, 0x43}), "not a STUN message (bad magic cookie)"},
      {"length longer than datagram", with(v4, 2, {0x00, 0x40}), "length field 64 does not match a message of 80 bytes"},
      {"length not aligned", with(v4, 2, {0x00, 0x3b}), "length field 59 does not match a message of 80 bytes"},
      {"datagram cut", Bytes(v4.begin(), v4.end() - 4), "length field 60 does not match a message of 76 bytes"},
      {"attribute overruns", with(v4, 22, {0x00, 0x40}), "attribute 0x8022 of 64 bytes runs past the end of the message"},
      {"fingerprint wrong", with(v4, 79, {0x97}), "FINGERPRINT does not match the message"},
      {"fingerprint not last", FingerprintThenMore(), "attribute after FINGERPRINT"},
  };
  for (const auto& c : cases) {
    auto m = stun::Decode(c.wire);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.error) << c.name;
  }
}

TEST(StunCodec, RefusesMalformedAddressAttributes) {
  // The second byte of a value is the address family: 1 needs 8 bytes in total and 2 needs 20. The
  // rows are too short for a header, of a family outside those two, and of the wrong size for each
  // known family.
  struct Case {
    Bytes value;
    std::string error;
  } cases[] = {
      {{0x00, 0x01, 0x00}, "address attribute 0x0020 too short (3 bytes)"},
      {{0x00, 0x03, 0x00, 0x50, 1, 2, 3, 4}, "address attribute 0x0020 of unknown family 3"},
      {{0x00, 0x01, 0x00, 0x50, 1, 2, 3, 4, 5, 6, 7, 8}, "IPv4 address attribute 0x0020 of 12 bytes"},
      {{0x00, 0x02, 0x00, 0x50, 1, 2, 3, 4}, "IPv6 address attribute 0x0020 of 8 bytes"},
  };
  for (const auto& c : cases) {
    stun::Message m;
    // Add() takes the raw value as it is; the malformed content is reported when Address()
    // interprets it, so the refusal is expected there.
    m.Add(stun::kAttrXorMappedAddress, c.value);
    auto a = m.Address(stun::kAttrXorMappedAddress);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.error);
  }
}

TEST(StunCodec, EveryTruncationAndSingleByteChangeIsHandled) {
  // Whatever a hostile sender makes of a valid message, decoding returns a
  // value or an error and never reads outside the datagram.
  for (const Bytes* s : {&kSampleRequest, &kSampleIPv4Response, &kSampleIPv6Response, &kSampleLongTermRequest}) {
    // The loop stops one short of the full size, so every proper prefix is tried, the empty one
    // included. None may decode, as the length field no longer matches the bytes present.
    for (size_t n = 0; n < s->size(); ++n) EXPECT_FALSE(stun::Decode(std::span(*s).first(n)));
    for (size_t i = 0; i < s->size(); ++i) {
      Bytes b = *s;
      // Flips all eight bits of one byte. Some of these messages may still decode, for instance
      // when the change falls in text that no checksum covers, so neither outcome is asserted.
      b[i] ^= 0xff;
      auto m = stun::Decode(b);
      if (m) {
        // The outcome is discarded on purpose: a changed address may be readable, absent or
        // malformed, and each is acceptable as long as the call returns.
        for (uint16_t t : {stun::kAttrXorMappedAddress, stun::kAttrMappedAddress}) (void)m->Address(t);
      }
    }
  }
}

TEST(StunCodec, BindingRequestsHaveFreshTransactionIds) {
  auto a = stun::NewBindingRequest(), b = stun::NewBindingRequest();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->transaction, b->transaction);
  Bytes wire = stun::Encode(*a);
  EXPECT_EQ(wire.size(), 20u);
  // The first 8 bytes are the type, a length of zero and the magic cookie. The remaining 12 are
  // the transaction id, which differs per request and so cannot be compared with a constant.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}));
}

TEST(StunAddr, StunServerIsTheRegistrarHostOnPort3478) {
  // The given port is replaced, not kept, and it may be missing or empty after the colon. For a
  // bracketed IPv6 host the colons inside the brackets are not taken for the port separator.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"registrar.example.net:4242", "registrar.example.net:3478"},
      {"[2001:db8::7]:4242", "[2001:db8::7]:3478"},
      {"registrar.example.net", "registrar.example.net:3478"},
      {"203.0.113.5:4242", "203.0.113.5:3478"},
      {"203.0.113.5:", "203.0.113.5:3478"},
  };
  for (const auto& c : cases) EXPECT_EQ(StunAddrFromRegistrar(c.in), c.out) << c.in;
}

TEST(StunAddr, AnalyzeNATClassifiesEndpointPairs) {
  // In these cases the ports matter once the local address is private: 5000 to 5000 is preserved,
  // 5000 to 61000 is remapped. Equal addresses count as direct even with ports 5000 and 6000. A
  // local address that is neither private nor equal to the public one, or cannot be parsed, leaves
  // the type undetermined.
  struct Case {
    std::string local, pub, out;
  } cases[] = {
      {"192.168.1.10:5000", "203.0.113.7:5000", "cone NAT — port preserved"},
      {"192.168.1.10:5000", "203.0.113.7:61000", "NAT detected — port remapped"},
      {"203.0.113.7:5000", "203.0.113.7:5000", "none (direct public IP)"},
      {"100.64.3.4:5000", "203.0.113.7:5000", "cone NAT — port preserved"},
      {"198.51.100.2:5000", "203.0.113.7:5000", "undetermined type"},
      {"0.0.0.0:5000", "203.0.113.7:5000", "undetermined type"},
      {"not an endpoint", "203.0.113.7:5000", "undetermined type"},
      {"[2001:db8::1]:5000", "[2001:db8::1]:6000", "none (direct public IP)"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnalyzeNAT(c.local, c.pub), c.out) << c.local << " " << c.pub;
}

TEST(StunAddr, IsPrivateCoversTheFourRangesAndTheirEdges) {
  struct Case {
    std::string ip;
    bool priv;
  } cases[] = {
      {"10.0.0.0", true},       {"10.255.255.255", true}, {"11.0.0.0", false},      {"9.255.255.255", false},
      {"172.15.255.255", false}, {"172.16.0.0", true},    {"172.31.255.255", true}, {"172.32.0.0", false},
      {"192.168.0.1", true},    {"192.169.0.1", false},   {"100.63.255.255", false}, {"100.64.0.0", true},
      {"100.127.255.255", true}, {"100.128.0.0", false},  {"::ffff:10.1.2.3", true}, {"fd00::1", false},
      {"", false},              {"localhost", false},     {"127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrivate(c.ip), c.priv) << c.ip;
}

// --- On the wire --------------------------------------------------------

// Collects log lines while it lives.
class LogCapture {
 public:
  // Debug lines included: discovery's steps are debug detail.
  LogCapture() {
    // Debug logging and the log output are global, so two captures alive at once would displace
    // each other.
    SetDebugLogging(true);
    SetLogOutput([this](std::string_view l) {
      std::lock_guard lk(mu_);
      // Removes a prefix of fixed width; substr throws if a line has fewer than 20 characters. The
      // line's trailing newline is kept.
      lines_.emplace_back(l.substr(20));  // drop the timestamp
    });
  }
  ~LogCapture() {
    // The installed callback holds a pointer to this object, so it has to be replaced before the
    // mutex and the lines are destroyed.
    SetLogOutput([](std::string_view l) { fwrite(l.data(), 1, l.size(), stderr); });
    SetDebugLogging(false);
  }
  // Matches a whole line, not a part of one. The caller passes it without timestamp and newline;
  // the newline is added for the comparison because the stored lines end with one.
  bool Has(const std::string& line) {
    std::lock_guard lk(mu_);
    for (auto& l : lines_)
      if (l == line + "\n") return true;
    return false;
  }
  std::string All() {
    std::lock_guard lk(mu_);
    std::string s;
    for (auto& l : lines_) s += l;
    return s;
  }

 private:
  // Guards lines_, as log lines may arrive from a thread other than the one that reads them.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Gives the port the kernel picked for a socket bound to port 0. The address starts zeroed, so a
// failed getsockname yields 0.
uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A STUN server of our own on 127.0.0.1:3478 that answers each request
// with whatever `answer` builds (nothing when it returns empty). Lives in
// the calling thread's namespace.
class FakeStunServer {
 public:
  using Answer = std::function<Bytes(const stun::Message& req, const net::UdpAddr& from)>;
  // The socket is bound before the thread starts, so a request sent right after construction waits
  // in the socket's queue instead of being refused. The answer callback runs on the server's
  // thread, and whatever it captures by reference must outlive the server.
  explicit FakeStunServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3478);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        Bytes buf(1500);
        net::UdpAddr from;
        // The 50 ms deadline bounds how long a stop request goes unnoticed, and thereby how long
        // destruction takes. A timeout or a receive error just starts the next round.
        auto n = net::RecvFrom(fd_.get(), buf, from, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        if (!n) continue;
        auto req = stun::Decode(std::span(buf).first(*n));
        // A datagram that is not valid STUN gets no reply, so the callback sees decoded messages
        // only.
        if (!req) continue;
        Bytes out = answer_(*req, from);
        if (!out.empty()) ::sendto(fd_.get(), out.data(), out.size(), 0, from.sa(), from.len);
      }
    });
  }

 private:
  Answer answer_;
  UniqueFd fd_;
  // Declared last so that it is destroyed first: the jthread requests a stop and joins while the
  // socket and the callback it uses still exist.
  std::jthread thread_;
};

// Echoes the request's transaction id, without which discovery refuses the answer. An empty list
// gives a well-formed success response with no address in it, which one test relies on.
Bytes Reply(const stun::Message& req, std::initializer_list<std::pair<uint16_t, net::UdpAddr>> addrs) {
  stun::Message m;
  m.type = stun::kBindingSuccess;
  m.transaction = req.transaction;
  for (auto& [t, a] : addrs) m.AddAddress(t, a);
  return stun::Encode(m, true);
}

TEST(StunDiscover, AgainstThePackagedStunServerReturnsTheMappedAddress) {
  NV_SKIP_UNLESS_ROOT();
  if (!testing::Exists("/usr/bin/turnserver")) GTEST_SKIP() << "turnserver not installed; run scripts/setup";
  testing::RunInPrivateNetns([] {
    testing::TempDir dir;
    auto server = testing::StartStunServer(dir.path(), "127.0.0.1");
    ASSERT_TRUE(server);
    LogCapture logs;
    // The server needs a moment to bind; one request per attempt, as in production.
    Result<StunResult> r = Fail(Error("not tried"));
    // Each attempt opens a new socket and makes a new certificate, so the port and fingerprint
    // checked below must come from the final result. The 300 ms limit makes an attempt against a
    // server that is not up yet fail quickly instead of using the full default wait.
    ASSERT_TRUE(testing::WaitUntil([&] {
      r = StunDiscover("127.0.0.1:4242", {.timeout = std::chrono::milliseconds(300)});
      return r.has_value();
    })) << r.error().message() << "\n" << server->Stdout();
    const uint16_t port = PortOf(r->conn.get());
    // The exchange came from 127.0.0.1 (the only configured address here),
    // so that is what the server saw: our socket's port, unchanged.
    EXPECT_EQ(r->public_addr, fmt::format("127.0.0.1:{}", port));
    // No default route in this namespace: the socket's own address.
    EXPECT_EQ(r->local_addr, fmt::format("0.0.0.0:{}", port));
    EXPECT_EQ(r->nat_type, "undetermined type");
    // Nobody answers the second STUN port here: the mapping stays unknown,
    // and that fails nothing.
    EXPECT_EQ(r->mapping, NatMapping::kUnknown);
    EXPECT_EQ(r->cert_fingerprint, r->tls_cert.fingerprint);
    EXPECT_EQ(r->cert_fingerprint, p2p::CertFingerprint(r->tls_cert.der));
    // The address passed in names port 4242; the log proves that the request went to 3478 on the
    // same host.
    EXPECT_TRUE(logs.Has("[stun] Interrogation : 127.0.0.1:3478")) << logs.All();
    EXPECT_TRUE(logs.Has(fmt::format("[stun] local=0.0.0.0:{}  public=127.0.0.1:{}  NAT=undetermined type", port, port)))
        << logs.All();
    EXPECT_TRUE(logs.Has("[tls] Ephemeral certificate generated — fingerprint: " + r->cert_fingerprint.substr(0, 16) +
                         "..."))
        << logs.All();

    // The socket is handed over open and without any time limit: a second
    // exchange on it with STUNProbe sees the same mapping.
    auto again = STUNProbe(r->conn.get(), "127.0.0.1:4242");
    ASSERT_TRUE(again) << again.error().message();
    // Equal endpoints mean that the second exchange used the same socket and port, not a new one.
    EXPECT_EQ(again->public_addr, r->public_addr);
    EXPECT_EQ(again->local_addr, r->local_addr);

    // With the second port answering as well, both see the same port: one
    // port for every destination.
    testing::TempDir dir2;
    auto second = testing::StartStunServer(dir2.path(), "127.0.0.1", 3479);
    ASSERT_TRUE(second);
    Result<StunEndpoints> probed = Fail(Error("not tried"));
    // A probe succeeds even when the second port is silent and then reports an unknown mapping.
    // Success alone is therefore not enough to stop; the loop runs until the second server has
    // answered too.
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          probed = STUNProbe(r->conn.get(), "127.0.0.1:4242");
          return probed && probed->mapping != NatMapping::kUnknown;
        },
        std::chrono::seconds(30)));
    ASSERT_TRUE(probed) << probed.error().message();
    EXPECT_EQ(probed->mapping, NatMapping::kIndependent);
    EXPECT_EQ(probed->public_addr, r->public_addr);
  });
}

TEST(StunDiscover, AnswersWithOnlyMappedAddressOrNeitherAttribute) {
  NV_SKIP_UNLESS_ROOT();
  testing::RunInPrivateNetns([] {
    uint8_t ip[4] = {203, 0, 113, 7};
    const auto seen = net::UdpAddr::V4(ip, 61000);
    {
      // The server lives in this block alone, so port 3478 is free again when the next block binds
      // it.
      FakeStunServer server([&](const stun::Message& req, const net::UdpAddr&) {
        return Reply(req, {{stun::kAttrMappedAddress, seen}});
      });
      auto r = StunDiscover("127.0.0.1:4242");
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->public_addr, "203.0.113.7:61000");
    }
    {
      // Both present: the XOR form wins (a NAT may have rewritten the plain one).
      uint8_t other[4] = {192, 0, 2, 99};
      FakeStunServer server([&](const stun::Message& req, const net::UdpAddr&) {
        return Reply(req, {{stun::kAttrMappedAddress, net::UdpAddr::V4(other, 1)}, {stun::kAttrXorMappedAddress, seen}});
      });
      auto r = StunDiscover("127.0.0.1:4242");
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->public_addr, "203.0.113.7:61000");
    }
    {
      FakeStunServer server([&](const stun::Message& req, const net::UdpAddr&) { return Reply(req, {}); });
      // Counted after the server has opened its own socket, so a difference later can only come
      // from the discovery call.
      const size_t fds = testing::OpenFds();
      auto r = StunDiscover("127.0.0.1:4242");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "mapped address not found in STUN response");
      EXPECT_EQ(testing::OpenFds(), fds);  // the socket was closed
      UniqueFd conn = MUST(NewUDPConn());
      // The same answer gives a slightly different text here: STUNProbe does not add "in STUN
      // response". It works on the caller's socket, which the caller closes.
      auto p = STUNProbe(conn.get(), "127.0.0.1:4242");
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), "mapped address not found");
    }
  });
}

TEST(StunDiscover, RefusesAnswersThatDoNotBelongToTheRequest) {
  NV_SKIP_UNLESS_ROOT();
  testing::RunInPrivateNetns([] {
    uint8_t ip[4] = {203, 0, 113, 66};
    struct Case {
      std::string name;
      FakeStunServer::Answer answer;
      std::string error;
    } cases[] = {
        {"other transaction",
         [&](const stun::Message& req, const net::UdpAddr&) {
           // Reply() copies the id from the message it is given, so flipping one bit in a copy of
           // the request yields an answer that is correct except for its id.
           stun::Message m = req;
           m.transaction[0] ^= 1;
           return Reply(m, {{stun::kAttrXorMappedAddress, net::UdpAddr::V4(ip, 1)}});
         },
         "STUN decoding: answer to another transaction"},
        {"error response",
         [&](const stun::Message& req, const net::UdpAddr&) {
           stun::Message m;
           m.type = stun::kBindingError;
           // The id is right, so the message type is the sole reason for the refusal.
           m.transaction = req.transaction;
           return stun::Encode(m);
         },
         "STUN decoding: not a Binding success response (type 0x0111)"},
        {"not STUN", [](const stun::Message&, const net::UdpAddr&) { return Bytes{'N', 'V', '_', 'P', 'U', 'N', 'C', 'H'}; },
         "STUN decoding: message too short (8 bytes)"},
    };
    // Each wrong answer must end the call with its own error instead of being skipped until the
    // timeout. The server is created anew in each round and releases the port at its end.
    for (auto& c : cases) {
      FakeStunServer server(c.answer);
      const size_t fds = testing::OpenFds();
      auto r = StunDiscover("127.0.0.1:4242");
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      EXPECT_EQ(testing::OpenFds(), fds) << c.name;
    }
  });
}

TEST(StunDiscover, SilentServerTimesOutAfterEightSecondsNamingTheServer) {
  NV_SKIP_UNLESS_ROOT();
  testing::RunInPrivateNetns([] {
    // A server that reads requests and never answers.
    FakeStunServer server([](const stun::Message&, const net::UdpAddr&) { return Bytes{}; });
    const size_t fds = testing::OpenFds();
    auto start = std::chrono::steady_clock::now();
    auto r = StunDiscover("127.0.0.1:4242");
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kTimedOut));
    // The local port is chosen by the kernel, so the text is checked up to the port and again
    // after it.
    EXPECT_TRUE(r.error().message().starts_with("timeout STUN (127.0.0.1:3478) : read udp 0.0.0.0:"))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(": i/o timeout")) << r.error().message();
    // Leaves 100 ms of tolerance below the eight seconds. There is no upper limit, so a slow
    // machine does not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(7900));
    EXPECT_EQ(testing::OpenFds(), fds);

    // STUNProbe: its own text, and the caller's socket stays open and usable.
    UniqueFd conn = MUST(NewUDPConn());
    // The server is given without a port here, which is accepted, and the shorter timeout replaces
    // the default of eight seconds.
    auto p = STUNProbe(conn.get(), "127.0.0.1", {.timeout = std::chrono::milliseconds(200)});
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with("timeout STUN : read udp 0.0.0.0:")) << p.error().message();
    // The errno tells the cases apart: an open, unconnected UDP socket gives EDESTADDRREQ, a
    // closed descriptor would give EBADF.
    EXPECT_EQ(::send(conn.get(), "x", 1, 0), -1);  // still a socket (not connected, so send needs an address)
    EXPECT_EQ(errno, EDESTADDRREQ);
  });
}

TEST(StunDiscover, UnresolvableServerFailsBeforeSending) {
  // Needs neither root nor a namespace, since the call fails while resolving. The error names port
  // 3478, so the port was replaced before the address was rejected as IPv6.
  auto r = StunDiscover("[::1]:4242");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "STUN DNS resolution: address [::1]:3478: not an IPv4 address");
}

TEST(StunDiscover, EveryCallMakesANewCertificate) {
  NV_SKIP_UNLESS_ROOT();
  testing::RunInPrivateNetns([] {
    FakeStunServer server([](const stun::Message& req, const net::UdpAddr& from) {
      // Reports the sender's address as seen, which acts as a network without NAT.
      return Reply(req, {{stun::kAttrXorMappedAddress, from}});
    });
    auto a = StunDiscover("127.0.0.1:4242");
    auto b = StunDiscover("127.0.0.1:4242");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->cert_fingerprint, b->cert_fingerprint);
    EXPECT_NE(a->tls_cert.der, b->tls_cert.der);
    EXPECT_EQ(a->cert_fingerprint.size(), 64u);
    // Both results hold their sockets open at this point, so the kernel cannot have given the two
    // the same port.
    EXPECT_NE(PortOf(a->conn.get()), PortOf(b->conn.get()));
  });
}

TEST(RealLocalAddr, UsesTheDefaultRouteInterfaceElseTheSocketAddress) {
  NV_SKIP_UNLESS_ROOT();
  testing::RunInPrivateNetns([] {
    UniqueFd conn = MUST(NewUDPConn());
    const uint16_t port = PortOf(conn.get());
    // A fresh namespace has no default route, so the fallback is tested first; the same socket is
    // asked again once a route exists.
    EXPECT_EQ(RealLocalAddr(conn.get()), fmt::format("0.0.0.0:{}", port));
    // Give the namespace an interface and a default route through it; the
    // route probe only connects, so nothing leaves.
    auto ip = [](std::vector<std::string> args) {
      auto r = testing::Run("/usr/sbin/ip", {.args = std::move(args)});
      ASSERT_EQ(r.status, 0) << r.err;
    };
    ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"});
    ip({"addr", "add", "10.9.8.7/24", "dev", "d0"});
    ip({"link", "set", "d0", "up"});
    ip({"link", "set", "d1", "up"});
    ip({"route", "add", "default", "via", "10.9.8.1"});
    // The address comes from the interface and the port from the socket, which is still bound to
    // 0.0.0.0. The route is thus looked up at the time of the call, not when the socket was made.
    EXPECT_EQ(RealLocalAddr(conn.get()), fmt::format("10.9.8.7:{}", port));
  });
}

}  // namespace
}  // namespace nv
