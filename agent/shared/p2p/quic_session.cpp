#include "p2p/quic_session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/log.h"
#include "p2p/quic_conn.h"
#include "net/udp.h"

namespace nv::p2p {

QuicOptions ApplyDefaults(QuicOptions o) {
  using namespace std::chrono_literals;
  // The peer gets as long to answer as a slow home connection needs.
  if (o.open_timeout.count() == 0) o.open_timeout = 15s;
  // Well under the idle time-out and under the 30 s or more that home
  // routers keep a UDP mapping open.
  if (o.keep_alive.count() == 0) o.keep_alive = 30s;
  if (o.idle_timeout.count() == 0) o.idle_timeout = 180s;
  // Large fixed windows let one file stream fill a long fast path without
  // window growth.
  if (o.stream_window == 0) o.stream_window = 32ull << 20;
  if (o.connection_window == 0) o.connection_window = 64ull << 20;
  // One stream per request; a hundred at once is far more than one backup
  // or restore runs.
  if (o.max_incoming_streams == 0) o.max_incoming_streams = 100;
  // Bytes written ahead of what has been sent: enough to keep a fast path
  // busy between two wake-ups of the writer (woken at half, a millisecond
  // ahead at 1 GB/s), and few enough that they are still in the processor's
  // cache when the I/O thread copies them into packets: on loopback 8 MiB
  // moved 840-930 MB/s and 2 MiB 1,000-1,130, at a sixth less CPU per byte.
  // A lossy path needs room for unacknowledged bytes, not for unsent ones.
  if (o.send_buffer == 0) o.send_buffer = 2ull << 20;
  // Sent bytes stay until acknowledged in order, so on a lossy path the
  // front of the buffer waits a round trip or two for each repair while new
  // data goes on. With 5 % loss over 100 ms round trips, 8 MiB held in all
  // kept the sender at 15 MB/s and 16 MiB at 34 MB/s. More would go faster
  // still, but the receiving ngtcp2 ends the connection when a stream's
  // reassembly has 1,000 gaps: 16 MiB of 1,452-byte packets stays below that
  // up to about 9 % loss. Only unrepaired losses fill it, and how much fills
  // is bounded by the connection's rate: on a clean path it holds little
  // more than what is not yet sent.
  if (o.retain_buffer == 0) o.retain_buffer = 16ull << 20;
  o.retain_buffer = std::max(o.retain_buffer, o.send_buffer);
  // QUIC needs room for 1,200 bytes in every datagram.
  if (o.max_packet != 0) o.max_packet = std::clamp<size_t>(o.max_packet, 1200, 65000);
  // Random loss is not congestion: BBR keeps a lossy long path busy where
  // the loss-driven ones back off again and again (and on a clean path all
  // of them are alike); of ngtcp2's two, its second version did better.
  if (o.congestion == Congestion::kDefault) o.congestion = Congestion::kBbr2;
  return o;
}

bool IsConnError(const Error& err) {
  for (const ErrorKind* k : {&kIdleTimeout, &kHandshakeTimeout, &kApplicationClose, &kTransportClose,
                             &kStatelessReset, &kVersionNegotiation, &kClosedSocket, &kCanceled,
                             &kDeadlineExceeded}) {
    if (err.is(*k)) return true;
  }
  return err.errnum() == EBADF;
}

std::string AddrString(const sockaddr_storage& a) {
  return net::UdpAddr::From(reinterpret_cast<const sockaddr*>(&a), sizeof a).String();
}

Result<sockaddr_storage> ParseAddr(std::string_view text) {
  net::UdpAddr a = TRY(net::ParseAddr(text));
  return a.storage;
}

// ---------------------------------------------------------------- Stream

namespace {
const ErrorKind kNoStream{"stream handle is empty"};
}

Stream::Stream(std::shared_ptr<detail::Connection> c, std::shared_ptr<detail::StreamState> s)
    : conn_(std::move(c)), st_(std::move(s)) {}
Stream::Stream(Stream&& o) noexcept = default;
Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    if (st_) conn_->streams().DropHandle(*st_);
    conn_ = std::move(o.conn_);
    st_ = std::move(o.st_);
  }
  return *this;
}
Stream::~Stream() {
  if (st_) conn_->streams().DropHandle(*st_);
}

