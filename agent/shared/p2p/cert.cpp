#include "p2p/cert.h"

#include "crypto/cert.h"

namespace nv::p2p {

std::string CertFingerprint(std::span<const uint8_t> der) { return crypto::HexEncode(crypto::Sha256(der)); }

Result<EphemeralCert> GenerateEphemeralCert() {
  auto key = TRY(GeneratePrivateKey(KeyAlgorithm::kEcdsaP256));
  // A minute of slack for a peer whose clock runs a little behind; a month
  // is far longer than any session lives.
  auto cred = TRY(SelfSignedCert(key.view(), {.organization = "Nuvela Agent",
                                              .client_auth = true,
                                              .server_auth = true,
                                              .valid_before = std::chrono::seconds(60),
                                              .valid_for = std::chrono::hours(720)}));
  EphemeralCert out;
  out.der = std::move(cred.cert_der);
  out.cert_pem = std::move(cred.cert_pem);
  out.key_pem = std::move(cred.key_pem);
  out.fingerprint = CertFingerprint(out.der);
  return out;
}

}  // namespace nv::p2p
