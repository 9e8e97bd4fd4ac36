// Starting a detached program, as the agent restarts itself on a new
// executable: the program runs in a session of its own, and leaves neither a
// zombie nor a thread behind in the process that started it.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/platform.h"
#include "testing/testing.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

size_t Threads() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// True when this process has no child at all, running or a zombie.
bool NoChildren() {
  int st;
  return ::waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD;
}

// The parent process id of `pid` (field 4 of /proc/<pid>/stat), or -1.
pid_t ParentOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state;
  pid_t ppid = -1;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

TEST(SpawnDetached, TheProgramRunsApartAndLeavesNoZombieOrThread) {
  testing::TempDir dir;
  const std::string started = dir / "started", release = dir / "release", done = dir / "done";
  const size_t threads = Threads();
  ASSERT_TRUE(NoChildren());

  // The program says who it is, waits to be released, and says it is done.
  auto pid = platform::SpawnDetached(
      "/bin/sh", {"-c", "echo $$ > " + started + "; while [ ! -e " + release + " ]; do sleep 0.05; done; : > " + done});
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::ReadFileOr(started) == std::to_string(*pid) + "\n"; }, 10s))
      << "the program did not report the process id SpawnDetached returned";

  // Running: not our child, leader of a session of its own.
  EXPECT_TRUE(NoChildren());
  EXPECT_NE(ParentOf(*pid), ::getpid());
  EXPECT_EQ(::getsid(*pid), *pid);
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  EXPECT_EQ(Threads(), threads) << "a thread waits for the program";

  // Finished: still nothing of ours left.
  testing::WriteFile(release, "");
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::Exists(done); }, 10s));
  EXPECT_TRUE(NoChildren());
  EXPECT_EQ(Threads(), threads);
}

TEST(SpawnDetached, AProgramThatCannotStartIsAnErrorAndLeavesNothing) {
  const size_t threads = Threads();
  auto pid = platform::SpawnDetached("/nonexistent/program", {});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message(), "start /nonexistent/program: No such file or directory");
  EXPECT_EQ(pid.error().errnum(), ENOENT);
  EXPECT_TRUE(NoChildren());
  EXPECT_EQ(Threads(), threads);
}

}  // namespace
}  // namespace nv
