// The I/O thread and stream state of a QUIC connection. Every ngtcp2 and
// GnuTLS call happens with mu_ held: the I/O thread holds it while it reads,
// times out and writes packets; application threads hold it briefly to queue
// data, take data, or return flow-control credit, then wake the I/O thread
// through an eventfd.
#include "p2p/quic_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/log.h"

namespace nv::p2p::detail {
namespace {

// Per wake-up caps, so that one busy direction cannot starve timers or the
// other direction.
constexpr size_t kMaxReadPerWake = 256;
constexpr size_t kRecvBatch = 32;
constexpr size_t kMaxPacketsPerWrite = 64;
// Credit returned by readers is announced once this much has piled up (or
// when a reader runs dry), so that small reads do not cost a wake-up each.
constexpr size_t kCreditWakeBytes = 256 * 1024;
constexpr size_t kMaxUdpPayload = 65527;
constexpr int kStreamVecs = 16;
constexpr size_t kMaxCloseReason = 512;

ngtcp2_tstamp Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * NGTCP2_SECONDS + uint64_t(ts.tv_nsec);
}

Connection* Self(void* user_data) { return static_cast<Connection*>(user_data); }

int CbRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                     void* ud, void* sud) {
  return Self(ud)->OnRecvStreamData(flags, id, data, len, sud);
}
int CbAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* ud, void* sud) {
  return Self(ud)->OnAckedStreamData(id, off, len, sud);
}
int CbStreamOpen(ngtcp2_conn*, int64_t id, void* ud) { return Self(ud)->OnStreamOpen(id); }
int CbStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void* sud) {
  return Self(ud)->OnStreamClose(id, sud);
}
int CbStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void* sud) {
  return Self(ud)->OnStreamReset(id, code, sud);
}
int CbExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void* sud) {
  return Self(ud)->OnExtendMaxStreamData(id, sud);
}
int CbExtendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* ud) { return Self(ud)->OnExtendMaxLocalStreams(); }
int CbHandshakeCompleted(ngtcp2_conn*, void* ud) { return Self(ud)->OnHandshakeCompleted(); }
int CbHandshakeConfirmed(ngtcp2_conn*, void* ud) { return Self(ud)->OnHandshakeConfirmed(); }
int CbRecvStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  return Self(ud)->OnStatelessReset();
}
void CbRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }
int CbGetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  if (gnutls_rnd(GNUTLS_RND_NONCE, cid->data, cidlen) < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN) < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}
ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return Self(ref->user_data)->conn(); }
int VerifyCb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return Self(ref->user_data)->VerifyPeerCertificate(session);
}

}  // namespace

ngtcp2_callbacks Callbacks(bool server) {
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
  cb.rand = CbRand;
  cb.get_new_connection_id = CbGetNewConnectionId;
  cb.recv_stream_data = CbRecvStreamData;
  cb.acked_stream_data_offset = CbAckedStreamData;
  cb.stream_open = CbStreamOpen;
  cb.stream_close = CbStreamClose;
  cb.stream_reset = CbStreamReset;
  // No stream_stop_sending: the library calls it when *we* stop reading, not
  // when the peer does. A peer's STOP_SENDING makes the library reset our
  // sending side itself; the writer learns of it from the write path below.
  cb.extend_max_stream_data = CbExtendMaxStreamData;
  cb.extend_max_local_streams_bidi = CbExtendMaxLocalStreamsBidi;
  cb.handshake_completed = CbHandshakeCompleted;
  cb.handshake_confirmed = CbHandshakeConfirmed;
  cb.recv_stateless_reset = CbRecvStatelessReset;
  return cb;
}

namespace {

Error Gnutls(int rc, std::string_view what) { return Errorf("{}: {}", what, gnutls_strerror(rc)); }

std::string Reason(const ngtcp2_connection_close_error& cc) {
  return std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
}

// TLS alerts we send when our own check refuses the peer.
constexpr uint8_t kAlertBadCertificate = 42;
constexpr uint8_t kAlertCertificateRequired = 116;

}  // namespace

// ---------------------------------------------------------------- ByteQueue

void ByteQueue::Append(std::span<const uint8_t> p) {
  while (!p.empty()) {
    size_t used = (head_ + size_) - (chunks_.empty() ? 0 : (chunks_.size() - 1) * kChunk);
    if (chunks_.empty() || used == kChunk) {
      chunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kChunk));
      used = chunks_.size() == 1 ? head_ : 0;
      if (chunks_.size() == 1) head_ = used = 0;
    }
    const size_t n = std::min(kChunk - used, p.size());
    std::memcpy(chunks_.back().get() + used, p.data(), n);
    size_ += n;
    p = p.subspan(n);
  }
}

