// The configuration store: concurrent changes all land, and a failed change
// leaves file, memory and earlier snapshots as they were.
#include "config/config_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testing/testing.h"

namespace nv {
namespace {

using testing::TempDir;

TEST(ConfigStore, ConcurrentUpdatesAllLand) {
  TempDir t;
  auto store = std::move(*ConfigStore::Open(t / "agentd.toml"));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto r = store->Update([i](AgentConfig& c) -> Result<void> {
        if (!c.server) c.server = ServerConfig{};
        c.server->shares.push_back({"s" + std::to_string(i), "/p" + std::to_string(i), 0, 0, 0});
        return {};
      });
      EXPECT_TRUE(r);
    });
  }
  threads.clear();
  EXPECT_EQ(store->Get()->server->shares.size(), 16u);
  auto disk = ReadAgentConfig(t / "agentd.toml");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->server->shares.size(), 16u);
}

TEST(ConfigStore, FailedUpdateOrWriteChangesNothing) {
  TempDir t;
  std::string f = t / "agentd.toml";
  auto store = std::move(*ConfigStore::Open(f));
  ASSERT_TRUE(store->Update([](AgentConfig& c) -> Result<void> {
    c.agent_id = "before";
    return {};
  }));
  auto snapshot = store->Get();
  std::string disk = testing::ReadFileOr(f);
  auto r = store->Update([](AgentConfig& c) -> Result<void> {
    c.agent_id = "during";
    return Fail(Error("refused"));
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(store->Get()->agent_id, "before");
  // A write that fails (its temporary name is taken by a folder).
  ASSERT_EQ(::mkdir((f + ".nv-partial").c_str(), 0700), 0);
  AgentConfig next = *store->Get();
  next.agent_id = "after";
  EXPECT_FALSE(store->Set(next));
  EXPECT_EQ(store->Get()->agent_id, "before");
  EXPECT_EQ(testing::ReadFileOr(f), disk);
  EXPECT_EQ(snapshot->agent_id, "before");  // earlier snapshots never change
}

}  // namespace
}  // namespace nv
