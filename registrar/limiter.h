// Bounds per client: failed password attempts (`AttemptLimiter`), and
// answers per source address (`SourceBuckets`).
//
// Failed password attempts are counted per e-mail address and per source
// address over a fixed window. Once a count reaches its limit, further
// attempts are refused until the window that started with the first failure
// ends, whether the password is right or not.
//
// An attempt counts from the moment it is let through, not from its verdict:
// a password check takes a hash of tens of milliseconds, and attempts that
// arrive together must not all pass the check before the first of them
// fails. While it is being judged an attempt holds a place under both
// limits; its verdict turns that place into a failure or gives it back.
//
//   auto attempt = limiter.Begin(email, addr);
//   if (!attempt) return Refuse(attempt.error());  // the time to retry
//   if (!VerifyPassword(...)) attempt->Failed(); else attempt->Succeeded();
//
// Memory stays bounded: expired entries are dropped, and when the table is
// full the oldest window goes.
#pragma once

#include <chrono>
#include <expected>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/addr.h"

namespace nv::registrar {

// What counts as one source for the per-address bounds: an IPv4 address, or
// an IPv6 /64 (one subscriber's network, whose hosts pick any address in it).
// An IPv4 peer seen through an IPv6 socket is the IPv4 address it is.
std::string SourceKey(const net::UdpAddr& addr);

struct LimiterOptions {
  int max_per_email = 0;              // zero: 5
  int max_per_addr = 0;               // zero: 20 (a household or office behind one address)
  std::chrono::seconds window{0};     // zero: 15 minutes
  size_t max_entries = 0;             // zero: 100,000 per table
};

class AttemptLimiter {
 public:
  using Clock = std::chrono::system_clock;
  // When an attempt is refused only because others are still being judged,
  // the client is told to retry this much later.
  static constexpr std::chrono::seconds kInFlightRetry{5};

  // One password check let through and not judged yet. Without a verdict
  // (the check could not run) it counts nothing once destroyed.
  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // A wrong password: a failure of its e-mail and of its address.
    void Failed(Clock::time_point now = Clock::now());
    // A right password: clears the count of its e-mail (not of its address).
    void Succeeded();

   private:
    friend class AttemptLimiter;
    Attempt(AttemptLimiter* l, std::string email, std::string addr)
        : limiter_(l), email_(std::move(email)), addr_(std::move(addr)) {}
    AttemptLimiter* limiter_;  // null once judged or moved from
    std::string email_, addr_;
  };

  explicit AttemptLimiter(LimiterOptions opts = {});

  // Lets an attempt for `email` from `addr` go ahead, counted as in flight
  // until its verdict; or, when failures and attempts in flight together
  // fill either limit, the time the client may retry.
  std::expected<Attempt, Clock::time_point> Begin(const std::string& email, const std::string& addr,
                                                  Clock::time_point now = Clock::now());

 private:
  struct Entry {
    int count = 0;
    Clock::time_point until;  // end of the window
  };
  using Table = std::map<std::string, Entry>;
  // Attempts being judged, per key; a key leaves at zero. As many as
  // connections at most, so bounded by the listener.
  using InFlight = std::map<std::string, int>;
  std::optional<Clock::time_point> Check(Table& t, const InFlight& f, const std::string& k, int max,
                                         Clock::time_point now);
  void Count(Table& t, const std::string& k, Clock::time_point now);
  static void Land(InFlight& f, const std::string& k);
  void End(Attempt& a, bool failed, bool succeeded, Clock::time_point now);

  LimiterOptions opts_;
  std::mutex mu_;
  Table by_email_, by_addr_;
  InFlight flying_email_, flying_addr_;
};

struct BucketOptions {
  double per_second = 0;   // zero: 8 answers a second, once a burst is spent
  double burst = 0;        // zero: 32 answers at once
  size_t max_sources = 0;  // zero: 65,536 sources remembered
};

// A token bucket per source, in a table of bounded size: when it is full,
// the source seen least recently makes room (it starts again with a full
// bucket, which only a source quiet for that long deserves anyway). For one
// thread.
class SourceBuckets {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SourceBuckets(BucketOptions opts = {});

  // Takes one token of `source`'s bucket: false when it is empty.
  bool Take(const std::string& source, Clock::time_point now = Clock::now());
  size_t size() const { return table_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;  // when `tokens` was counted
    std::list<std::string>::iterator seen;
  };
  BucketOptions opts_;
  std::unordered_map<std::string, Bucket> table_;
  std::list<std::string> seen_;  // most recently seen first
};

}  // namespace nv::registrar
