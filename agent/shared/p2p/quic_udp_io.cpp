#include "p2p/quic_udp_io.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "p2p/quic_session.h"

namespace nv::p2p::detail {
namespace {

constexpr size_t kMaxUdpPayload = 65527;
// One segmentation-offload send carries at most 64 KiB, and the kernel takes
// at most 64 segments per send.
constexpr size_t kMaxRunBytes = 65000;
constexpr size_t kMaxRunPackets = 64;

bool NoRoom(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// ---------------------------------------------------------------- TxBatch

std::span<uint8_t> TxBatch::Tail(size_t max) {
  if (buf_.size() < used_ + max) buf_.resize(std::max(used_ + max, buf_.size() * 2));
  return {buf_.data() + used_, max};
}

void TxBatch::Add(size_t len, const sockaddr* to, socklen_t tolen) {
  // Only a run that has not gone out in full may grow; its unsent bytes end
  // where the new packet starts.
  Run* last = runs_.size() > next_ ? &runs_.back() : nullptr;
  const bool joins = last && !last->full && last->tolen == tolen && std::memcmp(&last->to, to, tolen) == 0 &&
                     len <= last->seg;
  if (!joins) {
    runs_.push_back(Run{.off = used_, .seg = len, .tolen = tolen});
    last = &runs_.back();
    std::memcpy(&last->to, to, tolen);
  }
  last->len += len;
  last->count++;
  used_ += len;
  // A short packet ends a run; so does a full one.
  if (len < last->seg || last->len + last->seg > kMaxRunBytes || last->count >= kMaxRunPackets) last->full = true;
}

void TxBatch::Clear() {
  used_ = 0;
  runs_.clear();
  next_ = 0;
  no_room_since_.reset();
}

// ---------------------------------------------------------------- UdpIo

Result<UdpIo> UdpIo::Open(UniqueFd fd) {
  UdpIo io(std::move(fd));
  const int s = io.fd_.get();
  int fl = fcntl(s, F_GETFL);
  if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) < 0) return Fail(LastErrno());
  // Bulk transfers need more than the default socket buffers; the kernel
  // caps what it grants, which is fine.
  int buf = 8 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // Let the kernel hand over runs of datagrams from one sender in one read
  // (each run is split again below); without it, every packet costs a trip.
  int on = 1;
  (void)setsockopt(s, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
  // A packet too large for the path is lost, never cut into fragments
  // (whose loss would cost the whole packet anyway): QUIC finds its packet
  // size with probes that are meant to fail when too large.
  int probe = IP_PMTUDISC_PROBE;
  (void)setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  probe = IPV6_PMTUDISC_PROBE;
  (void)setsockopt(s, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe);
  io.local_len_ = sizeof io.local_;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&io.local_), &io.local_len_) < 0) return Fail(LastErrno());
  io.rx_buf_.resize(kRecvBatch * kMaxUdpPayload);
  io.rx_addrs_.resize(kRecvBatch);
  return io;
}

size_t UdpIo::PathPayload(const sockaddr_storage& peer) {
  const bool v6 = peer.ss_family == AF_INET6;
  // A connected socket of our own asks the routing table; the session's
  // socket stays unconnected.
  UniqueFd probe(socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return 0;
  if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&peer), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) < 0) {
    return 0;
  }
  int mtu = 0;
  socklen_t len = sizeof mtu;
  if (getsockopt(probe.get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &len) < 0) return 0;
  const size_t headers = v6 ? 40 + 8 : 20 + 8;
  return size_t(mtu) > headers ? std::min(size_t(mtu) - headers, kMaxUdpPayload) : 0;
}