size_t ByteQueue::Take(std::span<uint8_t> dst) {
  size_t done = 0;
  while (done < dst.size() && size_ > 0) {
    const size_t n = std::min({dst.size() - done, size_, kChunk - head_});
    std::memcpy(dst.data() + done, chunks_.front().get() + head_, n);
    done += n;
    Drop(n);
  }
  return done;
}

void ByteQueue::Drop(size_t n) {
  n = std::min(n, size_);
  head_ += n;
  size_ -= n;
  while (head_ >= kChunk) {
    chunks_.pop_front();
    head_ -= kChunk;
  }
  if (size_ == 0 && chunks_.size() == 1) {
    // Keep the last chunk for reuse, starting afresh.
    head_ = 0;
  }
}

size_t ByteQueue::Vecs(size_t pos, ngtcp2_vec* v, size_t max) const {
  size_t count = 0;
  size_t abs = head_ + pos;
  size_t left = size_ > pos ? size_ - pos : 0;
  while (left > 0 && count < max) {
    const size_t ci = abs / kChunk;
    const size_t off = abs % kChunk;
    const size_t n = std::min(kChunk - off, left);
    v[count].base = chunks_[ci].get() + off;
    v[count].len = n;
    count++;
    abs += n;
    left -= n;
  }
  return count;
}

void ByteQueue::Clear() {
  chunks_.clear();
  head_ = size_ = 0;
}

// ---------------------------------------------------------------- setup

Connection::Connection(UniqueFd fd, QuicOptions opts, bool initiator)
    : fd_(std::move(fd)), opts_(ApplyDefaults(opts)), initiator_(initiator) {}

Connection::~Connection() {
  bool wait_close = false;
  {
    std::unique_lock lk(mu_);
    shutting_down_ = true;
    if (conn_ && !lost_) {
      if (!close_request_) close_request_.emplace(0, "");
      wait_close = true;
    }
  }
  if (io_.joinable()) {
    if (wait_close) {
      // Give the thread a moment to send the close, then make it stop.
      Wake();
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(2), [&] { return lost_.load(); });
    }
    io_.request_stop();
    Wake();
    io_.join();
  }
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<void> Connection::SetupTls(const EphemeralCert& cert, bool server) {
  int rc = gnutls_certificate_allocate_credentials(&cred_);
  if (rc < 0) return Fail(Gnutls(rc, "TLS credentials"));
  if (!cert.cert_pem.empty()) {
    gnutls_datum_t c{reinterpret_cast<uint8_t*>(const_cast<char*>(cert.cert_pem.data())),
                     static_cast<unsigned>(cert.cert_pem.size())};
    gnutls_datum_t k{const_cast<uint8_t*>(cert.key_pem.data()), static_cast<unsigned>(cert.key_pem.size())};
    rc = gnutls_certificate_set_x509_key_mem2(cred_, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rc < 0) return Fail(Gnutls(rc, "loading TLS certificate"));
  }
  return NewTlsSession(server);
}

bool Connection::RestartListening(const Error& why) {
  handshake_failure_ = why;
  ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  gnutls_deinit(tls_);
  tls_ = nullptr;
  tls_failure_.reset();
  peer_verified_ = false;
  stateless_reset_ = false;
  streams_.clear();
  accept_q_.clear();
  send_q_.clear();
  batch_len_ = 0;
  remote_ = {};
  remote_len_ = 0;
  auto fresh = NewTlsSession(true);
  if (!fresh) {
    handshake_failure_ = fresh.error();
    return false;
  }
  return true;
}

Result<void> Connection::NewTlsSession(bool server) {
  int rc = gnutls_init(&tls_, server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) : GNUTLS_CLIENT);
  if (rc < 0) return Fail(Gnutls(rc, "TLS session"));
  // QUIC carries TLS 1.3 only and forbids the middlebox compatibility mode.
  rc = gnutls_priority_set_direct(tls_, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
  if (rc < 0) return Fail(Gnutls(rc, "TLS priorities"));
  rc = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
              : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rc != 0) return Fail(Error("configuring TLS for QUIC failed"));
  conn_ref_.get_conn = GetConn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  rc = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rc < 0) return Fail(Gnutls(rc, "TLS credentials"));
  static constexpr char kAlpn[] = "nuvela-v1";
  gnutls_datum_t alpn{reinterpret_cast<uint8_t*>(const_cast<char*>(kAlpn)), sizeof kAlpn - 1};
  rc = gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return Fail(Gnutls(rc, "TLS ALPN"));
  // The pin is the only judge of the peer's certificate: no chain, no name.
  // The responder asks for the initiator's certificate; a missing one is
  // refused once the handshake has run, with our own message.
  gnutls_session_set_verify_function(tls_, VerifyCb);
  if (server) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUEST);
  return {};
}

