#include "listener.h"

#include <cerrno>

#include "base/log.h"

namespace nv::registrar {

Result<std::unique_ptr<TlsListener>> TlsListener::Start(std::vector<net::BoundSocket> sockets, TlsServer tls,
                                                        Serve serve, ListenerOptions opts) {
  if (opts.max_conns == 0) opts.max_conns = 4096;
  if (opts.handshake_timeout.count() == 0) opts.handshake_timeout = std::chrono::seconds(30);
  auto stop = TRY(Waker::Create());
  auto ended = TRY(Waker::Create());
  std::unique_ptr<TlsListener> l(new TlsListener(std::move(sockets), std::move(tls), std::move(serve), opts,
                                                 std::move(stop), std::move(ended)));
  l->acceptor_ = std::jthread([self = l.get()] { self->AcceptLoop(); });
  return l;
}

TlsListener::TlsListener(std::vector<net::BoundSocket> sockets, TlsServer tls, Serve serve, ListenerOptions opts,
                         Waker stop, Waker ended)
    : sockets_(std::move(sockets)),
      tls_(std::move(tls)),
      serve_(std::move(serve)),
      opts_(opts),
      stop_(std::move(stop)),
      ended_(std::move(ended)) {}

TlsListener::~TlsListener() { Stop(); }

void TlsListener::AcceptLoop() {
  std::vector<int> fds;
  for (auto& s : sockets_) fds.push_back(s.fd.get());
  fds.push_back(ended_.fd());
  auto done = net::PollLoop(fds, stop_, [this](int fd) {
    if (fd == ended_.fd()) {
      ended_.Drain();
      Reap();
    } else {
      Accept(fd);
    }
  });
  if (!done) Logf("[registrar] {}", done.error().message());
}

void TlsListener::Accept(int listener) {
  auto conn = net::AcceptConn(listener);
  if (!conn) {
    // Out of descriptors: the connection stays queued; let some close first
    // rather than spin on it.
    if (conn.error().errnum() == EMFILE || conn.error().errnum() == ENFILE)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  std::lock_guard lk(mu_);
  if (live_ >= opts_.max_conns) return;  // over the bound: closed at once
  ++live_;
  uint64_t id = next_id_++;
  conns_.emplace(id, std::jthread([this, id, fd = std::move(conn->fd), peer = conn->peer](std::stop_token st) mutable {
                   Connection(st, id, std::move(fd), peer);
                 }));
}

void TlsListener::Connection(std::stop_token st, uint64_t id, UniqueFd fd, net::UdpAddr peer) {
  auto conn = tls_.Accept(std::move(fd), peer.String(), opts_.handshake_timeout, st);
  if (conn) serve_(std::move(*conn), peer, st);
  {
    std::lock_guard lk(mu_);
    --live_;
    finished_.push_back(id);
  }
  cv_.notify_all();
  ended_.Wake();
}

void TlsListener::Reap() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lk(mu_);
    for (uint64_t id : finished_) {
      auto node = conns_.extract(id);
      if (!node.empty()) done.push_back(std::move(node.mapped()));
    }
    finished_.clear();
  }
  // Each of these has left its function or is about to: the joins are
  // immediate.
  done.clear();
}

void TlsListener::Stop() {
  {
    std::lock_guard lk(mu_);
    if (std::exchange(stopped_, true)) return;
  }
  stop_.Wake();
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_lock lk(mu_);
  for (auto& [id, thread] : conns_) thread.request_stop();
  // Every connection ends within its write deadline once stopped; wait for
  // all of them, since they use what the registrar shares (the store).
  while (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return live_ == 0; }))
    Logf("[registrar] stopping: {} connections still closing", live_);
  auto all = std::move(conns_);
  finished_.clear();
  lk.unlock();
  all.clear();
}

}  // namespace nv::registrar
