// The rendezvous on its own, without sockets: who is online, who sees whose
// endpoint, and how a PUNCH_READY of an initiator meets a waiting responder.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "rendezvous.h"

namespace nv::registrar {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOffice = "alice@example.org:office";
constexpr const char* kLaptop = "alice@example.org:laptop";

PublishedEndpoint Ep(std::string public_addr) { return {std::move(public_addr), "192.168.1.10:7000", std::string(64, 'a')}; }

// What a waiting responder's connection received; it can be made to fail
// like a connection that went away.
class Inbox {
 public:
  Rendezvous::Deliver Deliver() {
    return [this](const PunchGoPayload& go) -> Result<void> {
      std::lock_guard lk(mu_);
      if (broken_) return Fail(Error("connection reset"));
      got_.push_back(go);
      return {};
    };
  }
  void Break() {
    std::lock_guard lk(mu_);
    broken_ = true;
  }
  std::vector<PunchGoPayload> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  bool broken_ = false;
  std::vector<PunchGoPayload> got_;
};

// The order in which things happened, as the test's threads saw them.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits (at most 10 s) until `e` happened.
  bool WaitFor(const std::string& e) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return std::ranges::find(seen_, e) != seen_.end(); });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

TEST(RegistrarRendezvous, AWaitingResponderAndAnInitiatorMeet) {
  Rendezvous rv({.match_wait = 50ms});
  auto office = rv.Join("alice@example.org", "office");
  auto laptop = rv.Join(" Alice@Example.org", "laptop");
  EXPECT_EQ(laptop.key(), kLaptop);
  rv.Publish(office, Ep("203.0.113.1:4000"));
  rv.Publish(laptop, Ep("198.51.100.2:5000"));
  Inbox inbox;
  ASSERT_TRUE(rv.Wait(office, inbox.Deliver()));

  auto ep = rv.Endpoint(laptop, kOffice);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->ToJson(), (EndpointPayload{kOffice, "203.0.113.1:4000", "192.168.1.10:7000", std::string(64, 'a'), true}
                               .ToJson()));

  auto go = rv.Punch(laptop, kOffice);
  ASSERT_TRUE(go) << go.error().message();
  EXPECT_EQ(go->initiator_addr, "198.51.100.2:5000");
  EXPECT_EQ(go->responder_addr, "203.0.113.1:4000");
  EXPECT_EQ(go->initiator_key, kLaptop);
  EXPECT_EQ(go->responder_key, kOffice);
  auto got = inbox.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ToJson(), go->ToJson()) << "both sides learn the same PUNCH_GO";

  // One PUNCH_GO per wait: the responder waits no more until it asks again.
  auto again = rv.Punch(laptop, kOffice);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kPeerOffline)) << again.error().message();
  EXPECT_EQ(inbox.Got().size(), 1u);
  // The responder carries on: the initiator's endpoint is known to it.
  ASSERT_TRUE(rv.Endpoint(office, kLaptop));
  EXPECT_EQ(rv.Endpoint(office, kLaptop)->public_addr, "198.51.100.2:5000");
}

// An initiator that comes while its responder is between two waits is held
// until the responder waits again, and only then do both learn PUNCH_GO.
TEST(RegistrarRendezvous, AnInitiatorIsHeldUntilItsResponderWaits) {
  Events events;
  Rendezvous rv({.match_wait = 60s, .on_hold = [&](const std::string& initiator, const std::string& responder) {
                   events.Add(initiator + " held for " + responder);
                 }});
  auto office = rv.Join("alice@example.org", "office");
  auto laptop = rv.Join("alice@example.org", "laptop");
  rv.Publish(office, Ep("203.0.113.1:4000"));
  rv.Publish(laptop, Ep("198.51.100.2:5000"));

  auto punched = std::async(std::launch::async, [&] {
    auto go = rv.Punch(laptop, kOffice);
    events.Add("initiator answered");
    return go;
  });
  ASSERT_TRUE(events.WaitFor(std::string(kLaptop) + " held for " + kOffice));
  Inbox inbox;
  events.Add("responder waits");
  ASSERT_TRUE(rv.Wait(office, inbox.Deliver()));
  ASSERT_EQ(punched.wait_for(10s), std::future_status::ready);
  auto go = punched.get();
  ASSERT_TRUE(go) << go.error().message();
  EXPECT_EQ(go->responder_key, kOffice);
  ASSERT_EQ(inbox.Got().size(), 1u);
  EXPECT_EQ(events.Seen(), (std::vector<std::string>{std::string(kLaptop) + " held for " + kOffice, "responder waits",
                                                     "initiator answered"}));
}

