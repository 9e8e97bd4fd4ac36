// Test data both ends of a transfer compute for themselves, so that the
// receiver checks every byte without the data being sent twice, and the
// digest a receiver reports of what it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/primitives.h"
#include "base/error.h"
#include "p2p/framing.h"

namespace nv::p2p::testutil {

// `n` bytes of a xorshift sequence started from `seed`.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return v;
}

// Block `i` (1 MiB) of what nv-quic-peer --send produces.
inline std::vector<uint8_t> PeerBlock(uint64_t i) { return Pattern(1 << 20, uint32_t(i + 1)); }

// SHA-256 (hex) of `b`.
inline std::string Sha256(std::span<const uint8_t> b) { return crypto::HexEncode(crypto::Sha256(b)); }

struct Digested {
  std::string sha256;  // hex
  uint64_t bytes = 0;
};
// Reads `r` to its end, holding no more than one buffer of it.
inline Result<Digested> DigestToEnd(Reader& r) {
  crypto::Sha256Hasher h;
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t n = 0;
  for (;;) {
    const size_t got = TRY(r.Read(buf));
    if (got == 0) break;
    h.Update({buf.data(), got});
    n += got;
  }
  return Digested{crypto::HexEncode(h.Final()), n};
}

}  // namespace nv::p2p::testutil
