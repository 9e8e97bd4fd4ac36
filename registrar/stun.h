// The registrar's STUN service: answers Binding requests with the address
// and port the request came from (XOR-MAPPED-ADDRESS and MAPPED-ADDRESS).
// Answers leave from the very address the request reached, so that a NAT in
// front of a machine with several addresses lets them through.
//
//   auto stun = TRY(StunService::Start(std::move(udp_sockets)));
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

// Answers on UDP sockets (net::ListenUdp) from one thread of its own.
class StunService {
 public:
  // Starts answering on `sockets`; with none, does nothing.
  static Result<std::unique_ptr<StunService>> Start(std::vector<net::BoundSocket> sockets);
  // Stops.
  ~StunService();
  StunService(const StunService&) = delete;
  StunService& operator=(const StunService&) = delete;

  // Stops answering and waits for the thread. Safe to call more than once.
  void Stop();

 private:
  StunService(std::vector<net::BoundSocket> sockets, Waker stop) : sockets_(std::move(sockets)), stop_(std::move(stop)) {}
  void Loop();

  std::vector<net::BoundSocket> sockets_;
  Waker stop_;
  std::jthread loop_;
};

}  // namespace nv::registrar
