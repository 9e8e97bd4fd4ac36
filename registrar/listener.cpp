#include "listener.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/log.h"

namespace nv::registrar {

Result<std::unique_ptr<TlsListener>> TlsListener::Start(std::vector<net::BoundSocket> sockets, TlsServer tls,
                                                        Serve serve, ListenerOptions opts) {
  if (opts.max_conns == 0) opts.max_conns = 4096;
  if (opts.login_deadline.count() == 0) opts.login_deadline = std::chrono::seconds(30);
  if (opts.max_unauth_per_addr == 0) opts.max_unauth_per_addr = 32;
  auto stop = TRY(Waker::Create());
  auto ended = TRY(Waker::Create());
  std::unique_ptr<TlsListener> l(new TlsListener(std::move(sockets), std::move(tls), std::move(serve), opts,
                                                 std::move(stop), std::move(ended)));
  l->watch_ = std::jthread([self = l.get()](std::stop_token st) { self->Watch(st); });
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
  const std::string source = SourceKey(conn->peer);
  std::lock_guard lk(mu_);
  if (live_ >= opts_.max_conns) return;  // over the bound: closed at once
  size_t& from_source = unauth_per_source_[source];
  UniqueFd shut(from_source < opts_.max_unauth_per_addr ? ::fcntl(conn->fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
  if (!shut) {
    // Over the source's bound (or out of descriptors): closed at once.
    if (from_source == 0) unauth_per_source_.erase(source);
    return;
  }
  ++from_source;
  ++live_;
  uint64_t id = next_id_++;
  const auto deadline = Clock::now() + opts_.login_deadline;
  unauth_.emplace(id, Unauthenticated{source, deadline, std::move(shut)});
  // Deadlines mostly come in the order connections do: the watch needs
  // telling only when it sleeps past this one (it is idle).
  if (deadline < watch_until_) {
    watch_woken_ = true;
    watch_cv_.notify_all();
  }
  conns_.emplace(id, std::jthread([this, id, fd = std::move(conn->fd), peer = conn->peer](std::stop_token st) mutable {
                   Connection(st, id, std::move(fd), peer);
                 }));
}

void TlsListener::Connection(std::stop_token st, uint64_t id, UniqueFd fd, net::UdpAddr peer) {
  // The watch ends a handshake that runs past the deadline; the handshake's
  // own time limit is only a second line.
  auto conn = tls_.Accept(std::move(fd), peer.String(), opts_.login_deadline, st);
  if (conn) serve_(std::move(*conn), peer, st, [this, id] { Admitted(id); });
  Admitted(id);
  {
    std::lock_guard lk(mu_);
    --live_;
    finished_.push_back(id);
  }
  cv_.notify_all();
  ended_.Wake();
}

void TlsListener::Admitted(uint64_t id) {
  std::lock_guard lk(mu_);
  auto node = unauth_.extract(id);
  if (node.empty()) return;
  auto it = unauth_per_source_.find(node.mapped().source);
  if (it != unauth_per_source_.end() && --it->second == 0) unauth_per_source_.erase(it);
}

void TlsListener::Watch(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [id, u] : unauth_) {
      if (u.deadline <= now) {
        // The connection's own thread sees its stream end and closes it;
        // until then it still counts against its source.
        ::shutdown(u.shut.get(), SHUT_RDWR);
        u.deadline = Clock::time_point::max();
      } else {
        next = std::min(next, u.deadline);
      }
    }
    watch_until_ = next;
    watch_woken_ = false;
    if (next == Clock::time_point::max())
      watch_cv_.wait(lk, st, [&] { return watch_woken_; });
    else
      watch_cv_.wait_until(lk, st, next, [&] { return watch_woken_; });
  }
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
  watch_.request_stop();
  if (watch_.joinable()) watch_.join();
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
