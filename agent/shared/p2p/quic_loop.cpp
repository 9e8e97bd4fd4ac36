// The I/O thread of a connection. Each turn of its loop:
//
//   1. Without the lock: wakes the application threads that the packets
//      read last turn gave something to (Streams::TakeWakes), sends the
//      packets the last turn produced (what a full socket does not take
//      stays in the batch), then sleeps until a datagram arrives, the
//      socket has room for the rest of the batch, an application thread
//      wakes it, or ngtcp2's next timer is due.
//   2. With the lock: feeds what arrived to ngtcp2, runs the timers that
//      expired, carries out a close the application asked for, and produces
//      the next packets into the batch.
//
// While part of a batch waits for room, nothing new is produced: ngtcp2
// already counts those packets as sent (their time is in its loss
// detection), and more would only queue behind them. Timers and received
// packets are still handled meanwhile. A batch that finds no room for
// UdpIo::kRoomWait is given up and ngtcp2's loss recovery resends its
// content.
//
// Per turn the thread reads at most kMaxReadPerWake datagrams and produces
// at most one congestion-control quantum, so that a busy direction cannot
// starve the other or the timers.
#include <algorithm>
#include <cstring>

#include "p2p/quic_conn.h"

namespace nv::p2p::detail {
namespace {

constexpr size_t kMaxReadPerWake = 256;
constexpr size_t kMaxPacketsPerWrite = 64;
// Copies of a CONNECTION_CLOSE: the peer gets no other chance to learn the
// code and reason, and a lost close would leave it waiting for the idle
// time-out.
constexpr int kCloseCopies = 3;

std::string Reason(const ngtcp2_connection_close_error& cc) {
  return std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
}

}  // namespace

void Connection::Run(std::stop_token st) {
  io_id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // The owner stops the thread when it goes away; the wake-up ends any wait.
  std::stop_callback wake_on_stop(st, [this] { waker_.Wake(); });
  std::unique_lock lk(mu_);
  while (!lost_) {
    if (st.stop_requested()) {
      // The owner is going away without a close having gone out.
      shutting_down_ = true;
      Terminate(Error(kCanceled));
      break;
    }
    const ngtcp2_tstamp expiry = conn_ ? ngtcp2_conn_get_expiry(conn_.get()) : UINT64_MAX;
    UnlockAndWake(lk);

    bool blocked = !udp_.Send(tx_);
    std::optional<std::chrono::nanoseconds> timeout;
    const ngtcp2_tstamp now = Now();
    // A due timer that needs a write waits for room like the write itself;
    // any other timer bounds the sleep.
    if (expiry != UINT64_MAX && (!blocked || expiry > now)) {
      timeout = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
    }
    // The last turn stopped at its quantum with more to send: look at the
    // socket and come straight back.
    if (write_more_ && !blocked) timeout = std::chrono::nanoseconds(0);
    write_more_ = false;
    if (blocked) {
      const auto give_up = std::chrono::duration_cast<std::chrono::nanoseconds>(*UdpIo::GiveUpAt(tx_) - Clock::now());
      timeout = timeout ? std::min(*timeout, give_up) : give_up;
    }
    const auto ready = udp_.Wait(waker_.fd(), blocked, timeout);
    if (ready && ready->woken) {
      waker_.Drain();
      // Cleared before the queues are looked at below: a wake-up asked for
      // from now on is not lost.
      wake_pending_.store(false);
    }
    // Room, or the time to give up: either way the batch moves on before
    // new packets are produced.
    if (blocked) blocked = !udp_.Send(tx_);

    lk.lock();
    if (!ready) {
      shutting_down_ = true;
      Terminate(ready.error());
      break;
    }
    if (ready->closed) {
      shutting_down_ = true;
      Terminate(Error(kClosedSocket));
      break;
    }
    if (ready->readable) ReadPackets(lk);
    if (lost_ || !conn_) continue;
    // (A responder whose handshake fails goes back to listening, so the
    // loop goes on while the connection is not lost.)
    HandleExpiry();
    if (lost_ || !conn_) continue;
    if (close_request_) {
      shutting_down_ = true;
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_application_error(
          &cc, close_request_->first, reinterpret_cast<const uint8_t*>(close_request_->second.data()),
          close_request_->second.size());
      SendCloseAndTerminate(cc, ApplicationCloseError(close_request_->first, "local", close_request_->second));
      break;
    }
    if (!tx_.pending()) WritePackets();
  }
  UnlockAndWake(lk);
  FlushAfterEnd(st);
  lk.lock();
  io_done_ = true;
  cv_.notify_all();
}

void Connection::FlushAfterEnd(const std::stop_token& st) {
  while (!udp_.Send(tx_)) {
    if (st.stop_requested()) return;
    const auto give_up = std::chrono::duration_cast<std::chrono::nanoseconds>(*UdpIo::GiveUpAt(tx_) - Clock::now());
    const auto ready = udp_.Wait(waker_.fd(), true, give_up);
    if (!ready || ready->closed) return;
    if (ready->woken) waker_.Drain();
  }
}

// ---------------------------------------------------------------- reading

void Connection::UnlockAndWake(std::unique_lock<std::mutex>& lk) {
  auto wakes = streams_.TakeWakes();
  lk.unlock();
  streams_.GiveWakes(wakes);
}

void Connection::ReadPackets(std::unique_lock<std::mutex>& lk) {
  size_t total = 0;
  while (total < kMaxReadPerWake && !lost_) {
    UnlockAndWake(lk);
    auto got = udp_.Receive();
    lk.lock();
    if (!got) {
      shutting_down_ = true;
      Terminate(got.error());
      return;
    }
    for (const RxPacket& p : got->packets) {
      if (lost_ || !ReadOnePacket(p)) return;
    }
    total += got->datagrams;
    if (got->datagrams < UdpIo::kRecvBatch) return;
  }
}

bool Connection::ReadOnePacket(const RxPacket& p) {
  if (!conn_ && !HandleFirstPacket(p)) return true;
  ngtcp2_path path = PathTo(*p.from, p.fromlen);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, p.bytes.data(), p.bytes.size(), Now());
  if (rv == 0) return true;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn_.get(), &cc);
    if (stateless_reset_) {
      Terminate(Error(kStatelessReset));
    } else if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      Terminate(ApplicationCloseError(cc.error_code, "remote", Reason(cc)));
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
  const std::optional<Error>& refusal = tls_->Refusal();
  if (rv == NGTCP2_ERR_CRYPTO || (rv == NGTCP2_ERR_CALLBACK_FAILURE && refusal)) {
    const uint8_t alert = tls_->CloseAlert(ngtcp2_conn_get_tls_alert(conn_.get()));
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    Error why = refusal ? *refusal
                        : Error::OfKind(kTransportClose, fmt::format("TLS handshake failed (alert {})", alert));
    SendCloseAndTerminate(cc, std::move(why));
    return false;
  }
  FailWithLibError(rv, "reading packet");
  return false;
}

