// The child-process helper every test that starts one of our programs uses.
#include <signal.h>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace nv::testing {
namespace {

bool PipeSignalBlocked() {
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGPIPE) == 1;
}

// Input larger than a pipe holds, so the write is still under way when a
// child that reads nothing exits: that child ends the write with a broken
// pipe, which must neither kill the test process nor leave its signal mask
// changed; a child that reads gets every byte.
TEST(TestChild, InputReachesAReaderAndANonReaderDoesNotKillTheTest) {
  std::string input(1 << 20, 'x');
  input += "end";
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"/bin/true", {}, ""},
      {"/usr/bin/head", {"-c", "5"}, "xxxxx"},
      {"/usr/bin/wc", {"-c"}, std::to_string(input.size()) + "\n"},
      {"/usr/bin/tail", {"-c", "3"}, "end"},
  };
  ASSERT_FALSE(PipeSignalBlocked());
  for (auto& c : cases) {
    auto r = testing::Run(c.program, {.args = c.args, .stdin_data = input});
    EXPECT_EQ(r.status, 0) << c.program << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.program;
    EXPECT_FALSE(PipeSignalBlocked()) << c.program;
  }
}

}  // namespace
}  // namespace nv::testing
