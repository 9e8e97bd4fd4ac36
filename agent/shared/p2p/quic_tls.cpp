/*
 * Sets up one GnuTLS session per handshake attempt and accepts the peer only if its certificate
 * has the pinned fingerprint. Credentials are loaded first and lent to each session; Create then
 * configures the session and stores in it a pointer to `ref_`, through which both ngtcp2 and the
 * static callbacks get back to the object. During the handshake GnuTLS calls the verification,
 * which leaves its verdict in `verified_` or `refusal_`. RequireVerified reads that verdict
 * afterwards, so it belongs after the handshake and before the peer is relied on.
 */
#include "p2p/quic_tls.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/log.h"

namespace nv::p2p::detail {
namespace {

Error Gnutls(int rc, std::string_view what) { return Errorf("{}: {}", what, gnutls_strerror(rc)); }

// TLS alerts we send when our own check refuses the peer.
constexpr uint8_t kAlertBadCertificate = 42;
constexpr uint8_t kAlertCertificateRequired = 116;

constexpr char kAlpn[] = "nuvela-v1";

}  // namespace

Result<TlsCredentials> TlsCredentials::Load(const EphemeralCert& cert) {
  gnutls_certificate_credentials_t raw = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&raw);
  if (rc < 0) return Fail(Gnutls(rc, "TLS credentials"));
  // Takes ownership at once, so the error return below frees `raw` too.
  TlsCredentials creds(raw);
  if (!cert.cert_pem.empty()) {
    gnutls_datum_t c{reinterpret_cast<uint8_t*>(const_cast<char*>(cert.cert_pem.data())),
                     static_cast<unsigned>(cert.cert_pem.size())};
    gnutls_datum_t k{const_cast<uint8_t*>(cert.key_pem.data()), static_cast<unsigned>(cert.key_pem.size())};
    rc = gnutls_certificate_set_x509_key_mem2(raw, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rc < 0) return Fail(Gnutls(rc, "loading TLS certificate"));
  }
  return creds;
}

QuicTls::QuicTls(std::string pin) : pin_(std::move(pin)) {
  // `ref_` holds this object's own address, so the object must stay where it was built; Create
  // hands it out by unique_ptr for that.
  ref_.get_conn = ConnThunk;
  ref_.user_data = this;
}

QuicTls::~QuicTls() {
  if (session_) gnutls_deinit(session_);
}

Result<std::unique_ptr<QuicTls>> QuicTls::Create(const TlsCredentials& cred, bool server, std::string_view pin) {
  std::unique_ptr<QuicTls> t(new QuicTls(std::string(pin)));
  int rc = gnutls_init(&t->session_, server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) : GNUTLS_CLIENT);
  if (rc < 0) return Fail(Gnutls(rc, "TLS session"));
  gnutls_session_t s = t->session_;
  // QUIC carries TLS 1.3 only and forbids the middlebox compatibility mode.
  rc = gnutls_priority_set_direct(s, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
  if (rc < 0) return Fail(Gnutls(rc, "TLS priorities"));
  // These helpers report plain failure rather than a GnuTLS code, hence the fixed message.
  rc = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rc != 0) return Fail(Error("configuring TLS for QUIC failed"));
  // ngtcp2's crypto layer expects the session's pointer to lead to the
  // connection; our verification finds this object through the same.
  gnutls_session_set_ptr(s, &t->ref_);
  // GnuTLS keeps a pointer to the credentials, not a copy: `cred` must outlive this session.
  rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get());
  if (rc < 0) return Fail(Gnutls(rc, "TLS credentials"));
  // The length leaves out the terminating NUL: sizeof is 10, so 9 bytes are offered. With the
  // mandatory flag, a peer without this protocol fails the handshake.
  gnutls_datum_t alpn{reinterpret_cast<uint8_t*>(const_cast<char*>(kAlpn)), sizeof kAlpn - 1};
  rc = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return Fail(Gnutls(rc, "TLS ALPN"));
  // The pin is the only judge of the peer's certificate: no chain, no name.
  // The responder asks for the initiator's certificate; a missing one is
  // refused once the handshake has run, with our own message.
  gnutls_session_set_verify_function(s, VerifyThunk);
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUEST);
  return t;
}

// Yields null until Attach has run, so Attach comes before ngtcp2 drives the handshake.
ngtcp2_conn* QuicTls::ConnThunk(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicTls*>(ref->user_data)->conn_; }

int QuicTls::VerifyThunk(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<QuicTls*>(ref->user_data)->VerifyPeer();
}

int QuicTls::VerifyPeer() {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
  if (!certs || n == 0) {
    refusal_ = Error("TOFU: no certificate presented");
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Only the first certificate, the peer's own, counts. The comparison is of text, so the pin must
  // be written exactly as CertFingerprint writes it.
  const std::string got = CertFingerprint({certs[0].data, certs[0].size});
  if (got != pin_) {
    refusal_ = Errorf("TOFU: invalid fingerprint\n  expected: {}\n  received: {}", pin_, got);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  verified_ = true;
  Debugf("[quic] ✓ peer certificate matches the pinned fingerprint");
  return 0;
}

Result<void> QuicTls::RequireVerified() {
  if (verified_) return {};
  // Keeps an earlier refusal, whose message names both fingerprints; a new one is stored so that
  // Refusal() reports it as well.
  if (!refusal_) refusal_ = Error("TOFU: no certificate presented");
  return Fail(*refusal_);
}

uint8_t QuicTls::CloseAlert(uint8_t reported) const {
  if (refusal_) return verified_ ? kAlertBadCertificate : kAlertCertificateRequired;
  return reported != 0 ? reported : kAlertBadCertificate;
}

std::string QuicTls::Description() const {
  // GnuTLS allocates the string, so it is copied and then freed; null becomes an empty
  // description.
  char* d = gnutls_session_get_desc(session_);
  std::string out = d ? d : "";
  gnutls_free(d);
  return out;
}

Result<std::vector<uint8_t>> QuicTls::ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                           size_t length) const {
  std::vector<uint8_t> out(length);
  // Both ends must pass the same label, context and length. TLS 1.3 mixes the length into the
  // derivation, so 16 bytes are not the first half of 32.
  int rc = gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length,
                              reinterpret_cast<char*>(out.data()));
  if (rc < 0) return Fail(Gnutls(rc, "exporting keying material"));
  return out;
}

}  // namespace nv::p2p::detail
