// Inside of a QUIC session: the connection core that owns the ngtcp2
// connection and runs the I/O thread. Private to p2p; other units see
// quic_session.h only.
//
// The parts, each in its own file:
//   quic_conn.cpp       set-up, the end of the connection, session queries
//   quic_loop.cpp       the I/O thread: timers, reading, writing, wake-ups
//   quic_dial.cpp       the initiator's ngtcp2 client
//   quic_listen.cpp     the responder's wait for the first packet
//   quic_callbacks.cpp  the ngtcp2 callback table
//   quic_stream.*       streams: the calls application threads make
//   quic_tls.*          TLS session, ALPN and the pinned fingerprint
//   quic_udp_io.*       batched datagram sends and receives
//
// Locking: `mu_` guards every ngtcp2 and GnuTLS call and all connection and
// stream state. The I/O thread holds it while it feeds received packets to
// ngtcp2, runs timers and produces packets into its send batch, and
// releases it to send that batch, to wait for room in the socket and to
// sleep. Application threads take it briefly. No thread waits for the
// network while holding it.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/quic_session.h"
#include "p2p/quic_stream.h"
#include "p2p/quic_tls.h"
#include "p2p/quic_udp_io.h"
#include "platform/waker.h"

namespace nv::p2p::detail {

// The end of a connection by an application close: kApplicationClose, and
// kClosedNormally as well when `code` is 0. `side` is "local" or "remote".
Error ApplicationCloseError(uint64_t code, std::string_view side, std::string_view reason);

// ngtcp2's clock: the monotonic time in nanoseconds.
inline ngtcp2_tstamp Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * NGTCP2_SECONDS + uint64_t(ts.tv_nsec);
}

class Connection final : private StreamHost {
 public:
  // Takes over the socket, prepares TLS and, for the initiator, the ngtcp2
  // client aimed at `peer`; then starts the I/O thread. The responder's
  // thread waits for the first Initial packet. `fingerprint` is the pin for
  // the peer's certificate.
  static Result<std::shared_ptr<Connection>> Start(UniqueFd fd, const QuicOptions& opts, bool initiator,
                                                   const sockaddr_storage& peer, const EphemeralCert& cert,
                                                   std::string_view fingerprint);
  // Sends a close if the connection is still up, then joins the I/O thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits until the handshake finished (for the initiator: confirmed by the
  // peer) or failed, or until `d` or `stop`.
  Result<void> WaitEstablished(Clock::time_point d, std::stop_token stop);

  Streams& streams() { return streams_; }

  // Asks the I/O thread to close with `code` and `reason` and waits (at
  // most 2 s) until the close has been sent.
  void Close(uint64_t code, std::string_view reason);
  bool Lost() const override { return lost_.load(); }
  std::optional<Error> CloseError() const;
  bool WaitLost(Deadline d) const;
  std::string RemoteAddr() const;
  std::string TlsDescription() const;
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                    size_t length) const;

  // ngtcp2 events of the connection as a whole (quic_callbacks.cpp), lock
  // held.
  int OnHandshakeCompleted();
  int OnHandshakeConfirmed();
  int OnStatelessReset();

 private:
  Connection(UdpIo udp, Waker waker, TlsCredentials cred, const QuicOptions& opts, bool initiator,
             std::string_view fingerprint);

  // StreamHost.
  ngtcp2_conn* ngtcp2() const override { return conn_.get(); }
  Error EndError() const override;  // lock held
  void Wake() override;
  bool OnIoThread() const override { return std::this_thread::get_id() == io_id_.load(std::memory_order_relaxed); }

  // The callback table ngtcp2 calls with this connection as user data.
  static ngtcp2_callbacks Callbacks(bool server);
  // Settings for a connection with `peer`, whose route decides the packet
  // size unless the options force one.
  void FillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p, const sockaddr_storage& peer) const;
  void InstallConn(ngtcp2_conn* c);
  // The path from our socket to `remote`, as ngtcp2 takes it.
  ngtcp2_path PathTo(sockaddr_storage& remote, socklen_t len) const;
  // quic_dial.cpp
  Result<void> CreateClient(const sockaddr_storage& peer);
  // quic_listen.cpp
  Result<void> CreateServer(const ngtcp2_pkt_hd& hd, const sockaddr_storage& from, socklen_t fromlen);
  bool HandleFirstPacket(const RxPacket& p);
  // Responder only: forgets a failed handshake and waits for the next one.
  bool RestartListening(const Error& why);

  // The I/O thread (quic_loop.cpp). Each runs with the lock held unless it
  // says otherwise.
  void Run(std::stop_token st);
  // Lets go of the lock, then wakes the threads the packets read while it
  // was held gave something to.
  void UnlockAndWake(std::unique_lock<std::mutex>& lk);
  // Reads and feeds what waits on the socket (drops the lock around each
  // receive).
  void ReadPackets(std::unique_lock<std::mutex>& lk);
  // False once the connection has ended.
  bool ReadOnePacket(const RxPacket& p);
  void HandleExpiry();
  // Produces at most one congestion-control quantum into tx_.
  void WritePackets();
  // Without the lock: sends tx_ after the connection ended, waiting for room
  // as long as a batch may, unless the owner stops the thread first.
  void FlushAfterEnd(const std::stop_token& st);
  void FailWithLibError(int rv, std::string_view where);
  void SendCloseAndTerminate(const ngtcp2_connection_close_error& ccerr, Error why);
  // Records why the connection ended (once) and wakes every waiter.
  void Terminate(Error why);

  struct ConnDelete {
    void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
  };

  const QuicOptions opts_;
  const bool initiator_;
  const std::string pin_;
  UdpIo udp_;
  Waker waker_;
  std::atomic<bool> wake_pending_{false};
  TlsCredentials cred_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // establishment, end, the I/O thread done
  Streams streams_;
  std::unique_ptr<QuicTls> tls_;
  std::unique_ptr<ngtcp2_conn, ConnDelete> conn_;  // after tls_ and streams_: deleted first
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;

  bool established_ = false;
  bool stateless_reset_ = false;
  std::optional<Error> handshake_failure_;  // the responder's last failed handshake
  bool shutting_down_ = false;              // no more going back to listening
  std::optional<std::pair<uint64_t, std::string>> close_request_;
  std::optional<Error> end_;  // set once, with lost_
  std::atomic<bool> lost_{false};
  bool io_done_ = false;  // the I/O thread has sent its last packet

  // The I/O thread's own: packets produced under the lock, sent without it,
  // and whether the last turn left something to write.
  TxBatch tx_;
  bool write_more_ = false;

  std::jthread io_;
  std::atomic<std::thread::id> io_id_{};  // set by the I/O thread as it starts
};

}  // namespace nv::p2p::detail
