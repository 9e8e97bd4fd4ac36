#include "base/task.h"

#include <gtest/gtest.h>

#include <thread>

namespace nv {
namespace {

TEST(Channel, CapacityOneBlocksSecondSenderUntilReceived) {
  Channel<int> ch;
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::atomic<bool> sent{false};
  std::jthread t([&] {
    ch.Send(3);
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 3);
}

TEST(Channel, StopTokenAndCloseWakeReceivers) {
  Channel<int> ch;
  std::stop_source src;
  std::jthread t([&] { src.request_stop(); });
  t.join();
  EXPECT_EQ(ch.Receive(src.get_token()), std::nullopt);

  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ch.Close();
  });
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_FALSE(ch.Send(1));
}

TEST(Channel, SleepForReturnsFalseWhenStopped) {
  std::stop_source src;
  EXPECT_TRUE(SleepFor(std::chrono::milliseconds(1), src.get_token()));
  std::jthread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    src.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(std::chrono::seconds(30), src.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
}  // namespace nv
