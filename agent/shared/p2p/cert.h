// The per-run ephemeral TLS certificate a peer agent presents on its QUIC
// session, and the fingerprint the other side pins.
//
// Agents have no certificate authority: each connection attempt creates a
// fresh self-signed ECDSA P-256 certificate, the registrar relays its
// fingerprint to the peer, and the peer accepts exactly that certificate.
// The key never leaves memory.
//
//   nv::p2p::EphemeralCert cert = TRY(nv::p2p::GenerateEphemeralCert());
//   publish(cert.fingerprint);              // 64 lower-case hex digits
//   StartQUIC(..., cert, peer_fingerprint, ...);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/primitives.h"
#include "base/error.h"

namespace nv::p2p {

// A certificate with its private key. Move-only: the key is wiped when the
// object goes away.
struct EphemeralCert {
  std::vector<uint8_t> der;        // the certificate, DER
  std::string cert_pem;            // the same, PEM block "CERTIFICATE"
  crypto::SecretBytes key_pem;     // the ECDSA key, SEC 1, PEM block "EC PRIVATE KEY"
  std::string fingerprint;         // CertFingerprint(der)
};

// A new certificate: ECDSA P-256 key; X.509 v3, serial 1; subject and issuer
// O=Nuvela Agent (self-signed); valid from 60 s before now to 720 h after;
// key usage digital signature; extended key usages client then server
// authentication; signed with its own key (SHA-256).
Result<EphemeralCert> GenerateEphemeralCert();

// Same as GenerateEphemeralCert (the name the connection code was first
// written against).
inline Result<EphemeralCert> MakeEphemeralCert() { return GenerateEphemeralCert(); }

// Lower-case hexadecimal SHA-256 of a DER certificate: 64 characters.
std::string CertFingerprint(std::span<const uint8_t> der);

}  // namespace nv::p2p
