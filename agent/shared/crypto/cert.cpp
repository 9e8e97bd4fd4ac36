/*
 * Creates private keys, builds self-signed certificates around them and computes public-key pins,
 * holding no state between calls. A key travels between the public functions as PEM text: each one
 * that takes a key parses it afresh into a GnuTLS object, works on that and exports the result
 * into buffers of its own. GnuTLS objects sit in owning wrappers as soon as they are initialised,
 * so an early return through TRY or Fail releases whatever was built so far. Both pin functions
 * end in the same hashing step, so a key and a certificate made from it give the same pin.
 */
#include "crypto/cert.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>
#include <type_traits>

namespace nv {
namespace {

Error GnutlsError(int rc) { return Error(gnutls_strerror(rc)); }

// Data GnuTLS allocated for us: wiped (it may be a key) and handed back.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  Datum() = default;
  // Two copies would both free the same buffer, so a Datum stays where it was declared and callers
  // copy the bytes out.
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
  ~Datum() {
    if (d.data) {
      // Wiping has to come before the free, since gnutls_free does not clear the memory it
      // releases.
      crypto::Wipe(d.data, d.size);
      gnutls_free(d.data);
    }
  }
  std::span<const uint8_t> span() const { return {d.data, d.size}; }
};

// The deinit function is a template argument, so the deleter carries no data. unique_ptr skips it
// for a null pointer.
template <typename T, void (*Deinit)(T)>
struct Deleter {
  void operator()(T p) const { Deinit(p); }
};
using X509Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>,
                                Deleter<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>>;
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, Deleter<gnutls_x509_crt_t, gnutls_x509_crt_deinit>>;
using Pubkey = std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, Deleter<gnutls_pubkey_t, gnutls_pubkey_deinit>>;
using Privkey = std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, Deleter<gnutls_privkey_t, gnutls_privkey_deinit>>;

// Borrows the bytes without copying, so they must outlive the GnuTLS call. The const_cast is there
// only because gnutls_datum_t has no const form; the imports that use it just read.
gnutls_datum_t View(std::span<const uint8_t> s) {
  return {const_cast<unsigned char*>(s.data()), static_cast<unsigned>(s.size())};
}

Result<X509Key> NewKey() {
  // The raw handle has no value until init succeeds, so it goes into the owning wrapper only after
  // the check.
  gnutls_x509_privkey_t raw;
  if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) return Fail(GnutlsError(rc));
  return X509Key(raw);
}

// Imports a PEM private key, PKCS #8 or the algorithm's own encoding.
Result<X509Key> ImportPrivateKey(std::string_view pem) {
  auto key = TRY(NewKey());
  gnutls_datum_t d = View(crypto::AsBytes(pem));
  // The null password means an encrypted PEM key is refused rather than prompted for.
  if (int rc = gnutls_x509_privkey_import2(key.get(), &d, GNUTLS_X509_FMT_PEM, nullptr, 0); rc < 0)
    return Fail(GnutlsError(rc));
  return key;
}

KeyAlgorithm AlgorithmOf(gnutls_x509_privkey_t key) {
  switch (gnutls_x509_privkey_get_pk_algorithm(key)) {
    case GNUTLS_PK_EDDSA_ED25519:
      return KeyAlgorithm::kEd25519;
    case GNUTLS_PK_ECDSA:
      return KeyAlgorithm::kEcdsaP256;
    default:
      return KeyAlgorithm::kOther;
  }
}

// Copies the bytes into a SecretBytes; the Datum still owns its own copy and wipes it when it goes
// out of scope.
crypto::SecretBytes Secret(const Datum& d) { return crypto::SecretBytes(crypto::Bytes(d.d.data, d.d.data + d.d.size)); }

Result<std::string> PubkeyPin(gnutls_pubkey_t pub) {
  Datum der;
  // The DER export of a GnuTLS public key is the whole SubjectPublicKeyInfo, algorithm identifier
  // included, so the pin covers the key type as well as the key bits.
  if (int rc = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &der.d); rc < 0) return Fail(GnutlsError(rc));
  return crypto::HexEncode(crypto::Sha256(der.span()));
}

}  // namespace

Result<crypto::SecretBytes> GeneratePrivateKey(KeyAlgorithm alg) {
  auto key = TRY(NewKey());
  gnutls_pk_algorithm_t pk;
  unsigned bits;
  switch (alg) {
    case KeyAlgorithm::kEd25519:
      pk = GNUTLS_PK_EDDSA_ED25519;
      // Encoding the curve in the bits argument makes GnuTLS generate on exactly that curve
      // instead of choosing one from a size.
      bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519);
      break;
    case KeyAlgorithm::kEcdsaP256:
      pk = GNUTLS_PK_ECDSA;
      bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
      break;
    default:
      // kOther ends here, before pk and bits could be read without a value.
      return Fail(Error("generating key: unsupported algorithm"));
  }
  if (int rc = gnutls_x509_privkey_generate(key.get(), pk, bits, 0); rc < 0)
    return Fail(Wrapf(GnutlsError(rc), "generating key: {}"));
  Datum out;
  int rc = alg == KeyAlgorithm::kEd25519
               ? gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out.d)
               : gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_PEM, &out.d);
  if (rc < 0) return Fail(Wrapf(GnutlsError(rc), "exporting key: {}"));
  return Secret(out);
}

