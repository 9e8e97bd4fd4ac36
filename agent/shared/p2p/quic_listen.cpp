// The responder's side of opening a connection: the socket is watched until
// the first packet that can open a QUIC connection arrives (late punch
// datagrams and strays are skipped), and a server connection is built for
// its sender. Whoever it is, the fingerprint check decides.
#include <gnutls/crypto.h>

#include "p2p/quic_conn.h"

namespace nv::p2p::detail {

Result<void> Connection::CreateServer(const ngtcp2_pkt_hd& hd, const sockaddr_storage& from, socklen_t fromlen) {
  remote_ = from;
  remote_len_ = fromlen;
  ngtcp2_cid scid;
  scid.datalen = 18;
  if (gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen) < 0) return Fail(Error("random source failed"));
  const ngtcp2_path path = PathTo(remote_, remote_len_);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  FillSettings(settings, params, remote_);
  params.original_dcid = hd.dcid;
  const ngtcp2_callbacks cb = Callbacks(true);
  ngtcp2_conn* c = nullptr;
  int rv = ngtcp2_conn_server_new(&c, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return Fail(Errorf("creating QUIC server: {}", ngtcp2_strerror(rv)));
  InstallConn(c);
  return {};
}

bool Connection::HandleFirstPacket(const RxPacket& p) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, p.bytes.data(), p.bytes.size()) != 0) return false;
  auto made = CreateServer(hd, *p.from, p.fromlen);
  if (!made) {
    Terminate(made.error());
    return false;
  }
  return true;
}

}  // namespace nv::p2p::detail