void Connection::InstallConn(ngtcp2_conn* c) {
  conn_ = c;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, uint64_t(opts_.keep_alive.count()) * NGTCP2_MILLISECONDS);
}

void Connection::FillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  s.handshake_timeout = uint64_t(opts_.open_timeout.count()) * NGTCP2_MILLISECONDS;
  // Fixed windows: the initial ones are already the largest allowed.
  s.max_window = opts_.connection_window;
  s.max_stream_window = opts_.stream_window;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = opts_.stream_window;
  p.initial_max_stream_data_bidi_remote = opts_.stream_window;
  p.initial_max_stream_data_uni = opts_.stream_window;
  p.initial_max_data = opts_.connection_window;
  p.initial_max_streams_bidi = opts_.max_incoming_streams;
  p.initial_max_streams_uni = opts_.max_incoming_streams;
  p.max_idle_timeout = uint64_t(opts_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 7;
}

Result<void> Connection::Start(const sockaddr_storage& peer, const EphemeralCert& cert,
                               std::string_view fingerprint) {
  expected_fp_ = std::string(fingerprint);
  int fl = fcntl(fd_.get(), F_GETFL);
  if (fl < 0 || fcntl(fd_.get(), F_SETFL, fl | O_NONBLOCK) < 0) return Fail(LastErrno());
  // Bulk transfers need more than the default socket buffers; the kernel
  // caps what it grants, which is fine.
  int buf = 8 << 20;
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // Let the kernel hand over runs of datagrams from one sender in one read
  // (each run is split again below); without it, every packet costs a trip.
  int on = 1;
  gro_ = setsockopt(fd_.get(), IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  local_len_ = sizeof local_;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local_), &local_len_) < 0) return Fail(LastErrno());
  wake_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_fd_) return Fail(LastErrno());

  TRY(SetupTls(cert, !initiator_));
  if (initiator_) {
    remote_ = peer;
    remote_len_ = peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    TRY(CreateClient());
  }
  io_ = std::jthread([this](std::stop_token st) { Run(st); });
  if (initiator_) Wake();
  return {};
}

Result<void> Connection::WaitEstablished(Clock::time_point d, std::stop_token stop) {
  // Registered before taking the lock: it runs at once on this thread when
  // the stop came first.
  std::stop_callback wake(stop, [this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, d, [&] { return established_ || lost_ || stop.stop_requested(); });
  if (established_ && !lost_) return {};
  if (stop.stop_requested()) return Fail(kCanceled);
  if (lost_) return Fail(*end_);
  if (handshake_failure_) return Fail(*handshake_failure_);
  return Fail(kDeadlineExceeded);
}

// ---------------------------------------------------------------- I/O thread

void Connection::Wake() {
  if (wake_pending_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

void Connection::Run(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!lost_) {
    if (st.stop_requested()) {
      // The owner is going away without a close having gone out.
      shutting_down_ = true;
      Terminate(Error(kCanceled));
      break;
    }
    const ngtcp2_tstamp expiry = conn_ ? ngtcp2_conn_get_expiry(conn_) : UINT64_MAX;
    const ngtcp2_tstamp now = Now();
    timespec timeout{};
    timespec* tp = nullptr;
    if (expiry != UINT64_MAX) {
      const uint64_t wait = expiry > now ? expiry - now : 0;
      timeout.tv_sec = time_t(wait / NGTCP2_SECONDS);
      timeout.tv_nsec = long(wait % NGTCP2_SECONDS);
      tp = &timeout;
    }
    lk.unlock();
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    int pr = ppoll(fds, 2, tp, nullptr);
    lk.lock();
    if (pr < 0 && errno != EINTR) {
      shutting_down_ = true;
      Terminate(Error::FromErrno(errno, "poll"));
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_.get(), &v, sizeof v);
      wake_pending_.store(false);
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (fds[0].revents & POLLNVAL) {
        shutting_down_ = true;
        Terminate(Error(kClosedSocket));
        break;
      }
    }
    if (fds[0].revents & POLLIN) ReadPackets();
    if (lost_ || !conn_) continue;
    if (ngtcp2_conn_get_expiry(conn_) <= Now()) {
      int rv = ngtcp2_conn_handle_expiry(conn_, Now());
      // (A responder whose handshake fails goes back to listening, so the
      // loop goes on while the connection is not lost.)
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        Terminate(Error(kIdleTimeout));
        continue;
      }
      if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        Terminate(Error(kHandshakeTimeout));
        continue;
      }
      if (rv != 0) {
        FailWithLibError(rv, "timer");
        continue;
      }
    }
    if (close_request_) {
      shutting_down_ = true;
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_application_error(
          &cc, close_request_->first, reinterpret_cast<const uint8_t*>(close_request_->second.data()),
          close_request_->second.size());
      SendCloseAndTerminate(cc, Error::OfKind(kApplicationClose,
                                              fmt::format("Application error {:#x} (local): {}",
                                                          close_request_->first, close_request_->second)));
      break;
    }
    WritePackets();
  }
  cv_.notify_all();
}

