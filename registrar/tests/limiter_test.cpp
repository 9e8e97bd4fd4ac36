// Failed password attempts per e-mail and per source address.
#include <gtest/gtest.h>

#include "limiter.h"

#include <optional>
#include <vector>

namespace nv::registrar {
namespace {

using namespace std::chrono_literals;
using Clock = AttemptLimiter::Clock;

// When an attempt would be refused: the time to retry. An attempt let
// through is given back unjudged.
std::optional<Clock::time_point> Blocked(AttemptLimiter& l, const std::string& email, const std::string& addr,
                                         Clock::time_point now) {
  auto a = l.Begin(email, addr, now);
  if (a) return std::nullopt;
  return a.error();
}

// One wrong password.
void Fail(AttemptLimiter& l, const std::string& email, const std::string& addr, Clock::time_point now) {
  auto a = l.Begin(email, addr, now);
  ASSERT_TRUE(a) << email << " from " << addr << " was refused";
  a->Failed(now);
}

TEST(Limiter, LocksAnEmailForTheRestOfItsWindow) {
  AttemptLimiter l({.max_per_email = 3, .max_per_addr = 100, .window = 600s});
  auto t0 = Clock::time_point(std::chrono::seconds(1'700'000'000));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(Blocked(l, "a@x", "10.0.0.1", t0 + std::chrono::seconds(i))) << i;
    Fail(l, "a@x", "10.0.0.1", t0 + std::chrono::seconds(i));
  }
  // Blocked from any address until the window that began with the first failure ends.
  auto until = Blocked(l, "a@x", "10.0.0.2", t0 + 10s);
  ASSERT_TRUE(until);
  EXPECT_EQ(*until, t0 + 600s);
  EXPECT_TRUE(Blocked(l, "a@x", "10.0.0.1", t0 + 599s));
  EXPECT_FALSE(Blocked(l, "b@x", "10.0.0.1", t0 + 10s)) << "another e-mail";
  EXPECT_FALSE(Blocked(l, "a@x", "10.0.0.1", t0 + 600s)) << "window over";
  // A new window starts from scratch.
  Fail(l, "a@x", "10.0.0.1", t0 + 601s);
  EXPECT_FALSE(Blocked(l, "a@x", "10.0.0.1", t0 + 602s));
}

TEST(Limiter, SuccessClearsTheEmailNotTheAddress) {
  AttemptLimiter l({.max_per_email = 2, .max_per_addr = 3, .window = 600s});
  auto t = Clock::time_point(std::chrono::seconds(1'700'000'000));
  Fail(l, "a@x", "10.0.0.1", t);
  auto right = l.Begin("a@x", "10.0.0.9", t);
  ASSERT_TRUE(right);
  right->Succeeded();
  // Had the success not cleared it, this would be the e-mail's second failure.
  Fail(l, "a@x", "10.0.0.1", t);
  EXPECT_FALSE(Blocked(l, "a@x", "10.0.0.9", t));
  Fail(l, "b@x", "10.0.0.1", t);  // third failure from that address
  auto until = Blocked(l, "c@x", "10.0.0.1", t);
  ASSERT_TRUE(until) << "the address reached its limit";
  EXPECT_EQ(*until, t + 600s);
  EXPECT_FALSE(Blocked(l, "c@x", "10.0.0.2", t));
}

TEST(Limiter, AttemptsBeingJudgedCountAgainstBothLimits) {
  AttemptLimiter l({.max_per_email = 3, .max_per_addr = 5, .window = 600s});
  auto t = Clock::time_point(std::chrono::seconds(1'700'000'000));
  std::vector<AttemptLimiter::Attempt> judged;
  for (int i = 0; i < 3; ++i) {
    auto a = l.Begin("a@x", "10.0.0.1", t);
    ASSERT_TRUE(a) << i;
    judged.push_back(std::move(*a));
  }
  // Three in flight fill the e-mail's limit before any verdict.
  auto until = Blocked(l, "a@x", "10.0.0.2", t);
  ASSERT_TRUE(until);
  EXPECT_EQ(*until, t + AttemptLimiter::kInFlightRetry) << "not full of failures: retry soon";
  // Two more for other e-mails fill the address's.
  for (auto* email : {"b@x", "c@x"}) {
    auto a = l.Begin(email, "10.0.0.1", t);
    ASSERT_TRUE(a) << email;
    judged.push_back(std::move(*a));
  }
  EXPECT_TRUE(Blocked(l, "d@x", "10.0.0.1", t));
  EXPECT_FALSE(Blocked(l, "d@x", "10.0.0.2", t));

  // An attempt given back unjudged (the check could not run) counts nothing.
  judged.pop_back();
  EXPECT_FALSE(Blocked(l, "d@x", "10.0.0.1", t));
  // Failures take the places of the attempts they end.
  for (int i = 0; i < 3; ++i) judged[i].Failed(t + 1s);
  until = Blocked(l, "a@x", "10.0.0.2", t + 2s);
  ASSERT_TRUE(until);
  EXPECT_EQ(*until, t + 601s) << "full of failures: the window's end";
  // A success gives its place back and clears its e-mail.
  judged[3].Succeeded();
  EXPECT_FALSE(Blocked(l, "b@x", "10.0.0.1", t + 2s));
  EXPECT_FALSE(Blocked(l, "e@x", "10.0.0.1", t + 2s)) << "address: 3 failures, nothing in flight";
}

TEST(Limiter, TablesStayBounded) {
  AttemptLimiter l({.max_per_email = 1, .max_per_addr = 1000, .window = 600s, .max_entries = 10});
  auto t = Clock::time_point(std::chrono::seconds(1'700'000'000));
  for (int i = 0; i < 50; ++i) Fail(l, "u" + std::to_string(i) + "@x", "10.0.0.1", t + std::chrono::seconds(i));
  int blocked = 0;
  for (int i = 0; i < 50; ++i)
    if (Blocked(l, "u" + std::to_string(i) + "@x", "10.0.0.2", t + 60s)) ++blocked;
  EXPECT_EQ(blocked, 10);
  // The newest are the ones kept.
  EXPECT_TRUE(Blocked(l, "u49@x", "10.0.0.2", t + 60s));
  EXPECT_FALSE(Blocked(l, "u0@x", "10.0.0.2", t + 60s));
}

TEST(SourceBuckets, ABurstThenTheRateAndATableOfBoundedSize) {
  SourceBuckets b({.per_second = 4, .burst = 3, .max_sources = 2});
  auto t = SourceBuckets::Clock::time_point(std::chrono::seconds(1000));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.Take("10.0.0.1", t)) << i;
  EXPECT_FALSE(b.Take("10.0.0.1", t)) << "burst spent";
  EXPECT_TRUE(b.Take("10.0.0.2", t)) << "another source has its own";
  EXPECT_FALSE(b.Take("10.0.0.1", t + 200ms)) << "0.8 of a token";
  EXPECT_TRUE(b.Take("10.0.0.1", t + 300ms)) << "a token every quarter second";
  EXPECT_FALSE(b.Take("10.0.0.1", t + 300ms));
  // Refills up to the burst, no further.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.Take("10.0.0.1", t + 100s)) << i;
  EXPECT_FALSE(b.Take("10.0.0.1", t + 100s));
  // A third source pushes out the one seen least recently (10.0.0.2),
  // which then starts again with a full bucket; the table stays at two.
  EXPECT_TRUE(b.Take("10.0.0.3", t + 100s));
  EXPECT_EQ(b.size(), 2u);
  EXPECT_FALSE(b.Take("10.0.0.1", t + 100s)) << "still remembered, still empty";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.Take("10.0.0.2", t + 100s)) << i;
  EXPECT_EQ(b.size(), 2u);
}

TEST(SourceKey, OneIPv4AddressOrOneIPv6Slash64) {
  auto key = [](const char* a) { return SourceKey(MUST(net::ParseAddr(a))); };
  EXPECT_EQ(key("192.0.2.1:5"), "192.0.2.1");
  EXPECT_EQ(key("[::ffff:192.0.2.1]:5"), "192.0.2.1");
  EXPECT_EQ(key("[2001:db8:1:2:aaaa::1]:5"), "2001:db8:1:2::/64");
  EXPECT_EQ(key("[2001:db8:1:2:bbbb::9]:7"), key("[2001:db8:1:2:aaaa::1]:5"));
  EXPECT_NE(key("[2001:db8:1:3::1]:5"), key("[2001:db8:1:2::1]:5"));
}

}  // namespace
}  // namespace nv::registrar
