#include "host/sessions.h"

#include <optional>
#include <string_view>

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

void SessionSet::Add(std::shared_ptr<p2p::Session> session, std::function<void()> serve) {
  std::vector<std::jthread> finished;  // joined outside the lock
  std::lock_guard lk(mu_);
  ReapLocked(finished);
  auto done = std::make_shared<std::atomic<bool>>(false);
  entries_.push_back(Entry{std::move(session), done, std::jthread([serve = std::move(serve), done] {
                             serve();
                             done->store(true);
                           })});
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

void ServeSession(const PeerServerContext& ctx, PeerSession& session, const std::string& peer_key) {
  struct StreamTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<StreamTask> streams;
  auto reap = [&streams] { streams.remove_if([](const StreamTask& t) { return t.done->load(); }); };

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
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The tasks are joined below, before `session` can go away.
    streams.push_back(StreamTask{done, std::jthread([&ctx, &session, peer_key, done, st = std::move(*stream)]() mutable {
                                   HandleStream(ctx, session, peer_key, st);
                                   done->store(true);
                                 })});
  }
  // The connection is gone, so the stream tasks finish promptly.
  streams.clear();
  ctx.guard.ReleaseAll(&session.transport());
}

}  // namespace nv
