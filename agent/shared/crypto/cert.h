// Keys and self-signed certificates for TLS endpoints, and the pins that
// identify them. The one place that builds X.509 with GnuTLS: the machine
// key (Ed25519) and the QUIC sessions' per-attempt certificates (ECDSA
// P-256) both come from here.
//
//   auto key = TRY(GeneratePrivateKey(KeyAlgorithm::kEcdsaP256));
//   auto cred = TRY(SelfSignedCert(key.view(), {.organization = "Example", .server_auth = true}));
//   std::string pin = TRY(SpkiPin(cred.cert_der));
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/primitives.h"

namespace nv {

// A certificate and its private key, as a TLS endpoint presents them.
struct TlsCredential {
  std::string cert_pem;          // PEM block "CERTIFICATE"
  crypto::SecretBytes key_pem;   // the private key, PEM, as it was given
  std::vector<uint8_t> cert_der; // the certificate, DER
};

enum class KeyAlgorithm { kEd25519, kEcdsaP256, kOther };

// A new private key from the system's random source, PEM: PKCS #8
// ("PRIVATE KEY") for Ed25519, SEC 1 ("EC PRIVATE KEY") for ECDSA.
Result<crypto::SecretBytes> GeneratePrivateKey(KeyAlgorithm alg);

// What a PEM private key (PKCS #8 or the algorithm's own encoding) holds.
struct PrivateKeyInfo {
  KeyAlgorithm algorithm = KeyAlgorithm::kOther;
  crypto::SecretBytes pkcs8_pem;  // the same key re-encoded as PKCS #8
  crypto::Bytes public_key;       // raw public key (Ed25519: 32 bytes); empty for others
};
// Fails with the parser's message when `pem` is not a private key.
Result<PrivateKeyInfo> InspectPrivateKey(std::string_view pem);

// What a self-signed certificate says beyond its key: X.509 v3, serial 1,
// key usage digital signature, issuer = subject, signed by the key itself.
struct SelfSignedOptions {
  std::string common_name;   // subject CN; empty: none
  std::string organization;  // subject O; empty: none
  bool client_auth = true;   // extended key usages, in this order
  bool server_auth = false;
  std::chrono::seconds valid_before = std::chrono::hours(24);   // activation this long before now
  std::chrono::seconds valid_for = std::chrono::hours(87600);   // expiration this long after now
};

// A self-signed certificate for any private key in PEM (PKCS #8 or SEC 1),
// Ed25519 or ECDSA.
Result<TlsCredential> SelfSignedCert(std::string_view key_pem, const SelfSignedOptions& opts);

// Lower-case hex SHA-256 of the DER SubjectPublicKeyInfo of a private key
// (PEM): the pin agents build in for the registrar.
Result<std::string> KeyPin(std::string_view key_pem);

// Lower-case hex SHA-256 of the SubjectPublicKeyInfo of a DER certificate.
Result<std::string> SpkiPin(std::span<const uint8_t> cert_der);
inline Result<std::string> SpkiPin(std::string_view cert_der) { return SpkiPin(crypto::AsBytes(cert_der)); }

}  // namespace nv
