// The initiator's side of opening a connection: a QUIC client on the
// punched socket, aimed at the address the punch confirmed.
#include <gnutls/crypto.h>

#include "p2p/quic_conn.h"

namespace nv::p2p::detail {

Result<void> Connection::CreateClient(const sockaddr_storage& peer) {
  remote_ = peer;
  remote_len_ = peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = 18;
  if (gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, dcid.datalen) < 0 ||
      gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen) < 0) {
    return Fail(Error("random source failed"));
  }
  const ngtcp2_path path = PathTo(remote_, remote_len_);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  FillSettings(settings, params, remote_);
  const ngtcp2_callbacks cb = Callbacks(false);
  ngtcp2_conn* c = nullptr;
  int rv = ngtcp2_conn_client_new(&c, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return Fail(Errorf("creating QUIC client: {}", ngtcp2_strerror(rv)));
  InstallConn(c);
  return {};
}

}  // namespace nv::p2p::detail
