// Getting back what was saved, through two real agents: B backs a tree up
// into A's share over five runs that add, change, rename, delete and
// re-mode files, keeping a copy of the tree after each run; then every
// run's state comes back from its snapshot, and the last from the current
// state, exactly (contents, modes, file times, nothing more), read from
// A over the network and from A's share folder on this disk.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "backup/tests/two_agents.h"
#include "host/tests/host_fixture.h"
#include "sharecrypto/share_crypto.h"

namespace nv {
namespace {

using hosttest::Bytes;
using hosttest::Differences;
using hosttest::Tree;
using hosttest::TreeOf;
using testing::ReadFileOr;
using testing::WriteFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets a file's modification time to `sec` (+ `nsec`), so that runs a
// second apart still see each change.
void Touch(const std::string& path, int64_t sec, long nsec = 0) {
  timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void Put(const std::string& path, const std::string& data, int64_t sec, unsigned mode = 0644) {
  WriteFile(path, data);
  ::chmod(path.c_str(), mode);
  Touch(path, sec, 123456789);
}

// The tree's changes, one step before each run. Every step changes
// something, so that each run after the first archives into a snapshot.
void Step(const std::string& root, int run) {
  const int64_t t = 1700000000 + run * 1000;
  switch (run) {
    case 1:
      fs::create_directories(root + "/photos/2024/empty");
      fs::create_directories(root + "/emptydir");
      Put(root + "/photos/2024/a.jpg", Bytes(200000, 1), t);            // several chunks
      Put(root + "/photos/2024/border.bin", Bytes(65536, 2), t);        // exactly one chunk
      Put(root + "/notes — ✓.txt", "first notes", t, 0640);
      Put(root + "/" + std::string(250, 'x'), "long name", t);
      Put(root + "/empty", "", t);
      Put(root + "/run.sh", "#!/bin/sh\necho hi\n", t, 0755);
      ::chmod((root + "/photos").c_str(), 0750);
      break;
    case 2:
      Put(root + "/notes — ✓.txt", "second notes, longer", t, 0640);   // changed
      Put(root + "/photos/2024/b.jpg", Bytes(3000, 3), t);              // added
      fs::rename(root + "/run.sh", root + "/tools.sh");                  // renamed
      break;
    case 3:
      fs::remove(root + "/empty");                                       // deleted
      fs::remove_all(root + "/photos/2024/empty");                       // folder deleted
      ::chmod((root + "/tools.sh").c_str(), 0700);                       // mode only
      Touch(root + "/tools.sh", t);
      Put(root + "/photos/2024/a.jpg", Bytes(200000, 9), t);            // same size, other bytes
      break;
    case 4:
      fs::create_directories(root + "/new/deeper");
      Put(root + "/new/deeper/n.txt", "new", t);                         // added folder
      Put(root + "/ünïcødé ☂.md", "unicode", t);
      fs::remove_all(root + "/emptydir");
      break;
    case 5:
      fs::remove_all(root + "/new");                                     // added folder gone again
      Put(root + "/empty", "", t);                                       // back, empty
      Put(root + "/notes — ✓.txt", "fifth", t, 0600);
      break;
  }
}

class RestoreRoundTrip : public testing::TwoAgents, public ::testing::WithParamInterface<const char*> {
 protected:
  // A restore into a new folder; the answer.
  IPCResponse Restore(const Json& from, const std::string& snapshot, const std::string& dest) {
    Json p = from;
    p["snapshot_name"] = snapshot;
    p["local_dest"] = dest;
    if (std::string(GetParam()) != "") p["passphrase"] = GetParam();
    return Call(b_, "restore-files", p);
  }
};

TEST_P(RestoreRoundTrip, EveryRunComesBackExactlyFromItsSnapshot) {
  const std::string passphrase = GetParam();
  AddJob("alpha:docs", passphrase);
  std::vector<Tree> kept;
  for (int run = 1; run <= 5; ++run) {
    Step(src_.path(), run);
    Json job = RunJob();
    ASSERT_EQ(job.value("last_error", ""), "") << "run " << run << "\n" << b_.Log() << "\n" << a_.Log();
    kept.push_back(TreeOf(src_.path()));
  }
  auto listed = Call(b_, "list-snapshots", {{"local_path", share_}});
  ASSERT_TRUE(listed.ok) << listed.error;
  auto listed_remote = Call(b_, "list-snapshots", {{"agent_id", "alpha"}, {"share", "docs"}});
  EXPECT_TRUE(listed_remote.ok) << listed_remote.error;
  EXPECT_EQ(listed_remote.data, listed.data);
  // Runs 2 to 5 each archived into a snapshot named after the run before.
  ASSERT_EQ(listed.data.size(), 4u) << listed.data.dump();
  std::vector<std::string> snaps;  // newest first: the state after run 4, 3, 2, 1
  for (const auto& s : listed.data) snaps.push_back(s["name"].get<std::string>());

  const Json remote = {{"agent_id", "alpha"}, {"share", "docs"}};
  const Json local = {{"local_path", share_}};
  for (const auto& [what, from] : {std::pair{"local", local}, std::pair{"remote", remote}}) {
    for (int state = 5; state >= 1; --state) {
      SCOPED_TRACE(fmt::format("{} source, state after run {}", what, state));
      const std::string snapshot = state == 5 ? "" : snaps[4 - state];
      const std::string dest = dirs_ / fmt::format("{}-{}", what, state);
      auto r = Restore(from, snapshot, dest);
      ASSERT_TRUE(r.ok) << r.error << "\n" << b_.Log();
      EXPECT_EQ(Differences(TreeOf(dest), kept[state - 1]), "");
    }
  }
  // The progress record of the last restore: over, all of it counted.
  auto p = Call(b_, "restore-progress", Json());
  ASSERT_TRUE(p.ok);
  EXPECT_FALSE(p.data["active"].get<bool>());
  EXPECT_GT(p.data.value("done_bytes", int64_t{0}), 200000);
}

class RestoreAgents : public testing::TwoAgents {
 protected:
  // Short transport limits: a killed host is noticed in seconds.
  RestoreAgents() : TwoAgents("nv-agentd-brisk") {}
  std::string IssueCode(const IPCResponse& r) { return r.issue ? r.issue->code : ""; }
  // A file big enough that a restore of it lasts a moment.
  static constexpr size_t kBig = 300u << 20;
  void BigFile(const std::string& path, char fill) {
    std::string chunk(1 << 20, fill);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < kBig / chunk.size(); ++i) ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), (ssize_t)chunk.size());
    ::close(fd);
  }
  bool RestoreUnderWay() {
    auto p = Call(b_, "restore-progress", Json());
    return p.ok && p.data.value("active", false) && p.data.value("done_bytes", int64_t{0}) > 0;
  }
};