void Connection::ReadPackets() {
  static thread_local std::vector<uint8_t> bufs(kRecvBatch * kMaxUdpPayload);
  sockaddr_storage addrs[kRecvBatch];
  iovec iovs[kRecvBatch];
  mmsghdr msgs[kRecvBatch];
  alignas(cmsghdr) uint8_t ctrl[kRecvBatch][CMSG_SPACE(sizeof(int))];
  size_t total = 0;
  while (total < kMaxReadPerWake && !lost_) {
    for (size_t i = 0; i < kRecvBatch; i++) {
      iovs[i] = {bufs.data() + i * kMaxUdpPayload, kMaxUdpPayload};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
    }
    int n = recvmmsg(fd_.get(), msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      if (n < 0 && errno == EBADF) {
        shutting_down_ = true;
        Terminate(Error(kClosedSocket));
      }
      return;
    }
    for (int i = 0; i < n && !lost_; i++) {
      const uint8_t* run = bufs.data() + size_t(i) * kMaxUdpPayload;
      const size_t run_len = msgs[i].msg_len;
      size_t seg = run_len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
        if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
          int v;
          std::memcpy(&v, CMSG_DATA(cm), sizeof v);
          if (v > 0) seg = size_t(v);
        }
      }
      for (size_t off = 0; off < run_len && !lost_; off += seg) {
        const uint8_t* pkt = run + off;
        const size_t len = std::min(seg, run_len - off);
        const socklen_t alen = msgs[i].msg_hdr.msg_namelen;
        if (!ReadOnePacket(pkt, len, addrs[i], alen)) return;
      }
    }
    total += size_t(n);
    if (size_t(n) < kRecvBatch) return;
  }
}

bool Connection::ReadOnePacket(const uint8_t* pkt, size_t len, sockaddr_storage& from, socklen_t alen) {
  if (!conn_) {
    if (!HandleFirstPacket(pkt, len, from, alen)) return true;
  }
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&local_);
  path.local.addrlen = local_len_;
  path.remote.addr = reinterpret_cast<sockaddr*>(&from);
  path.remote.addrlen = alen;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt, len, Now());
  if (rv == 0) return true;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    if (stateless_reset_) {
      Terminate(Error(kStatelessReset));
    } else if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      Terminate(Error::OfKind(kApplicationClose, fmt::format("Application error {:#x} (remote): {}",
                                                             cc.error_code, Reason(cc))));
    } else {
      std::string why = Reason(cc);
      Terminate(Error::OfKind(kTransportClose,
                              fmt::format("peer closed the connection: error {:#x}{}{}", cc.error_code,
                                          why.empty() ? "" : ": ", why)));
    }
    return false;
  }
  if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
    Terminate(Error(kVersionNegotiation));
    return false;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    Terminate(Error::OfKind(kTransportClose, "connection dropped"));
    return false;
  }
  if (rv == NGTCP2_ERR_CRYPTO || (rv == NGTCP2_ERR_CALLBACK_FAILURE && tls_failure_)) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    if (tls_failure_) alert = peer_verified_ ? kAlertBadCertificate : kAlertCertificateRequired;
    if (alert == 0) alert = kAlertBadCertificate;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    Error why = tls_failure_ ? *tls_failure_
                             : Error::OfKind(kTransportClose, fmt::format("TLS handshake failed (alert {})", alert));
    SendCloseAndTerminate(cc, why);
    return false;
  }
  FailWithLibError(rv, "reading packet");
  return false;
}

// How long a send waits for room in a full socket buffer before the packet
// is given up (loss recovery then resends its content).
constexpr int kSendRoomTries = 50;
constexpr int kSendRoomWaitMs = 10;

// Runs `send` (a sendto or sendmsg returning its result) until it goes
// through: interruptions are retried, and a full socket buffer is waited out
// (kSendRoomTries waits at most) rather than the packet lost to congestion
// control's guesswork. False otherwise, with errno from the last attempt.
template <class Send>
bool SendWaitingForRoom(int fd, Send send) {
  for (int tries = 0; tries < kSendRoomTries;) {
    if (send() >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, kSendRoomWaitMs);
    tries++;
  }
  return false;
}

void Connection::SendPacket(const ngtcp2_path& path, const uint8_t* data, size_t len) {
  // A packet that does not go (an unreachable network, an ICMP error
  // reported late, a buffer that stayed full) counts as lost: the loss
  // recovery and the idle timer decide.
  (void)SendWaitingForRoom(fd_.get(),
                           [&] { return ::sendto(fd_.get(), data, len, 0, path.remote.addr, path.remote.addrlen); });
}

