#include "host/sessions.h"

#include <charconv>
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

// The application code of a connection closed by either side's
// application. The transport states the code only in its close error's text
// ("Application error 0x7 (remote): reason"): this is the one place that
// reads it, until the transport raises kClosedNormally for code 0.
std::optional<uint64_t> ApplicationCloseCode(const Error& err) {
  if (!err.is(p2p::kApplicationClose)) return std::nullopt;
  static constexpr std::string_view kPrefix = "Application error 0x";
  for (std::optional<Error> e = err; e; e = e->cause()) {
    std::string_view text = e->message();
    if (!text.starts_with(kPrefix)) continue;
    text.remove_prefix(kPrefix.size());
    uint64_t code = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code, 16);
    if (ec == std::errc() && end != text.data() && (end == text.data() + text.size() || *end == ' ')) return code;
  }
  return std::nullopt;
}

// The peer ended the session on purpose: an application close with code 0.
bool NormalClose(const Error& err) { return err.is(kClosedNormally) || ApplicationCloseCode(err) == uint64_t{0}; }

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
