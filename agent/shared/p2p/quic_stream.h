// Streams of a QUIC connection: the state each stream keeps, the calls that
// application threads make on it, and what the I/O thread needs from the
// streams to write packets. Private to p2p; other units see quic_session.h.
//
// Every member runs with the connection lock held: application calls take it
// themselves, the ngtcp2 callbacks and the write loop run inside a caller
// that holds it.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "p2p/quic_session.h"

namespace nv::p2p::detail {

// Spare 64 KiB chunks of one connection's byte queues. A bulk transfer
// fills and empties its queues without end; a chunk freed and allocated
// again costs the allocator's trimming and a page fault per fresh page,
// which outweighed everything else on the bulk path. Used with the
// connection lock held.
class ChunkPool {
 public:
  static constexpr size_t kChunk = 64 * 1024;
  // Keeps at most `keep` spare chunks; more are freed.
  explicit ChunkPool(size_t keep) : keep_(keep) {}
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  std::unique_ptr<uint8_t[]> Get();
  void Put(std::unique_ptr<uint8_t[]> c);
  size_t spare() const { return free_.size(); }
  // Chunks allocated afresh so far (not taken from the spares).
  uint64_t allocated() const { return allocated_; }

 private:
  const size_t keep_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
  uint64_t allocated_ = 0;
};

// A FIFO of bytes in fixed 64 KiB chunks. Bytes never move once appended,
// so ngtcp2 may point into them until they are acknowledged. Chunks come
// from, and go back to, `pool` (null: the allocator) while the queue is
// used; a queue that is destroyed frees what it holds, so it may outlive
// its pool.
//
// Every call is made under the connection lock, but the bulk copies in and
// out need not be: a lease hands out the memory of the front bytes (to
// copy out) or of room at the back (to copy into), and the copy runs with
// the lock let go, so the I/O thread is not held up for it. One lease at a
// time. While it lasts the queue may still grow at the back and lose acked
// bytes at the front, and a Clear() keeps the leased chunks alive (the
// copy may still be running) until the lease ends.
class ByteQueue {
 public:
  static constexpr size_t kChunk = ChunkPool::kChunk;
  // Chunks one copy in or out covers at most (1 MiB and a bit).
  static constexpr size_t kLeaseSpans = 17;
  explicit ByteQueue(ChunkPool* pool = nullptr) : pool_(pool) {}
  size_t size() const { return size_; }
  void Append(std::span<const uint8_t> p);
  // Copies up to dst.size() bytes from the front and drops them.
  size_t Take(std::span<uint8_t> dst);
  // Drops `n` bytes from the front.
  void Drop(size_t n);
  // Fills `v` with the bytes from `pos` on (relative to the front), at most
  // `max` entries and `max_bytes` bytes; returns how many entries.
  size_t Vecs(size_t pos, ngtcp2_vec* v, size_t max, size_t max_bytes = SIZE_MAX) const;
  void Clear();

  bool leased() const { return lease_ != Lease::kNone; }
  // Points `out` (at most `max_spans` entries) at up to `max` bytes from
  // the front; returns how many entries.
  size_t LeaseFront(size_t max, std::span<const uint8_t>* out, size_t max_spans);
  // Ends a front lease, dropping the first `n` leased bytes. False if the
  // queue was cleared meanwhile (nothing is dropped then).
  bool EndFrontLease(size_t n);
  // Makes room for up to `n` more bytes at the back and points `out` (at
  // most `max_spans` entries) at it; returns how many entries.
  size_t LeaseBack(size_t n, std::span<uint8_t>* out, size_t max_spans);
  // Ends a back lease: the first `n` bytes of the room are now the queue's
  // last bytes. False if the queue was cleared meanwhile (they are not).
  bool EndBackLease(size_t n);

 private:
  enum class Lease { kNone, kFront, kBack };
  // Calls f(entry, pointer, length) for the bytes from `pos` on, at most
  // `max_bytes` of them in `max_entries` pieces; returns how many pieces.
  template <typename F>
  size_t Walk(size_t pos, size_t max_bytes, size_t max_entries, F&& f) const;
  // Makes room for up to `n` bytes behind the last one (new chunks as
  // needed) and points `out` at it; the bytes are not the queue's yet.
  size_t Room(size_t n, std::span<uint8_t>* out, size_t max_spans);
  std::unique_ptr<uint8_t[]> NewChunk();
  void Release(std::unique_ptr<uint8_t[]> c);
  // Gives back the chunks a Clear() kept for the lease that just ended;
  // true if there were none.
  bool EndLease();

