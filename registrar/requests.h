// The requests of one agent connection: each line read is answered, in
// order, until the connection ends. The answers' codes and texts are the
// wire contract (README, "Requests"); this is the one place that turns the
// store's, the limiter's and the rendezvous's verdicts into them.
//
//   Requests requests(store, rendezvous, {.idle_timeout = 30s});
//   // on the connection's own thread, once its handshake is done:
//   requests.Serve(std::move(conn), peer, stop_token);
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "limiter.h"
#include "net/addr.h"
#include "net/tls.h"
#include "relay.h"
#include "rendezvous.h"
#include "store.h"

namespace nv::registrar {

struct RequestOptions {
  // Until it logs in, a connection waits at most this long for any one
  // request (zero: 30 s); the listener's login deadline bounds them all
  // together. Logged in, it may stay silent as long as it likes: a
  // responder waits for its PUNCH_GO.
  std::chrono::milliseconds idle_timeout{0};
  LimiterOptions limits;  // failed passwords per e-mail and per source address
  // The relay server whose credentials a LOGIN's answer carries; none: no
  // relay, and answers as before.
  std::optional<RelaySettings> relay;
};

class Requests {
 public:
  Requests(Store& store, Rendezvous& rendezvous, RequestOptions opts = {});

  // Serves one connection whose handshake is done, from `peer`, until its
  // stream ends, a write fails, or `st` is requested (which closes the
  // connection: a waiting responder reads the end of its stream). Called
  // on the connection's own thread; any number run at once. `logged_in`
  // is called once, when the client logs in (LOGIN, not CHECK).
  void Serve(TlsConn conn, const net::UdpAddr& peer, std::stop_token st, const std::function<void()>& logged_in);

 private:
  struct Session;
  Result<void> Dispatch(Session& s, const Envelope& env, std::stop_token st);
  Result<void> Enroll(Session& s, const Envelope& env);
  Result<void> Login(Session& s, bool check);
  Result<void> PublishEP(Session& s, const Envelope& env);
  Result<void> RequestEP(Session& s, const Envelope& env);
  Result<void> PunchReady(Session& s, const Envelope& env, std::stop_token st);
  Result<void> OK(Session& s, std::string message, std::optional<RelayGrant> relay = std::nullopt);
  Result<void> Internal(Session& s, const Error& e);

  Store& store_;
  Rendezvous& rendezvous_;
  RequestOptions opts_;
  AttemptLimiter limiter_;
};

}  // namespace nv::registrar
