/*
 * Carries datagrams between two peers through a TURN relay, in two layers. TurnClient obtains an
 * allocation and keeps it with signed requests, using one UDP socket for requests, answers and
 * relayed data alike; Unwrap picks the data out. Allocate comes first, because the realm, nonce
 * and key it learns sign what follows. RelayLink puts a pair of loopback sockets between QUIC and
 * that client: Start binds a channel to the peer and starts a thread, which forwards both ways and
 * renews allocation and channel until the destructor joins it. The client has no lock, so the
 * destructor touches it after that join.
 */
#include "p2p/turn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/errors.h"
#include "base/log.h"
#include "crypto/primitives.h"

namespace nv::p2p {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Methods (RFC 8656) and the class bits of their messages.
constexpr uint16_t kAllocate = 0x003;
constexpr uint16_t kRefresh = 0x004;
constexpr uint16_t kSendMethod = 0x006;
constexpr uint16_t kDataMethod = 0x007;
constexpr uint16_t kCreatePermission = 0x008;
constexpr uint16_t kChannelBind = 0x009;
// The class is two separate bits inside the type, 0x010 and 0x100. A Data indication is thus 0x007
// | 0x010 = 0x017, and a request has neither bit set.
constexpr uint16_t kIndication = 0x010;
constexpr uint16_t kSuccess = 0x100;
constexpr uint16_t kErrorClass = 0x110;
constexpr uint16_t kClassMask = 0x110;
// The 14 type bits without the two class bits: 0x113 & 0x3EEF gives 0x003, the method of an
// Allocate error.
constexpr uint16_t kMethodMask = 0x3EEF;

// Both defaults stand in for an option that is zero or negative.
constexpr auto kDefaultTimeout = 5s;
constexpr auto kDefaultLifetime = std::chrono::seconds(600);
// First retransmission; each later one waits twice as long (RFC 8489's RTO).
constexpr auto kFirstRto = 500ms;
// Larger than a UDP payload can be, so a received datagram is not cut short.
constexpr size_t kMaxDatagram = 65536;
constexpr uint8_t kUdp = 17;

// Network byte order: 40 01 reads as 0x4001. The caller makes sure that two bytes are there.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// STUN messages start with two zero bits, so their first 16 bits are at most 0x3FFF. This range
// therefore tells channel data from STUN on the shared socket.
bool IsChannel(uint16_t first) { return first >= 0x4000 && first <= 0x4FFF; }

// Big-endian, as the attributes want it: 600 becomes 00 00 02 58.
std::vector<uint8_t> U32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// The request class has no bits, so the type is the method itself. The random transaction id is
// what TransactOnce later recognises the answer by.
Result<stun::Message> NewRequest(uint16_t method) {
  stun::Message m;
  m.type = method;
  TRY(crypto::RandomBytes(m.transaction));
  return m;
}

// The time limit of a "<expiry>:<id>" user name, when it has one.
std::optional<int64_t> ExpiryOf(std::string_view username) {
  auto colon = username.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(username.data(), username.data() + colon, v);
  // The whole part before the first colon must be a number: "1700003600:acct:a" gives 1700003600,
  // while "12x:bob" stops at the x and ":bob" has no digits, so both give nothing.
  if (ec != std::errc{} || p != username.data() + colon) return std::nullopt;
  return v;
}

// A missing attribute and an empty one both come back as an empty string, and callers treat the
// two alike.
std::string AttrText(const stun::Message& m, uint16_t type) {
  const stun::Attribute* a = m.Find(type);
  return a ? std::string(a->value.begin(), a->value.end()) : std::string();
}

}  // namespace

