// Pinned QUIC sessions between two agents, and the streams they carry.
//
// After hole punching, both agents run QUIC (TLS 1.3, ALPN "nuvela-v1") on
// the punched UDP socket. Neither has a certificate from an authority: each
// presents its ephemeral certificate and accepts the other only if the
// certificate's SHA-256 fingerprint is the one the registrar relayed. The
// responder insists on a certificate from the initiator.
//
// A `Session` is shared by every task that uses the connection (hold it in
// the shared_ptr StartQUIC returns). Each request runs on its own
// bidirectional `Stream`, a blocking reader and writer that one task drives
// (one task may read while another writes the same stream). Flow control is
// end to end: a reader that stops reading stops its writer after the windows
// and the sender's buffer are full; nothing grows without bound.
//
//   auto s = TRY(nv::p2p::StartQUIC(std::move(udp), peer, cert, peer_fp, true));
//   nv::p2p::Stream st = TRY(s->OpenStream());
//   TRY(nv::p2p::WriteJSON(st, request));
//   TRY(st.CloseWrite());
//   nv::Json answer = TRY(nv::p2p::ReadJSON(st));
//   s->Close(0, "done");
//
// See README.md in this folder for the threads and the shutdown order.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/errors.h"
#include "p2p/cert.h"
#include "p2p/framing.h"
#include "platform/fd.h"

namespace nv::p2p {

// Why a connection ended. Each is matched by identity through any wrapping;
// IsConnError recognises all of them.
inline const ErrorKind kIdleTimeout{"timeout: no recent network activity"};
inline const ErrorKind kHandshakeTimeout{"timeout: handshake did not complete in time"};
inline const ErrorKind kApplicationClose{"connection closed by the application"};
inline const ErrorKind kTransportClose{"connection closed with a transport error"};
inline const ErrorKind kStatelessReset{"received a stateless reset"};
inline const ErrorKind kVersionNegotiation{"no compatible QUIC version"};
inline const ErrorKind kClosedSocket{"use of closed network connection"};

// Stream-level outcomes: the connection lives on.
inline const ErrorKind kStreamReset{"stream reset by peer"};
inline const ErrorKind kStreamStopped{"peer stopped reading the stream"};
inline const ErrorKind kStreamWriteClosed{"write on a stream whose sending side is closed"};
inline const ErrorKind kStreamReadCanceled{"read on a stream whose reading side was canceled"};

// True when `err` (or what it wraps) means the connection is gone: idle or
// handshake time-out, a close by either side, a transport error, a
// stateless reset, failed version negotiation, a closed socket, a canceled
// or expired wait. Callers report these as a lost connection.
bool IsConnError(const Error& err);
template <typename T>
bool IsConnError(const Result<T>& r) {
  return !r.has_value() && IsConnError(r.error());
}

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// How the sender paces itself. kDefault is the one peers use (see
// ApplyDefaults); the others are there to compare them.
enum class Congestion { kDefault, kReno, kCubic, kBbr, kBbr2 };

// Connection settings. Zero means the default, which is what peers use; tests
// shorten the timers.
struct QuicOptions {
  std::chrono::milliseconds open_timeout{};      // dial, or listen and accept: 15 s
  std::chrono::milliseconds keep_alive{};        // PING after this much quiet: 30 s
  std::chrono::milliseconds idle_timeout{};      // give up after this much silence: 180 s
  uint64_t stream_window = 0;                    // per-stream receive window: 32 MiB
  uint64_t connection_window = 0;                // connection receive window: 64 MiB
  uint64_t max_incoming_streams = 0;             // bidirectional and unidirectional each: 100
  uint64_t send_buffer = 0;                      // bytes not yet sent that a stream may hold: 2 MiB
  uint64_t retain_buffer = 0;                    // bytes a stream may hold in all, sent or not, until acknowledged: 16 MiB (at least send_buffer)
  size_t max_packet = 0;                         // UDP payload of every packet (at least 1200): 0 lets the path decide
  Congestion congestion = Congestion::kDefault;  // kBbr2
  std::stop_token stop;                          // ends the opening wait early: kCanceled
};
// Fills the zero fields of `o` with the defaults.
QuicOptions ApplyDefaults(QuicOptions o);

namespace detail {
class Connection;
struct StreamState;
}  // namespace detail

// One bidirectional stream. Move-only; dropping it abandons whatever is
// not finished (an unfinished sending side is reset, an unfinished reading
// side is stopped). Read and Write may run on two threads at once.
class Stream : public Reader, public Writer {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream() override;