Result<PrivateKeyInfo> InspectPrivateKey(std::string_view pem) {
  auto key = TRY(ImportPrivateKey(pem));
  PrivateKeyInfo info;
  // The algorithm is read from the parsed key, not from the PEM label, so PKCS #8 and the older
  // encodings are classified alike.
  info.algorithm = AlgorithmOf(key.get());
  Datum out;
  if (int rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out.d);
      rc < 0)
    return Fail(GnutlsError(rc));
  info.pkcs8_pem = Secret(out);
  if (info.algorithm == KeyAlgorithm::kEd25519) {
    gnutls_ecc_curve_t curve;
    // k receives the private half, which this function does not return; keeping it in a Datum gets
    // it wiped on the way out.
    Datum x, k;
    if (int rc = gnutls_x509_privkey_export_ecc_raw(key.get(), &curve, &x.d, nullptr, &k.d); rc < 0)
      return Fail(GnutlsError(rc));
    info.public_key.assign(x.d.data, x.d.data + x.d.size);
  }
  return info;
}

Result<TlsCredential> SelfSignedCert(std::string_view key_pem, const SelfSignedOptions& opts) {
  auto key = TRY(ImportPrivateKey(key_pem));
  gnutls_x509_crt_t raw;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return Fail(GnutlsError(rc));
  Crt crt(raw);
  // Turns a GnuTLS return code into a Result, so every step below can leave through TRY with the
  // same message prefix.
  auto check = [](int rc) -> Result<void> {
    if (rc < 0) return Fail(Wrapf(GnutlsError(rc), "building certificate: {}"));
    return {};
  };
  // Writes the value to both subject and issuer, which keeps the two names identical as a
  // self-signed certificate needs. An empty value adds no attribute at all.
  auto set_dn = [&](const char* oid, const std::string& value) -> Result<void> {
    if (value.empty()) return {};
    auto len = static_cast<unsigned>(value.size());
    TRY(check(gnutls_x509_crt_set_dn_by_oid(crt.get(), oid, 0, value.data(), len)));
    return check(gnutls_x509_crt_set_issuer_dn_by_oid(crt.get(), oid, 0, value.data(), len));
  };
  // One clock reading serves both ends of the validity period. With the default options it runs
  // from now - 86400 to now + 315360000 seconds.
  const time_t now = ::time(nullptr);
  const unsigned char serial = 1;
  TRY(check(gnutls_x509_crt_set_version(crt.get(), 3)));
  TRY(check(gnutls_x509_crt_set_serial(crt.get(), &serial, 1)));
  TRY(set_dn(GNUTLS_OID_X520_ORGANIZATION_NAME, opts.organization));
  TRY(set_dn(GNUTLS_OID_X520_COMMON_NAME, opts.common_name));
  TRY(check(gnutls_x509_crt_set_activation_time(crt.get(), now - opts.valid_before.count())));
  TRY(check(gnutls_x509_crt_set_expiration_time(crt.get(), now + opts.valid_for.count())));
  TRY(check(gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE)));
  if (opts.client_auth) TRY(check(gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_CLIENT, 0)));
  if (opts.server_auth) TRY(check(gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0)));
  TRY(check(gnutls_x509_crt_set_key(crt.get(), key.get())));
  // EdDSA signs the message itself; GnuTLS wants SHA-512 named for it.
  gnutls_digest_algorithm_t dig = AlgorithmOf(key.get()) == KeyAlgorithm::kEd25519 ? GNUTLS_DIG_SHA512 : GNUTLS_DIG_SHA256;
  // Signing comes after every setter because the signature covers all the fields; a field changed
  // later would not match it. The certificate is passed as its own issuer.
  TRY(check(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), dig, 0)));

  TlsCredential out;
  {
    Datum pem;
    TRY(check(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &pem.d)));
    out.cert_pem.assign(reinterpret_cast<const char*>(pem.d.data), pem.d.size);
  }
  {
    Datum der;
    TRY(check(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der.d)));
    out.cert_der.assign(der.d.data, der.d.data + der.d.size);
  }
  // The caller's PEM is kept byte for byte rather than exported again, so its encoding does not
  // change.
  out.key_pem = crypto::SecretBytes(crypto::Bytes(key_pem.begin(), key_pem.end()));
  return out;
}

Result<std::string> KeyPin(std::string_view key_pem) {
  auto key = TRY(ImportPrivateKey(key_pem));
  gnutls_privkey_t rawp;
  if (int rc = gnutls_privkey_init(&rawp); rc < 0) return Fail(GnutlsError(rc));
  // The abstract key refers to the X.509 key instead of copying it. Locals are destroyed in
  // reverse order, so `key`, declared first, outlives `priv`.
  Privkey priv(rawp);
  if (int rc = gnutls_privkey_import_x509(priv.get(), key.get(), 0); rc < 0) return Fail(GnutlsError(rc));
  gnutls_pubkey_t rawpub;
  if (int rc = gnutls_pubkey_init(&rawpub); rc < 0) return Fail(GnutlsError(rc));
  Pubkey pub(rawpub);
  if (int rc = gnutls_pubkey_import_privkey(pub.get(), priv.get(), 0, 0); rc < 0) return Fail(GnutlsError(rc));
  return PubkeyPin(pub.get());
}

// Only the public key matters to the result: names, dates and signature are not checked, and a
// renewed certificate with the same key keeps its pin.
Result<std::string> SpkiPin(std::span<const uint8_t> cert_der) {
  gnutls_x509_crt_t raw;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return Fail(GnutlsError(rc));
  Crt crt(raw);
  gnutls_datum_t d = View(cert_der);
  if (int rc = gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_DER); rc < 0) return Fail(GnutlsError(rc));
  gnutls_pubkey_t rawpub;
  if (int rc = gnutls_pubkey_init(&rawpub); rc < 0) return Fail(GnutlsError(rc));
  Pubkey pub(rawpub);
  if (int rc = gnutls_pubkey_import_x509(pub.get(), crt.get(), 0); rc < 0) return Fail(GnutlsError(rc));
  return PubkeyPin(pub.get());
}

}  // namespace nv