// ---------------------------------------------------------------- timers

void Connection::HandleExpiry() {
  if (ngtcp2_conn_get_expiry(conn_.get()) > Now()) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_.get(), Now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    Terminate(Error(kIdleTimeout));
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    Terminate(Error(kHandshakeTimeout));
  } else if (rv != 0) {
    FailWithLibError(rv, "timer");
  }
}

// ---------------------------------------------------------------- writing

void Connection::WritePackets() {
  if (!conn_ || lost_) return;
  ngtcp2_conn* conn = conn_.get();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const size_t payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  const size_t max_pkts =
      std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn) / std::max<size_t>(payload, 1), 1, kMaxPacketsPerWrite);
  const ngtcp2_tstamp ts = Now();
  size_t pkts = 0;
  Outgoing out;
  for (;;) {
    streams_.NextToSend(ngtcp2_conn_get_max_data_left(conn) == 0, payload, out);
    const uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (out.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, tx_.Tail(payload).data(), payload,
                                                    &ndatalen, flags, out.id(), out.vecs, out.nvec, ts);
    if (ndatalen >= 0) streams_.Took(out, size_t(ndatalen));
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        streams_.Blocked(out);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Our side was shut without us: the peer asked us to stop sending.
        streams_.StoppedByPeer(out);
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      FailWithLibError(int(nwrite), "writing packet");
      return;
    }
    if (nwrite == 0) break;  // nothing more, or limited by congestion control
    tx_.Add(size_t(nwrite), ps.path.remote.addr, ps.path.remote.addrlen);
    // Let the next stream have the next packet.
    streams_.Rotate(out);
    if (++pkts >= max_pkts) {
      // More may be waiting: come back at once after timers and reads.
      write_more_ = streams_.AnyQueued();
      break;
    }
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

void Connection::FailWithLibError(int rv, std::string_view where) {
  // The peer gets the library's reason too: its log is often the only one
  // at hand.
  const std::string why = fmt::format("QUIC {}: {}", where, ngtcp2_strerror(rv));
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, reinterpret_cast<const uint8_t*>(why.data()),
                                                           why.size());
  SendCloseAndTerminate(cc, Error::OfKind(kTransportClose, why));
}

void Connection::SendCloseAndTerminate(const ngtcp2_connection_close_error& cc, Error why) {
  ngtcp2_conn* conn = conn_.get();
  if (conn && !ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    const size_t max = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    std::vector<uint8_t> pkt(max);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, pkt.data(), pkt.size(), &cc, Now());
    // The batch goes out after the lock is released, even once the
    // connection has ended (FlushAfterEnd).
    for (int i = 0; n > 0 && i < kCloseCopies; i++) {
      std::memcpy(tx_.Tail(size_t(n)).data(), pkt.data(), size_t(n));
      tx_.Add(size_t(n), ps.path.remote.addr, ps.path.remote.addrlen);
    }
  }
  Terminate(std::move(why));
}

}  // namespace nv::p2p::detail
