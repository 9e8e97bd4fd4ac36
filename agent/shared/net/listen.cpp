#include "net/listen.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace nv::net {
namespace {

// A listening address: ParseAddr's forms, or no host for 0.0.0.0.
Result<UdpAddr> ListenAddr(std::string_view addr) {
  HostPort hp = TRY(SplitHostPort(addr));
  if (!hp.host.empty()) return ParseAddr(addr);
  const uint8_t any[4] = {0, 0, 0, 0};
  return UdpAddr::V4(any, TRY(ParsePort(addr, hp.port)));
}

Result<BoundSocket> Bind(std::string_view addr, int socktype) {
  UdpAddr a = TRY(ListenAddr(addr));
  UniqueFd fd(::socket(a.family(), socktype | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.family() == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), a.sa(), a.len) != 0) return Fail(Error::FromErrno(errno, fmt::format("bind {}", addr)));
  if (socktype == SOCK_STREAM && ::listen(fd.get(), 1024) != 0)
    return Fail(Error::FromErrno(errno, fmt::format("listen {}", addr)));
  if (socktype == SOCK_DGRAM) {
    if (a.family() == AF_INET)
      ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    else
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen);
  return BoundSocket{std::move(fd), AddrText(reinterpret_cast<sockaddr*>(&bound), blen)};
}

// The control message that makes a reply leave from the address a datagram
// reached, built from the arrival's IP_PKTINFO or IPV6_PKTINFO; none when
// the arrival carried neither (the kernel then picks the source).
void ReplyFromArrival(msghdr& in, msghdr& out, std::span<char> out_control) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&in); c; c = CMSG_NXTHDR(&in, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo arrived{};
      std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
      in_pktinfo reply{};
      reply.ipi_spec_dst = arrived.ipi_addr;
      out.msg_control = out_control.data();
      out.msg_controllen = CMSG_SPACE(sizeof reply);
      cmsghdr* oc = CMSG_FIRSTHDR(&out);
      oc->cmsg_level = IPPROTO_IP;
      oc->cmsg_type = IP_PKTINFO;
      oc->cmsg_len = CMSG_LEN(sizeof reply);
      std::memcpy(CMSG_DATA(oc), &reply, sizeof reply);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo arrived{};
      std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
      out.msg_control = out_control.data();
      out.msg_controllen = CMSG_SPACE(sizeof arrived);
      cmsghdr* oc = CMSG_FIRSTHDR(&out);
      oc->cmsg_level = IPPROTO_IPV6;
      oc->cmsg_type = IPV6_PKTINFO;
      oc->cmsg_len = CMSG_LEN(sizeof arrived);
      std::memcpy(CMSG_DATA(oc), &arrived, sizeof arrived);
    }
  }
}

// The address a datagram reached, from its packet information, with the
// socket's port.
UdpAddr Arrival(int fd, msghdr& in) {
  sockaddr_storage self{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return {};
  const UdpAddr bound = UdpAddr::From(reinterpret_cast<sockaddr*>(&self), len);
  for (cmsghdr* c = CMSG_FIRSTHDR(&in); c; c = CMSG_NXTHDR(&in, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo arrived{};
      std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
      uint8_t ip[4];
      std::memcpy(ip, &arrived.ipi_addr, 4);
      return UdpAddr::V4(ip, bound.port());
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo arrived{};
      std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
      return UdpAddr::V6(arrived.ipi6_addr.s6_addr, bound.port());
    }
  }
  return {};
}

}  // namespace

Result<BoundSocket> ListenTcp(std::string_view addr) { return Bind(addr, SOCK_STREAM); }

Result<BoundSocket> ListenUdp(std::string_view addr) { return Bind(addr, SOCK_DGRAM); }

Result<Accepted> AcceptConn(int listener) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  UniqueFd fd(::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno(errno, "accept"));
  return Accepted{std::move(fd), UdpAddr::From(reinterpret_cast<sockaddr*>(&ss), len).Unmapped()};
}

void AnswerDatagram(int fd, const DatagramAnswer& answer) {
  uint8_t buf[1500];
  sockaddr_storage from{};
  alignas(cmsghdr) char control[256];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n <= 0) return;
  auto reply = answer(std::span<const uint8_t>(buf, static_cast<size_t>(n)),
                      UdpAddr::From(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen), Arrival(fd, msg));
  if (!reply) return;

  alignas(cmsghdr) char out_control[256] = {};
  iovec oiov{reply->data(), reply->size()};
  msghdr out{};
  out.msg_name = &from;
  out.msg_namelen = msg.msg_namelen;
  out.msg_iov = &oiov;
  out.msg_iovlen = 1;
  ReplyFromArrival(msg, out, out_control);
  (void)::sendmsg(fd, &out, MSG_DONTWAIT);
}

Result<void> PollLoop(std::span<const int> fds, const Waker& stop, const std::function<void(int fd)>& ready) {
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  pfds.push_back({stop.fd(), POLLIN, 0});
  while (true) {
    if (::poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "poll"));
    }
    if (pfds.back().revents) return {};
    for (size_t i = 0; i + 1 < pfds.size(); ++i)
      if (pfds[i].revents & POLLIN) ready(pfds[i].fd);
  }
}

}  // namespace nv::net
