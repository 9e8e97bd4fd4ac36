// The ngtcp2 callback table of a connection, built in one place. Each entry
// is a trampoline that finds the Connection in ngtcp2's user data and calls
// the member that handles the event: stream events go to its Streams, the
// handshake's to the connection itself. ngtcp2 calls back only from inside
// calls made with the connection lock held (mostly the I/O thread's, also
// an application thread's that shuts a stream), so every handler runs with
// it held.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "p2p/quic_conn.h"

namespace nv::p2p::detail {
namespace {

Connection* Self(void* user_data) { return static_cast<Connection*>(user_data); }

int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* ud,
                   void*) {
  return Self(ud)->streams().OnRecvData(flags, id, data, len);
}
int AckedStreamData(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* ud, void*) {
  return Self(ud)->streams().OnAckedData(id, off, len);
}
int StreamOpen(ngtcp2_conn*, int64_t id, void* ud) { return Self(ud)->streams().OnOpen(id); }
int StreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) {
  return Self(ud)->streams().OnClose(id);
}
int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  return Self(ud)->streams().OnReset(id, code);
}
int ExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  return Self(ud)->streams().OnExtendMaxData(id);
}
int ExtendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* ud) {
  return Self(ud)->streams().OnExtendMaxLocalStreams();
}
int HandshakeCompleted(ngtcp2_conn*, void* ud) { return Self(ud)->OnHandshakeCompleted(); }
int HandshakeConfirmed(ngtcp2_conn*, void* ud) { return Self(ud)->OnHandshakeConfirmed(); }
int RecvStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  return Self(ud)->OnStatelessReset();
}

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }
int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  if (gnutls_rnd(GNUTLS_RND_NONCE, cid->data, cidlen) < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN) < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

}  // namespace

ngtcp2_callbacks Connection::Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Rand;
  cb.get_new_connection_id = GetNewConnectionId;
  cb.recv_stream_data = RecvStreamData;
  cb.acked_stream_data_offset = AckedStreamData;
  cb.stream_open = StreamOpen;
  cb.stream_close = StreamClose;
  cb.stream_reset = StreamReset;
  // No stream_stop_sending: the library calls it when *we* stop reading, not
  // when the peer does. A peer's STOP_SENDING makes the library reset our
  // sending side itself; the writer learns of it from the write loop.
  cb.extend_max_stream_data = ExtendMaxStreamData;
  cb.extend_max_local_streams_bidi = ExtendMaxLocalStreamsBidi;
  cb.handshake_completed = HandshakeCompleted;
  cb.handshake_confirmed = HandshakeConfirmed;
  cb.recv_stateless_reset = RecvStatelessReset;
  return cb;
}

}  // namespace nv::p2p::detail
