// The registrar service: TLS listeners for the agents' requests, STUN
// listeners, and the in-memory rendezvous (published endpoints, responders
// waiting for PUNCH_GO), put together.
//
//   auto store = TRY(Store::Open(db));
//   auto srv = TRY(Server::Start(*store, credential, {.listen = {"0.0.0.0:4242"}}));
//   ... wait for a signal ...
//   srv->Stop();
//
// The parts, each in its own unit: `TlsListener` (listener.h) accepts and
// runs each connection on a thread of its own; `Requests` (requests.h)
// answers one connection's requests in order, and a responder's thread
// simply sits in its read while it waits; `Rendezvous` (rendezvous.h) pairs
// initiators with responders; `StunService` (stun.h) answers STUN.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "limiter.h"
#include "relay.h"
#include "rendezvous/machinekey.h"
#include "store.h"

namespace nv::registrar {

struct ServerOptions {
  std::vector<std::string> listen;  // TCP "ip:port" (port 0: any); empty: 0.0.0.0:4242
  std::vector<std::string> stun;    // UDP "ip:port"; empty: 0.0.0.0:3478 and :3479; "off" alone: none
  size_t max_conns = 0;             // zero: 4096 connections at once
  // Connections not logged in yet from one source address, IPv6 /64 (zero: 32).
  size_t max_unauth_per_addr = 0;
  // A connection must complete its handshake and send its requests up to
  // its login within this time of its opening, all together (zero: 30 s).
  std::chrono::milliseconds idle_timeout{0};
  // How long an initiator's PUNCH_READY waits for its responder to be ready
  // (zero: 20 s; the agent itself gives up after 30 s).
  std::chrono::milliseconds match_wait{0};
  LimiterOptions limits;
  BucketOptions stun_answers;  // STUN answers per source address
  // The relay server beside this registrar (relay.h); none: no relay.
  std::optional<RelaySettings> relay;
};

class Server {
 public:
  ~Server();
  static Result<std::unique_ptr<Server>> Start(Store& store, const TlsCredential& cred, ServerOptions opts);

  // The addresses actually bound, "ip:port" (useful with port 0).
  const std::vector<std::string>& tcp_addrs() const;
  const std::vector<std::string>& udp_addrs() const;

  // Closes the listeners and every connection, and waits for their threads.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nv::registrar
