// The TLS side of the service: accepts connections on its listening
// sockets, runs each one's handshake and then its requests on a thread of
// its own, and bounds how many run at once. What a connection's requests
// mean is the `Serve` function's business.
//
// Until its client logs in, a connection is anyone's: it gets one deadline
// for its handshake and all its requests together, enforced by a watch that
// shuts its socket down whatever the client trickles in, and only a few of
// them may be open from one source address. A client that logged in has
// shown an enrolled machine's key and may stay as long as it likes.
//
//   auto listener = TRY(TlsListener::Start(std::move(sockets), std::move(tls),
//       [&](TlsConn conn, const net::UdpAddr& peer, std::stop_token st, const std::function<void()>& logged_in) {
//         ... logged_in(); ...
//       },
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
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "limiter.h"
#include "net/addr.h"
#include "net/listen.h"
#include "net/tls.h"
#include "platform/waker.h"

namespace nv::registrar {

struct ListenerOptions {
  // Connections at once (zero: 4096); beyond it a new one is closed at once.
  size_t max_conns = 0;
  // From its opening until its client logs in, a connection has this long
  // for its handshake and its requests, all together (zero: 30 s).
  std::chrono::milliseconds login_deadline{0};
  // Connections not logged in yet from one source address (SourceKey)
  // (zero: 32); beyond it a new one is closed at once.
  size_t max_unauth_per_addr = 0;
};


class TlsListener {
 public:
  // Runs one connection whose handshake is done until it ends, on the
  // connection's own thread. `st` is requested when the listener stops.
  // `logged_in` is called once the client has logged in: the connection is
  // then free of the login deadline and no longer counts against its
  // source address.
  using Serve = std::function<void(TlsConn conn, const net::UdpAddr& peer, std::stop_token st,
                                   const std::function<void()>& logged_in)>;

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
  // Shuts down the connections whose login deadline passed, until stopped.
  void Watch(std::stop_token st);
  // The connection no longer waits for its login (logged in, or ended).
  void Admitted(uint64_t id);

  using Clock = std::chrono::steady_clock;
  // A connection whose client has not logged in yet. `shut` is a second
  // descriptor of its socket, so that the watch can end it without racing
  // the close of the connection's own.
  struct Unauthenticated {
    std::string source;
    Clock::time_point deadline;
    UniqueFd shut;
  };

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
  std::map<uint64_t, Unauthenticated> unauth_;
  std::map<std::string, size_t> unauth_per_source_;
  std::condition_variable_any watch_cv_;  // an earlier deadline was added
  Clock::time_point watch_until_ = Clock::time_point::max();  // when the watch wakes next
  bool watch_woken_ = false;
  std::jthread watch_;
  std::jthread acceptor_;
};

}  // namespace nv::registrar
