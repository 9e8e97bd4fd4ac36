// The TLS side of the service: accepts connections on its listening
// sockets, runs each one's handshake and then its requests on a thread of
// its own, and bounds how many run at once. What a connection's requests
// mean is the `Serve` function's business.
//
//   auto listener = TRY(TlsListener::Start(std::move(sockets), std::move(tls),
//       [&](TlsConn conn, const net::UdpAddr& peer, std::stop_token st) { ... },
//       {.max_conns = 4096}));
//   ...
//   listener->Stop();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/addr.h"
#include "net/listen.h"
#include "net/tls.h"
#include "platform/waker.h"

namespace nv::registrar {

struct ListenerOptions {
  // Connections at once (zero: 4096); beyond it a new one is closed at once.
  size_t max_conns = 0;
  // The handshake must complete within this time (zero: 30 s).
  std::chrono::milliseconds handshake_timeout{0};
};

class TlsListener {
 public:
  // Runs one connection whose handshake is done until it ends, on the
  // connection's own thread. `st` is requested when the listener stops.
  using Serve = std::function<void(TlsConn conn, const net::UdpAddr& peer, std::stop_token st)>;

  // Starts accepting on `sockets` (listening already).
  static Result<std::unique_ptr<TlsListener>> Start(std::vector<net::BoundSocket> sockets, TlsServer tls, Serve serve,
                                                    ListenerOptions opts);
  // Stops.
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  // Stops accepting, asks every connection to stop (handshakes and waits
  // end at once) and waits for their threads. Safe to call more than once.
  void Stop();

 private:
  TlsListener(std::vector<net::BoundSocket> sockets, TlsServer tls, Serve serve, ListenerOptions opts, Waker stop,
              Waker ended);
  void AcceptLoop();
  void Accept(int listener);
  void Connection(std::stop_token st, uint64_t id, UniqueFd fd, net::UdpAddr peer);
  // Joins the threads of connections that ended.
  void Reap();

  std::vector<net::BoundSocket> sockets_;
  TlsServer tls_;
  Serve serve_;
  ListenerOptions opts_;
  Waker stop_;   // ends the accept loop
  Waker ended_;  // a connection thread ended and can be joined

  std::mutex mu_;
  std::condition_variable cv_;  // a connection ended
  bool stopped_ = false;
  uint64_t next_id_ = 0;
  size_t live_ = 0;                         // connections still running
  std::map<uint64_t, std::jthread> conns_;  // every thread not joined yet
  std::vector<uint64_t> finished_;          // ended, to be joined by the accept loop
  std::jthread acceptor_;
};

}  // namespace nv::registrar