Result<TurnClient> TurnClient::Allocate(const TurnServer& server, const TurnOptions& opts) {
  TurnClient c;
  c.server_ = server;
  c.opts_ = opts;
  c.server_addr_ = TRY_CTX(net::ResolveUDP4(server.addr), "relay server {}: {}", server.addr);
  c.sock_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!c.sock_) return Fail(Error::FromErrno(errno, "relay socket"));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Port 0 lets the kernel choose. The server knows an allocation by the client's address and
  // port, so this one socket has to serve for the client's whole life.
  if (::bind(c.sock_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return Fail(Error::FromErrno(errno, "relay socket"));

  const auto lifetime = opts.lifetime.count() > 0 ? opts.lifetime : kDefaultLifetime;
  // Built anew for each of the two rounds, so that the signed request has its own transaction id
  // and a late answer to the first cannot pass for its answer.
  auto build = [&]() -> Result<stun::Message> {
    stun::Message req = TRY(NewRequest(kAllocate));
    // The protocol number followed by three reserved zero bytes.
    const uint8_t transport[4] = {kUdp, 0, 0, 0};
    req.Add(stun::kAttrRequestedTransport, transport);
    req.Add(stun::kAttrLifetime, U32(static_cast<uint32_t>(lifetime.count())));
    return req;
  };

  // The first request goes without credentials: the answer names the realm
  // and a nonce, from which the key and the signed request follow.
  stun::Message first = TRY(build());
  // TransactOnce and not Transact, because a 401 is the expected answer here and Transact would
  // turn it into an error.
  stun::Message challenge = TRY(c.TransactOnce(first, "allocate"));
  if (challenge.type == (kAllocate | kErrorClass)) {
    auto code = challenge.ErrorCode();
    if (!code || code->first != 401) return Fail(c.Refused("allocate", challenge));
    c.realm_ = AttrText(challenge, stun::kAttrRealm);
    c.nonce_ = AttrText(challenge, stun::kAttrNonce);
    if (c.realm_.empty() || c.nonce_.empty())
      return Fail(Errorf("relay server {}: allocate: 401 answer without realm or nonce", server.addr));
    const std::string material = fmt::format("{}:{}:{}", server.username, c.realm_, server.password);
    auto md5 = crypto::Md5(crypto::AsBytes(material));
    // Once the key is set, Sign adds the credentials, TransactOnce signs what it sends, and a
    // success has to carry a matching signature.
    c.key_.assign(md5.begin(), md5.end());
    challenge = TRY(c.Transact(TRY(build()), "allocate"));
  } else {
    // An allocation granted without credentials is not one this client
    // can keep up: every later request must be signed.
    return Fail(Errorf("relay server {}: allocate: granted without asking for credentials", server.addr));
  }

  // Two failures meet here: the address may be malformed, which has its own error text, or simply
  // absent.
  auto relayed = challenge.Address(stun::kAttrXorRelayedAddress);
  if (!relayed || !*relayed)
    return Fail(Errorf("relay server {}: allocate: answer without a relayed address{}", server.addr,
                       relayed ? "" : fmt::format(" ({})", relayed.error().message())));
  c.relayed_ = **relayed;
  // The mapped address is informative, so an answer without a usable one is still accepted.
  if (auto mapped = challenge.Address(stun::kAttrXorMappedAddress); mapped && *mapped) c.mapped_ = **mapped;
  c.lifetime_ = lifetime;
  // What the server grants replaces what was asked for. Run times its refreshes by this value, so
  // a shorter grant must be noticed.
  if (const stun::Attribute* lt = challenge.Find(stun::kAttrLifetime); lt && lt->value.size() == 4)
    c.lifetime_ = std::chrono::seconds(uint32_t{Get16(lt->value.data())} << 16 | Get16(lt->value.data() + 2));
  Logf("[relay] allocated {} on {} (lifetime {}s)", c.relayed_.String(), server.addr, c.lifetime_.count());
  return c;
}

// Appends without looking for earlier values, so it must get a request that has not been signed
// yet. The integrity attribute is not added here but by stun::EncodeSigned, over the finished
// message.
void TurnClient::Sign(stun::Message& req) const {
  if (key_.empty()) return;
  req.Add(stun::kAttrUsername, crypto::AsBytes(server_.username));
  req.Add(stun::kAttrRealm, crypto::AsBytes(realm_));
  req.Add(stun::kAttrNonce, crypto::AsBytes(nonce_));
}

Error TurnClient::Refused(std::string_view what, const stun::Message& answer) const {
  auto code = answer.ErrorCode();
  if (!code) return Errorf("relay server {}: {} refused without an error code", server_.addr, what);
  // A 401 once there is a key means the credentials themselves were refused. If the time in the
  // user name has passed, that is given as the cause: with expiry 1700000000 and a clock at
  // 1700000060 the message says "60 s ago".
  if (code->first == 401 && !key_.empty()) {
    auto expiry = ExpiryOf(server_.username);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (expiry && *expiry <= now)
      return Error::OfKind(kTurnCredentialsExpired,
                           fmt::format("relay server {}: {}: {} ({} s ago)", server_.addr, what,
                                       kTurnCredentialsExpired.message, now - *expiry));
    return Error::OfKind(kTurnBadCredentials, fmt::format("relay server {}: {}: {} (401 {})", server_.addr, what,
                                                          kTurnBadCredentials.message, code->second));
  }
  // The reason phrase comes from the server: keep it printable and short.
  std::string reason;
  // Bytes from 0x80 up become question marks too, whether char is signed or not: they are either
  // negative or above the range.
  for (char ch : code->second.substr(0, 128)) reason += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
  return Errorf("relay server {}: {} refused: {} {}", server_.addr, what, code->first, reason);
}

Result<stun::Message> TurnClient::Transact(stun::Message req, std::string_view what) {
  // `req` stays unsigned for a possible second try; signing it twice would leave the old nonce in
  // the message beside the new one.
  stun::Message signed_req = req;
  Sign(signed_req);
  stun::Message answer = TRY(TransactOnce(signed_req, what));
  const uint16_t method = req.type & kMethodMask;
  if (answer.type == (method | kErrorClass)) {
    auto code = answer.ErrorCode();
    if (code && code->first == 438) {
      // Stale nonce: the server named a new one; one more try with it.
      if (std::string n = AttrText(answer, stun::kAttrNonce); !n.empty()) nonce_ = n;
      // A new id keeps a late answer to the first try from being taken for the answer to this one.
      TRY(crypto::RandomBytes(req.transaction));
      Sign(req);
      answer = TRY(TransactOnce(req, what));
    }
  }
  // Also catches a second 438, so there is one retry and no loop. Callers therefore see success
  // answers alone.
  if (answer.type == (method | kErrorClass)) return Fail(Refused(what, answer));
  return answer;
}

// Sends the request and waits, with the pause doubling from 500 ms. With the default 5 s that
// means sends at 0, 0.5, 1.5 and 3.5 s. Relayed data that arrives meanwhile goes to on_data_, or
// is dropped when no handler is set. An error answer is returned like a success, for the caller to
// judge.
Result<stun::Message> TurnClient::TransactOnce(const stun::Message& req, std::string_view what) {
  const bool is_signed = !key_.empty();
  // Encoded once, so retransmissions are byte for byte the same and an answer to any of them will
  // do.
  const std::vector<uint8_t> wire = is_signed ? stun::EncodeSigned(req, key_, true) : stun::Encode(req, true);
  const uint16_t method = req.type & kMethodMask;
  const auto timeout = opts_.timeout.count() > 0 ? opts_.timeout : std::chrono::milliseconds(kDefaultTimeout);
  const auto deadline = SteadyClock::now() + timeout;
  auto rto = std::chrono::duration_cast<SteadyClock::duration>(kFirstRto);
  int foreign = 0;
  std::vector<uint8_t> buf(kMaxDatagram);
  while (SteadyClock::now() < deadline) {
    // An interrupted or momentarily impossible send counts as a lost datagram; the next
    // retransmission makes up for it.
    if (::sendto(sock_.get(), wire.data(), wire.size(), 0, server_addr_.sa(), server_addr_.len) < 0 &&
        errno != EINTR && errno != EAGAIN)
      return Fail(Error::FromErrno(errno, fmt::format("relay server {}: {}: send", server_.addr, what)));
    const auto resend_at = std::min(deadline, SteadyClock::now() + rto);
    rto *= 2;
    for (;;) {
      if (opts_.stop.stop_requested()) return Fail(kCanceled);
      net::UdpAddr from;
      // Short slices make the loop look at the stop token at least about every 200 ms, however
      // long the pause before the next send has become.
      const auto slice = std::min(resend_at, SteadyClock::now() + 200ms);
      auto n = net::RecvFrom(sock_.get(), buf, from, slice);
      if (!n) {
        if (!n.error().is(kTimedOut)) return Fail(Wrapf(n.error(), "relay server {}: {}: {}", server_.addr, what));
        // The slice ended at the resend time, so go and send again; an earlier end was just a
        // pause to check for a stop.
        if (slice >= resend_at) break;
        continue;
      }
      if (!(from.Unmapped() == server_addr_)) continue;  // only the server speaks on this socket
      std::span<const uint8_t> d(buf.data(), *n);
      // Has to come before the STUN decoding, since channel data is not a STUN message.
      if (d.size() >= 4 && IsChannel(Get16(d.data()))) {
        if (auto data = Unwrap(d, from); data && on_data_) on_data_(std::move(*data));
        continue;
      }
      // A malformed answer to this very request ends it: the server (or
      // whoever speaks for it) is broken, and waiting will not mend it.
      const bool ours = d.size() >= stun::kHeaderSize &&
                        std::equal(req.transaction.begin(), req.transaction.end(), d.begin() + 8);
      // The transaction id was compared on the raw bytes, at offset 8 after type, length and magic
      // cookie, because a message that does not decode can still be recognised as the answer to
      // this request.
      auto msg = stun::Decode(d);
      if (!msg) {
        if (ours) return Fail(Wrapf(msg.error(), "relay server {}: {}: malformed answer: {}", server_.addr, what));
        continue;
      }
      // Indications carry an id the server chose, so they must be handled before the id check,
      // which would count them as foreign and lose their data.
      if (msg->type == (kDataMethod | kIndication)) {
        if (auto data = Unwrap(d, from); data && on_data_) on_data_(std::move(*data));
        continue;
      }
      if (!ours) {
        ++foreign;  // a late answer to an earlier request, or a forgery
        continue;
      }
      const uint16_t cls = msg->type & kClassMask;
      // The id fits but the type does not: 0x0101, for instance, has method 0x001 and cannot
      // answer an Allocate, 0x003.
      if ((msg->type & kMethodMask) != method || (cls != kSuccess && cls != kErrorClass))
        return Fail(Errorf("relay server {}: {}: answer of type 0x{:04x} to a request of method 0x{:03x}",
                           server_.addr, what, msg->type, method));
      // A success must prove it knows our key; the refusals that name a
      // realm or a new nonce cannot.
      if (is_signed && cls == kSuccess)
        TRY_CTX(stun::CheckIntegrity(d, key_), "relay server {}: {}: answer refused: {}", server_.addr, what);
      return std::move(*msg);
    }
  }
  // The count separates a silent server from one whose answers did arrive but did not belong to
  // this request.
  return Fail(Error::OfKind(
      kTimedOut, fmt::format("relay server {}: {}: no answer within {} ms{}", server_.addr, what,
                             std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(),
                             foreign ? fmt::format(" ({} answers with another transaction id ignored)", foreign)
                                     : std::string())));
}

// A lifetime of zero asks the server to drop the allocation. The stored lifetime changes after a
// success only, so a failed refresh leaves the old value in place.
Result<void> TurnClient::Refresh(std::chrono::seconds lifetime) {
  stun::Message req = TRY(NewRequest(kRefresh));
  req.Add(stun::kAttrLifetime, U32(static_cast<uint32_t>(lifetime.count())));
  stun::Message answer = TRY(Transact(std::move(req), "refresh"));
  lifetime_ = lifetime;
  if (const stun::Attribute* lt = answer.Find(stun::kAttrLifetime); lt && lt->value.size() == 4)
    lifetime_ = std::chrono::seconds(uint32_t{Get16(lt->value.data())} << 16 | Get16(lt->value.data() + 2));
  return {};
}

// Lets datagrams from the peer's IP address through to this client and makes Send indications to
// it possible. Nothing here renews it, so a caller without a channel must ask again before the 300
// s are over.
Result<void> TurnClient::Permit(const net::UdpAddr& peer) {
  stun::Message req = TRY(NewRequest(kCreatePermission));
  req.AddAddress(stun::kAttrXorPeerAddress, peer);
  TRY(Transact(std::move(req), "create permission"));
  return {};
}

Result<void> TurnClient::BindChannel(uint16_t channel, const net::UdpAddr& peer) {
  if (!IsChannel(channel)) return Fail(Errorf("channel 0x{:04x} out of range", channel));
  stun::Message req = TRY(NewRequest(kChannelBind));
  // The channel number fills the upper 16 bits and the lower ones are reserved: 0x4000 goes out as
  // 40 00 00 00.
  req.Add(stun::kAttrChannelNumber, U32(uint32_t{channel} << 16));
  req.AddAddress(stun::kAttrXorPeerAddress, peer);
  TRY(Transact(std::move(req), "channel bind"));
  // Stored once the server has agreed, because Send switches to the channel from here on. There is
  // room for one channel: binding another replaces it, and Unwrap then drops data for the old one.
  channel_ = std::pair{channel, peer};
  return {};
}

Result<void> TurnClient::Send(const net::UdpAddr& peer, std::span<const uint8_t> data) {
  std::vector<uint8_t> wire;
  // A channel costs a 4-byte header, channel and length, where an indication needs a whole STUN
  // message. For 1200 bytes on channel 0x4000 the header is 40 00 04 B0.
  if (channel_ && channel_->second == peer) {
    if (data.size() > 0xFFFF) return Fail(Errorf("datagram of {} bytes too large for a channel", data.size()));
    wire.reserve(4 + data.size());
    wire.push_back(static_cast<uint8_t>(channel_->first >> 8));
    wire.push_back(static_cast<uint8_t>(channel_->first));
    wire.push_back(static_cast<uint8_t>(data.size() >> 8));
    wire.push_back(static_cast<uint8_t>(data.size()));
    wire.insert(wire.end(), data.begin(), data.end());
  } else {
    // Indications are neither signed nor answered. If the server refuses one, for want of a
    // permission say, the datagram is simply lost and this call still succeeds.
    stun::Message ind;
    ind.type = kSendMethod | kIndication;
    TRY(crypto::RandomBytes(ind.transaction));
    ind.AddAddress(stun::kAttrXorPeerAddress, peer);
    ind.Add(stun::kAttrData, data);
    wire = stun::Encode(ind);
  }
  if (::sendto(sock_.get(), wire.data(), wire.size(), 0, server_addr_.sa(), server_addr_.len) < 0)
    return Fail(Error::FromErrno(errno, fmt::format("relay server {}: send", server_.addr)));
  return {};
}

// Returns nothing for whatever is not relayed data from the server, answers to requests included.
// It reads no socket and changes no state, so Receive, TransactOnce and Run can all use it on
// datagrams they have read themselves.
std::optional<RelayedDatagram> TurnClient::Unwrap(std::span<const uint8_t> d, const net::UdpAddr& from) const {
  if (!(from.Unmapped() == server_addr_) || d.size() < 4) return std::nullopt;
  const uint16_t first = Get16(d.data());
  if (IsChannel(first)) {
    const size_t len = Get16(d.data() + 2);
    // Subtracting 4 cannot wrap, as shorter datagrams were turned away above. Bytes beyond `len`
    // are ignored: 40 01 00 02 'h' 'i' 'x' yields "hi".
    if (!channel_ || channel_->first != first || len > d.size() - 4) return std::nullopt;
    return RelayedDatagram{channel_->second, std::vector<uint8_t>(d.begin() + 4, d.begin() + 4 + len)};
  }
  auto msg = stun::Decode(d);
  if (!msg || msg->type != (kDataMethod | kIndication)) return std::nullopt;
  auto peer = msg->Address(stun::kAttrXorPeerAddress);
  const stun::Attribute* data = msg->Find(stun::kAttrData);
  if (!peer || !*peer || !data) return std::nullopt;
  return RelayedDatagram{**peer, data->value};
}

Result<RelayedDatagram> TurnClient::Receive(SteadyClock::time_point deadline) {
  std::vector<uint8_t> buf(kMaxDatagram);
  for (;;) {
    if (opts_.stop.stop_requested()) return Fail(kCanceled);
    net::UdpAddr from;
    // Wakes at least every 200 ms to look at the stop token. A timeout is passed to the caller
    // once the slice has reached the real deadline.
    const auto slice = std::min(deadline, SteadyClock::now() + 200ms);
    auto n = net::RecvFrom(sock_.get(), buf, from, slice);
    if (!n) {
      if (n.error().is(kTimedOut) && slice < deadline) continue;
      return Fail(n.error());
    }
    // Anything else, such as a late answer to a request, is dropped and the wait goes on. Receive
    // therefore must not run beside a request: both read the same socket and would take each
    // other's datagrams.
    if (auto d = Unwrap(std::span<const uint8_t>(buf.data(), *n), from)) return std::move(*d);
  }
}

// ---------------------------------------------------------------------------

namespace {

// Channel numbers belong to one allocation, so both ends can use the same one. The renewal in Run
// has to repeat the number Start used, or it would be a new binding and not a renewal.
constexpr uint16_t kChannel = 0x4000;
// Permissions last 300 s and channels 600 s; binding the channel again
// renews both, well before the shorter one ends.
constexpr auto kChannelRenewal = std::chrono::seconds(240);
// The allocation's own lifetime is the server's; anything but a tiny one is
// refreshed at half of it.
constexpr auto kMinRefresh = std::chrono::seconds(5);

Result<UniqueFd> LoopbackSocket() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "relay loopback socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return Fail(Error::FromErrno(errno, "relay loopback socket"));
  return fd;
}

net::UdpAddr LocalOf(int fd) {
  net::UdpAddr a;
  // getsockname reads this as the room available before it writes the real length.
  a.len = sizeof a.storage;
  ::getsockname(fd, a.sa(), &a.len);
  return a;
}

}  // namespace