TEST_F(RestoreAgents, AHostKilledMidRestoreLeavesThePreviousCopy) {
  BigFile(src_ / "big.bin", 'n');
  AddJob("alpha:docs");
  ASSERT_EQ(RunJob().value("last_error", ""), "") << b_.Log();
  const std::string dest = dirs_ / "dest";
  ::mkdir(dest.c_str(), 0755);
  WriteFile(dest + "/big.bin", "the copy before");
  ASSERT_NO_FATAL_FAILURE(SlowLoopback(240));
  std::future<IPCResponse> restore = std::async(std::launch::async, [&] {
    return Call(b_, "restore-files", {{"agent_id", "alpha"}, {"share", "docs"}, {"local_dest", dest}, {"overwrite", true}});
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return RestoreUnderWay(); }, 30s)) << b_.Log();
  Kill(a_proc_);
  IPCResponse r = restore.get();
  EXPECT_FALSE(r.ok) << "a restore cut short reported success";
  EXPECT_NE(r.error.find("big.bin"), std::string::npos) << r.error;
  EXPECT_EQ(ReadFileOr(dest + "/big.bin"), "the copy before");
  for (const auto& e : fs::directory_iterator(dest)) EXPECT_FALSE(e.path().string().ends_with(".nv-partial"));
  EXPECT_FALSE(Call(b_, "restore-progress", Json()).data.value("active", true));
}

