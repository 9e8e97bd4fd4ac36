// The admission every writing verb starts with: which refusal comes first,
// and what each step leaves behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "p2p/tests/p2p_quic_testutil.h"
#include "config/config_store.h"
#include "host/peer_dispatch.h"
#include "testing/testing.h"

namespace nv {
namespace {

using p2p::testutil::LogCapture;

std::unique_ptr<ConfigStore> OpenAdmissionStore(const std::string& path) { return MUST(ConfigStore::Open(path)); }

class WriteAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "docs").c_str(), 0755);
    ::mkdir((dir_ / "docs/agent").c_str(), 0755);
    ::mkdir((dir_ / "safe").c_str(), 0755);
    cfg_.server = ServerConfig{.enabled = true,
                               .shares = {{.name = "docs", .path = dir_ / "docs"}, {.name = "safe", .path = dir_ / "safe"}}};
    // "docs" holds the agent's own folder: not a place to write backups.
    ctx_.protected_folders = {dir_ / "docs/agent"};
  }
  ShareWriter Writer(int i) {
    return ShareWriter{&ids_[i], [this, i] { return lost_[i]; }};
  }
  std::string Refusal(const std::string& share, int writer, const std::string& peer = "owner@example.org:pc1") {
    auto r = AdmitWrite(ctx_, cfg_, {.verb = "put", .share_name = share, .writer = Writer(writer), .peer_key = peer});
    return r ? "" : r.error().error;
  }

  testing::TempDir dir_;
  AgentConfig cfg_;
  std::unique_ptr<ConfigStore> store_ = OpenAdmissionStore(dir_ / "agentd.toml");  // unused by admission
  ShareGuard guard_;
  PeerServerContext ctx_{*store_, guard_, {}};
  int ids_[2] = {};
  bool lost_[2] = {false, false};
};

TEST_F(WriteAdmissionTest, RefusalsComeInOrder) {
  LogCapture log;
  EXPECT_EQ(Refusal("nope", 0), "share_not_found");
  EXPECT_EQ(Refusal("Safe", 0), "share_not_found");  // names are exact
  EXPECT_FALSE(guard_.Writing()) << "an unknown share makes nobody a writer";

  // The unsafe share is refused once this session is its writer...
  EXPECT_EQ(Refusal("docs", 0), "share_unsafe");
  EXPECT_NE(log.text().find("[server] put on \"docs\" refused: "), std::string::npos) << log.text();
  // ...so another live session hears it is busy first.
  EXPECT_EQ(Refusal("docs", 1), "share_busy");

  // The metadata checks run last, and only on an admitted share: a share
  // owned by another agent is refused with its owner, after the busy check.
  testing::WriteFile(dir_ / "safe/_nv_meta.json", R"({"owner":"someone@example.org:pc9"})");
  EXPECT_EQ(Refusal("docs", 1), "share_busy");
  auto r = AdmitWrite(ctx_, cfg_, {.verb = "put", .share_name = "safe", .writer = Writer(1), .peer_key = "me@x:pc"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, "share_owned");
  EXPECT_EQ(r.error().owner_id, "someone@example.org:pc9");
}

// A protected folder that comes to lie inside a share after writes were
// admitted there (here a folder on its path replaced by a link into the
// share) stops the writes within a second or so.
TEST_F(WriteAdmissionTest, AShareThatComesToHoldAProtectedFolderIsRefusedSoonAfter) {
  using namespace std::chrono_literals;
  ::mkdir((dir_ / "elsewhere").c_str(), 0755);
  ::mkdir((dir_ / "elsewhere/agent").c_str(), 0755);
  ctx_.protected_folders = {dir_ / "elsewhere/agent"};
  EXPECT_EQ(Refusal("safe", 0), "");
  EXPECT_EQ(Refusal("safe", 0), "");

  ::mkdir((dir_ / "safe/agent").c_str(), 0755);
  ASSERT_EQ(::rename((dir_ / "elsewhere").c_str(), (dir_ / "elsewhere.old").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "safe").c_str(), (dir_ / "elsewhere").c_str()), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return Refusal("safe", 0) == "share_unsafe"; }, 5s));
  // And it stays refused.
  EXPECT_EQ(Refusal("safe", 0), "share_unsafe");
}

TEST_F(WriteAdmissionTest, OneLiveWriterPerShareUntilItIsLost) {
  LogCapture log;
  {
    auto first = AdmitWrite(ctx_, cfg_, {.verb = "put_manifest", .share_name = "safe", .writer = Writer(0)});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->share.path, dir_ / "safe");
  }
  EXPECT_EQ(Refusal("safe", 0), "") << "the writer stays admitted";
  EXPECT_EQ(Refusal("safe", 1), "share_busy");
  lost_[0] = true;
  EXPECT_EQ(Refusal("safe", 1), "");
  EXPECT_NE(log.text().find("[server] Share \"safe\": dead writer session evicted"), std::string::npos) << log.text();
  EXPECT_EQ(Refusal("safe", 0), "share_busy") << "the new writer holds it now";
}

TEST_F(WriteAdmissionTest, AMissingShareFolderIsNotFound) {
  ::rmdir((dir_ / "safe").c_str());
  EXPECT_EQ(Refusal("safe", 0), "share_not_found");
  EXPECT_FALSE(testing::Exists(dir_ / "safe"));
  EXPECT_FALSE(guard_.Writing());
}

TEST_F(WriteAdmissionTest, ServingOffFindsNoShare) {
  cfg_.server.reset();  // what the dispatcher's copy looks like with serving off
  EXPECT_EQ(Refusal("safe", 0), "share_not_found");
  EXPECT_FALSE(guard_.Writing());
}

}  // namespace
}  // namespace nv
