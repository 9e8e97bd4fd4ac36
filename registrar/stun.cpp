/*
 * Answers STUN binding requests on a set of UDP sockets from one thread. Loop polls the sockets
 * and passes each datagram to Answer, which drops what seems to come from the service itself, has
 * StunAnswer build the reply, and charges a source off the loopback for it. StunAnswer picks the
 * wire form by the magic cookie. An empty result at any of these steps means silence. Stop wakes
 * the poll and joins the thread, which must end before the sockets are destroyed.
 */
#include "stun.h"

#include <algorithm>

#include "base/log.h"
#include "net/stun.h"

namespace nv::registrar {
namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Widened before shifting: p[0] would otherwise be promoted to int, and a high byte of 0x80 or
// more would reach the sign bit.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The older form (no magic cookie, a 16-byte transaction id) that the
// shared codec does not take: header and attribute framing are checked
// here, and the answer carries MAPPED-ADDRESS alone.
std::optional<std::vector<uint8_t>> ClassicAnswer(std::span<const uint8_t> req, const net::UdpAddr& addr) {
  const uint8_t* p = req.data();
  const size_t length = Get16(p + 2);
  // The header's length counts the attributes alone and must match the datagram exactly, so
  // trailing bytes are refused.
  if (length % 4 != 0 || stun::kHeaderSize + length != req.size()) return std::nullopt;
  for (size_t off = stun::kHeaderSize; off < req.size();) {
    if (off + 4 > req.size()) return std::nullopt;
    // Values are padded to 4 bytes: a length of 5 advances by 4 + 8 = 12.
    off += 4 + ((size_t{Get16(p + off + 2)} + 3) & ~size_t{3});
    if (off > req.size()) return std::nullopt;
  }
  stun::Message m;
  m.AddAddress(stun::kAttrMappedAddress, addr);
  const auto& value = m.attributes.front().value;
  // One length byte is enough: an IPv4 value takes 8 bytes, giving a message length of 12, and an
  // IPv6 value 20, giving 24.
  std::vector<uint8_t> out = {stun::kBindingSuccess >> 8, stun::kBindingSuccess & 0xff, 0,
                              static_cast<uint8_t>(4 + value.size())};
  out.insert(out.end(), p + 4, p + stun::kHeaderSize);  // the 16-byte transaction id
  out.insert(out.end(), {stun::kAttrMappedAddress >> 8, stun::kAttrMappedAddress & 0xff, 0,
                         static_cast<uint8_t>(value.size())});
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> StunAnswer(std::span<const uint8_t> req, const net::UdpAddr& from) {
  if (req.size() < stun::kHeaderSize || Get16(req.data()) != stun::kBindingRequest) return std::nullopt;
  const net::UdpAddr addr = from.Unmapped();
  if (!addr.is_ip()) return std::nullopt;
  // In the older form these four bytes are already part of the transaction id, so anything but the
  // cookie goes that way.
  if (Get32(req.data() + 4) != stun::kMagicCookie) return ClassicAnswer(req, addr);

  auto request = stun::Decode(req);
  if (!request) return std::nullopt;
  stun::Message answer{.type = stun::kBindingSuccess, .transaction = request->transaction};
  answer.AddAddress(stun::kAttrXorMappedAddress, addr);
  answer.AddAddress(stun::kAttrMappedAddress, addr);
  return stun::Encode(answer);
}

namespace {

bool IsLoopback(const net::UdpAddr& a) {
  const net::UdpAddr u = a.Unmapped();
  return u.is_v4() ? u.IP().starts_with("127.") : u.IP() == "::1";
}

}  // namespace

// True means no answer, which might otherwise land on one of the service's own sockets. Off the
// loopback, a source with the destination's IP is enough. On it, local clients share that IP, so
// the port decides: with own port 3478, source port 3478 is dropped and 50000 passes.
bool FromItself(const net::UdpAddr& from, const net::UdpAddr& to, std::span<const uint16_t> own_ports) {
  const net::UdpAddr f = from.Unmapped(), t = to.Unmapped();
  if (!f.is_ip() || f.port() == 0) return true;  // no one can be answered there
  if (!t.is_ip() || f.IP() != t.IP()) return false;
  return !IsLoopback(t) || std::find(own_ports.begin(), own_ports.end(), f.port()) != own_ports.end();
}

StunService::StunService(std::vector<net::BoundSocket> sockets, StunOptions opts, Waker stop)
    : sockets_(std::move(sockets)), own_ports_(std::move(opts.own_ports)), answers_(opts.answers), stop_(std::move(stop)) {
  for (const auto& s : sockets_)
    if (auto a = net::ParseAddr(s.addr)) own_ports_.push_back(a->port());
}

Result<std::unique_ptr<StunService>> StunService::Start(std::vector<net::BoundSocket> sockets, StunOptions opts) {
  auto stop = TRY(Waker::Create());
  std::unique_ptr<StunService> s(new StunService(std::move(sockets), std::move(opts), std::move(stop)));
  // Started only once the object is complete, since the thread holds a plain pointer to it.
  // Without sockets there is no thread, and Stop skips the join.
  if (!s->sockets_.empty()) s->loop_ = std::jthread([self = s.get()] { self->Loop(); });
  return s;
}

StunService::~StunService() { Stop(); }

void StunService::Loop() {
  std::vector<int> fds;
  for (auto& s : sockets_) fds.push_back(s.fd.get());
  auto answer = [this](std::span<const uint8_t> request, const net::UdpAddr& from, const net::UdpAddr& to) {
    return Answer(request, from, to);
  };
  auto done = net::PollLoop(fds, stop_, [&](int fd) { net::AnswerDatagram(fd, answer); });
  if (!done) Logf("[registrar] {}", done.error().message());
}

std::optional<std::vector<uint8_t>> StunService::Answer(std::span<const uint8_t> request, const net::UdpAddr& from,
                                                        const net::UdpAddr& to) {
  if (FromItself(from, to, own_ports_)) return std::nullopt;
  auto answer = StunAnswer(request, from);
  // Only requests that would be answered spend their source's tokens. The
  // host's own clients are not bounded: no one off the host can send from a
  // loopback address.
  if (!answer || (!IsLoopback(from) && !answers_.Take(SourceKey(from)))) return std::nullopt;
  return answer;
}

// The wake must come before the join, or the poll could wait on. A second call finds nothing to
// join.
void StunService::Stop() {
  stop_.Wake();
  if (loop_.joinable()) loop_.join();
}

}  // namespace nv::registrar
