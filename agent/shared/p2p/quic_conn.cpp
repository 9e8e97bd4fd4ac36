// The connection core: set-up, the end of the connection (from either
// side, or a responder's failed handshake that goes back to listening), and
// what the session asks of it. See quic_conn.h for the locking rule.
#include "p2p/quic_conn.h"

namespace nv::p2p::detail {

Error ApplicationCloseError(uint64_t code, std::string_view side, std::string_view reason) {
  Error e = Error::OfKind(kApplicationClose, fmt::format("Application error {:#x} ({}): {}", code, side, reason));
  // Code 0 is how either side ends a session on purpose.
  if (code == 0) return Error::Wrap(kClosedNormally, e.message(), e);
  return e;
}
namespace {

constexpr size_t kMaxCloseReason = 512;
// The largest payload ngtcp2's own path MTU discovery tries: right for any
// path of 1,500 bytes (most of the internet). A path that takes more from
// the first hop on (loopback, a LAN of jumbo frames) is used at its MTU,
// bounded by what the peer's route takes (its max_udp_payload_size), the way
// TCP takes the smaller of the two ends' segment sizes.
constexpr size_t kProbedPayload = 1452;
// Two to a segmentation-offload send. On loopback (medians of 7 runs of a
// 1 GiB stream) 32,500-byte packets moved 1,102 MB/s at 1.79 CPU s/GiB,
// 16,250-byte ones 994 MB/s at 1.98: each packet costs a seal, an open and
// ngtcp2's bookkeeping. 65,000 bytes (one to a send) gained nothing more.
constexpr size_t kMaxPacket = 32500;
// One segmentation-offload send carries at most this much (quic_udp_io.cpp).
constexpr size_t kGsoBytes = 65000;

// The packet size for `limit` bytes of room: the largest that fills one
// segmentation-offload send with equal packets (a short last packet would
// end the run and cost a send of its own).
size_t PacketSizeFor(size_t limit) {
  const size_t per_send = (kGsoBytes + limit - 1) / limit;
  return kGsoBytes / per_send;
}

ngtcp2_cc_algo CcAlgo(Congestion c) {
  switch (c) {
    case Congestion::kReno: return NGTCP2_CC_ALGO_RENO;
    case Congestion::kCubic: return NGTCP2_CC_ALGO_CUBIC;
    case Congestion::kBbr: return NGTCP2_CC_ALGO_BBR;
    default: return NGTCP2_CC_ALGO_BBR2;
  }
}

}  // namespace

Connection::Connection(UdpIo udp, Waker waker, TlsCredentials cred, const QuicOptions& opts, bool initiator,
                       std::string_view fingerprint)
    : opts_(ApplyDefaults(opts)),
      initiator_(initiator),
      pin_(fingerprint),
      udp_(std::move(udp)),
      waker_(std::move(waker)),
      cred_(std::move(cred)),
      streams_(mu_, *this, opts_.send_buffer, opts_.retain_buffer, std::min(opts_.stream_window, opts_.connection_window)) {}

Result<std::shared_ptr<Connection>> Connection::Start(UniqueFd fd, const QuicOptions& opts, bool initiator,
                                                      const sockaddr_storage& peer, const EphemeralCert& cert,
                                                      std::string_view fingerprint) {
  UdpIo udp = TRY(UdpIo::Open(std::move(fd)));
  Waker waker = TRY(Waker::Create());
  TlsCredentials cred = TRY(TlsCredentials::Load(cert));
  std::shared_ptr<Connection> c(
      new Connection(std::move(udp), std::move(waker), std::move(cred), opts, initiator, fingerprint));
  {
    std::lock_guard lk(c->mu_);
    c->tls_ = TRY(QuicTls::Create(c->cred_, !initiator, fingerprint));
    if (initiator) TRY(c->CreateClient(peer));
  }
  c->io_ = std::jthread([self = c.get()](std::stop_token st) { self->Run(st); });
  if (initiator) c->Wake();
  return c;
}

Connection::~Connection() {
  bool wait_close = false;
  {
    std::lock_guard lk(mu_);
    shutting_down_ = true;
    if (conn_ && !lost_) {
      if (!close_request_) close_request_.emplace(0, "");
      wait_close = true;
    }
  }
  if (!io_.joinable()) return;
  if (wait_close) {
    // Give the thread a moment to send the close, then make it stop.
    Wake();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(2), [&] { return io_done_; });
  }
  io_.request_stop();
  io_.join();
}