  ChunkPool* pool_;
  std::deque<std::unique_ptr<uint8_t[]>> chunks_;
  size_t head_ = 0;  // offset of the first byte in the front chunk
  size_t size_ = 0;
  Lease lease_ = Lease::kNone;
  bool cleared_in_lease_ = false;
  std::vector<std::unique_ptr<uint8_t[]>> kept_;  // cleared while leased
};

struct StreamState {
  StreamState(int64_t i, ChunkPool* pool) : id(i), rbuf(pool), sbuf(pool) {}
  const int64_t id;

  // Receiving side. Bytes arrive in order from ngtcp2.
  ByteQueue rbuf;
  bool fin_received = false;
  bool read_canceled = false;
  std::optional<Error> read_error;  // reset by the peer
  std::condition_variable rcv;
  Deadline read_deadline;
  // A reader that waits on an empty queue lends its buffer: bytes that
  // arrive meanwhile go straight into it, one copy fewer than through rbuf.
  std::span<uint8_t> lent;
  size_t lent_filled = 0;

  // Sending side: sbuf holds the bytes from `acked` up to `acked + sbuf.size()`.
  ByteQueue sbuf;
  uint64_t acked = 0;
  uint64_t sent = 0;
  bool fin_queued = false;    // CloseWrite called
  bool fin_sent = false;
  bool write_canceled = false;
  bool data_blocked = false;  // waiting for the peer's MAX_STREAM_DATA
  std::optional<Error> write_error;  // stopped by the peer
  std::condition_variable wcv;
  Deadline write_deadline;

  bool queued = false;        // listed in the send queue
  int wake = -1;              // its place in the pending wake-ups, if any
  bool closed = false;        // ngtcp2 forgot the stream
  bool handle_dropped = false;

  uint64_t Unsent() const { return acked + sbuf.size() - sent; }
  bool HasDataToSend() const {
    return !write_canceled && !write_error && ((acked + sbuf.size() > sent) || (fin_queued && !fin_sent));
  }
};

// The connection as its streams see it. Called with the connection lock held.
class StreamHost {
 public:
  // The ngtcp2 connection; null only while a responder waits for its first
  // packet (no stream exists then).
  virtual ngtcp2_conn* ngtcp2() const = 0;
  // True once the connection has ended; EndError() then says why.
  virtual bool Lost() const = 0;
  virtual Error EndError() const = 0;
  // Asks the I/O thread to look at the send queue and the flow-control
  // credit again.
  virtual void Wake() = 0;
  // True on the connection's I/O thread.
  virtual bool OnIoThread() const = 0;

 protected:
  ~StreamHost() = default;
};

// What one stream offers the packet being written: the stream, its unsent
// bytes (pointing into its send buffer) and whether its end goes with them.
struct Outgoing {
  static constexpr size_t kMaxVecs = 16;
  StreamState* s = nullptr;  // none: the packet carries control frames only
  ngtcp2_vec vecs[kMaxVecs];
  size_t nvec = 0;
  size_t unsent = 0;  // bytes in vecs
  bool fin = false;

  int64_t id() const { return s ? s->id : -1; }
};

// The streams of one connection.
class Streams {
 public:
  // `mu` is the connection lock; `send_buffer` the bytes not yet sent that
  // a stream may hold, `retain_buffer` (at least `send_buffer`) all it may
  // hold until the peer acknowledges it; `window` the smaller of our stream
  // and connection receive windows.
  Streams(std::mutex& mu, StreamHost& host, uint64_t send_buffer, uint64_t retain_buffer, uint64_t window)
      : mu_(mu), host_(host), send_buffer_(send_buffer), retain_buffer_(std::max(retain_buffer, send_buffer)),
        credit_wake_(std::max<uint64_t>(window / 8, 1)), pool_(kSpareChunks) {}
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Application threads. Each call takes the connection lock and blocks on
  // the stream's own condition variables, never on the network.
  //
  // Opens a stream, waiting (until `d`) while the peer allows no more.
  Result<std::shared_ptr<StreamState>> Open(Deadline d);
  // Waits for the peer's next stream, until `d` or `st` fires.
  Result<std::shared_ptr<StreamState>> Accept(Deadline d, std::stop_token st);
  Result<size_t> Read(StreamState& s, std::span<uint8_t> buf);
  Result<void> Write(StreamState& s, std::span<const uint8_t> data);
  Result<void> CloseWrite(StreamState& s);
  void CancelWrite(StreamState& s, uint64_t code);
  void CancelRead(StreamState& s, uint64_t code);
  // The application's handle is gone: abandons whatever is unfinished and
  // forgets the stream once ngtcp2 has.
  void DropHandle(StreamState& s);
  void SetDeadline(StreamState& s, Deadline d, bool read);

