// The relay client (TURN over UDP, RFC 8656) for the pairs of agents whose
// routers cannot be punched through: each side asks a relay server for a
// relayed address and the two sides send each other their datagrams through
// it.
//
// `TurnClient` is the protocol on one UDP socket: Allocate with long-term
// credentials (a 401 names realm and nonce, every later request carries
// MESSAGE-INTEGRITY), Refresh, CreatePermission, ChannelBind, and data in
// ChannelData messages or Send/Data indications. `RelayLink` puts it under
// an unchanged QUIC session: QUIC gets an ordinary loopback UDP socket, and
// a thread the link owns carries each datagram between that socket and the
// relay, keeping the allocation and the channel alive meanwhile. The relay
// only ever sees QUIC's packets, already encrypted end to end.
//
//   auto link = TRY(nv::p2p::RelayLink::Open({server, user, password}));
//   publish(link->relayed_addr());
//   auto local = TRY(link->Start(peer_relayed_addr));
//   auto s = TRY(nv::p2p::StartQUIC(std::move(local.socket), local.peer.storage, ...));
//   // keep `link` as long as `s`
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/stun.h"
#include "net/udp.h"
#include "platform/fd.h"
#include "platform/waker.h"

namespace nv::p2p {

// The UDP payload of every QUIC packet through a relay (QuicOptions::
// max_packet): QUIC sees a loopback socket and would size its packets for
// loopback, but they cross two internet paths inside TURN's 4-byte channel
// framing. 1,400 bytes stay inside a 1,500-byte link with room for a tunnel
// or PPPoE on the way.
inline constexpr size_t kRelayedPacket = 1400;

// The relay server refused the credentials: wrong user name or password.
inline const ErrorKind kTurnBadCredentials{"relay server refused the credentials"};
// The credentials' time limit (the number before the colon of the user
// name) has passed: the registrar must hand out new ones.
inline const ErrorKind kTurnCredentialsExpired{"relay credentials expired"};

// Where the relay is and who we are to it.
struct TurnServer {
  std::string addr;      // "host:port", UDP
  std::string username;  // "<expiry unix time>:<id>"
  std::string password;  // base64 of HMAC-SHA-1(shared secret, username)
};

// Knobs for tests; zero means the production value.
struct TurnOptions {
  // How long one request may wait for its answer, retransmissions
  // included (5 s).
  std::chrono::milliseconds timeout{};
  // The allocation's lifetime asked for (600 s); it is refreshed when half
  // of it has passed.
  std::chrono::seconds lifetime{};
  // Ends any wait early with kCanceled.
  std::stop_token stop;
};

// A datagram a peer sent to our relayed address.
struct RelayedDatagram {
  net::UdpAddr peer;
  std::vector<uint8_t> data;
};

class TurnClient {
 public:
  // A new UDP socket and an allocation on `server`. Failures name the
  // server: its address not resolving, no answer in time, a malformed or
  // unsigned answer, kTurnBadCredentials, kTurnCredentialsExpired, any
  // other refusal with its code and reason.
  static Result<TurnClient> Allocate(const TurnServer& server, const TurnOptions& opts = {});

  TurnClient(TurnClient&&) noexcept = default;
  TurnClient& operator=(TurnClient&&) noexcept = default;
  ~TurnClient() = default;

  const net::UdpAddr& relayed() const { return relayed_; }
  // Our socket's address as the relay server sees it.
  const net::UdpAddr& mapped() const { return mapped_; }
  std::chrono::seconds lifetime() const { return lifetime_; }
  int fd() const { return sock_.get(); }
  // Replaces the time limit of each later request.
  void set_timeout(std::chrono::milliseconds t) { opts_.timeout = t; }
  // Replaces the stop token later requests end early on.
  void set_stop(std::stop_token st) { opts_.stop = std::move(st); }

  // Extends the allocation; a lifetime of 0 releases it.
  Result<void> Refresh(std::chrono::seconds lifetime);
  // Lets `peer`'s IP address send to the relayed address (for 300 s).
  Result<void> Permit(const net::UdpAddr& peer);
  // Binds `channel` (0x4000 to 0x4FFF) to `peer` (for 600 s; binding again
  // renews it). It permits the peer too.
  Result<void> BindChannel(uint16_t channel, const net::UdpAddr& peer);

  // Sends `data` to `peer` from the relayed address: as ChannelData when a
  // channel is bound to the peer, else in a Send indication.
  Result<void> Send(const net::UdpAddr& peer, std::span<const uint8_t> data);
  // The next datagram a peer relayed to us, waiting until `deadline`
  // (kTimedOut). Whatever else arrives is dropped.
  Result<RelayedDatagram> Receive(std::chrono::steady_clock::time_point deadline);

  // What arrived on the socket, taken apart: relayed data, or nothing (a
  // datagram not from the server, a stray answer, garbage).
  std::optional<RelayedDatagram> Unwrap(std::span<const uint8_t> datagram, const net::UdpAddr& from) const;
  // Called with relayed data that arrives while a request waits for its
  // answer (otherwise it is dropped).
  void OnDataDuringRequest(std::function<void(RelayedDatagram)> f) { on_data_ = std::move(f); }

 private:
  TurnClient() = default;
  // Sends `req` (signed once we have a key) and waits for the answer with
  // the same transaction id, retransmitting. `what` names the request in
  // errors. A 438 (stale nonce) is retried once with the new nonce.
  Result<stun::Message> Transact(stun::Message req, std::string_view what);
  Result<stun::Message> TransactOnce(const stun::Message& req, std::string_view what);
  void Sign(stun::Message& req) const;
  Error Refused(std::string_view what, const stun::Message& answer) const;

  UniqueFd sock_;
  TurnServer server_;
  net::UdpAddr server_addr_;
  TurnOptions opts_;
  std::string realm_;
  std::string nonce_;
  std::vector<uint8_t> key_;  // MD5(username:realm:password); empty before the 401
  net::UdpAddr relayed_;
  net::UdpAddr mapped_;
  std::chrono::seconds lifetime_{};
  std::optional<std::pair<uint16_t, net::UdpAddr>> channel_;
  std::function<void(RelayedDatagram)> on_data_;
};

// A relayed path under a QUIC session; see the top of this file. Every
// descriptor and the thread are owned here; destruction stops the thread,
// releases the allocation and closes the sockets.
class RelayLink {
 public:
  static Result<std::unique_ptr<RelayLink>> Open(const TurnServer& server, const TurnOptions& opts = {});
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  // "ip:port" of our relayed address, for the peer.
  std::string relayed_addr() const { return relayed_text_; }

  // What QUIC runs on: a bound loopback UDP socket, and the address that
  // stands for the peer on it.
  struct Local {
    UniqueFd socket;
    net::UdpAddr peer;
  };
  // Binds a channel to `peer_relayed` (the other side's relayed address)
  // and starts carrying datagrams. Once only. From then on the options'
  // stop token no longer applies: the link lives as long as its owner,
  // whatever ended the wait for the session to open.
  Result<Local> Start(const net::UdpAddr& peer_relayed);

  // Datagrams carried so far, each way (for the log and tests).
  uint64_t sent() const { return sent_.load(); }
  uint64_t received() const { return received_.load(); }

 private:
  RelayLink(TurnClient turn, TurnOptions opts) : turn_(std::move(turn)), opts_(std::move(opts)) {}
  void Run(std::stop_token st);

  TurnClient turn_;
  TurnOptions opts_;
  std::string relayed_text_;
  net::UdpAddr peer_;
  UniqueFd shim_;  // connected to QUIC's socket
  Waker waker_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> received_{0};
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace nv::p2p