Result<Readiness> UdpIo::Wait(int wake_fd, bool want_room, std::optional<std::chrono::nanoseconds> timeout) const {
  timespec ts{};
  timespec* tp = nullptr;
  if (timeout) {
    const int64_t ns = std::max<int64_t>(timeout->count(), 0);
    ts.tv_sec = time_t(ns / 1'000'000'000);
    ts.tv_nsec = long(ns % 1'000'000'000);
    tp = &ts;
  }
  pollfd fds[2] = {{fd_.get(), short(POLLIN | (want_room ? POLLOUT : 0)), 0}, {wake_fd, POLLIN, 0}};
  if (ppoll(fds, 2, tp, nullptr) < 0) {
    if (errno == EINTR) return Readiness{};
    return Fail(Error::FromErrno(errno, "poll"));
  }
  Readiness r;
  if (fds[0].revents & POLLERR) {
    // A late ICMP error for an earlier send: reading it clears it (the
    // loss recovery takes care of that packet).
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  }
  r.closed = fds[0].revents & POLLNVAL;
  r.readable = fds[0].revents & POLLIN;
  r.room = fds[0].revents & POLLOUT;
  r.woken = fds[1].revents & POLLIN;
  return r;
}

bool UdpIo::SendRun(const uint8_t* base, TxBatch::Run& r) {
  const auto* to = reinterpret_cast<const sockaddr*>(&r.to);
  if (gso_ && r.len > r.seg) {
    iovec iov{const_cast<uint8_t*>(base + r.off), r.len};
    alignas(cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = r.tolen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t seg = uint16_t(r.seg);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    ssize_t rc;
    do {
      rc = ::sendmsg(fd_.get(), &msg, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc >= 0) {
      r.off += r.len;
      r.len = 0;
      return true;
    }
    if (NoRoom(errno)) return false;
    // No segmentation offload here (or the path refused it): one by one.
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) gso_ = false;
  }
  while (r.len > 0) {
    const size_t n = std::min(r.seg, r.len);
    const ssize_t rc = ::sendto(fd_.get(), base + r.off, n, 0, to, r.tolen);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && NoRoom(errno)) return false;
    // Sent, or refused by the network (an unreachable network, an ICMP
    // error reported late): a refused packet counts as lost.
    r.off += n;
    r.len -= n;
  }
  return true;
}

bool UdpIo::Send(TxBatch& b) {
  while (b.next_ < b.runs_.size()) {
    TxBatch::Run& r = b.runs_[b.next_];
    const size_t left = r.len;
    const bool done = SendRun(b.buf_.data(), r);
    if (done || r.len < left) b.no_room_since_.reset();
    if (done) {
      b.next_++;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!b.no_room_since_) b.no_room_since_ = now;
    if (now - *b.no_room_since_ < kRoomWait) return false;
    break;  // the socket stayed full: what is left is given up
  }
  b.Clear();
  return true;
}

std::optional<std::chrono::steady_clock::time_point> UdpIo::GiveUpAt(const TxBatch& b) {
  if (!b.no_room_since_) return std::nullopt;
  return *b.no_room_since_ + kRoomWait;
}

Result<UdpIo::Received> UdpIo::Receive() {
  iovec iovs[kRecvBatch];
  mmsghdr msgs[kRecvBatch];
  alignas(cmsghdr) uint8_t ctrl[kRecvBatch][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < kRecvBatch; i++) {
    iovs[i] = {rx_buf_.data() + i * kMaxUdpPayload, kMaxUdpPayload};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &rx_addrs_[i];
    msgs[i].msg_hdr.msg_namelen = sizeof rx_addrs_[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctrl[i];
    msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
  }
  rx_packets_.clear();
  const int n = recvmmsg(fd_.get(), msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
  if (n <= 0) {
    if (n < 0 && errno == EBADF) return Fail(kClosedSocket);
    return Received{};
  }
  for (int i = 0; i < n; i++) {
    const uint8_t* run = rx_buf_.data() + size_t(i) * kMaxUdpPayload;
    const size_t run_len = msgs[i].msg_len;
    size_t seg = run_len;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
      if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
        int v;
        std::memcpy(&v, CMSG_DATA(cm), sizeof v);
        if (v > 0) seg = size_t(v);
      }
    }
    for (size_t off = 0; off < run_len; off += seg) {
      rx_packets_.push_back(RxPacket{{run + off, std::min(seg, run_len - off)}, &rx_addrs_[size_t(i)],
                                     msgs[i].msg_hdr.msg_namelen});
    }
  }
  return Received{size_t(n), rx_packets_};
}

}  // namespace nv::p2p::detail
