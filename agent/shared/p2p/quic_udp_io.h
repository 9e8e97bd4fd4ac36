// The datagram side of a QUIC connection: batched sends with UDP
// segmentation offload, batched receives with UDP GRO, and the wait for the
// socket. Knows nothing of QUIC. Private to p2p.
//
// Only the connection's I/O thread uses a UdpIo and its batches, and it
// does so without the connection lock: packets are produced into a TxBatch
// under the lock, and sent (or waited for) after the lock is released.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

namespace nv::p2p::detail {

// Packets waiting to go out, in the order they were produced. Consecutive
// packets of one size to one address form a run that leaves in one
// segmentation-offload send (only the last packet of a run may be shorter).
class TxBatch {
 public:
  // Space for one more packet of up to `max` bytes at the end of the batch.
  std::span<uint8_t> Tail(size_t max);
  // Adds the first `len` bytes at Tail() as one packet to `to`.
  void Add(size_t len, const sockaddr* to, socklen_t tolen);
  // True while some packet has not gone out.
  bool pending() const { return next_ < runs_.size(); }

 private:
  friend class UdpIo;
  struct Run {
    size_t off = 0;  // into buf_; advances as packets of the run go out
    size_t len = 0;  // bytes of the run not yet sent
    size_t seg = 0;  // size of each packet but the last
    size_t count = 0;
    bool full = false;  // takes no more packets
    sockaddr_storage to{};
    socklen_t tolen = 0;
  };
  void Clear();

  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  std::vector<Run> runs_;
  size_t next_ = 0;  // first run not yet sent in full
  // Since when the socket has had no room for what is left (nullopt: it
  // took the last send).
  std::optional<std::chrono::steady_clock::time_point> no_room_since_;
};

// One received packet: a datagram, or one segment of a coalesced run.
struct RxPacket {
  std::span<const uint8_t> bytes;
  sockaddr_storage* from;
  socklen_t fromlen;
};

// What woke a wait.
struct Readiness {
  bool readable = false;  // datagrams wait on the socket
  bool room = false;      // the socket takes more
  bool woken = false;     // the wake-up descriptor is readable
  bool closed = false;    // the socket descriptor is no longer open
};

class UdpIo {
 public:
  // At most this many datagrams per Receive().
  static constexpr size_t kRecvBatch = 32;
  // A batch waits this long for room in a full socket buffer before what
  // is left of it is given up (the loss recovery resends its content).
  static constexpr std::chrono::milliseconds kRoomWait{500};

  // Takes over a bound UDP socket: makes it non-blocking, asks for large
  // buffers and for coalesced receives, and forbids fragmentation.
  static Result<UdpIo> Open(UniqueFd fd);

  // The largest UDP payload the route towards `peer` carries (its path MTU
  // as the kernel knows it, less the IP and UDP headers), or 0 when the
  // kernel cannot tell.
  static size_t PathPayload(const sockaddr_storage& peer);

  const sockaddr_storage& local() const { return local_; }
  socklen_t local_len() const { return local_len_; }

  // Sleeps until the socket has datagrams, has room (only when `want_room`),
  // `wake_fd` is readable, or `timeout` passes (nullopt: no limit). An
  // interrupted wait returns with nothing ready.
  Result<Readiness> Wait(int wake_fd, bool want_room, std::optional<std::chrono::nanoseconds> timeout) const;

  // Sends what `b` has not sent yet, in order. Returns true once all of it
  // is out, false while the socket has no room for the rest (wait for room,
  // then call again). A packet the network refuses, or a batch that found
  // no room for kRoomWait, is given up: the sender's loss recovery decides.
  bool Send(TxBatch& b);
  // When Send's current wait for room runs out (nullopt: not waiting).
  static std::optional<std::chrono::steady_clock::time_point> GiveUpAt(const TxBatch& b);

  // Reads the datagrams waiting (at most kRecvBatch) without blocking and
  // splits coalesced runs into packets, valid until the next call. Returns
  // how many datagrams it read; fails (kClosedSocket) once the socket is
  // closed under us.
  struct Received {
    size_t datagrams = 0;
    std::span<const RxPacket> packets;
  };
  Result<Received> Receive();

 private:
  explicit UdpIo(UniqueFd fd) : fd_(std::move(fd)) {}
  // Sends what is left of one run: in one segmentation-offload send, or
  // packet by packet. False when the socket is full.
  bool SendRun(const uint8_t* base, TxBatch::Run& r);

  UniqueFd fd_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  bool gso_ = true;  // until the kernel says otherwise

  std::vector<uint8_t> rx_buf_;
  std::vector<sockaddr_storage> rx_addrs_;
  std::vector<RxPacket> rx_packets_;
};

}  // namespace nv::p2p::detail