  // ngtcp2 callbacks (quic_callbacks.cpp), lock held.
  int OnRecvData(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int OnAckedData(int64_t id, uint64_t offset, uint64_t len);
  int OnOpen(int64_t id);
  int OnClose(int64_t id);
  int OnReset(int64_t id, uint64_t code);
  int OnExtendMaxData(int64_t id);
  int OnExtendMaxLocalStreams();

  // The I/O thread's write loop, lock held.
  //
  // Picks the next stream with something to send, in turn, and fills `out`
  // with what it offers; `out.s` stays null when none can send. While the
  // peer's connection window is shut (`conn_blocked`) streams stay queued
  // and only a pending end goes. `room` bounds the bytes offered: what one
  // packet can carry (ngtcp2 walks every entry it is given, per packet).
  void NextToSend(bool conn_blocked, size_t room, Outgoing& out);
  // ngtcp2 put `n` bytes of `out` into a packet.
  void Took(const Outgoing& out, size_t n);
  // The stream may send no more until the peer raises its limit.
  void Blocked(const Outgoing& out);
  // ngtcp2 shut the stream's sending side without us: the peer asked us to
  // stop sending.
  void StoppedByPeer(const Outgoing& out);
  // Sends the stream that just filled a packet to the back of the turn.
  void Rotate(const Outgoing& out);
  bool AnyQueued() const { return !send_q_.empty(); }

  // The wake-ups that the packets just read call for. The I/O thread
  // takes them while it holds the lock and gives them once it has let go:
  // a reader woken under the lock would only wake to block on it, and be
  // woken a second time when the lock is let go.
  struct Wake {
    std::shared_ptr<StreamState> s;
    bool read = false;
    bool write = false;
  };
  struct Wakes {
    std::vector<Wake> streams;
    bool accept = false;
  };
  Wakes TakeWakes();              // lock held
  void GiveWakes(Wakes& w);       // lock not held

  // The connection ended: every waiter wakes and sees it.
  void WakeAll();
  // A responder forgets a failed handshake's streams.
  void Clear();

 private:
  std::shared_ptr<StreamState> Find(int64_t id) const;
  // Without taking a reference: for callbacks that keep the stream no
  // longer than the call (a reference count touched per packet costs more
  // than the rest of the callback).
  StreamState* Get(int64_t id) const;
  void Enqueue(StreamState& s);
  // Notes a wake-up for the stream's reader or writer (see TakeWakes).
  void DeferWake(StreamState& s, bool read, bool write);
  // Bytes the writer may still add to the stream's send buffer.
  size_t WriteRoom(const StreamState& s) const;
  // A blocked writer waits for room for half a send buffer: one wake-up per
  // half buffer sent or acknowledged rather than one per packet or ACK.
  bool WriterMayGo(const StreamState& s) const;
  // Returns read bytes to the peer as flow-control credit.
  void ExtendWindows(StreamState& s, size_t n);

  // Spare chunks kept per connection: a stream's whole send buffer, and
  // then some for the receiving side.
  static constexpr size_t kSpareChunks = 128;

  std::mutex& mu_;
  StreamHost& host_;
  const uint64_t send_buffer_;
  const uint64_t retain_buffer_;
  const uint64_t credit_wake_;  // credit that asks the I/O thread to announce it
  uint64_t credit_ = 0;         // credit returned since the last such wake-up
  ChunkPool pool_;  // before the streams: it outlives their queues' use
  std::condition_variable credit_cv_;  // the peer allowed more streams
  std::condition_variable_any accept_cv_;
  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_q_;
  std::deque<int64_t> send_q_;  // streams that may have something to send
  // Wake-ups decided by callbacks on the I/O thread (those on an
  // application thread wake at once).
  Wakes wakes_;
};

}  // namespace nv::p2p::detail
