// Keys, self-signed certificates and pins, read back with GnuTLS's own X.509
// parser, independently of how cert.cpp builds them.
#include "crypto/cert.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nv {
namespace {

using namespace std::chrono_literals;

// ---- reading a certificate with GnuTLS ---------------------------------------

struct CrtFree {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtFree>;
struct PubkeyFree {
  void operator()(gnutls_pubkey_t p) const { gnutls_pubkey_deinit(p); }
};
using Pubkey = std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, PubkeyFree>;

gnutls_datum_t Datum(std::span<const uint8_t> b) { return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())}; }

Crt Import(std::span<const uint8_t> data, gnutls_x509_crt_fmt_t fmt) {
  gnutls_x509_crt_t raw;
  EXPECT_EQ(gnutls_x509_crt_init(&raw), 0);
  Crt crt(raw);
  gnutls_datum_t d = Datum(data);
  int rc = gnutls_x509_crt_import(crt.get(), &d, fmt);
  EXPECT_EQ(rc, 0) << gnutls_strerror(rc);
  return crt;
}

Pubkey PublicKeyOf(gnutls_x509_crt_t crt) {
  gnutls_pubkey_t raw;
  EXPECT_EQ(gnutls_pubkey_init(&raw), 0);
  Pubkey pub(raw);
  EXPECT_EQ(gnutls_pubkey_import_x509(pub.get(), crt, 0), 0);
  return pub;
}

// A subject or issuer attribute; empty when the name has none.
std::optional<std::string> NameField(gnutls_x509_crt_t crt, bool issuer, const char* oid) {
  char buf[256];
  size_t size = sizeof buf;
  int rc = issuer ? gnutls_x509_crt_get_issuer_dn_by_oid(crt, oid, 0, 0, buf, &size)
                  : gnutls_x509_crt_get_dn_by_oid(crt, oid, 0, 0, buf, &size);
  if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return std::nullopt;
  EXPECT_EQ(rc, 0) << gnutls_strerror(rc);
  return std::string(buf, size);
}

std::vector<std::string> Purposes(gnutls_x509_crt_t crt) {
  std::vector<std::string> out;
  for (unsigned i = 0;; ++i) {
    char oid[128];
    size_t size = sizeof oid;
    int rc = gnutls_x509_crt_get_key_purpose_oid(crt, i, oid, &size, nullptr);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    EXPECT_EQ(rc, 0) << gnutls_strerror(rc);
    if (rc != 0) break;
    out.emplace_back(oid);
  }
  return out;
}

// One DER element at `pos`: its whole encoding and its contents.
struct Element {
  std::span<const uint8_t> whole, contents;
};
std::optional<Element> DerElement(std::span<const uint8_t> der, size_t pos) {
  if (pos + 2 > der.size()) return std::nullopt;
  size_t len = der[pos + 1], header = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 3 || pos + 2 + n > der.size()) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | der[pos + 2 + i];
    header += n;
  }
  if (pos + header + len > der.size()) return std::nullopt;
  return Element{der.subspan(pos, header + len), der.subspan(pos + header, len)};
}

// Whether the certificate's own key verifies the signature over its
// to-be-signed part: Certificate ::= SEQUENCE { tbs, algorithm, BIT STRING }.
bool SignedByItsOwnKey(std::span<const uint8_t> der) {
  auto cert = DerElement(der, 0);
  if (!cert) return false;
  const size_t body = cert->contents.data() - der.data();
  auto tbs = DerElement(der, body);
  if (!tbs) return false;
  auto alg = DerElement(der, body + tbs->whole.size());
  if (!alg) return false;
  auto sig = DerElement(der, body + tbs->whole.size() + alg->whole.size());
  if (!sig || sig->contents.empty() || sig->contents[0] != 0) return false;  // no unused bits
  Crt crt = Import(der, GNUTLS_X509_FMT_DER);
  Pubkey pub = PublicKeyOf(crt.get());
  int sign_algo = gnutls_x509_crt_get_signature_algorithm(crt.get());
  gnutls_datum_t data = Datum(tbs->whole), signature = Datum(sig->contents.subspan(1));
  return gnutls_pubkey_verify_data2(pub.get(), static_cast<gnutls_sign_algorithm_t>(sign_algo), 0, &data,
                                    &signature) >= 0;
}

