// The registrar's STUN service: answers Binding requests with the address
// and port the request came from (XOR-MAPPED-ADDRESS and MAPPED-ADDRESS).
// Answers leave from the very address the request reached, so that a NAT in
// front of a machine with several addresses lets them through.
//
// An answer is larger than its request and goes to whatever source the
// request claims, so the service must not be a way to flood a third party:
// each source address gets a small token bucket of answers (loopback
// sources, the host's own clients, excepted), and a request that claims to
// come from the registrar itself gets none.
//
//   auto stun = TRY(StunService::Start(std::move(udp_sockets), {.own_ports = {4242}}));
//   ...
//   stun->Stop();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "limiter.h"
#include "net/addr.h"
#include "net/listen.h"
#include "platform/waker.h"

namespace nv::registrar {

// The answer to one datagram from `from`, or empty when it is not a
// well-formed Binding request (such datagrams are dropped without a word).
// Requests without the magic cookie (the older form) get MAPPED-ADDRESS
// only. An IPv4 client seen through an IPv6 socket is answered as the IPv4
// address it is.
std::optional<std::vector<uint8_t>> StunAnswer(std::span<const uint8_t> request, const net::UdpAddr& from);

struct StunOptions {
  BucketOptions answers;  // per source address (SourceKey)
  // The registrar's service ports besides the STUN sockets' own (its TLS
  // listeners): a request from one of them on the address it reached claims
  // to come from the registrar itself.
  std::vector<uint16_t> own_ports;
};

// True when a request from `from` that reached `to` claims to come from the
// registrar itself: from the very address it reached, which no one but the
// host can send from, unless on a loopback address and from a port that is
// none of `own_ports` (the host's own clients ask over loopback).
bool FromItself(const net::UdpAddr& from, const net::UdpAddr& to, std::span<const uint16_t> own_ports);

// Answers on UDP sockets (net::ListenUdp) from one thread of its own.
class StunService {
 public:
  // Starts answering on `sockets`; with none, does nothing.
  static Result<std::unique_ptr<StunService>> Start(std::vector<net::BoundSocket> sockets, StunOptions opts = {});
  // Stops.
  ~StunService();
  StunService(const StunService&) = delete;
  StunService& operator=(const StunService&) = delete;

  // Stops answering and waits for the thread. Safe to call more than once.
  void Stop();

 private:
  StunService(std::vector<net::BoundSocket> sockets, StunOptions opts, Waker stop);
  void Loop();
  std::optional<std::vector<uint8_t>> Answer(std::span<const uint8_t> request, const net::UdpAddr& from,
                                             const net::UdpAddr& to);

  std::vector<net::BoundSocket> sockets_;
  std::vector<uint16_t> own_ports_;  // of every service socket
  SourceBuckets answers_;            // the loop's thread only
  Waker stop_;
  std::jthread loop_;
};

}  // namespace nv::registrar