// Binds no channel and starts no thread, because the peer's relayed address is known only after
// the peer has opened its own link and the two have exchanged addresses.
Result<std::unique_ptr<RelayLink>> RelayLink::Open(const TurnServer& server, const TurnOptions& opts) {
  TurnClient turn = TRY(TurnClient::Allocate(server, opts));
  std::unique_ptr<RelayLink> link(new RelayLink(std::move(turn), opts));
  link->relayed_text_ = link->turn_.relayed().String();
  // If this fails, the link's destructor still gives the allocation back.
  link->waker_ = TRY(Waker::Create());
  return link;
}

Result<RelayLink::Local> RelayLink::Start(const net::UdpAddr& peer_relayed) {
  if (thread_.joinable()) return Fail(Error("relay link already started"));
  // Binding a channel also installs the permission for the peer's address, so no separate Permit
  // is needed.
  TRY(turn_.BindChannel(kChannel, peer_relayed));
  peer_ = peer_relayed;
  Local local;
  local.socket = TRY(LoopbackSocket());
  // QUIC gets `local.socket` and sends to `local.peer`, which is the address of this second
  // socket. What it sends there goes to the relay, and what Run writes here looks to QUIC as if it
  // came from its peer.
  shim_ = TRY(LoopbackSocket());
  local.peer = LocalOf(shim_.get());
  // Connected: the kernel drops anything but QUIC's own datagrams.
  net::UdpAddr quic = LocalOf(local.socket.get());
  if (::connect(shim_.get(), quic.sa(), quic.len) != 0) return Fail(Error::FromErrno(errno, "relay loopback socket"));
  // Relayed data that arrives while a refresh waits for its answer still
  // goes to QUIC.
  turn_.OnDataDuringRequest([this](RelayedDatagram d) {
    // MSG_DONTWAIT drops the datagram when the socket is full; waiting would hold up the request
    // in progress.
    if (d.peer == peer_ && ::send(shim_.get(), d.data.data(), d.data.size(), MSG_DONTWAIT) >= 0) ++received_;
  });
  // The caller's token was for setting up. An empty one is never triggered, so the caller's
  // cancellation cannot stop a later refresh or the release in the destructor.
  turn_.set_stop({});
  Logf("[relay] carrying datagrams to {} through {}", peer_.String(), relayed_text_);
  // Started last, because Run uses the peer, the socket and the handler without a lock.
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  return local;
}

