#include "p2p/cert.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace nv::p2p {
namespace {

// Reads the certificate back with the X.509 parser, independently of how it
// was built.
class ParsedCert {
 public:
  explicit ParsedCert(const std::vector<uint8_t>& der) {
    gnutls_x509_crt_init(&crt_);
    gnutls_datum_t d{const_cast<uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
    rc_ = gnutls_x509_crt_import(crt_, &d, GNUTLS_X509_FMT_DER);
  }
  ~ParsedCert() { gnutls_x509_crt_deinit(crt_); }
  int rc() const { return rc_; }
  gnutls_x509_crt_t get() const { return crt_; }
  std::string Dn(bool issuer) const {
    char buf[256];
    size_t n = sizeof buf;
    int r = issuer ? gnutls_x509_crt_get_issuer_dn(crt_, buf, &n) : gnutls_x509_crt_get_dn(crt_, buf, &n);
    return r < 0 ? "" : std::string(buf, n);
  }
  std::vector<std::string> Purposes() const {
    std::vector<std::string> out;
    for (unsigned i = 0;; i++) {
      char buf[128];
      size_t n = sizeof buf;
      if (gnutls_x509_crt_get_key_purpose_oid(crt_, i, buf, &n, nullptr) < 0) break;
      out.emplace_back(buf);
    }
    return out;
  }

 private:
  gnutls_x509_crt_t crt_ = nullptr;
  int rc_ = -1;
};

TEST(EphemeralCert, HasTheAgreedShape) {
  const time_t before = time(nullptr);
  auto cert = GenerateEphemeralCert();
  ASSERT_TRUE(cert) << cert.error().message();
  ParsedCert p(cert->der);
  ASSERT_EQ(p.rc(), 0);

  EXPECT_EQ(gnutls_x509_crt_get_version(p.get()), 3);
  uint8_t serial[32];
  size_t serial_len = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(p.get(), serial, &serial_len), 0);
  EXPECT_EQ(std::vector<uint8_t>(serial, serial + serial_len), std::vector<uint8_t>{1});
  EXPECT_EQ(p.Dn(false), "O=Nuvela Agent");
  EXPECT_EQ(p.Dn(true), "O=Nuvela Agent");

  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(p.get(), &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(p.get(), &curve, &x, &y), 0);
  gnutls_free(x.data);
  gnutls_free(y.data);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);

  const time_t from = gnutls_x509_crt_get_activation_time(p.get());
  const time_t to = gnutls_x509_crt_get_expiration_time(p.get());
  EXPECT_GE(from, before - 61);
  EXPECT_LE(from, time(nullptr) - 60);
  EXPECT_EQ(to - from, 720 * 3600 + 60);

  unsigned usage = 0;
  ASSERT_GE(gnutls_x509_crt_get_key_usage(p.get(), &usage, nullptr), 0);
  EXPECT_EQ(usage, unsigned{GNUTLS_KEY_DIGITAL_SIGNATURE});
  EXPECT_EQ(p.Purposes(), (std::vector<std::string>{GNUTLS_KP_TLS_WWW_CLIENT, GNUTLS_KP_TLS_WWW_SERVER}));

  // Self-signed: verifies against itself.
  unsigned status = 1;
  gnutls_x509_crt_t list[] = {p.get()};
  ASSERT_EQ(gnutls_x509_crt_list_verify(list, 1, list, 1, nullptr, 0, 0, &status), 0);
  EXPECT_EQ(status, 0u);

  // PEM blocks as TLS loads them, and the key belongs to the certificate.
  EXPECT_TRUE(cert->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  std::string key_pem(cert->key_pem.data(), cert->key_pem.data() + cert->key_pem.size());
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  gnutls_certificate_credentials_t cred = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  gnutls_datum_t c{reinterpret_cast<uint8_t*>(cert->cert_pem.data()), unsigned(cert->cert_pem.size())};
  gnutls_datum_t k{reinterpret_cast<uint8_t*>(key_pem.data()), unsigned(key_pem.size())};
  EXPECT_GE(gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0), 0);
  gnutls_certificate_free_credentials(cred);
}

TEST(EphemeralCert, FingerprintIsLowerHexSha256OfDer) {
  auto cert = GenerateEphemeralCert();
  ASSERT_TRUE(cert);
  ParsedCert p(cert->der);
  uint8_t digest[32];
  size_t n = sizeof digest;
  ASSERT_EQ(gnutls_x509_crt_get_fingerprint(p.get(), GNUTLS_DIG_SHA256, digest, &n), 0);
  std::string want;
  for (size_t i = 0; i < n; i++) want += fmt::format("{:02x}", digest[i]);
  EXPECT_EQ(cert->fingerprint, want);
  EXPECT_EQ(cert->fingerprint.size(), 64u);
  EXPECT_EQ(CertFingerprint(cert->der), want);
}

TEST(EphemeralCert, EachCallIsNew) {
  auto a = GenerateEphemeralCert();
  auto b = GenerateEphemeralCert();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->fingerprint, b->fingerprint);
  EXPECT_NE(a->key_pem.span().size(), 0u);
  EXPECT_FALSE(std::equal(a->key_pem.span().begin(), a->key_pem.span().end(), b->key_pem.span().begin(),
                          b->key_pem.span().end()));
}

}  // namespace
}  // namespace nv::p2p