TEST(RegistrarRendezvous, AHeldInitiatorGivesUpAfterTheMatchWaitOrWhenStopped) {
  {
    int holds = 0;
    Rendezvous rv({.match_wait = 100ms, .on_hold = [&](const std::string&, const std::string&) { ++holds; }});
    auto office = rv.Join("alice@example.org", "office");
    auto laptop = rv.Join("alice@example.org", "laptop");
    rv.Publish(laptop, Ep("198.51.100.2:5000"));
    rv.Publish(office, Ep("203.0.113.1:4000"));
    auto go = rv.Punch(laptop, kOffice);
    ASSERT_FALSE(go);
    EXPECT_TRUE(go.error().is(kPeerOffline)) << go.error().message();
    EXPECT_EQ(holds, 1);
  }
  {
    // A wait far longer than the test: only the stop can end it.
    Events events;
    Rendezvous rv({.match_wait = std::chrono::hours(1),
                   .on_hold = [&](const std::string&, const std::string&) { events.Add("held"); }});
    auto office = rv.Join("alice@example.org", "office");
    auto laptop = rv.Join("alice@example.org", "laptop");
    rv.Publish(laptop, Ep("198.51.100.2:5000"));
    rv.Publish(office, Ep("203.0.113.1:4000"));
    std::stop_source stop;
    auto punched = std::async(std::launch::async, [&] { return rv.Punch(laptop, kOffice, stop.get_token()); });
    ASSERT_TRUE(events.WaitFor("held"));
    stop.request_stop();
    ASSERT_EQ(punched.wait_for(10s), std::future_status::ready) << "the stop did not end the wait";
    auto go = punched.get();
    ASSERT_FALSE(go);
    EXPECT_TRUE(go.error().is(kPeerOffline)) << go.error().message();
  }
}

TEST(RegistrarRendezvous, AnAgentSeesAndMeetsOnlyAgentsOfItsOwnAccount) {
  Rendezvous rv({.match_wait = 20ms});
  // A waiting responder in each of three accounts, one of whose name starts
  // with another's.
  auto office = rv.Join("alice@example.org", "office");
  auto lookalike = rv.Join("alice@example.org.evil", "office");
  auto intruder = rv.Join("bob@example.org", "office");
  Inbox office_inbox, lookalike_inbox;
  for (auto* m : {&office, &lookalike, &intruder}) rv.Publish(*m, Ep("203.0.113.1:4000"));
  ASSERT_TRUE(rv.Wait(office, office_inbox.Deliver()));
  ASSERT_TRUE(rv.Wait(lookalike, lookalike_inbox.Deliver()));

  struct Case {
    const char* what;
    const Rendezvous::Member* asker;
    std::string peer_key;
    const ErrorKind* punch;  // what PUNCH_READY naming it reads
  } cases[] = {
      {"another account's agent", &intruder, kOffice, &kNoSuchAgent},
      {"the same account spelled in capitals", &intruder, "ALICE@example.org:office", &kNoSuchAgent},
      {"an empty agent id", &intruder, "bob@example.org:", &kNoSuchAgent},
      {"an account whose name extends the asker's", &office, "alice@example.org.evil:office", &kNoSuchAgent},
      {"an account whose name the asker's extends", &lookalike, kOffice, &kNoSuchAgent},
      // Of its own account: it may yet log in, so it is merely not waiting.
      {"an agent of its own account that does not exist", &intruder, "bob@example.org:nobody", &kPeerOffline},
  };
  for (auto& c : cases) {
    EXPECT_FALSE(rv.Endpoint(*c.asker, c.peer_key)) << c.what;
    auto go = rv.Punch(*c.asker, c.peer_key);
    ASSERT_FALSE(go) << c.what;
    EXPECT_TRUE(go.error().is(*c.punch)) << c.what << ": " << go.error().message();
  }
  // An agent may read its own endpoint, but not meet itself.
  EXPECT_TRUE(rv.Endpoint(office, kOffice));
  auto self = rv.Punch(office, kOffice);
  ASSERT_FALSE(self);
  EXPECT_TRUE(self.error().is(kNoSuchAgent));
  EXPECT_TRUE(office_inbox.Got().empty());
  EXPECT_TRUE(lookalike_inbox.Got().empty());
  // Both responders still wait: their own account reaches them.
  auto laptop = rv.Join("alice@example.org", "laptop");
  rv.Publish(laptop, Ep("198.51.100.2:5000"));
  EXPECT_TRUE(rv.Punch(laptop, kOffice));
  EXPECT_EQ(office_inbox.Got().size(), 1u);
}

TEST(RegistrarRendezvous, NothingWaitsOrMeetsBeforeItsEndpointIsPublished) {
  Rendezvous rv({.match_wait = 20ms});
  auto office = rv.Join("alice@example.org", "office");
  auto laptop = rv.Join("alice@example.org", "laptop");
  Inbox inbox;
  auto early = rv.Wait(office, inbox.Deliver());
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(kNotPublished));
  EXPECT_FALSE(rv.Endpoint(laptop, kOffice)) << "nothing published yet";

  rv.Publish(office, Ep("203.0.113.1:4000"));
  ASSERT_TRUE(rv.Wait(office, inbox.Deliver()));
  auto unpublished = rv.Punch(laptop, kOffice);
  ASSERT_FALSE(unpublished);
  EXPECT_TRUE(unpublished.error().is(kNotPublished));
  EXPECT_TRUE(inbox.Got().empty());
  rv.Publish(laptop, Ep("198.51.100.2:5000"));
  EXPECT_TRUE(rv.Punch(laptop, kOffice)) << "the refused initiator did not take the responder's wait";
  EXPECT_EQ(inbox.Got().size(), 1u);
}

