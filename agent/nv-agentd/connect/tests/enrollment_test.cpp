// The enrollment check as the agent runs it at start-up, on a task that a
// stop ends: against a real TLS registrar that never answers CHECK, and a
// listener that never speaks TLS.
#include "connect/enrollment.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/errors.h"
#include "rendezvous/tests/scripted_registrar.h"
#include "testing/testing.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts each test with a saved machine key and a state that already reads "machine_revoked", so a
// verdict noted by a stopped check would show as a changed state.
class EnrollmentCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SaveMachineKey(key_path_, MUST(NewMachineKey())));
    // A verdict from before, which a stopped check must leave alone.
    Error revoked = Wrapf(Error(kErrMachineRevoked), "login refused: {}");
    state_.Note(&revoked);
  }
  testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  const std::string key_path_ = dir_ / "machine.key";
  EnrollmentState state_;
};

TEST_F(EnrollmentCheck, AStopEndsTheWaitForTheAnswerAndNotesNothing) {
  // Atomic because the registrar's script sets them while the test's thread reads them.
  std::atomic<bool> asked{false}, closed{false};
  testing::ScriptedRegistrar reg([&](testing::Script& s) {
    // Set once CHECK has arrived, so the stop below hits the wait for the answer and not the dial.
    // The script sends no reply.
    if (s.Expect("CHECK").type == "CHECK") asked = true;
    closed = s.AwaitClose();
  });
  std::optional<Result<void>> result;
  std::stop_source stop;
  std::jthread check([&] {
    result = CheckEnrollment(key_path_, state_, {.registrar = Registrar{reg.addr(), reg.pins(), {}}, .stop = stop.get_token()});
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return asked.load(); }, 10s));
  auto start = Clock::now();
  stop.request_stop();
  // The check's thread writes result, so it must be joined before result is read.
  check.join();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(kCanceled)) << result->error().message();
  EXPECT_EQ(state_.Get(), "machine_revoked");
  EXPECT_TRUE(reg.done());
  EXPECT_TRUE(closed) << "the stop closed the registrar connection";
}

TEST_F(EnrollmentCheck, AStopEndsTheDialOfARegistrarThatNeverSpeaksTls) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  // The port stays 0, so bind picks a free one and getsockname below reads it back.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing calls accept: the kernel completes the TCP connection from the backlog, and the client
  // then waits for a TLS answer that does not come.
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  Registrar silent{fmt::format("127.0.0.1:{}", ntohs(a.sin_port)), {std::string(64, 'a')}, {}};

  std::stop_source stop;
  std::jthread stopper([&] {
    // Gives the dial time to get under way before the stop.
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  auto r = CheckEnrollment(key_path_, state_, {.registrar = silent, .stop = stop.get_token()});  // dial limit: 15 s
  // Far below the 15 s dial limit, so a dial that merely timed out would fail here.
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled)) << r.error().message();
  EXPECT_EQ(state_.Get(), "machine_revoked");
}

}  // namespace
}  // namespace nv
