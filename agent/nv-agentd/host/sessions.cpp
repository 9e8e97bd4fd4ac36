#include "host/sessions.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <string_view>
#include <system_error>

#include "base/errors.h"
#include "base/log.h"

namespace nv {

void SessionSet::ReapLocked(std::vector<std::jthread>& finished) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(it->task));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

SessionAdded SessionSet::Add(std::shared_ptr<p2p::Session> session, const std::string& peer_key,
                     std::function<void()> serve) {
  std::vector<std::jthread> finished;  // joined outside the lock
  std::lock_guard lk(mu_);
  ReapLocked(finished);
  // A session whose connection is gone no longer counts, though its task
  // may not have noticed yet.
  size_t same_peer = std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.peer_key == peer_key && !e.session->Lost();
  });
  if (same_peer >= kSessionsPerPeer) return SessionAdded::kPeerAtLimit;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    entries_.push_back(Entry{std::move(session), peer_key, done, std::jthread([serve = std::move(serve), done] {
                               serve();
                               done->store(true);
                             })});
  } catch (const std::system_error&) {
    return SessionAdded::kNoThread;
  }
  return SessionAdded::kServed;
}

void SessionSet::CloseAll() {
  std::list<Entry> all;
  {
    std::lock_guard lk(mu_);
    all.swap(entries_);
  }
  for (auto& e : all)
    if (!e.done->load()) e.session->Close(0, "agent shutting down");
  all.clear();  // joins
}

size_t SessionSet::Live() {
  std::vector<std::jthread> finished;
  std::lock_guard lk(mu_);
  ReapLocked(finished);
  return entries_.size();
}

namespace {

// The peer ended the session on purpose: an application close with code 0.
bool NormalClose(const Error& err) { return err.is(kClosedNormally); }

}  // namespace

// The streams of one session are served by a pool of tasks that grows to
// the number the peer keeps open at once, up to kRequestsPerSession, and
// lasts as long as the session: a sender keeps dozens of small "put"
// exchanges in flight, and a thread made and torn down for each costs more
// than storing a small file. Streams beyond the cap wait in order.
class StreamPool {
 public:
  explicit StreamPool(std::function<void(p2p::Stream&)> serve) : serve_(std::move(serve)) {}
  ~StreamPool() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    workers_.clear();  // joins: every stream served has ended
  }
  void Submit(p2p::Stream st) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(st));
    if (queue_.size() <= idle_ || workers_.size() >= kRequestsPerSession) {
      ready_.notify_one();
      return;
    }
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): the workers there are take
      // the stream in turn; with none, the session cannot be served.
      if (workers_.empty()) queue_.pop_back();
    }
  }

 private:
  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      ready_.wait(lk, [&] { return !queue_.empty() || closed_; });
      --idle_;
      if (queue_.empty()) return;
      std::optional<p2p::Stream> st(std::move(queue_.front()));
      queue_.pop_front();
      lk.unlock();
      serve_(*st);
      st.reset();  // closed outside the lock
      lk.lock();
    }
  }

  std::function<void(p2p::Stream&)> serve_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<p2p::Stream> queue_;
  size_t idle_ = 0;
  bool closed_ = false;
  std::vector<std::jthread> workers_;  // last: joined first
};

void ServeSession(const PeerServerContext& ctx, PeerSession& session, const std::string& peer_key) {
  {
    // The pool is joined at the end of this block, before `session` can go
    // away; the connection is gone by then, so its streams end promptly.
    StreamPool pool([&ctx, &session, &peer_key](p2p::Stream& st) { HandleStream(ctx, session, peer_key, st); });
    for (;;) {
      auto stream = session.transport().AcceptStream();
      if (!stream) {
        const Error& err = stream.error();
        if (NormalClose(err)) {
          Logf("[server] Session ended normally");
        } else {
          Logf("[server] Session ended: {}", err.message());
        }
        break;
      }
      pool.Submit(std::move(*stream));
    }
  }
  ctx.guard.ReleaseAll(&session.transport());
}

}  // namespace nv
