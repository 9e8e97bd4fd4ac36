// TLS 1.3 for a QUIC connection, with the peer judged by its certificate's
// fingerprint alone. Private to p2p; other units see quic_session.h.
//
// GnuTLS runs inside ngtcp2 (ngtcp2_crypto_gnutls): the connection hands
// `session()` to ngtcp2 and `Attach`es the ngtcp2 connection, through which
// the crypto layer finds its way back. Every call happens with the
// connection lock held.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "p2p/cert.h"

namespace nv::p2p::detail {

// The certificate and key this side presents, loaded once per connection
// and shared by every handshake it attempts.
class TlsCredentials {
 public:
  // An empty `cert.cert_pem` presents no certificate (which the peer
  // refuses).
  static Result<TlsCredentials> Load(const EphemeralCert& cert);
  gnutls_certificate_credentials_t get() const { return cred_.get(); }

 private:
  struct Free {
    void operator()(gnutls_certificate_credentials_t c) const { gnutls_certificate_free_credentials(c); }
  };
  explicit TlsCredentials(gnutls_certificate_credentials_t c) : cred_(c) {}
  std::unique_ptr<gnutls_certificate_credentials_st, Free> cred_;
};

// One TLS session (one handshake attempt) of a QUIC connection: TLS 1.3
// only, ALPN "nuvela-v1", and a verification that accepts exactly the
// certificate whose SHA-256 fingerprint is `pin`. The responder asks the
// initiator for a certificate.
class QuicTls {
 public:
  static Result<std::unique_ptr<QuicTls>> Create(const TlsCredentials& cred, bool server, std::string_view pin);
  ~QuicTls();
  QuicTls(const QuicTls&) = delete;
  QuicTls& operator=(const QuicTls&) = delete;

  // The session ngtcp2 drives.
  gnutls_session_t session() const { return session_; }
  // The ngtcp2 connection that drives this session.
  void Attach(ngtcp2_conn* conn) { conn_ = conn; }

  // True once the peer's certificate matched the pin.
  bool PeerVerified() const { return verified_; }
  // Why our own check refused the peer, if it did.
  const std::optional<Error>& Refusal() const { return refusal_; }
  // At the end of the handshake: a peer that presented no certificate was
  // never checked (GnuTLS lets an initiator omit it), so it is refused now.
  Result<void> RequireVerified();
  // The TLS alert that ends a failed handshake: ours when our own check
  // refused the peer, else the one the TLS layer chose (`reported`, 0 for
  // none), else bad_certificate.
  uint8_t CloseAlert(uint8_t reported) const;

  // The parameters in use, e.g. "(TLS1.3)-(ECDHE-SECP256R1)-...".
  std::string Description() const;
  // RFC 8446 section 7.5 exporter (the handshake must be complete).
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                    size_t length) const;

 private:
  explicit QuicTls(std::string pin);
  // GnuTLS's verification callback: compares the peer's leaf certificate
  // with the pin.
  int VerifyPeer();
  static int VerifyThunk(gnutls_session_t session);
  static ngtcp2_conn* ConnThunk(ngtcp2_crypto_conn_ref* ref);

  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};  // what the session's pointer leads to
  ngtcp2_conn* conn_ = nullptr;
  const std::string pin_;
  bool verified_ = false;
  std::optional<Error> refusal_;
};

}  // namespace nv::p2p::detail
