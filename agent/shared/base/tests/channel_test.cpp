#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace nv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A waiter that runs on its own thread and notes when it returned. A waiter
// that returns only after the event that should wake it was waiting for it:
// nothing else ends its wait. The pause before the event gives it time to
// reach the wait; if it has not, the test still holds, it just proves less.
// The channel is closed before the thread is joined, so that a channel that
// fails to wake a waiter fails the test instead of hanging it.
template <typename T>
struct Waiter {
  Channel<int>* release = nullptr;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  Clock::time_point returned;
  T result{};
  std::jthread thread;

  ~Waiter() {
    if (release) release->Close();
  }

  template <typename F>
  explicit Waiter(F fn, Channel<int>* ch = nullptr) : release(ch) {
    thread = std::jthread([this, fn = std::move(fn)] {
      started = true;
      result = fn();
      returned = Clock::now();
      done = true;
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);
  }
  // Waits up to 10 s for the waiter to return.
  bool Finish() {
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      if (done) return true;
      std::this_thread::sleep_for(1ms);
    }
    return done;
  }
};

TEST(Channel, ASecondSenderWaitsUntilTheFirstValueIsReceived) {
  Channel<int> ch;
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2)) << "the slot holds one value";
  Waiter<bool> sender([&] { return ch.Send(3); }, &ch);
  EXPECT_FALSE(sender.done) << "Send must wait while the slot is full";
  auto before_receive = Clock::now();
  EXPECT_EQ(ch.TryReceive(), 1);
  ASSERT_TRUE(sender.Finish());
  EXPECT_TRUE(sender.result);
  EXPECT_GE(sender.returned, before_receive);
  EXPECT_EQ(ch.TryReceive(), 3) << "values arrive in the order they were sent";
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, WaitingReceiversWakeOnValueStopOrClose) {
  {
    Channel<int> ch;
    Waiter<std::optional<int>> r([&] { return ch.Receive(); }, &ch);
    EXPECT_FALSE(r.done);
    ASSERT_TRUE(ch.Send(7));
    ASSERT_TRUE(r.Finish());
    EXPECT_EQ(r.result, 7);
  }
  {
    Channel<int> ch;
    std::stop_source src;
    Waiter<std::optional<int>> r([&] { return ch.Receive(src.get_token()); }, &ch);
    EXPECT_FALSE(r.done);
    auto stopped = Clock::now();
    src.request_stop();
    ASSERT_TRUE(r.Finish());
    EXPECT_EQ(r.result, std::nullopt);
    EXPECT_GE(r.returned, stopped);
    EXPECT_TRUE(ch.TrySend(1)) << "a stopped receiver takes nothing";
  }
  {
    Channel<int> ch;
    Waiter<std::optional<int>> r([&] { return ch.Receive(); }, &ch);
    EXPECT_FALSE(r.done);
    auto closed = Clock::now();
    ch.Close();
    ASSERT_TRUE(r.Finish());
    EXPECT_EQ(r.result, std::nullopt);
    EXPECT_GE(r.returned, closed);
  }
}

TEST(Channel, AWaitingSenderGivesUpOnStopOrClose) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close" : "stop");
    Channel<int> ch;
    ASSERT_TRUE(ch.TrySend(1));
    std::stop_source src;
    Waiter<bool> sender([&] { return ch.Send(2, src.get_token()); }, &ch);
    EXPECT_FALSE(sender.done);
    auto event = Clock::now();
    if (by_close) {
      ch.Close();
    } else {
      src.request_stop();
    }
    ASSERT_TRUE(sender.Finish());
    EXPECT_FALSE(sender.result);
    EXPECT_GE(sender.returned, event);
    EXPECT_EQ(ch.TryReceive(), 1) << "the value already sent stays";
    EXPECT_EQ(ch.TryReceive(), std::nullopt) << "the abandoned value never arrives";
  }
}

TEST(Channel, AClosedChannelRefusesSendsButHandsOverThePendingValue) {
  Channel<int> ch;
  ASSERT_TRUE(ch.Send(5));
  ch.Close();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.Send(6));
  EXPECT_FALSE(ch.TrySend(6));
  EXPECT_EQ(ch.ReceiveFor(10s), 5);
  EXPECT_EQ(ch.ReceiveFor(10s), std::nullopt) << "a closed, drained channel answers at once";
}

TEST(Channel, ReceiveForGivesUpAfterItsTime) {
  Channel<int> ch;
  auto t0 = Clock::now();
  EXPECT_EQ(ch.ReceiveFor(30ms), std::nullopt);
  EXPECT_GE(Clock::now() - t0, 30ms);
  ASSERT_TRUE(ch.TrySend(4));
  EXPECT_EQ(ch.ReceiveFor(10s), 4);
}

TEST(Channel, SleepForReturnsFalseWhenStopped) {
  std::stop_source src;
  EXPECT_TRUE(SleepFor(1ms, src.get_token()));
  Waiter<bool> sleeper([&] { return SleepFor(std::chrono::seconds(30), src.get_token()); });
  EXPECT_FALSE(sleeper.done);
  auto stopped = Clock::now();
  src.request_stop();
  ASSERT_TRUE(sleeper.Finish());
  EXPECT_FALSE(sleeper.result);
  EXPECT_GE(sleeper.returned, stopped);
}

}  // namespace
}  // namespace nv
