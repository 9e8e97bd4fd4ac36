// The rendezvous gate: one holder at a time, and a wait that a stop ends.
#include "connect/rendezvous_gate.h"

#include <gtest/gtest.h>

#include <thread>

namespace nv {
namespace {

TEST(RendezvousGate, OneHolderAtATimeAndCancellation) {
  RendezvousGate gate;
  std::stop_source none;
  ASSERT_TRUE(gate.Acquire(none.get_token()));
  std::stop_source cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel.request_stop();
  });
  auto r = gate.Acquire(cancel.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  gate.Release();
  {
    auto hold = RendezvousHold::Take(none.get_token(), gate);
    ASSERT_TRUE(hold);
  }
  EXPECT_TRUE(gate.Acquire(none.get_token()));  // the hold gave it back
}

}  // namespace
}  // namespace nv
