#include "restore/session_pool.h"

#include <algorithm>
#include <condition_variable>

#include "base/errors.h"
#include "base/log.h"
#include "peer/peer_protocol.h"
#include "rendezvous/protocol.h"

namespace nv {
namespace {

// A kept session whose peer went away (restarted, network gone) looks
// alive until the transport's idle limit; one short exchange tells.
bool Answers(PeerSession& s) {
  const auto d = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  return Exchange(s.transport(), Request{.verb = "status"}, d, d).has_value();
}

}  // namespace

SessionLease::SessionLease(SessionLease&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)), key_(std::move(o.key_)), session_(std::move(o.session_)),
      reuse_(o.reuse_.load()) {}

SessionLease::~SessionLease() {
  if (pool_ && session_) pool_->GiveBack(key_, std::move(session_), reuse_);
}

PeerSessions::PeerSessions(ClientParts parts, Registrar registrar, std::string key_path, std::stop_token stop,
                           ConnectOptions opts, std::chrono::milliseconds idle)
    : parts_(parts), registrar_(std::move(registrar)), key_path_(std::move(key_path)), stop_(std::move(stop)),
      opts_(std::move(opts)), idle_(idle), reaper_([this](std::stop_token st) { Reap(st); }) {}

PeerSessions::~PeerSessions() {
  reaper_.request_stop();
  reaper_.join();
  CloseIdle();
}

Result<SessionLease> PeerSessions::Take(std::stop_token st, std::chrono::steady_clock::time_point deadline,
                                        const AgentConfig& cfg, const std::string& agent_id) {
  if (cfg.email.empty() || cfg.agent_id.empty()) return Fail(kErrNoAccount);
  const std::string peer_key = AgentKey(cfg.email, agent_id);
  // Our own identity is part of the key: a session opened under another
  // account or agent id is not this one's to use.
  const std::string key = AgentKey(cfg.email, cfg.agent_id) + "\n" + peer_key;
  for (;;) {
    std::shared_ptr<PeerSession> s;
    {
      std::lock_guard lock(mu_);
      auto it = std::ranges::find_if(kept_, [&](const Kept& k) { return k.key == key; });
      if (it == kept_.end()) break;
      s = std::move(it->session);
      kept_.erase(it);
    }
    if (!s->transport().Lost() && Answers(*s)) return SessionLease(this, key, std::move(s));
    s->transport().Close(0, "done");
  }
  // Any of them ends the attempt: the request's stop, the agent's, the
  // request's deadline.
  std::stop_source both;
  std::stop_callback by_request(st, [&] { both.request_stop(); });
  std::stop_callback by_agent(stop_, [&] { both.request_stop(); });
  std::jthread timer([&both, deadline](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, done, deadline, [] { return false; }) && !done.stop_requested()) both.request_stop();
  });
  ClientConfig cc{registrar_, cfg.email, cfg.agent_id, key_path_};
  auto transport = TRY(Connect(both.get_token(), parts_, cc, peer_key, opts_));
  auto session = std::make_shared<PeerSession>(std::move(transport));
  if (auto g = Greet(both.get_token(), *session, peer_key); !g) {
    session->transport().Close(0, "hello failed");
    return Fail(g.error());
  }
  return SessionLease(this, key, std::move(session));
}

void PeerSessions::GiveBack(const std::string& key, std::shared_ptr<PeerSession> s, bool reuse) {
  if (!reuse || s->transport().Lost() || stop_.stop_requested()) {
    s->transport().Close(0, "done");
    return;
  }
  std::shared_ptr<PeerSession> extra;
  {
    std::lock_guard lock(mu_);
    // One kept session per agent is enough for one user at a time.
    auto it = std::ranges::find_if(kept_, [&](const Kept& k) { return k.key == key; });
    if (it != kept_.end()) {
      extra = std::move(s);
    } else {
      kept_.push_back({key, std::move(s), std::chrono::steady_clock::now()});
    }
  }
  cv_.notify_all();
  if (extra) extra->transport().Close(0, "done");
}

void PeerSessions::CloseIdle() {
  std::vector<Kept> all;
  {
    std::lock_guard lock(mu_);
    all.swap(kept_);
  }
  for (auto& k : all) k.session->transport().Close(0, "done");
}

size_t PeerSessions::IdleCount() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

void PeerSessions::Reap(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + idle_;
    std::vector<std::shared_ptr<PeerSession>> done;
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->session->transport().Lost() || now - it->since >= idle_) {
        done.push_back(std::move(it->session));
        it = kept_.erase(it);
      } else {
        next = std::min(next, it->since + idle_);
        ++it;
      }
    }
    if (!done.empty()) {
      lock.unlock();
      for (auto& s : done) s->transport().Close(0, "done");
      lock.lock();
      continue;
    }
    // A lost session is noticed at the next look (at most a second later)
    // or when it is taken.
    next = std::min(next, now + std::chrono::seconds(1));
    cv_.wait_until(lock, st, next, [] { return false; });
  }
}

}  // namespace nv