int64_t Stream::id() const { return st_ ? st_->id : -1; }

Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  if (!st_) return Fail(kNoStream);
  return conn_->streams().Read(*st_, buf);
}
Result<void> Stream::Write(std::span<const uint8_t> data) {
  if (!st_) return Fail(kNoStream);
  return conn_->streams().Write(*st_, data);
}
Result<void> Stream::CloseWrite() {
  if (!st_) return Fail(kNoStream);
  return conn_->streams().CloseWrite(*st_);
}
void Stream::CancelWrite(uint64_t code) {
  if (st_) conn_->streams().CancelWrite(*st_, code);
}
void Stream::CancelRead(uint64_t code) {
  if (st_) conn_->streams().CancelRead(*st_, code);
}
void Stream::SetReadDeadline(Deadline d) {
  if (st_) conn_->streams().SetDeadline(*st_, d, true);
}
void Stream::SetWriteDeadline(Deadline d) {
  if (st_) conn_->streams().SetDeadline(*st_, d, false);
}

// ---------------------------------------------------------------- Session

Session::~Session() { conn_->Close(0, ""); }

Result<Stream> Session::OpenStream(Deadline d) {
  auto s = TRY(conn_->streams().Open(d));
  return Stream(conn_, std::move(s));
}

Result<Stream> Session::AcceptStream(Deadline d, std::stop_token st) {
  auto s = TRY(conn_->streams().Accept(d, st));
  return Stream(conn_, std::move(s));
}

void Session::Close(uint64_t code, std::string_view reason) { conn_->Close(code, reason); }
bool Session::Lost() const { return conn_->Lost(); }
std::optional<Error> Session::CloseError() const { return conn_->CloseError(); }
bool Session::WaitLost(Deadline d) const { return conn_->WaitLost(d); }
std::string Session::RemoteAddr() const { return conn_->RemoteAddr(); }
std::string Session::TlsDescription() const { return conn_->TlsDescription(); }

Result<std::vector<uint8_t>> Session::ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                           size_t length) const {
  return conn_->ExportKeyingMaterial(label, context, length);
}

// ---------------------------------------------------------------- StartQUIC

Result<std::shared_ptr<Session>> StartQUIC(UniqueFd udp, const sockaddr_storage& peer, const EphemeralCert& cert,
                                           std::string_view peer_fingerprint, bool is_initiator,
                                           const QuicOptions& opts) {
  const QuicOptions o = ApplyDefaults(opts);
  const Clock::time_point deadline = Clock::now() + o.open_timeout;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (getsockname(udp.get(), reinterpret_cast<sockaddr*>(&local), &local_len) < 0) {
    Error e = errno == EBADF ? Error(kClosedSocket) : LastErrno();
    return Fail(is_initiator ? Wrapf(e, "QUIC dial : {}") : Wrapf(e, "QUIC listen : {}"));
  }
  std::shared_ptr<detail::Connection> conn;
  if (is_initiator) {
    Debugf("[quic] Dial to {} ...", AddrString(peer));
    conn = TRY_CTX(detail::Connection::Start(std::move(udp), o, true, peer, cert, peer_fingerprint),
                   "QUIC dial : {}");
    TRY_CTX(conn->WaitEstablished(deadline, o.stop), "QUIC dial : {}");
  } else {
    Debugf("[quic] Listen on {} ...", AddrString(local));
    conn = TRY_CTX(detail::Connection::Start(std::move(udp), o, false, peer, cert, peer_fingerprint),
                   "QUIC listen : {}");
    TRY_CTX(conn->WaitEstablished(deadline, o.stop), "QUIC accept : {}");
  }
  Debugf("[quic] ✓ Connection established with {}", conn->RemoteAddr());
  return std::shared_ptr<Session>(new Session(std::move(conn), is_initiator));
}

}  // namespace nv::p2p