void Connection::FlushBatch() {
  if (batch_len_ == 0) return;
  const auto* to = reinterpret_cast<const sockaddr*>(&batch_to_);
  if (gso_ && batch_len_ > batch_seg_) {
    iovec iov{batch_.data(), batch_len_};
    alignas(cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = batch_to_len_;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t seg = uint16_t(batch_seg_);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    if (SendWaitingForRoom(fd_.get(), [&] { return ::sendmsg(fd_.get(), &msg, 0); })) {
      batch_len_ = 0;
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      batch_len_ = 0;
      return;
    }
    // No segmentation offload here (or the path refused it): one by one.
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) gso_ = false;
  }
  ngtcp2_path path{};
  path.remote.addr = const_cast<sockaddr*>(to);
  path.remote.addrlen = batch_to_len_;
  for (size_t off = 0; off < batch_len_; off += batch_seg_) {
    SendPacket(path, batch_.data() + off, std::min(batch_seg_, batch_len_ - off));
  }
  batch_len_ = 0;
}

void Connection::WritePackets() {
  if (!conn_ || lost_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const size_t payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const size_t max_pkts =
      std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / std::max<size_t>(payload, 1), 1, kMaxPacketsPerWrite);
  // One segmentation-offload send carries at most 64 KiB.
  constexpr size_t kMaxBatchBytes = 65000;
  if (batch_.size() < kMaxBatchBytes + payload) batch_.resize(kMaxBatchBytes + payload);
  const ngtcp2_tstamp ts = Now();
  size_t pkts = 0;
  ngtcp2_vec vecs[kStreamVecs];

  for (;;) {
    // The next stream with something to send, in turn. While the peer's
    // connection window is shut, streams stay queued and only control
    // frames go out.
    std::shared_ptr<StreamState> s;
    const bool conn_blocked = ngtcp2_conn_get_max_data_left(conn_) == 0;
    while (!send_q_.empty()) {
      auto it = streams_.find(send_q_.front());
      if (it != streams_.end() && !it->second->closed && !it->second->data_blocked && it->second->HasDataToSend()) {
        const bool only_fin = it->second->acked + it->second->sbuf.size() == it->second->sent;
        if (!conn_blocked || only_fin) s = it->second;
        break;
      }
      if (it != streams_.end()) it->second->queued = false;
      send_q_.pop_front();
    }
    int64_t sid = -1;
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    size_t unsent = 0;
    if (s) {
      sid = s->id;
      const size_t pos = size_t(s->sent - s->acked);
      nvec = s->sbuf.Vecs(pos, vecs, kStreamVecs);
      for (size_t i = 0; i < nvec; i++) unsent += vecs[i].len;
      if (s->fin_queued && s->acked + s->sbuf.size() == s->sent + unsent) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    uint8_t* out = batch_.data() + batch_len_;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, payload, &ndatalen, flags, sid, vecs, nvec, ts);
    if (s && ndatalen >= 0) {
      s->sent += uint64_t(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && size_t(ndatalen) == unsent) s->fin_sent = true;
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->data_blocked = true;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Our side was shut without us: the peer asked us to stop sending.
        if (!s->fin_sent && !s->write_canceled && !s->write_error) {
          s->write_error = Error(kStreamStopped);
          s->sbuf.Clear();
          s->acked = s->sent;
          s->wcv.notify_all();
        }
        s->queued = false;
        send_q_.pop_front();
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      FlushBatch();
      FailWithLibError(int(nwrite), "writing packet");
      return;
    }
    if (nwrite == 0) break;  // nothing more, or limited by congestion control
    const auto* remote = ps.path.remote.addr;
    const bool same_dest = batch_len_ == 0 || (ps.path.remote.addrlen == batch_to_len_ &&
                                               std::memcmp(remote, &batch_to_, batch_to_len_) == 0);
    if (batch_len_ > 0 && (!same_dest || size_t(nwrite) > batch_seg_)) {
      // This packet cannot join the run: send the run, start a new one.
      const size_t run = batch_len_;
      FlushBatch();
      std::memmove(batch_.data(), batch_.data() + run, size_t(nwrite));
    }
    if (batch_len_ == 0) {
      batch_seg_ = size_t(nwrite);
      std::memcpy(&batch_to_, remote, ps.path.remote.addrlen);
      batch_to_len_ = ps.path.remote.addrlen;
    }
    batch_len_ += size_t(nwrite);
    // A short packet ends a run; so does a full batch.
    if (size_t(nwrite) < batch_seg_ || batch_len_ + payload > kMaxBatchBytes) FlushBatch();
    // Let the next stream have the next packet.
    if (s && !send_q_.empty() && send_q_.front() == s->id) {
      send_q_.pop_front();
      send_q_.push_back(s->id);
    }
    if (++pkts >= max_pkts) {
      // More may be waiting: come back at once after timers and reads.
      if (!send_q_.empty()) Wake();
      break;
    }
  }
  FlushBatch();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

void Connection::FailWithLibError(int rv, std::string_view where) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  SendCloseAndTerminate(cc, Error::OfKind(kTransportClose, fmt::format("QUIC {}: {}", where, ngtcp2_strerror(rv))));
}