RelayLink::~RelayLink() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // Run may be asleep in poll for up to a minute and would not see the stop request until then.
    waker_.Wake();
    thread_.join();
  }
  // Releasing the allocation is a courtesy to the server (it would expire
  // anyway); it must not hold up a closing session.
  turn_.OnDataDuringRequest(nullptr);
  // Leaves room for two sends, at 0 and 500 ms.
  turn_.set_timeout(1000ms);
  if (auto r = turn_.Refresh(std::chrono::seconds(0)); !r)
    Logf("[relay] releasing {}: {}", relayed_text_, r.error().message());
}

void RelayLink::Run(std::stop_token st) {
  // A lifetime of 600 s is refreshed every 300 s; one of 4 s gives 2 s, which the minimum raises
  // to 5 s.
  auto refresh_every = std::max(kMinRefresh, turn_.lifetime() / 2);
  auto next_refresh = SteadyClock::now() + refresh_every;
  auto next_channel = SteadyClock::now() + kChannelRenewal;
  std::vector<uint8_t> buf(kMaxDatagram);
  while (!st.stop_requested()) {
    const auto now = SteadyClock::now();
    if (now >= next_refresh) {
      // A stored lifetime of zero must not be sent back, since that would release the allocation.
      if (auto r = turn_.Refresh(turn_.lifetime().count() > 0 ? turn_.lifetime() : kDefaultLifetime); !r) {
        Logf("[relay] {}: {}", relayed_text_, r.error().message());
        return;  // the session will notice the silence
      }
      // The server may have granted a different time, so the interval is worked out again.
      refresh_every = std::max(kMinRefresh, turn_.lifetime() / 2);
      next_refresh = SteadyClock::now() + refresh_every;
    }
    if (now >= next_channel) {
      if (auto r = turn_.BindChannel(kChannel, peer_); !r) {
        Logf("[relay] {}: {}", relayed_text_, r.error().message());
        return;
      }
      next_channel = SteadyClock::now() + kChannelRenewal;
    }
    const auto until = std::min(next_refresh, next_channel) - SteadyClock::now();
    // Truncation would turn 0.4 ms into 0 and make the loop spin, hence the extra millisecond. A
    // time already past is raised to 0, because poll takes a negative timeout as no timeout at
    // all.
    const int wait_ms = static_cast<int>(
        std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(until).count() + 1, 0, 60000));
    pollfd fds[3] = {{turn_.fd(), POLLIN, 0}, {shim_.get(), POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
    if (::poll(fds, 3, wait_ms) < 0) {
      if (errno == EINTR) continue;
      Logf("[relay] poll: {}", std::strerror(errno));
      return;
    }
    // Draining keeps the next poll from returning at once; the stop itself is seen in the loop
    // condition.
    if (fds[2].revents) waker_.Drain();
    if (fds[1].revents & POLLIN) {
      // From QUIC: out through the relay. A datagram the relay cannot take
      // is lost like any other; QUIC's loss recovery resends its content.
      for (int i = 0; i < 64; ++i) {
        ssize_t n = ::recv(shim_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        // A negative result normally means that the socket is empty. Zero is a valid empty
        // datagram and is passed on.
        if (n < 0) break;
        if (turn_.Send(peer_, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) ++sent_;
      }
    }
    if (fds[0].revents & POLLIN) {
      for (int i = 0; i < 64; ++i) {
        net::UdpAddr from;
        // recvfrom overwrites the length, so it is set again for every datagram.
        from.len = sizeof from.storage;
        ssize_t n = ::recvfrom(turn_.fd(), buf.data(), buf.size(), MSG_DONTWAIT, from.sa(), &from.len);
        if (n < 0) break;
        // Late answers to earlier requests turn up here as well, and Unwrap returns nothing for
        // them.
        auto d = turn_.Unwrap(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), from);
        // Only the bound peer reaches QUIC: its permission is the only one
        // we asked for, and anything else is not ours to deliver.
        if (d && d->peer == peer_ && ::send(shim_.get(), d->data.data(), d->data.size(), MSG_DONTWAIT) >= 0)
          ++received_;
      }
    }
  }
}

}  // namespace nv::p2p
