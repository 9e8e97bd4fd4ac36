// The machine key file and the machine certificate.
#include <sys/stat.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <ctime>

#include "rendezvous/machinekey.h"
#include "rendezvous/registrar_client.h"
#include "testing/testing.h"

namespace nv {
namespace {

using testing::TempDir;
using testing::WriteFile;

// An ECDSA P-256 key in PKCS #8 (another algorithm under the right PEM type).
std::string EcdsaPkcs8() {
  gnutls_x509_privkey_t k;
  gnutls_x509_privkey_init(&k);
  EXPECT_EQ(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0), 0);
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_x509_privkey_export2_pkcs8(k, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out), 0);
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  gnutls_x509_privkey_deinit(k);
  return pem;
}

TEST(MachineKey, SaveWritesPkcs8Ed25519Mode0600AndLoadsBack) {
  TempDir dir;
  std::string path = dir / "sub/folder/machine.key";
  auto key = NewMachineKey();
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_EQ(key->public_key().size(), 32u);
  ASSERT_TRUE(SaveMachineKey(path, *key));

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "sub/folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = testing::ReadFileOr(path);
  EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << text;
  EXPECT_FALSE(testing::Exists(path + ".nv-partial"));

  auto back = LoadMachineKey(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->public_key(), key->public_key());
  EXPECT_TRUE(MachineEnrolled(path));

  // A second save replaces the first whole.
  auto other = NewMachineKey();
  ASSERT_TRUE(SaveMachineKey(path, *other));
  EXPECT_EQ(LoadMachineKey(path)->public_key(), other->public_key());
  EXPECT_NE(other->public_key(), key->public_key());
}

TEST(MachineKey, LoadFailures) {
  TempDir dir;
  auto missing = LoadMachineKey(dir / "machine.key");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotEnrolled));
  EXPECT_EQ(missing.error().message(), "this machine is not enrolled on the account");
  EXPECT_FALSE(MachineEnrolled(dir / "machine.key"));

  auto r = testing::Run("/usr/bin/certtool",
                        {.args = {"--generate-privkey", "--key-type", "ecdsa", "--no-text", "--outfile", dir / "ec.pem"}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(testing::ReadFileOr(dir / "ec.pem").find("BEGIN EC PRIVATE KEY"), std::string::npos);

  struct Case {
    const char* name;
    std::string content;
    std::string want;  // with PATH for the file's path
  } cases[] = {
      {"SEC 1 block", testing::ReadFileOr(dir / "ec.pem"), "machine key PATH: no PEM \"PRIVATE KEY\" block"},
      {"no PEM at all", "just text\n", "machine key PATH: no PEM \"PRIVATE KEY\" block"},
      {"empty file", "", "machine key PATH: no PEM \"PRIVATE KEY\" block"},
      {"PKCS #8 ECDSA", EcdsaPkcs8(), "machine key PATH: not an Ed25519 key"},
      {"garbage body", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "machine key PATH: "},
  };
  for (auto& c : cases) {
    std::string path = dir / "machine.key";
    WriteFile(path, c.content);
    auto got = LoadMachineKey(path);
    ASSERT_FALSE(got) << c.name;
    std::string want = c.want;
    want.replace(want.find("PATH"), 4, path);
    EXPECT_EQ(got.error().message().substr(0, want.size()), want) << c.name << ": " << got.error().message();
    EXPECT_FALSE(got.error().is(kNotEnrolled)) << c.name;
  }
}

TEST(MachineKey, UnreadableFileIsNotMistakenForMissing) {
  TempDir dir;
  ::mkdir((dir / "machine.key").c_str(), 0700);  // a folder where the file should be
  auto got = LoadMachineKey(dir / "machine.key");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().is(kNotEnrolled)) << got.error().message();
}

TEST(MachineKey, MachineKeyPathIsBesideTheConfig) {
  EXPECT_EQ(MachineKeyPath("/home/u/.config/Nuvela/agentd.toml"), "/home/u/.config/Nuvela/machine.key");
}

TEST(MachineKey, CertificateFields) {
  auto key = NewMachineKey();
  ASSERT_TRUE(key);
  time_t before = ::time(nullptr);
  auto cred = MachineCert(*key);
  ASSERT_TRUE(cred) << cred.error().message();

  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(cred->cert_pem.data()), static_cast<unsigned>(cred->cert_pem.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM), 0);
  EXPECT_EQ(gnutls_x509_crt_get_version(crt), 3);
  unsigned char serial[20];
  size_t serial_len = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(crt, serial, &serial_len), 0);
  EXPECT_EQ(serial_len, 1u);
  EXPECT_EQ(serial[0], 1);
  char cn[64];
  size_t cn_len = sizeof cn;
  ASSERT_EQ(gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &cn_len), 0);
  EXPECT_STREQ(cn, "nuvela-machine");
  cn_len = sizeof cn;
  ASSERT_EQ(gnutls_x509_crt_get_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &cn_len), 0);
  EXPECT_STREQ(cn, "nuvela-machine");
  EXPECT_NEAR(static_cast<double>(gnutls_x509_crt_get_activation_time(crt)), static_cast<double>(before - 24 * 3600), 5);
  EXPECT_NEAR(static_cast<double>(gnutls_x509_crt_get_expiration_time(crt)), static_cast<double>(before + 87600L * 3600),
              5);
  unsigned usage = 0;
  ASSERT_GE(gnutls_x509_crt_get_key_usage(crt, &usage, nullptr), 0);
  EXPECT_EQ(usage, static_cast<unsigned>(GNUTLS_KEY_DIGITAL_SIGNATURE));
  char oid[128];
  size_t oid_len = sizeof oid;
  ASSERT_EQ(gnutls_x509_crt_get_key_purpose_oid(crt, 0, oid, &oid_len, nullptr), 0);
  EXPECT_STREQ(oid, GNUTLS_KP_TLS_WWW_CLIENT);
  oid_len = sizeof oid;
  EXPECT_EQ(gnutls_x509_crt_get_key_purpose_oid(crt, 1, oid, &oid_len, nullptr), GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, nullptr), GNUTLS_PK_EDDSA_ED25519);
  // Self-signed by the machine key: the signature verifies with its own key.
  unsigned verify = 1;
  EXPECT_EQ(gnutls_x509_crt_verify(crt, &crt, 1, GNUTLS_VERIFY_ALLOW_UNSORTED_CHAIN, &verify), 0);
  EXPECT_EQ(verify, 0u);
  // Its public key is the machine key's.
  gnutls_datum_t x{}, y{};
  gnutls_ecc_curve_t curve;
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y), 0);
  EXPECT_EQ(crypto::Bytes(x.data, x.data + x.size), key->public_key());
  gnutls_free(x.data);
  gnutls_free(y.data);
  gnutls_x509_crt_deinit(crt);
}

}  // namespace
}  // namespace nv