// Lower-case hex SHA-256 of the certificate's SubjectPublicKeyInfo, as
// GnuTLS exports it.
std::string SpkiSha256(gnutls_x509_crt_t crt) {
  Pubkey pub = PublicKeyOf(crt);
  gnutls_datum_t spki{};
  EXPECT_EQ(gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, &spki), 0);
  uint8_t digest[32];
  EXPECT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, spki.data, spki.size, digest), 0);
  gnutls_free(spki.data);
  return crypto::HexEncode(digest);
}

const char* Name(KeyAlgorithm a) { return a == KeyAlgorithm::kEd25519 ? "Ed25519" : "ECDSA P-256"; }

// ---- keys --------------------------------------------------------------------

TEST(CertKeys, GeneratedKeysAreFreshPemOfTheirAlgorithm) {
  struct Case {
    KeyAlgorithm alg;
    std::string_view block;  // the PEM block type
  } cases[] = {{KeyAlgorithm::kEd25519, "PRIVATE KEY"}, {KeyAlgorithm::kEcdsaP256, "EC PRIVATE KEY"}};
  for (auto& c : cases) {
    auto a = GeneratePrivateKey(c.alg), b = GeneratePrivateKey(c.alg);
    ASSERT_TRUE(a && b) << Name(c.alg);
    std::string begin = fmt::format("-----BEGIN {}-----\n", c.block), end = fmt::format("-----END {}-----\n", c.block);
    EXPECT_TRUE(a->view().starts_with(begin)) << Name(c.alg) << ": " << a->view().substr(0, 40);
    EXPECT_TRUE(a->view().ends_with(end)) << Name(c.alg);
    auto info = InspectPrivateKey(a->view());
    ASSERT_TRUE(info) << Name(c.alg) << ": " << info.error().message();
    EXPECT_EQ(info->algorithm, c.alg);
    EXPECT_NE(MUST(KeyPin(a->view())), MUST(KeyPin(b->view()))) << Name(c.alg) << ": two keys alike";
  }
  auto other = GeneratePrivateKey(KeyAlgorithm::kOther);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "generating key: unsupported algorithm");
}

TEST(CertKeys, InspectReadsTheAlgorithmThePublicKeyAndThePkcs8Form) {
  for (auto alg : {KeyAlgorithm::kEd25519, KeyAlgorithm::kEcdsaP256}) {
    auto key = MUST(GeneratePrivateKey(alg));
    auto info = InspectPrivateKey(key.view());
    ASSERT_TRUE(info) << Name(alg) << ": " << info.error().message();
    EXPECT_EQ(info->algorithm, alg);
    // The same key, now PKCS #8, whichever form it came in.
    EXPECT_TRUE(info->pkcs8_pem.view().starts_with("-----BEGIN PRIVATE KEY-----\n")) << Name(alg);
    EXPECT_EQ(MUST(KeyPin(info->pkcs8_pem.view())), MUST(KeyPin(key.view()))) << Name(alg);
    auto again = MUST(InspectPrivateKey(info->pkcs8_pem.view()));
    EXPECT_EQ(again.algorithm, alg);
    EXPECT_EQ(again.pkcs8_pem.view(), info->pkcs8_pem.view()) << Name(alg) << ": PKCS #8 is a fixed point";
    EXPECT_EQ(again.public_key, info->public_key);

    if (alg != KeyAlgorithm::kEd25519) {
      EXPECT_TRUE(info->public_key.empty()) << Name(alg);
      continue;
    }
    // The raw Ed25519 key is the one a certificate made from it carries.
    ASSERT_EQ(info->public_key.size(), 32u);
    auto cred = MUST(SelfSignedCert(key.view(), {}));
    Crt crt = Import(cred.cert_der, GNUTLS_X509_FMT_DER);
    Pubkey pub = PublicKeyOf(crt.get());
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{};
    ASSERT_EQ(gnutls_pubkey_export_ecc_raw2(pub.get(), &curve, &x, nullptr, 0), 0);
    EXPECT_EQ(curve, GNUTLS_ECC_CURVE_ED25519);
    EXPECT_EQ(crypto::Bytes(x.data, x.data + x.size), info->public_key);
    gnutls_free(x.data);
  }
}