  int64_t id() const;

  // Blocks until data, the end of the stream (returns 0), an error, or the
  // read deadline. Reading is what reopens the peer's flow-control window.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Queues all of `data`; blocks while the stream's send buffer is full.
  Result<void> Write(std::span<const uint8_t> data) override;
  // Ends the sending side after the queued data (the peer reads an end).
  Result<void> CloseWrite();
  // Abandons the sending side (the peer's reads fail with kStreamReset).
  void CancelWrite(uint64_t code);
  // Abandons the reading side (the peer's writes fail with kStreamStopped).
  void CancelRead(uint64_t code);

  // A point in time after which blocked and later calls fail with
  // kDeadlineExceeded; nullopt removes it.
  void SetReadDeadline(Deadline d);
  void SetWriteDeadline(Deadline d);
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }

 private:
  friend class Session;
  Stream(std::shared_ptr<detail::Connection> c, std::shared_ptr<detail::StreamState> s);
  std::shared_ptr<detail::Connection> conn_;
  std::shared_ptr<detail::StreamState> st_;
};

// An established connection with a peer agent.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // True on the side that dialled.
  bool IsInitiator() const { return initiator_; }

  // Opens a stream, waiting (until `d`) while the peer allows no more.
  Result<Stream> OpenStream(Deadline d = {});
  // Waits for the peer's next stream, until `d` or `st` fires.
  Result<Stream> AcceptStream(Deadline d = {}, std::stop_token st = {});

  // Closes the connection with an application code and reason (its first
  // 512 bytes); every blocked and later operation fails with a connection
  // error. The peer learns the code and reason. Waits briefly for the close
  // to be sent.
  void Close(uint64_t code, std::string_view reason);

  // True once the connection has ended for any reason.
  bool Lost() const;
  // Why it ended (once Lost()).
  std::optional<Error> CloseError() const;
  // Blocks until the connection has ended or `d` passes; returns Lost().
  bool WaitLost(Deadline d = {}) const;

  // The peer's address, "ip:port".
  std::string RemoteAddr() const;
  // The TLS parameters in use, e.g. "(TLS1.3)-(ECDHE-SECP256R1)-...-(AES-256-GCM)".
  std::string TlsDescription() const;

  // Keying material exported from the TLS 1.3 session (RFC 8446 section
  // 7.5): both sides obtain the same `length` bytes for the same label and
  // context.
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                    size_t length) const;

 private:
  friend Result<std::shared_ptr<Session>> StartQUIC(UniqueFd, const sockaddr_storage&, const EphemeralCert&,
                                                    std::string_view, bool, const QuicOptions&);
  Session(std::shared_ptr<detail::Connection> c, bool initiator) : conn_(std::move(c)), initiator_(initiator) {}

  std::shared_ptr<detail::Connection> conn_;
  const bool initiator_;
};

// Opens the session on the already punched socket `udp` (the session owns it
// from now on and closes it when the last user is gone). The initiator dials
// `peer`; the responder waits for the first connection on the socket whose
// handshake succeeds, from any address: the fingerprint check decides.
// Either way it gives up after the open time-out (15 s); a responder then
// reports its last failed handshake if there was one. `peer_fingerprint` is
// the one the registrar relayed for the other side.
Result<std::shared_ptr<Session>> StartQUIC(UniqueFd udp, const sockaddr_storage& peer, const EphemeralCert& cert,
                                           std::string_view peer_fingerprint, bool is_initiator,
                                           const QuicOptions& opts = {});

// "ip:port", the IPv6 address in brackets.
std::string AddrString(const sockaddr_storage& a);
// Parses a numeric "ip:port" (IPv4, or IPv6 in brackets).
Result<sockaddr_storage> ParseAddr(std::string_view text);

}  // namespace nv::p2p
