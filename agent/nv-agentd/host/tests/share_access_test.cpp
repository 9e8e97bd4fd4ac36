#include "host/share_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "host/share_guard.h"
#include "testing/testing.h"

namespace nv {
namespace {

using testing::TempDir;

TEST(ParsePath, SplitsAtFirstSlash) {
  struct Case {
    const char* in;
    const char* share;
    const char* inner;
  };
  const Case cases[] = {{"docs", "docs", ""}, {"docs/", "docs", ""}, {"docs/a/b", "docs", "a/b"}, {"", "", ""},
                        {"/x", "", "x"}};
  for (const auto& c : cases) {
    auto p = ParsePath(c.in);
    EXPECT_EQ(p.share, c.share) << c.in;
    EXPECT_EQ(p.inner, c.inner) << c.in;
  }
}

TEST(ResolveShare, ExactNamesAndDisabledServer) {
  AgentConfig cfg;
  EXPECT_EQ(ResolveShare(cfg, "docs").error().message(), "server disabled");
  cfg.server = ServerConfig{true, {{"docs", "/srv/docs", 0, 0, 0}, {"Docs", "/srv/Docs", 0, 0, 0}}};
  EXPECT_EQ(ResolveShare(cfg, "Docs")->path, "/srv/Docs");
  EXPECT_EQ(ResolveShare(cfg, "DOCS").error().message(), "share_not_found");
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = dir_ / "share";
    ::mkdir(share_.c_str(), 0755);
    ::mkdir((share_ + "/sub").c_str(), 0755);
    ::mkdir((dir_ / "outside").c_str(), 0755);
    ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (share_ + "/escape").c_str()), 0);
    ASSERT_EQ(::symlink((share_ + "/sub").c_str(), (share_ + "/inner").c_str()), 0);
    ::mkdir((dir_ / "share..2").c_str(), 0755);
  }
  TempDir dir_;
  std::string share_;
};

TEST_F(SandboxTest, TargetsInsideAreAcceptedOutsideRefused) {
  struct Case {
    std::string target;
    bool ok;
  };
  const Case cases[] = {
      {share_ + "/file.txt", true},
      {share_ + "/sub/file.txt", true},
      {share_ + "/sub/../file.txt", true},            // climbs back inside
      {share_ + "/new/deeper/file.txt", true},        // folders not made yet
      {share_ + "/inner/file.txt", true},             // a link that stays inside
      {share_ + "/../outside/file.txt", false},       // next to the share
      {share_ + "/sub/../../x", false},
      {share_ + "/escape/file.txt", false},           // a link out
      {share_ + "/escape/not/yet/made.txt", false},   // below a link out, not made yet
      {dir_ / "share..2/x", false},                   // a sibling whose name starts like the share
      {share_ + "/..hidden/x", true},                 // a name that merely starts with two dots
      {share_ + "/", true},                           // the share folder itself
      {share_ + "/sub/", true},
      {share_ + "/escape/", false},
  };
  for (const auto& c : cases) {
    auto r = Sandbox(share_, c.target);
    EXPECT_EQ(r.has_value(), c.ok) << c.target << (r ? "" : ": " + r.error().message());
    if (!r) {
      EXPECT_EQ(r.error().message(), "access denied: \"" + c.target + "\" outside share \"" + share_ + "\"");
    }
  }
}

TEST_F(SandboxTest, ShareFolderReachedThroughALink) {
  std::string alias = dir_ / "alias";
  ASSERT_EQ(::symlink(share_.c_str(), alias.c_str()), 0);
  EXPECT_TRUE(Sandbox(alias, share_ + "/sub/f"));
  EXPECT_TRUE(Sandbox(alias, alias + "/sub/f"));
  EXPECT_FALSE(Sandbox(alias, alias + "/escape/f"));
}

struct FakeSession {
  std::atomic<bool> lost{false};
  ShareWriter Writer() { return ShareWriter{this, [this] { return lost.load(); }}; }
};

TEST(ShareGuard, OneLiveWriterEvictionAndUsage) {
  ShareGuard g;
  FakeSession a, b;
  EXPECT_FALSE(g.Writing());
  EXPECT_TRUE(g.Acquire("docs", a.Writer()));
  EXPECT_TRUE(g.Acquire("docs", a.Writer()));
  EXPECT_FALSE(g.Acquire("docs", b.Writer()));
  EXPECT_TRUE(g.Acquire("photos", b.Writer()));
  EXPECT_TRUE(g.Writing());

  EXPECT_EQ(g.Usage("docs"), std::make_pair(int64_t{0}, false));
  g.AddUsage("docs", 10);  // unknown: ignored
  EXPECT_EQ(g.Usage("docs"), std::make_pair(int64_t{0}, false));
  g.SetUsage("docs", 100);
  g.AddUsage("docs", -30);
  EXPECT_EQ(g.Usage("docs"), std::make_pair(int64_t{70}, true));

  a.lost = true;
  EXPECT_TRUE(g.Acquire("docs", b.Writer()));  // evicts the dead session
  EXPECT_EQ(g.Usage("docs"), std::make_pair(int64_t{0}, false));
  g.ReleaseAll(&b);
  EXPECT_FALSE(g.Writing());
  EXPECT_EQ(g.Usage("photos"), std::make_pair(int64_t{0}, false));
}


// A session that evicts a lost writer starts only once the lost writer's
// requests are done: two walks of one share never overlap.
TEST(ShareGuard, AnEvictingWriterWaitsForTheLostWritersRequests) {
  ShareGuard g;
  FakeSession a, b;
  ShareLease running = g.Acquire("docs", a.Writer());  // a request of a, still working
  ASSERT_TRUE(running);
  a.lost = true;
  std::atomic<bool> admitted{false};
  std::jthread next([&] {
    ShareLease l = g.Acquire("docs", b.Writer());
    admitted = static_cast<bool>(l);
  });
  // Nothing to wait for but the absence of an event: give it time to go
  // wrong.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(admitted.load()) << "admitted while the lost writer's request still ran";
  running = ShareLease();
  next.join();
  EXPECT_TRUE(admitted.load());
}

// Usage reservations: two admissions that fit the quota only one at a time
// cannot both pass; settling frees the reservation and counts what was
// stored.
TEST(ShareGuard, QuotaReservationsAddUp) {
  ShareWork w;
  int measured = 0;
  auto measure = [&] {
    ++measured;
    return int64_t{100};
  };
  int64_t used = 0;
  EXPECT_TRUE(w.Reserve(500, 1000, measure, &used));
  EXPECT_EQ(used, 100);
  EXPECT_FALSE(w.Reserve(401, 1000, measure, &used)) << "100 used + 500 reserved + 401 > 1000";
  EXPECT_TRUE(w.Reserve(400, 1000, measure, &used));
  EXPECT_EQ(measured, 1) << "measured once, then known";
  w.Settle(500, 0);    // not stored
  w.Settle(400, 400);  // stored
  EXPECT_EQ(w.Usage(), std::make_pair(int64_t{500}, true));
  EXPECT_TRUE(w.Reserve(500, 1000, measure, &used));
  EXPECT_FALSE(w.Reserve(1, 1000, measure, &used));
}

}  // namespace
}  // namespace nv
