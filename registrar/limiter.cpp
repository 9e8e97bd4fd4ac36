/*
 * Decides whether a client may go on, by two independent means keyed by strings such as those
 * SourceKey makes. For passwords, Begin checks both failure tables and reserves a place under each
 * key; the Attempt it returns reaches End once, through a verdict or its destructor, and End frees
 * the places and records the outcome. These steps share mu_, and an Attempt points back at its
 * limiter, which must outlive it. SourceBuckets has no lock and keeps its table and its recency
 * list in step, one list node per entry.
 */
#include "limiter.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace nv::registrar {

// The port plays no part. 2001:db8:1:2::5 and 2001:db8:1:2::9 share their first 8 bytes, hence one
// key.
std::string SourceKey(const net::UdpAddr& addr) {
  net::UdpAddr a = addr.Unmapped();
  if (a.family() != AF_INET6) return a.IP();
  uint8_t prefix[16] = {};
  std::memcpy(prefix, reinterpret_cast<const sockaddr_in6*>(a.sa())->sin6_addr.s6_addr, 8);
  return net::UdpAddr::V6(prefix, 0).IP() + "/64";
}

AttemptLimiter::AttemptLimiter(LimiterOptions opts) : opts_(opts) {
  if (opts_.max_per_email <= 0) opts_.max_per_email = 5;
  if (opts_.max_per_addr <= 0) opts_.max_per_addr = 20;
  if (opts_.window.count() <= 0) opts_.window = std::chrono::minutes(15);
  // At least one entry is allowed, so the table is not empty when Count looks for one to evict.
  if (opts_.max_entries == 0) opts_.max_entries = 100'000;
}

// Needs mu_ held. With a limit of 5, five failures refuse until the window ends; three failures
// and two attempts in flight refuse for kInFlightRetry only.
std::optional<AttemptLimiter::Clock::time_point> AttemptLimiter::Check(Table& t, const InFlight& f,
                                                                       const std::string& k, int max,
                                                                       Clock::time_point now) {
  int count = 0;
  Clock::time_point until{};
  if (auto it = t.find(k); it != t.end()) {
    if (now >= it->second.until) {
      t.erase(it);
    } else {
      count = it->second.count;
      until = it->second.until;
    }
  }
  if (count >= max) return until;
  auto flying = f.find(k);
  // Full only with attempts still being judged: soon, once their verdicts
  // are in.
  if (flying != f.end() && count + flying->second >= max) return now + kInFlightRetry;
  return std::nullopt;
}

std::expected<AttemptLimiter::Attempt, AttemptLimiter::Clock::time_point> AttemptLimiter::Begin(
    const std::string& email, const std::string& addr, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto a = Check(by_email_, flying_email_, email, opts_.max_per_email, now);
  auto b = Check(by_addr_, flying_addr_, addr, opts_.max_per_addr, now);
  // The later time, since a retry at the earlier one would still meet the other limit.
  if (a && b) return std::unexpected(std::max(*a, *b));
  if (a || b) return std::unexpected(a ? *a : *b);
  // Reserved only once both checks pass, so a refusal has nothing to undo.
  ++flying_email_[email];
  ++flying_addr_[addr];
  return Attempt(this, email, addr);
}

void AttemptLimiter::Count(Table& t, const std::string& k, Clock::time_point now) {
  auto it = t.find(k);
  if (it != t.end() && now >= it->second.until) {
    t.erase(it);
    it = t.end();
  }
  // The window is set by the first failure and later ones do not extend it.
  if (it == t.end()) {
    if (t.size() >= opts_.max_entries) {
      std::erase_if(t, [&](const auto& kv) { return now >= kv.second.until; });
      if (t.size() >= opts_.max_entries) {
        auto oldest = std::min_element(t.begin(), t.end(),
                                       [](const auto& x, const auto& y) { return x.second.until < y.second.until; });
        t.erase(oldest);
      }
    }
    it = t.emplace(k, Entry{0, now + opts_.window}).first;
  }
  ++it->second.count;
}

void AttemptLimiter::Land(InFlight& f, const std::string& k) {
  auto it = f.find(k);
  if (it != f.end() && --it->second <= 0) f.erase(it);
}

// Freeing the place and counting the failure under one lock leaves no moment when Begin sees
// neither.
void AttemptLimiter::End(Attempt& a, bool failed, bool succeeded, Clock::time_point now) {
  std::lock_guard lk(mu_);
  Land(flying_email_, a.email_);
  Land(flying_addr_, a.addr_);
  if (failed) {
    Count(by_email_, a.email_, now);
    Count(by_addr_, a.addr_, now);
  }
  if (succeeded) by_email_.erase(a.email_);
}

AttemptLimiter::Attempt::Attempt(Attempt&& o) noexcept
    : limiter_(std::exchange(o.limiter_, nullptr)), email_(std::move(o.email_)), addr_(std::move(o.addr_)) {}

AttemptLimiter::Attempt::~Attempt() {
  if (limiter_) limiter_->End(*this, false, false, Clock::now());
}

void AttemptLimiter::Attempt::Failed(Clock::time_point now) {
  // Taking the pointer out makes a second verdict, or the destructor, do nothing.
  if (auto* l = std::exchange(limiter_, nullptr)) l->End(*this, true, false, now);
}

void AttemptLimiter::Attempt::Succeeded() {
  if (auto* l = std::exchange(limiter_, nullptr)) l->End(*this, false, true, Clock::now());
}

SourceBuckets::SourceBuckets(BucketOptions opts) : opts_(opts) {
  if (opts_.per_second <= 0) opts_.per_second = 8;
  if (opts_.burst < 1) opts_.burst = 32;
  if (opts_.max_sources == 0) opts_.max_sources = 65'536;
}

bool SourceBuckets::Take(const std::string& source, Clock::time_point now) {
  auto it = table_.find(source);
  if (it == table_.end()) {
    if (table_.size() >= opts_.max_sources) {
      // The key is read from the list node, so the table entry goes first.
      table_.erase(seen_.back());
      seen_.pop_back();
    }
    seen_.push_front(source);
    it = table_.emplace(source, Bucket{opts_.burst, now, seen_.begin()}).first;
  } else {
    // Splicing moves the node without invalidating the iterator kept in the bucket.
    seen_.splice(seen_.begin(), seen_, it->second.seen);
    Bucket& b = it->second;
    const double elapsed = std::chrono::duration<double>(now - b.at).count();
    if (elapsed > 0) {
      // At 8 per second, a quarter of a second adds 2 tokens, never beyond the burst.
      b.tokens = std::min(opts_.burst, b.tokens + elapsed * opts_.per_second);
      b.at = now;
    }
  }
  Bucket& b = it->second;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace nv::registrar
