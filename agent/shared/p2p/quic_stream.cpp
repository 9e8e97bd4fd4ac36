// Streams: application calls queue and take bytes under the connection lock
// and wake the I/O thread when it has something new to write; ngtcp2's
// stream events (through quic_callbacks.cpp) fill and drain the same state.
#include "p2p/quic_stream.h"

#include <algorithm>
#include <cstring>

namespace nv::p2p::detail {

namespace {

// The copies of a lease: out of the spans into `to`, or from `from` into
// the spans. Return the bytes copied.
size_t CopyOut(const std::span<const uint8_t>* spans, size_t k, uint8_t* to) {
  size_t n = 0;
  for (size_t i = 0; i < k; i++) {
    std::memcpy(to + n, spans[i].data(), spans[i].size());
    n += spans[i].size();
  }
  return n;
}

size_t CopyIn(const uint8_t* from, const std::span<uint8_t>* spans, size_t k) {
  size_t n = 0;
  for (size_t i = 0; i < k; i++) {
    std::memcpy(spans[i].data(), from + n, spans[i].size());
    n += spans[i].size();
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------- ChunkPool

std::unique_ptr<uint8_t[]> ChunkPool::Get() {
  if (free_.empty()) {
    allocated_++;
    return std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  }
  auto c = std::move(free_.back());
  free_.pop_back();
  return c;
}

void ChunkPool::Put(std::unique_ptr<uint8_t[]> c) {
  if (c && free_.size() < keep_) free_.push_back(std::move(c));
}

// ---------------------------------------------------------------- ByteQueue

std::unique_ptr<uint8_t[]> ByteQueue::NewChunk() {
  return pool_ ? pool_->Get() : std::make_unique_for_overwrite<uint8_t[]>(kChunk);
}

void ByteQueue::Release(std::unique_ptr<uint8_t[]> c) {
  if (pool_) pool_->Put(std::move(c));
}

void ByteQueue::Append(std::span<const uint8_t> p) {
  while (!p.empty()) {
    std::span<uint8_t> to[kLeaseSpans];
    const size_t n = CopyIn(p.data(), to, Room(p.size(), to, kLeaseSpans));
    size_ += n;
    p = p.subspan(n);
  }
}

size_t ByteQueue::Take(std::span<uint8_t> dst) {
  // As a reader takes bytes, with nothing else going on meanwhile.
  size_t done = 0;
  while (done < dst.size() && size_ > 0) {
    std::span<const uint8_t> from[kLeaseSpans];
    const size_t n = CopyOut(from, LeaseFront(dst.size() - done, from, kLeaseSpans), dst.data() + done);
    EndFrontLease(n);
    done += n;
  }
  return done;
}

void ByteQueue::Drop(size_t n) {
  n = std::min(n, size_);
  head_ += n;
  size_ -= n;
  while (head_ >= kChunk) {
    Release(std::move(chunks_.front()));
    chunks_.pop_front();
    head_ -= kChunk;
  }
  if (size_ == 0 && chunks_.size() == 1 && lease_ != Lease::kBack) {
    // Keep the last chunk for reuse, starting afresh (not while room at
    // its back is being filled: those bytes must stay where they are).
    head_ = 0;
  }
}

template <typename F>
size_t ByteQueue::Walk(size_t pos, size_t max_bytes, size_t max_entries, F&& f) const {
  size_t count = 0;
  size_t abs = head_ + pos;
  size_t left = std::min(size_ > pos ? size_ - pos : 0, max_bytes);
  while (left > 0 && count < max_entries) {
    const size_t off = abs % kChunk;
    const size_t n = std::min(kChunk - off, left);
    f(count++, chunks_[abs / kChunk].get() + off, n);
    abs += n;
    left -= n;
  }
  return count;
}

size_t ByteQueue::Room(size_t n, std::span<uint8_t>* out, size_t max_spans) {
  if (chunks_.empty()) head_ = 0;
  size_t count = 0;
  size_t end = head_ + size_;
  while (n > 0 && count < max_spans) {
    const size_t ci = end / kChunk;
    const size_t off = end % kChunk;
    if (ci == chunks_.size()) chunks_.push_back(NewChunk());
    const size_t k = std::min(kChunk - off, n);
    out[count++] = {chunks_[ci].get() + off, k};
    end += k;
    n -= k;
  }
  return count;
}

size_t ByteQueue::LeaseFront(size_t max, std::span<const uint8_t>* out, size_t max_spans) {
  lease_ = Lease::kFront;
  cleared_in_lease_ = false;
  return Walk(0, max, max_spans, [&](size_t i, uint8_t* p, size_t n) { out[i] = {p, n}; });
}

bool ByteQueue::EndFrontLease(size_t n) {
  if (!EndLease()) return false;
  Drop(n);
  return true;
}

size_t ByteQueue::LeaseBack(size_t n, std::span<uint8_t>* out, size_t max_spans) {
  lease_ = Lease::kBack;
  cleared_in_lease_ = false;
  return Room(n, out, max_spans);
}

bool ByteQueue::EndBackLease(size_t n) {
  if (!EndLease()) return false;
  size_ += n;
  // Room leased and not filled goes back, so that the last chunk is again
  // the one the next byte goes into.
  const size_t needed = std::max<size_t>((head_ + size_ + kChunk - 1) / kChunk, 1);
  while (chunks_.size() > needed) {
    Release(std::move(chunks_.back()));
    chunks_.pop_back();
  }
  return true;
}

bool ByteQueue::EndLease() {
  lease_ = Lease::kNone;
  for (auto& c : kept_) Release(std::move(c));
  kept_.clear();
  return !std::exchange(cleared_in_lease_, false);
}

size_t ByteQueue::Vecs(size_t pos, ngtcp2_vec* v, size_t max, size_t max_bytes) const {
  return Walk(pos, max_bytes, max, [&](size_t i, uint8_t* p, size_t n) { v[i] = {p, n}; });
}

void ByteQueue::Clear() {
  for (auto& c : chunks_) {
    if (lease_ != Lease::kNone) {
      kept_.push_back(std::move(c));
    } else {
      Release(std::move(c));
    }
  }
  if (lease_ != Lease::kNone) cleared_in_lease_ = true;
  chunks_.clear();
  head_ = size_ = 0;
}

// ---------------------------------------------------------------- application calls

std::shared_ptr<StreamState> Streams::Find(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

StreamState* Streams::Get(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

size_t Streams::WriteRoom(const StreamState& s) const {
  const uint64_t unsent = s.Unsent();
  const uint64_t held = s.sbuf.size();
  if (unsent >= send_buffer_ || held >= retain_buffer_) return 0;
  return size_t(std::min(send_buffer_ - unsent, retain_buffer_ - held));
}

bool Streams::WriterMayGo(const StreamState& s) const {
  return s.Unsent() <= send_buffer_ / 2 && s.sbuf.size() + send_buffer_ / 2 <= retain_buffer_;
}

void Streams::DeferWake(StreamState& s, bool read, bool write) {
  if (!host_.OnIoThread()) {
    // Nobody would give it before the I/O thread's next turn.
    if (read) s.rcv.notify_one();
    if (write) s.wcv.notify_all();
    return;
  }
  if (s.wake < 0) {
    s.wake = static_cast<int>(wakes_.streams.size());
    wakes_.streams.push_back(Wake{.s = Find(s.id)});
  }
  Wake& w = wakes_.streams[static_cast<size_t>(s.wake)];
  w.read |= read;
  w.write |= write;
}

Streams::Wakes Streams::TakeWakes() {
  for (Wake& w : wakes_.streams) w.s->wake = -1;
  return std::exchange(wakes_, Wakes{});
}

void Streams::GiveWakes(Wakes& w) {
  for (Wake& x : w.streams) {
    if (x.read) x.s->rcv.notify_one();
    if (x.write) x.s->wcv.notify_all();
  }
  if (w.accept) accept_cv_.notify_all();
  w = Wakes{};  // the last references go without the lock too
}

void Streams::Enqueue(StreamState& s) {
  if (s.queued) return;
  s.queued = true;
  send_q_.push_back(s.id);
}

void Streams::ExtendWindows(StreamState& s, size_t n) {
  ngtcp2_conn* conn = host_.ngtcp2();
  if (!conn || host_.Lost() || n == 0) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  // ngtcp2 announces credit once half a window has piled up, in whatever
  // packet goes out next; while data flows, the ACKs carry it. A wake-up
  // is needed only when the peer may have stopped for want of it: after an
  // eighth of the smallest window (of all streams together), at least one
  // comes after every half window, and no read costs one of its own.
  credit_ += n;
  if (credit_ >= credit_wake_) {
    credit_ = 0;
    host_.Wake();
  }
}

Result<std::shared_ptr<StreamState>> Streams::Open(Deadline d) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (host_.Lost()) return Fail(host_.EndError());
    ngtcp2_conn* conn = host_.ngtcp2();
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(id, &pool_);
      streams_[id] = s;
      return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return Fail(Errorf("opening stream: {}", ngtcp2_strerror(rv)));
    auto ready = [&] { return host_.Lost() || ngtcp2_conn_get_streams_bidi_left(host_.ngtcp2()) > 0; };
    if (d) {
      if (!credit_cv_.wait_until(lk, *d, ready)) return Fail(kDeadlineExceeded);
    } else {
      credit_cv_.wait(lk, ready);
    }
  }
}

Result<std::shared_ptr<StreamState>> Streams::Accept(Deadline d, std::stop_token st) {
  std::unique_lock lk(mu_);
  auto ready = [&] { return host_.Lost() || !accept_q_.empty(); };
  if (d) {
    accept_cv_.wait_until(lk, st, *d, ready);
  } else {
    accept_cv_.wait(lk, st, ready);
  }
  if (!accept_q_.empty()) {
    auto s = accept_q_.front();
    accept_q_.pop_front();
    return s;
  }
  if (host_.Lost()) return Fail(host_.EndError());
  if (st.stop_requested()) return Fail(kCanceled);
  return Fail(kDeadlineExceeded);
}

Result<size_t> Streams::Read(StreamState& s, std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  std::unique_lock lk(mu_);
  for (;;) {
    if (s.read_canceled) return Fail(kStreamReadCanceled);
    if (s.rbuf.size() > 0 && !s.rbuf.leased()) {
      // The copy runs without the lock; packets go on arriving behind it.
      std::span<const uint8_t> from[ByteQueue::kLeaseSpans];
      const size_t k = s.rbuf.LeaseFront(buf.size(), from, ByteQueue::kLeaseSpans);
      lk.unlock();
      const size_t n = CopyOut(from, k, buf.data());
      lk.lock();
      const bool kept = s.rbuf.EndFrontLease(n);
      s.rcv.notify_all();  // another reader of the stream may wait for the lease
      // Emptied meanwhile: reset by the peer (the bytes came before it, and
      // were credited back with the rest) or abandoned by our side.
      if (s.read_canceled) return Fail(kStreamReadCanceled);
      if (kept) ExtendWindows(s, n);
      return n;
    }
    if (s.read_error) return Fail(*s.read_error);
    if (s.fin_received && !s.rbuf.leased()) return 0;
    if (host_.Lost()) return Fail(host_.EndError());
    if (s.read_deadline && Clock::now() >= *s.read_deadline) return Fail(kDeadlineExceeded);
    const bool lend = s.lent.empty() && s.rbuf.size() == 0;
    if (lend) {
      s.lent = buf;
      s.lent_filled = 0;
    }
    auto ready = [&] {
      return (lend && s.lent_filled > 0) || (s.rbuf.size() > 0 && !s.rbuf.leased()) || s.read_error ||
             (s.fin_received && !s.rbuf.leased()) || s.read_canceled || host_.Lost() ||
             (s.read_deadline && Clock::now() >= *s.read_deadline);
    };
    if (s.read_deadline) {
      s.rcv.wait_until(lk, *s.read_deadline, ready);
    } else {
      s.rcv.wait(lk, ready);
    }
    if (lend) {
      s.lent = {};
      // Whatever came in is the caller's now, and came before anything
      // still in rbuf; it is credited back even to a canceled read.
      if (const size_t n = std::exchange(s.lent_filled, 0); n > 0) {
        ExtendWindows(s, n);
        if (s.read_canceled) return Fail(kStreamReadCanceled);
        return n;
      }
    }
  }
}

Result<void> Streams::Write(StreamState& s, std::span<const uint8_t> data) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (s.write_error) return Fail(*s.write_error);
    if (host_.Lost()) return Fail(host_.EndError());
    if (s.write_canceled || s.fin_queued || s.closed) return Fail(kStreamWriteClosed);
    if (data.empty()) return {};
    if (s.write_deadline && Clock::now() >= *s.write_deadline) return Fail(kDeadlineExceeded);
    const size_t room = s.sbuf.leased() ? 0 : WriteRoom(s);
    if (room > 0) {
      // The copy runs without the lock, into room the I/O thread does not
      // see until it is filled.
      std::span<uint8_t> to[ByteQueue::kLeaseSpans];
      const size_t k = s.sbuf.LeaseBack(std::min(room, data.size()), to, ByteQueue::kLeaseSpans);
      lk.unlock();
      const size_t n = CopyIn(data.data(), to, k);
      lk.lock();
      // Bytes behind unsent ones need no wake-up: the I/O thread comes back
      // for those anyway (when congestion control or pacing allows).
      const bool known = s.queued && s.HasDataToSend() && !s.data_blocked;
      const bool kept = s.sbuf.EndBackLease(n);
      s.wcv.notify_all();  // another writer of the stream may wait for the lease
      if (!kept) continue;  // stopped or closed meanwhile: said above
      data = data.subspan(n);
      Enqueue(s);
      if (!known) host_.Wake();
      continue;
    }
    // Woken by Took or OnAckedData once WriterMayGo, or when another
    // writer's copy is done.
    auto ready = [&] {
      return (WriterMayGo(s) && !s.sbuf.leased()) || s.write_error || host_.Lost() || s.write_canceled ||
             s.closed || (s.write_deadline && Clock::now() >= *s.write_deadline);
    };
    if (s.write_deadline) {
      s.wcv.wait_until(lk, *s.write_deadline, ready);
    } else {
      s.wcv.wait(lk, ready);
    }
  }
}

Result<void> Streams::CloseWrite(StreamState& s) {
  std::unique_lock lk(mu_);
  if (s.fin_queued) return {};
  if (s.write_error) return Fail(*s.write_error);
  if (host_.Lost()) return Fail(host_.EndError());
  if (s.write_canceled || s.closed) return Fail(kStreamWriteClosed);
  s.fin_queued = true;
  Enqueue(s);
  host_.Wake();
  return {};
}

void Streams::CancelWrite(StreamState& s, uint64_t code) {
  std::unique_lock lk(mu_);
  if (s.write_canceled || s.fin_sent) return;
  s.write_canceled = true;
  ngtcp2_conn* conn = host_.ngtcp2();
  if (conn && !host_.Lost() && !s.closed) {
    ngtcp2_conn_shutdown_stream_write(conn, s.id, code);
    host_.Wake();
  }
  s.wcv.notify_all();
}

void Streams::CancelRead(StreamState& s, uint64_t code) {
  std::unique_lock lk(mu_);
  if (s.read_canceled) return;
  s.read_canceled = true;
  ngtcp2_conn* conn = host_.ngtcp2();
  if (conn && !host_.Lost()) {
    if (!s.closed && !s.fin_received) ngtcp2_conn_shutdown_stream_read(conn, s.id, code);
    // Bytes the reader will never take are credited back.
    ngtcp2_conn_extend_max_offset(conn, s.rbuf.size());
    host_.Wake();
  }
  s.rbuf.Clear();
  s.rcv.notify_all();
}

void Streams::DropHandle(StreamState& s) {
  const bool write_done = [&] {
    std::lock_guard lk(mu_);
    return s.fin_queued || s.write_canceled || s.write_error || s.closed;
  }();
  if (!write_done) CancelWrite(s, 0);
  const bool read_done = [&] {
    std::lock_guard lk(mu_);
    return (s.fin_received && s.rbuf.size() == 0) || s.read_canceled || s.read_error || s.closed;
  }();
  if (!read_done) CancelRead(s, 0);
  std::lock_guard lk(mu_);
  s.handle_dropped = true;
  if (s.closed || host_.Lost()) streams_.erase(s.id);
}

void Streams::SetDeadline(StreamState& s, Deadline d, bool read) {
  std::lock_guard lk(mu_);
  if (read) {
    s.read_deadline = d;
    s.rcv.notify_all();
  } else {
    s.write_deadline = d;
    s.wcv.notify_all();
  }
}

// ---------------------------------------------------------------- ngtcp2 events

int Streams::OnRecvData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  StreamState* s = Get(id);
  if (!s || s->read_canceled) {
    // A stream nobody reads (unidirectional, or abandoned): give the credit
    // straight back so the connection window does not shrink.
    ngtcp2_conn_extend_max_stream_offset(host_.ngtcp2(), id, len);
    ngtcp2_conn_extend_max_offset(host_.ngtcp2(), len);
    return 0;
  }
  // A reader waits only on an empty queue: later bytes find it awake.
  const bool was_empty = s->rbuf.size() == 0 && s->lent_filled == 0;
  if (len && s->rbuf.size() == 0 && s->lent_filled < s->lent.size()) {
    // In order: nothing is queued ahead of these bytes.
    const size_t k = std::min(len, s->lent.size() - s->lent_filled);
    std::memcpy(s->lent.data() + s->lent_filled, data, k);
    s->lent_filled += k;
    data += k;
    len -= k;
  }
  if (len) s->rbuf.Append({data, len});
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  if (was_empty || (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) DeferWake(*s, true, false);
  return 0;
}

int Streams::OnAckedData(int64_t id, uint64_t offset, uint64_t len) {
  StreamState* s = Get(id);
  if (!s) return 0;
  const uint64_t end = offset + len;
  if (end > s->acked) {
    const bool could_go = WriterMayGo(*s);
    s->sbuf.Drop(size_t(end - s->acked));
    s->acked = end;
    if (!could_go && WriterMayGo(*s)) DeferWake(*s, false, true);
  }
  return 0;
}

int Streams::OnOpen(int64_t id) {
  if (id & 0x2) {
    // Unidirectional streams carry nothing in this protocol; their data is
    // dropped and credited back.
    return 0;
  }
  auto s = std::make_shared<StreamState>(id, &pool_);
  streams_[id] = s;
  accept_q_.push_back(s);
  if (host_.OnIoThread()) {
    wakes_.accept = true;
  } else {
    accept_cv_.notify_all();
  }
  return 0;
}

int Streams::OnClose(int64_t id) {
  ngtcp2_conn* conn = host_.ngtcp2();
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    // ngtcp2 leaves it to us to give the peer its stream back.
    if (id & 0x2) {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
  }
  auto s = Find(id);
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

int Streams::OnReset(int64_t id, uint64_t code) {
  StreamState* s = Get(id);
  if (!s) return 0;
  if (!s->fin_received || s->rbuf.size() > 0) {
    s->read_error = Error::OfKind(kStreamReset, fmt::format("stream reset by peer (code {})", code));
  }
  // Bytes the reader will never take are credited back.
  ngtcp2_conn_extend_max_offset(host_.ngtcp2(), s->rbuf.size());
  s->rbuf.Clear();
  s->rcv.notify_all();
  return 0;
}

int Streams::OnExtendMaxData(int64_t id) {
  StreamState* s = Get(id);
  if (!s) return 0;
  s->data_blocked = false;
  if (s->HasDataToSend()) Enqueue(*s);
  return 0;
}

int Streams::OnExtendMaxLocalStreams() {
  credit_cv_.notify_all();
  return 0;
}

// ---------------------------------------------------------------- write loop

void Streams::NextToSend(bool conn_blocked, size_t room, Outgoing& out) {
  // Field by field: the entries are filled below as far as they are used.
  out.s = nullptr;
  out.nvec = 0;
  out.unsent = 0;
  out.fin = false;
  StreamState* s = nullptr;
  while (!send_q_.empty()) {
    auto it = streams_.find(send_q_.front());
    if (it != streams_.end() && !it->second->closed && !it->second->data_blocked && it->second->HasDataToSend()) {
      const bool only_fin = it->second->acked + it->second->sbuf.size() == it->second->sent;
      if (!conn_blocked || only_fin) s = it->second.get();
      break;
    }
    if (it != streams_.end()) it->second->queued = false;
    send_q_.pop_front();
  }
  if (!s) return;
  out.s = s;
  const size_t pos = size_t(s->sent - s->acked);
  out.nvec = s->sbuf.Vecs(pos, out.vecs, Outgoing::kMaxVecs, room);
  for (size_t i = 0; i < out.nvec; i++) out.unsent += out.vecs[i].len;
  out.fin = s->fin_queued && s->acked + s->sbuf.size() == s->sent + out.unsent;
}

void Streams::Took(const Outgoing& out, size_t n) {
  if (!out.s) return;
  const bool could_go = WriterMayGo(*out.s);
  out.s->sent += n;
  if (out.fin && n == out.unsent) out.s->fin_sent = true;
  if (!could_go && WriterMayGo(*out.s)) DeferWake(*out.s, false, true);
}

void Streams::Blocked(const Outgoing& out) {
  if (out.s) out.s->data_blocked = true;
}

void Streams::StoppedByPeer(const Outgoing& out) {
  StreamState* s = out.s;
  if (!s) return;
  if (!s->fin_sent && !s->write_canceled && !s->write_error) {
    s->write_error = Error(kStreamStopped);
    s->sbuf.Clear();
    s->acked = s->sent;
    s->wcv.notify_all();
  }
  s->queued = false;
  if (!send_q_.empty() && send_q_.front() == s->id) send_q_.pop_front();
}

void Streams::Rotate(const Outgoing& out) {
  if (out.s && !send_q_.empty() && send_q_.front() == out.s->id) {
    send_q_.pop_front();
    send_q_.push_back(out.s->id);
  }
}

// ---------------------------------------------------------------- connection events

void Streams::WakeAll() {
  for (auto& [id, s] : streams_) {
    s->rcv.notify_all();
    s->wcv.notify_all();
  }
  credit_cv_.notify_all();
  accept_cv_.notify_all();
}

void Streams::Clear() {
  streams_.clear();
  accept_q_.clear();
  send_q_.clear();
}

}  // namespace nv::p2p::detail