void Connection::SendCloseAndTerminate(const ngtcp2_connection_close_error& cc, Error why) {
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::vector<uint8_t> buf(kMaxUdpPayload);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(),
                                                        ngtcp2_conn_get_max_tx_udp_payload_size(conn_), &cc, Now());
    // Sent a few times over: the peer gets no other chance to learn the
    // code and reason, and a lost close would leave it waiting for the idle
    // time-out.
    for (int i = 0; n > 0 && i < 3; i++) SendPacket(ps.path, buf.data(), size_t(n));
  }
  Terminate(std::move(why));
}

void Connection::Terminate(Error why) {
  if (lost_) return;
  // A responder's handshake that fails (a stranger's dial, a wrong or
  // missing certificate) does not end the wait for the peer: the socket goes
  // back to listening until the open time-out, which then reports this
  // failure.
  if (!initiator_ && !established_ && conn_ && !shutting_down_ && RestartListening(why)) return;
  end_ = std::move(why);
  lost_ = true;
  for (auto& [id, s] : streams_) {
    s->rcv.notify_all();
    s->wcv.notify_all();
  }
  cv_.notify_all();
  accept_cv_.notify_all();
}

// ---------------------------------------------------------------- callbacks

std::shared_ptr<StreamState> Connection::Find(int64_t id, void* sud) {
  (void)sud;
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

int Connection::OnRecvStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len, void* sud) {
  auto s = Find(id, sud);
  if (!s || s->read_canceled) {
    // A stream nobody reads (unidirectional, or abandoned): give the credit
    // straight back so the connection window does not shrink.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  if (len) s->rbuf.Append({data, len});
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->rcv.notify_one();
  return 0;
}

int Connection::OnAckedStreamData(int64_t id, uint64_t offset, uint64_t len, void* sud) {
  auto s = Find(id, sud);
  if (!s) return 0;
  const uint64_t end = offset + len;
  if (end > s->acked) {
    s->sbuf.Drop(size_t(end - s->acked));
    s->acked = end;
    s->wcv.notify_all();
  }
  return 0;
}

int Connection::OnStreamOpen(int64_t id) {
  auto s = std::make_shared<StreamState>(id);
  if (id & 0x2) {
    // Unidirectional streams carry nothing in this protocol; their data is
    // dropped and credited back.
    return 0;
  }
  streams_[id] = s;
  accept_q_.push_back(s);
  accept_cv_.notify_all();
  return 0;
}

int Connection::OnStreamClose(int64_t id, void* sud) {
  if (!ngtcp2_conn_is_local_stream(conn_, id)) {
    // ngtcp2 leaves it to us to give the peer its stream back.
    if (id & 0x2) {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    }
  }
  auto s = Find(id, sud);
  if (!s) return 0;
  s->closed = true;
  // Data still unacknowledged when a stream closes early is never acked.
  s->sbuf.Clear();
  s->acked = s->sent;
  if (!s->fin_received && !s->read_error && !s->read_canceled) s->read_error = Error(kStreamReset);
  if (!s->fin_sent && !s->write_error && !s->write_canceled) s->write_error = Error(kStreamStopped);
  s->rcv.notify_all();
  s->wcv.notify_all();
  if (s->handle_dropped) streams_.erase(id);
  return 0;
}

int Connection::OnStreamReset(int64_t id, uint64_t code, void* sud) {
  auto s = Find(id, sud);
  if (!s) return 0;
  if (!s->fin_received || s->rbuf.size() > 0) {
    s->read_error = Error::OfKind(kStreamReset, fmt::format("stream reset by peer (code {})", code));
  }
  // Bytes the reader will never take are credited back.
  ngtcp2_conn_extend_max_offset(conn_, s->rbuf.size());
  s->rbuf.Clear();
  s->rcv.notify_all();
  return 0;
}

int Connection::OnExtendMaxStreamData(int64_t id, void* sud) {
  auto s = Find(id, sud);
  if (!s) return 0;
  s->data_blocked = false;
  if (s->HasDataToSend() && !s->queued) {
    s->queued = true;
    send_q_.push_back(id);
  }
  return 0;
}

int Connection::OnExtendMaxLocalStreams() {
  cv_.notify_all();
  return 0;
}

int Connection::OnHandshakeCompleted() {
  if (!peer_verified_) {
    // The peer sent no certificate (the TLS layer lets an initiator omit
    // it): nothing to pin against.
    if (!tls_failure_) tls_failure_ = Error("TOFU: no certificate presented");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (!initiator_) {
    established_ = true;
    cv_.notify_all();
  }
  return 0;
}

int Connection::OnHandshakeConfirmed() {
  // The initiator waits for the responder's confirmation, so that a
  // responder that refuses our certificate fails our dial too.
  established_ = true;
  cv_.notify_all();
  return 0;
}

int Connection::OnStatelessReset() {
  stateless_reset_ = true;
  return 0;
}

int Connection::VerifyPeerCertificate(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    tls_failure_ = Error("TOFU: no certificate presented");
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  const std::string got = CertFingerprint({certs[0].data, certs[0].size});
  if (got != expected_fp_) {
    tls_failure_ = Errorf("TOFU: invalid fingerprint\n  expected: {}\n  received: {}", expected_fp_, got);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  peer_verified_ = true;
  Logf("[quic] ✓ TOFU verified");
  return 0;
}

// ---------------------------------------------------------------- streams

Error Connection::StreamConnError() const { return end_ ? *end_ : Error(kClosedSocket); }

void Connection::ExtendWindows(StreamState& s, size_t n) {
  if (!conn_ || lost_ || n == 0) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  s.credit += n;
  if (s.credit >= kCreditWakeBytes || s.rbuf.size() == 0) {
    s.credit = 0;
    Wake();
  }
}

Result<std::shared_ptr<StreamState>> Connection::OpenStream(Deadline d) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (lost_) return Fail(StreamConnError());
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(id);
      streams_[id] = s;
      return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return Fail(Errorf("opening stream: {}", ngtcp2_strerror(rv)));
    bool ok = d ? cv_.wait_until(lk, *d, [&] { return lost_ || ngtcp2_conn_get_streams_bidi_left(conn_) > 0; })
                : (cv_.wait(lk, [&] { return lost_ || ngtcp2_conn_get_streams_bidi_left(conn_) > 0; }), true);
    if (!ok) return Fail(kDeadlineExceeded);
  }
}

Result<std::shared_ptr<StreamState>> Connection::AcceptStream(Deadline d, std::stop_token st) {
  std::unique_lock lk(mu_);
  std::condition_variable_any& cv = accept_cv_;
  auto ready = [&] { return lost_ || !accept_q_.empty(); };
  bool ok = d ? cv.wait_until(lk, st, *d, ready) : cv.wait(lk, st, ready);
  if (!accept_q_.empty()) {
    auto s = accept_q_.front();
    accept_q_.pop_front();
    return s;
  }
  if (lost_) return Fail(StreamConnError());
  if (st.stop_requested()) return Fail(kCanceled);
  (void)ok;
  return Fail(kDeadlineExceeded);
}

Result<size_t> Connection::Read(StreamState& s, std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  std::unique_lock lk(mu_);
  for (;;) {
    if (s.read_canceled) return Fail(kStreamReadCanceled);
    if (s.rbuf.size() > 0) {
      size_t n = s.rbuf.Take(buf);
      ExtendWindows(s, n);
      return n;
    }
    if (s.read_error) return Fail(*s.read_error);
    if (s.fin_received) return 0;
    if (lost_) return Fail(StreamConnError());
    if (s.read_deadline && Clock::now() >= *s.read_deadline) return Fail(kDeadlineExceeded);
    auto ready = [&] {
      return s.rbuf.size() > 0 || s.read_error || s.fin_received || s.read_canceled || lost_ ||
             (s.read_deadline && Clock::now() >= *s.read_deadline);
    };
    if (s.read_deadline) {
      s.rcv.wait_until(lk, *s.read_deadline, ready);
    } else {
      s.rcv.wait(lk, ready);
    }
  }
}

Result<void> Connection::Write(StreamState& s, std::span<const uint8_t> data) {
  std::unique_lock lk(mu_);
  while (true) {
    if (s.write_error) return Fail(*s.write_error);
    if (lost_) return Fail(StreamConnError());
    if (s.write_canceled || s.fin_queued || s.closed) return Fail(kStreamWriteClosed);
    if (data.empty()) return {};
    if (s.write_deadline && Clock::now() >= *s.write_deadline) return Fail(kDeadlineExceeded);
    const size_t room = s.sbuf.size() < opts_.send_buffer ? opts_.send_buffer - s.sbuf.size() : 0;
    if (room > 0) {
      const size_t n = std::min(room, data.size());
      s.sbuf.Append(data.first(n));
      data = data.subspan(n);
      if (!s.queued) {
        s.queued = true;
        send_q_.push_back(s.id);
      }
      Wake();
      continue;
    }
    auto ready = [&] {
      return s.sbuf.size() < opts_.send_buffer || s.write_error || lost_ || s.write_canceled || s.closed ||
             (s.write_deadline && Clock::now() >= *s.write_deadline);
    };
    if (s.write_deadline) {
      s.wcv.wait_until(lk, *s.write_deadline, ready);
    } else {
      s.wcv.wait(lk, ready);
    }
  }
}

Result<void> Connection::CloseWrite(StreamState& s) {
  std::unique_lock lk(mu_);
  if (s.fin_queued) return {};
  if (s.write_error) return Fail(*s.write_error);
  if (lost_) return Fail(StreamConnError());
  if (s.write_canceled || s.closed) return Fail(kStreamWriteClosed);
  s.fin_queued = true;
  if (!s.queued) {
    s.queued = true;
    send_q_.push_back(s.id);
  }
  Wake();
  return {};
}

void Connection::CancelWrite(StreamState& s, uint64_t code) {
  std::unique_lock lk(mu_);
  if (s.write_canceled || s.fin_sent) return;
  s.write_canceled = true;
  if (conn_ && !lost_ && !s.closed) {
    ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
    Wake();
  }
  s.wcv.notify_all();
}

void Connection::CancelRead(StreamState& s, uint64_t code) {
  std::unique_lock lk(mu_);
  if (s.read_canceled) return;
  s.read_canceled = true;
  if (conn_ && !lost_) {
    if (!s.closed && !s.fin_received) ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
    ngtcp2_conn_extend_max_offset(conn_, s.rbuf.size());
    Wake();
  }
  s.rbuf.Clear();
  s.rcv.notify_all();
}

void Connection::DropHandle(StreamState& s) {
  const bool write_done = [&] {
    std::lock_guard lk(mu_);
    return s.fin_queued || s.write_canceled || s.write_error || s.closed;
  }();
  if (!write_done) CancelWrite(s, 0);
  bool read_done;
  {
    std::lock_guard lk(mu_);
    read_done = (s.fin_received && s.rbuf.size() == 0) || s.read_canceled || s.read_error || s.closed;
  }
  if (!read_done) CancelRead(s, 0);
  std::lock_guard lk(mu_);
  s.handle_dropped = true;
  if (s.closed || lost_) streams_.erase(s.id);
}

void Connection::SetDeadline(StreamState& s, Deadline d, bool read) {
  std::lock_guard lk(mu_);
  if (read) {
    s.read_deadline = d;
    s.rcv.notify_all();
  } else {
    s.write_deadline = d;
    s.wcv.notify_all();
  }
}

// ---------------------------------------------------------------- session

void Connection::Close(uint64_t code, std::string_view reason) {
  std::unique_lock lk(mu_);
  if (lost_) return;
  shutting_down_ = true;
  if (!conn_) {
    Terminate(Error::OfKind(kApplicationClose, fmt::format("Application error {:#x} (local): {}", code, reason)));
    return;
  }
  // The reason travels in one packet with the close; a longer text would
  // keep the close from being sent at all.
  if (!close_request_) close_request_.emplace(code, std::string(reason.substr(0, kMaxCloseReason)));
  Wake();
  cv_.wait_for(lk, std::chrono::seconds(2), [&] { return lost_.load(); });
}

std::optional<Error> Connection::CloseError() const {
  std::lock_guard lk(mu_);
  return end_;
}

bool Connection::WaitLost(Deadline d) const {
  std::unique_lock lk(mu_);
  auto ready = [&] { return lost_.load(); };
  if (d) return cv_.wait_until(lk, *d, ready);
  cv_.wait(lk, ready);
  return true;
}

std::string Connection::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return AddrString(remote_);
}

std::string Connection::TlsDescription() const {
  std::lock_guard lk(mu_);
  if (!tls_) return "";
  char* d = gnutls_session_get_desc(tls_);
  std::string out = d ? d : "";
  gnutls_free(d);
  return out;
}

Result<std::vector<uint8_t>> Connection::ExportKeyingMaterial(std::string_view label,
                                                              std::span<const uint8_t> context,
                                                              size_t length) const {
  std::lock_guard lk(mu_);
  if (!tls_ || !established_) return Fail(Error("exporting keying material: handshake not complete"));
  std::vector<uint8_t> out(length);
  int rc = gnutls_prf_rfc5705(tls_, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length,
                              reinterpret_cast<char*>(out.data()));
  if (rc < 0) return Fail(Gnutls(rc, "exporting keying material"));
  return out;
}

}  // namespace nv::p2p::detail