TEST_F(RestoreAgents, ARestoreIntoAJobSourceAndTheJobKeepOutOfEachOtherWay) {
  BigFile(src_ / "big.bin", 'j');
  AddJob("alpha:docs");
  ASSERT_EQ(RunJob().value("last_error", ""), "") << b_.Log();
  // The local copy changed: the restore into the source fetches it again.
  BigFile(src_ / "big.bin", 'k');
  ASSERT_NO_FATAL_FAILURE(SlowLoopback(800));
  const Json into_source = {{"agent_id", "alpha"}, {"share", "docs"}, {"local_dest", src_.path()}, {"overwrite", true}};
  std::future<IPCResponse> restore = std::async(std::launch::async, [&] { return Call(b_, "restore-files", into_source); });
  ASSERT_TRUE(testing::WaitUntil([&] { return RestoreUnderWay(); }, 30s)) << b_.Log();
  auto run = Call(b_, "run-job", {{"name", "home"}});
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(IssueCode(run), "restore_in_progress") << run.error;
  EXPECT_TRUE(JobEntry().value("suspended", false)) << JobEntry().dump();
  IPCResponse r = restore.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(ReadFileOr(src_ / "big.bin").substr(0, 4), "jjjj");
  EXPECT_FALSE(JobEntry().value("suspended", false)) << JobEntry().dump();

  // And the other way round: while the job runs, no restore into its source.
  BigFile(src_ / "big.bin", 'l');
  std::string before = LastRunBefore();
  ASSERT_TRUE(Call(b_, "run-job", {{"name", "home"}}).ok);
  ASSERT_TRUE(testing::WaitUntil([&] { return JobEntry().value("running", false); }, 30s));
  auto refused = Call(b_, "restore-files", into_source);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(IssueCode(refused), "restore_job_running") << refused.error;
  EXPECT_EQ(ReadFileOr(src_ / "big.bin").substr(0, 4), "llll");
  EXPECT_EQ(WaitRunEnd(before).value("last_error", ""), "");
}

TEST_F(RestoreAgents, BrowsingAgainReusesTheSession) {
  fs::create_directories(src_ / "folder");
  for (int i = 0; i < 1000; ++i) WriteFile(src_ / fmt::format("folder/file-{:04}.txt", i), "x");
  AddJob("alpha:docs");
  ASSERT_EQ(RunJob().value("last_error", ""), "") << b_.Log();
  const Json browse = {{"agent_id", "alpha"}, {"share", "docs"}, {"path", "folder"}};
  auto first = Call(b_, "browse-remote", browse);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.data.size(), 1000u);
  const size_t sessions = testing::Count(a_.Log(), "[server] Peer ");
  auto second = Call(b_, "browse-remote", browse);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.data, first.data);
  EXPECT_EQ(testing::Count(a_.Log(), "[server] Peer "), sessions) << "the second browse opened a new session\n"
                                                                  << a_.Log() << "\n" << b_.Log();
  // A restarted host: the kept session is gone, the next browse opens one.
  const size_t waits = testing::Count(a_.Log(), "[server] Waiting for PUNCH_GO");
  Kill(a_proc_);
  a_proc_.emplace(StartAgent(a_));
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::Count(a_.Log(), "[server] Waiting for PUNCH_GO") > waits; }, 30s));
  auto third = Call(b_, "browse-remote", browse);
  ASSERT_TRUE(third.ok) << third.error << "\n" << b_.Log();
  EXPECT_EQ(third.data, first.data);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, RestoreRoundTrip, ::testing::Values("", "correct horse battery"),
                         [](const auto& info) { return std::string(info.param).empty() ? "Plain" : "Encrypted"; });

}  // namespace
}  // namespace nv