// An agent renews its login with a new connection while the old one may
// still be open: the newest wait counts, the old connection's end changes
// nothing, and the agent is online while any of its connections is.
TEST(RegistrarRendezvous, ARenewedLoginKeepsTheAgentWaiting) {
  Rendezvous rv({.match_wait = 20ms});
  auto laptop = rv.Join("alice@example.org", "laptop");
  rv.Publish(laptop, Ep("198.51.100.2:5000"));
  Inbox old_inbox, new_inbox;
  std::optional<Rendezvous::Member> old_conn = rv.Join("alice@example.org", "office");
  rv.Publish(*old_conn, Ep("203.0.113.1:4000"));
  ASSERT_TRUE(rv.Wait(*old_conn, old_inbox.Deliver()));

  Rendezvous::Member renewed = rv.Join("alice@example.org", "office");
  Rendezvous::Member moved = std::move(renewed);  // a member handed over stays one member
  rv.Publish(moved, Ep("203.0.113.1:4001"));
  ASSERT_TRUE(rv.Wait(moved, new_inbox.Deliver()));
  old_conn.reset();
  EXPECT_TRUE(rv.Online(kOffice));
  auto go = rv.Punch(laptop, kOffice);
  ASSERT_TRUE(go) << go.error().message();
  EXPECT_EQ(go->responder_addr, "203.0.113.1:4001");
  EXPECT_TRUE(old_inbox.Got().empty());
  EXPECT_EQ(new_inbox.Got().size(), 1u);

  { Rendezvous::Member gone = std::move(moved); }
  EXPECT_FALSE(rv.Online(kOffice));
  // The endpoint outlives the login: it reads as offline.
  auto ep = rv.Endpoint(laptop, kOffice);
  ASSERT_TRUE(ep);
  EXPECT_FALSE(ep->online);
  EXPECT_EQ(ep->public_addr, "203.0.113.1:4001");
}

TEST(RegistrarRendezvous, AResponderThatLeftOrCannotBeToldIsOffline) {
  struct Case {
    const char* what;
    bool leaves;  // else: its connection breaks
  } cases[] = {{"left", true}, {"cannot be told", false}};
  for (auto& c : cases) {
    Rendezvous rv({.match_wait = 20ms});
    auto laptop = rv.Join("alice@example.org", "laptop");
    rv.Publish(laptop, Ep("198.51.100.2:5000"));
    std::optional<Rendezvous::Member> office = rv.Join("alice@example.org", "office");
    rv.Publish(*office, Ep("203.0.113.1:4000"));
    Inbox inbox;
    ASSERT_TRUE(rv.Wait(*office, inbox.Deliver()));
    if (c.leaves)
      office.reset();
    else
      inbox.Break();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto go = rv.Punch(laptop, kOffice);
      ASSERT_FALSE(go) << c.what;
      EXPECT_TRUE(go.error().is(kPeerOffline)) << c.what << ": " << go.error().message();
    }
    EXPECT_EQ(rv.Online(kOffice), !c.leaves) << c.what;
  }
}

TEST(RegistrarRendezvous, ManyPairsMeetAtOnceWhoeverComesFirst) {
  constexpr int kPairs = 16;
  Rendezvous rv({.match_wait = 30s});
  std::vector<Rendezvous::Member> responders, initiators;
  for (int i = 0; i < kPairs; ++i) {
    responders.push_back(rv.Join("alice@example.org", fmt::format("r{}", i)));
    initiators.push_back(rv.Join("alice@example.org", fmt::format("i{}", i)));
    rv.Publish(responders.back(), Ep(fmt::format("203.0.113.1:{}", 1000 + i)));
    rv.Publish(initiators.back(), Ep(fmt::format("198.51.100.2:{}", 2000 + i)));
  }
  std::vector<Inbox> inboxes(kPairs);
  std::vector<Result<PunchGoPayload>> gos(kPairs, Fail(Error("not run")));
  // Responders and initiators start in a shuffled order, so that some
  // initiators are held and others find their responder waiting.
  std::vector<int> order(2 * kPairs);
  for (int i = 0; i < 2 * kPairs; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  {
    std::vector<std::jthread> threads;
    for (int k : order) {
      int i = k % kPairs;
      if (k < kPairs)
        threads.emplace_back([&, i] { ASSERT_TRUE(rv.Wait(responders[i], inboxes[i].Deliver())); });
      else
        threads.emplace_back([&, i] { gos[i] = rv.Punch(initiators[i], fmt::format("alice@example.org:r{}", i)); });
    }
  }
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_TRUE(gos[i]) << i << ": " << gos[i].error().message();
    EXPECT_EQ(gos[i]->responder_addr, fmt::format("203.0.113.1:{}", 1000 + i));
    EXPECT_EQ(gos[i]->initiator_addr, fmt::format("198.51.100.2:{}", 2000 + i));
    auto got = inboxes[i].Got();
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].ToJson(), gos[i]->ToJson()) << i;
  }
}

}  // namespace
}  // namespace nv::registrar
