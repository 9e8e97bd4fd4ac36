/*
 * Pairs initiators with waiting responders through three maps keyed by peer key under one mutex:
 * published endpoints, member counts and waits. Join hands out a Member whose destruction takes
 * back its count and its own wait, while the endpoint stays. Publish has to come before Wait or
 * Punch; Punch removes the wait under the lock and runs its delivery after unlocking.
 */
#include "rendezvous.h"

namespace nv::registrar {
namespace {

// Whether `peer_key` names an agent (any agent id, however odd) of the
// account `email`.
bool OfAccount(const std::string& email, const std::string& peer_key) {
  return peer_key.size() > email.size() + 1 && peer_key.starts_with(email) && peer_key[email.size()] == ':';
}

}  // namespace

Rendezvous::Member::Member(Member&& o) noexcept
    : rv_(std::exchange(o.rv_, nullptr)), id_(o.id_), email_(std::move(o.email_)), key_(std::move(o.key_)) {}

Rendezvous::Member& Rendezvous::Member::operator=(Member&& o) noexcept {
  if (this != &o) {
    // Must run before the fields are overwritten, since leaving looks up the old key and id.
    Leave();
    rv_ = std::exchange(o.rv_, nullptr);
    id_ = o.id_;
    email_ = std::move(o.email_);
    key_ = std::move(o.key_);
  }
  return *this;
}

Rendezvous::Member::~Member() { Leave(); }

void Rendezvous::Member::Leave() {
  if (rv_) std::exchange(rv_, nullptr)->Leave(*this);
}

Rendezvous::Rendezvous(RendezvousOptions opts) : opts_(std::move(opts)) {
  if (opts_.match_wait.count() == 0) opts_.match_wait = std::chrono::seconds(20);
}

Rendezvous::Member Rendezvous::Join(std::string_view email, std::string_view agent_id) {
  std::string normalized = NormalizeEmail(email);
  std::string key = AgentKey(normalized, agent_id);
  std::lock_guard lk(mu_);
  ++online_[key];
  return Member(this, next_member_++, std::move(normalized), std::move(key));
}

void Rendezvous::Leave(const Member& m) {
  Deliver dropped;  // destroyed after the lock is released
  std::lock_guard lk(mu_);
  // Only the member that placed the wait removes it: if member 2 replaced member 1's wait, member
  // 1 leaving just lowers the count from 2 to 1.
  if (auto w = waiting_.find(m.key()); w != waiting_.end() && w->second.member == m.id_) {
    dropped = std::move(w->second.deliver);
    waiting_.erase(w);
  }
  if (auto o = online_.find(m.key()); o != online_.end() && --o->second <= 0) online_.erase(o);
}

void Rendezvous::Publish(const Member& m, PublishedEndpoint ep) {
  std::lock_guard lk(mu_);
  endpoints_[m.key()] = std::move(ep);
}

std::optional<EndpointPayload> Rendezvous::Endpoint(const Member& asker, const std::string& peer_key) const {
  if (!OfAccount(asker.email(), peer_key)) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = endpoints_.find(peer_key);
  if (it == endpoints_.end()) return std::nullopt;
  return EndpointPayload{peer_key,
                         it->second.public_addr,
                         it->second.local_addr,
                         it->second.fingerprint,
                         online_.contains(peer_key),
                         it->second.nat,
                         it->second.relay_addr};
}

Result<void> Rendezvous::Wait(const Member& m, Deliver deliver) {
  Deliver replaced;  // destroyed after the lock is released
  {
    std::lock_guard lk(mu_);
    if (!endpoints_.contains(m.key())) return Fail(kNotPublished);
    auto& w = waiting_[m.key()];
    replaced = std::exchange(w.deliver, std::move(deliver));
    w.member = m.id_;
  }
  // Initiators for different peers share this condition, so waking just one could miss the right
  // one.
  cv_.notify_all();
  return {};
}

std::optional<Rendezvous::Deliver> Rendezvous::TakeResponder(const std::string& peer_key) {
  auto it = waiting_.find(peer_key);
  if (it == waiting_.end() || !endpoints_.contains(peer_key)) return std::nullopt;
  Deliver d = std::move(it->second.deliver);
  waiting_.erase(it);
  return d;
}

Result<PunchGoPayload> Rendezvous::Punch(const Member& m, const std::string& peer_key, std::stop_token st) {
  std::unique_lock lk(mu_);
  if (!endpoints_.contains(m.key())) return Fail(kNotPublished);
  if (!OfAccount(m.email(), peer_key) || peer_key == m.key()) return Fail(kNoSuchAgent);
  std::optional<Deliver> responder = TakeResponder(peer_key);
  if (!responder) {
    // The responder may be between two waits (it renews its login now and
    // then): give it a moment.
    if (opts_.on_hold) {
      lk.unlock();
      opts_.on_hold(m.key(), peer_key);
      lk.lock();
    }
    // The predicate itself takes the responder, under the lock, so two initiators cannot get the
    // same one. It runs before blocking, so a wait placed during on_hold is not missed.
    cv_.wait_for(lk, st, opts_.match_wait, [&] { return (responder = TakeResponder(peer_key)).has_value(); });
  }
  if (!responder) return Fail(kPeerOffline);
  // Both entries exist, as checked above and in TakeResponder, and endpoints are never erased;
  // operator[] therefore inserts nothing.
  PunchGoPayload go{endpoints_[m.key()].public_addr, endpoints_[peer_key].public_addr, m.key(), peer_key};
  lk.unlock();
  // The wait is already used up, so a failed delivery does not restore it.
  if (!*responder || !(*responder)(go)) return Fail(kPeerOffline);
  return go;
}

bool Rendezvous::Online(const std::string& peer_key) const {
  std::lock_guard lk(mu_);
  return online_.contains(peer_key);
}

}  // namespace nv::registrar