void Connection::FillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p,
                              const sockaddr_storage& peer) const {
  ngtcp2_settings_default(&s);
  s.cc_algo = CcAlgo(opts_.congestion);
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

  const size_t path = UdpIo::PathPayload(peer);
  if (path >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) p.max_udp_payload_size = path;
  size_t packet = opts_.max_packet;
  if (packet == 0 && path > kProbedPayload) packet = PacketSizeFor(std::min(path, kMaxPacket));
  if (packet != 0) {
    // Every packet this size from the start (or smaller, when the peer's
    // route takes less): nothing to probe.
    s.max_tx_udp_payload_size = packet;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  }
}

ngtcp2_path Connection::PathTo(sockaddr_storage& remote, socklen_t len) const {
  ngtcp2_path path{};
  // ngtcp2 only reads through these pointers.
  path.local.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&udp_.local()));
  path.local.addrlen = udp_.local_len();
  path.remote.addr = reinterpret_cast<sockaddr*>(&remote);
  path.remote.addrlen = len;
  return path;
}

void Connection::InstallConn(ngtcp2_conn* c) {
  conn_.reset(c);
  tls_->Attach(c);
  ngtcp2_conn_set_tls_native_handle(c, tls_->session());
  ngtcp2_conn_set_keep_alive_timeout(c, uint64_t(opts_.keep_alive.count()) * NGTCP2_MILLISECONDS);
}

bool Connection::RestartListening(const Error& why) {
  handshake_failure_ = why;
  conn_.reset();
  tls_.reset();
  stateless_reset_ = false;
  streams_.Clear();
  remote_ = {};
  remote_len_ = 0;
  // (A close for the refused peer may still wait in the send batch: it
  // goes out all the same.)
  auto fresh = QuicTls::Create(cred_, true, pin_);
  if (!fresh) {
    handshake_failure_ = fresh.error();
    return false;
  }
  tls_ = std::move(*fresh);
  return true;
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

void Connection::Wake() {
  // One wake-up per batch of calls: the flag clears when the I/O thread
  // drains the waker, before it looks at the queues.
  if (wake_pending_.exchange(true)) return;
  waker_.Wake();
}

Error Connection::EndError() const { return end_ ? *end_ : Error(kClosedSocket); }

void Connection::Terminate(Error why) {
  if (lost_) return;
  // A responder's handshake that fails (a stranger's dial, a wrong or
  // missing certificate) does not end the wait for the peer: the socket goes
  // back to listening until the open time-out, which then reports this
  // failure.
  if (!initiator_ && !established_ && conn_ && !shutting_down_ && RestartListening(why)) return;
  end_ = std::move(why);
  lost_ = true;
  streams_.WakeAll();
  cv_.notify_all();
}

// ---------------------------------------------------------------- handshake events

int Connection::OnHandshakeCompleted() {
  // A peer that sent no certificate (the TLS layer lets an initiator omit
  // it) left nothing to pin against.
  if (!tls_->RequireVerified()) return NGTCP2_ERR_CALLBACK_FAILURE;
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

// ---------------------------------------------------------------- session

void Connection::Close(uint64_t code, std::string_view reason) {
  std::unique_lock lk(mu_);
  if (lost_) return;
  shutting_down_ = true;
  if (!conn_) {
    Terminate(ApplicationCloseError(code, "local", reason));
    return;
  }
  // The reason travels in one packet with the close; a longer text would
  // keep the close from being sent at all.
  if (!close_request_) close_request_.emplace(code, std::string(reason.substr(0, kMaxCloseReason)));
  Wake();
  cv_.wait_for(lk, std::chrono::seconds(2), [&] { return io_done_; });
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
  return tls_ ? tls_->Description() : "";
}

Result<std::vector<uint8_t>> Connection::ExportKeyingMaterial(std::string_view label,
                                                              std::span<const uint8_t> context,
                                                              size_t length) const {
  std::lock_guard lk(mu_);
  if (!tls_ || !established_) return Fail(Error("exporting keying material: handshake not complete"));
  return tls_->ExportKeyingMaterial(label, context, length);
}

}  // namespace nv::p2p::detail