TEST(CertKeys, WhatIsNotAPrivateKeyIsRefused) {
  auto cert = MUST(SelfSignedCert(MUST(GeneratePrivateKey(KeyAlgorithm::kEd25519)).view(), {}));
  struct Case {
    const char* what;
    std::string pem;
  } cases[] = {
      {"nothing", ""},
      {"text", "not a key"},
      {"a certificate", cert.cert_pem},
      {"a PEM block of junk", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"a SEC 1 block of junk", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"},
      {"a key cut short", std::string(MUST(GeneratePrivateKey(KeyAlgorithm::kEcdsaP256)).view().substr(0, 80))},
  };
  for (auto& c : cases) {
    EXPECT_FALSE(InspectPrivateKey(c.pem)) << c.what;
    EXPECT_FALSE(KeyPin(c.pem)) << c.what;
    EXPECT_FALSE(SelfSignedCert(c.pem, {})) << c.what;
  }
  EXPECT_FALSE(SpkiPin(std::string_view("not DER")));
  EXPECT_FALSE(SpkiPin(std::string_view(cert.cert_pem))) << "PEM where DER is due";
}

// ---- certificates -------------------------------------------------------------

TEST(CertSelfSigned, CarriesTheOptionsAndIsSignedByItsKey) {
  struct Case {
    const char* what;
    SelfSignedOptions opts;
    std::vector<std::string> purposes;  // extended key usages, in order
  } cases[] = {
      {"defaults: a client certificate without a name", {}, {GNUTLS_KP_TLS_WWW_CLIENT}},
      {"the registrar's",
       {.common_name = "nuvela-registrar", .client_auth = false, .server_auth = true},
       {GNUTLS_KP_TLS_WWW_SERVER}},
      {"both purposes, client first",
       {.organization = "Example Org", .server_auth = true},
       {GNUTLS_KP_TLS_WWW_CLIENT, GNUTLS_KP_TLS_WWW_SERVER}},
      {"no purpose at all", {.client_auth = false}, {}},
      {"name, organisation and a short validity",
       {.common_name = "peer 7", .organization = "Example Org", .valid_before = 1h, .valid_for = 2h},
       {GNUTLS_KP_TLS_WWW_CLIENT}},
      {"valid from this very second", {.common_name = "now", .valid_before = 0s, .valid_for = 60s},
       {GNUTLS_KP_TLS_WWW_CLIENT}},
  };
  for (auto alg : {KeyAlgorithm::kEd25519, KeyAlgorithm::kEcdsaP256}) {
    auto key = MUST(GeneratePrivateKey(alg));
    for (auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", Name(alg), c.what));
      const time_t before = ::time(nullptr);
      auto cred = SelfSignedCert(key.view(), c.opts);
      const time_t after = ::time(nullptr);
      ASSERT_TRUE(cred) << cred.error().message();
      EXPECT_EQ(cred->key_pem.view(), key.view()) << "the key as it was given";

      Crt crt = Import(cred->cert_der, GNUTLS_X509_FMT_DER);
      Crt from_pem = Import(crypto::AsBytes(cred->cert_pem), GNUTLS_X509_FMT_PEM);
      EXPECT_TRUE(cred->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
      EXPECT_TRUE(gnutls_x509_crt_equals(crt.get(), from_pem.get())) << "PEM and DER differ";

      EXPECT_EQ(gnutls_x509_crt_get_version(crt.get()), 3);
      uint8_t serial[32];
      size_t serial_size = sizeof serial;
      ASSERT_EQ(gnutls_x509_crt_get_serial(crt.get(), serial, &serial_size), 0);
      EXPECT_EQ(crypto::HexEncode(std::span(serial, serial_size)), "01");

      auto none = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); };
      for (bool issuer : {false, true}) {
        EXPECT_EQ(NameField(crt.get(), issuer, GNUTLS_OID_X520_COMMON_NAME), none(c.opts.common_name)) << issuer;
        EXPECT_EQ(NameField(crt.get(), issuer, GNUTLS_OID_X520_ORGANIZATION_NAME), none(c.opts.organization))
            << issuer;
      }
      EXPECT_EQ(Purposes(crt.get()), c.purposes);
      unsigned usage = 0;
      ASSERT_GE(gnutls_x509_crt_get_key_usage(crt.get(), &usage, nullptr), 0);
      EXPECT_EQ(usage, static_cast<unsigned>(GNUTLS_KEY_DIGITAL_SIGNATURE));

      const time_t activation = gnutls_x509_crt_get_activation_time(crt.get());
      const time_t expiration = gnutls_x509_crt_get_expiration_time(crt.get());
      EXPECT_GE(activation, before - c.opts.valid_before.count());
      EXPECT_LE(activation, after - c.opts.valid_before.count());
      EXPECT_GE(expiration, before + c.opts.valid_for.count());
      EXPECT_LE(expiration, after + c.opts.valid_for.count());

      const int pk = gnutls_x509_crt_get_pk_algorithm(crt.get(), nullptr);
      EXPECT_EQ(pk, alg == KeyAlgorithm::kEd25519 ? GNUTLS_PK_EDDSA_ED25519 : GNUTLS_PK_ECDSA);
      EXPECT_TRUE(SignedByItsOwnKey(cred->cert_der));
      // The pins: of the key, of the certificate, and GnuTLS's own SPKI digest.
      const std::string pin = MUST(KeyPin(key.view()));
      EXPECT_EQ(MUST(SpkiPin(cred->cert_der)), pin);
      EXPECT_EQ(SpkiSha256(crt.get()), pin);
    }
  }
}

// The signature check above must be able to fail: a changed byte in the
// signed part, or another key's signature, is caught.
TEST(CertSelfSigned, TheSignatureCheckRejectsATamperedCertificate) {
  for (auto alg : {KeyAlgorithm::kEd25519, KeyAlgorithm::kEcdsaP256}) {
    auto cred = MUST(SelfSignedCert(MUST(GeneratePrivateKey(alg)).view(), {.common_name = "nuvela"}));
    ASSERT_TRUE(SignedByItsOwnKey(cred.cert_der)) << Name(alg);
    std::string cn = "nuvela";
    auto at = std::search(cred.cert_der.begin(), cred.cert_der.end(), cn.begin(), cn.end());
    ASSERT_NE(at, cred.cert_der.end());
    std::vector<uint8_t> tampered = cred.cert_der;
    tampered[at - cred.cert_der.begin()] = 'N';
    EXPECT_FALSE(SignedByItsOwnKey(tampered)) << Name(alg);
  }
}

TEST(CertPins, AKeysPinIsThePinOfEveryCertificateMadeFromIt) {
  for (auto alg : {KeyAlgorithm::kEd25519, KeyAlgorithm::kEcdsaP256}) {
    auto key = MUST(GeneratePrivateKey(alg));
    auto pkcs8 = MUST(InspectPrivateKey(key.view())).pkcs8_pem.Clone();
    const std::string pin = MUST(KeyPin(key.view()));
    EXPECT_EQ(pin.size(), 64u);
    EXPECT_EQ(pin.find_first_not_of("0123456789abcdef"), std::string::npos) << pin;
    auto a = MUST(SelfSignedCert(key.view(), {.common_name = "a"}));
    auto b = MUST(SelfSignedCert(pkcs8.view(), {.organization = "b", .server_auth = true}));
    EXPECT_NE(a.cert_der, b.cert_der);
    EXPECT_EQ(MUST(SpkiPin(a.cert_der)), pin) << Name(alg);
    EXPECT_EQ(MUST(SpkiPin(b.cert_der)), pin) << Name(alg);
    EXPECT_NE(MUST(KeyPin(MUST(GeneratePrivateKey(alg)).view())), pin) << Name(alg);
  }
}

}  // namespace
}  // namespace nv
