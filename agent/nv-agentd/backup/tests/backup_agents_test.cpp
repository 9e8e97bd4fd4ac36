// Backups between two real agents of one account through the real
// registrar, in a network namespace of the test's own: B backs a folder up
// into A's share with "run-job", plain and encrypted, and the refusals a
// user meets show in the job's status with their codes. Then the faults a
// run meets: either agent killed in the middle of it, the network gone for
// a while.
#include <signal.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "connect/enrollment.h"
#include "host/share_meta.h"
#include "host/tests/host_fixture.h"
#include "host/tests/serving_agent.h"
#include "p2p/quic_session.h"
#include "peer/peer_protocol.h"
#include "sharecrypto/share_crypto.h"
#include "testing/agent_fixture.h"
#include "testing/builtin_registrar.h"
#include "backup/tests/two_agents.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using hosttest::Bytes;
using hosttest::MirrorView;
using testing::AgentHome;
using testing::Child;
using testing::Count;
using testing::ReadFileOr;
using testing::WaitUntil;
using testing::WriteFile;
constexpr const char* kEmail = testing::kTwoAgentsEmail;
constexpr const char* kPassword = testing::kTwoAgentsPassword;

class BackupAgents : public testing::TwoAgents {
 protected:
  using TwoAgents::TwoAgents;
};

void MakeTree(const std::string& root) {
  ::mkdir((root + "/photos").c_str(), 0700);
  ::mkdir((root + "/photos/empty").c_str(), 0755);
  WriteFile(root + "/photos/p.jpg", Bytes(5 << 20, 3));
  WriteFile(root + "/notes — ✓.txt", "notes");
  WriteFile(root + "/" + std::string(255, 'x'), "long");
  WriteFile(root + "/empty", "");
  ::chmod((root + "/notes — ✓.txt").c_str(), 0640);
}

TEST_F(BackupAgents, APlainJobMirrorsItsFolderAndTheSecondRunFillsTheSnapshot) {
  MakeTree(src_.path());
  AddJob("alpha:docs");
  Json job = RunJob();
  EXPECT_EQ(job.value("last_error", ""), "") << b_.Log();
  EXPECT_EQ(MirrorView(share_), MirrorView(src_.path()));
  EXPECT_EQ(job.value("last_used_bytes", int64_t{0}), (5 << 20) + 5 + 4);

  ::sleep(1);
  WriteFile(src_ / "notes — ✓.txt", "notes, changed");
  ::unlink((src_ / "empty").c_str());
  // The second run through nvctl, which follows it to its end.
  testing::RunResult ran = testing::Run(testing::BinPath("nvctl"), b_.Opts({"job", "run", "home"}));
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("Job \"home\" finished"), std::string::npos) << ran.out;
  job = JobEntry();
  EXPECT_EQ(job.value("last_error", ""), "") << b_.Log();
  EXPECT_EQ(MirrorView(share_), MirrorView(src_.path()));
  bool found = false;
  for (auto it = std::filesystem::directory_iterator(share_); it != std::filesystem::directory_iterator(); ++it) {
    if (!it->path().filename().string().starts_with("_nv_history_")) continue;
    found = true;
    EXPECT_EQ(ReadFileOr(it->path() / "notes — ✓.txt"), "notes");
    EXPECT_TRUE(testing::Exists(it->path() / "empty"));
  }
  EXPECT_TRUE(found) << "the second run archives into a snapshot";
}

TEST_F(BackupAgents, AnEncryptedJobDecryptsToItsFolder) {
  MakeTree(src_.path());
  AddJob("alpha:docs", "correct horse battery");
  Json job = RunJob();
  ASSERT_EQ(job.value("last_error", ""), "") << b_.Log();
  auto cfg = MUST(crypto::ParseCryptoConfig(ReadFileOr(share_ + "/_nv_crypto.json")));
  auto key = MUST(crypto::UnwrapKey(cfg, "correct horse battery"));
  for (auto it = std::filesystem::recursive_directory_iterator(src_.path());
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = std::filesystem::relative(it->path(), src_.path()).string();
    const std::string stored = share_ + "/" + crypto::RelPathToken(key.span(), rel);
    ASSERT_TRUE(testing::Exists(stored)) << rel;
    if (it->is_directory()) continue;
    const std::string sealed = ReadFileOr(stored);
    SpanReader in({reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size()});
    BytesWriter out;
    ASSERT_TRUE(crypto::DecryptFile(key.span(), in, out)) << rel;
    EXPECT_EQ(std::string(out.bytes().begin(), out.bytes().end()), ReadFileOr(it->path())) << rel;
  }
}

// Bytes of file data the share holds, stored or partial: what a resumed
// attempt need not send again.
int64_t ReceivedBytes(const std::string& share) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(share, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("_nv_") || name.ends_with(".nv-state.nv-partial")) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const auto size = it->file_size(fec);
    if (!fec) n += static_cast<int64_t>(size);
  }
  return n;
}

// A source with three files of 24 MiB next to a small one: a kill or a
// black-out lands while data flows.
int64_t MakeBigTree(const std::string& root) {
  WriteFile(root + "/small.txt", "small");
  ::mkdir((root + "/media").c_str(), 0755);
  int64_t total = 5;
  for (int i = 0; i < 3; ++i) {
    WriteFile(root + "/media/part" + std::to_string(i) + ".bin", Bytes(24 << 20, static_cast<uint8_t>(10 + i)));
    total += 24 << 20;
  }
  return total;
}

// What each completed attempt put on the wire, from B's line at its end:
// "[transfer] Run into docs: … files N ms (K sent, SIZE), sync_done N ms".
struct Sent {
  int64_t files = 0;
  double bytes = 0;  // to the tenth of the unit the line shows
};
std::vector<Sent> CompletedAttempts(const std::string& log) {
  static const std::regex line(
      R"(\[transfer\] Run into docs: [^\n]* files \d+ ms \((\d+) sent, ([0-9.]+) (B|KiB|MiB|GiB)\))");
  std::vector<Sent> out;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    const std::string unit = (*it)[3];
    const double scale = unit == "B" ? 1 : unit == "KiB" ? 1024.0 : unit == "MiB" ? 1048576.0 : 1073741824.0;
    out.push_back({std::stoll((*it)[1]), std::stod((*it)[2]) * scale});
  }
  return out;
}

// The scheduler's lines announcing another attempt of a run.
std::vector<std::string> RetryLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);)
    if (l.find("[scheduler] Job \"home\": ") != std::string::npos && l.find(" — retry ") != std::string::npos)
      out.push_back(l);
  return out;
}

// The same two agents built with short waits (nv-agentd-brisk): a silent
// peer is given up after seconds, the attempts of a run are seconds apart,
// a missed slot is caught up a second after the start.
class BackupAgentFaults : public BackupAgents {
 protected:
  BackupAgentFaults() : BackupAgents("nv-agentd-brisk") {}

  // A third machine of the account ("gamma") with a session to A, opened
  // the way a sending agent opens one; it lives as long as the test holds
  // it.
  std::shared_ptr<p2p::Session> ConnectAsGamma() {
    MachineKey key = MUST(NewMachineKey());
    EXPECT_TRUE(EnrollWith(DefaultRegistrar(), key, {.email = kEmail, .password = kPassword, .agent_id = "gamma"}));
    // A's waits are short: keep the session alive well within them.
    return testing::ConnectAs(key, AgentKey(kEmail, "alpha"), {.keep_alive = 500ms});
  }
};

// A refusal ends the run with its code in the job's status, and "nvctl job
// run" exits 1 naming it; nothing of the source reaches the share. Only a
// busy share is tried again first: another writer may be gone by then.
TEST_F(BackupAgentFaults, RefusalsShowTheirCodesInTheJobStatus) {
  WriteFile(src_ / "a", Bytes(2 << 20, 7));
  // A share sealed by another machine with its own passphrase, and a share
  // of 1 MiB.
  const std::string sealed = dirs_ / "sealed", small = dirs_ / "small";
  ::mkdir(sealed.c_str(), 0755);
  ::mkdir(small.c_str(), 0755);
  const std::string sealing = MUST(crypto::NewCryptoConfig("the other machine's passphrase")).first.Marshal();
  WriteFile(sealed + "/_nv_crypto.json", sealing);
  ASSERT_TRUE(Call(a_, "share-add", {{"name", "sealed"}, {"path", sealed}}).ok);
  ASSERT_TRUE(Call(a_, "share-add", {{"name", "small"}, {"path", small}, {"max_backup_mb", 1}}).ok);
  std::shared_ptr<p2p::Session> gamma;

  struct Case {
    const char* code;
    const char* dest;
    const char* passphrase;
    std::string share_dir;  // where nothing may arrive; none for a missing share
    bool retried;
  } cases[] = {
      {"share_not_found", "alpha:nothere", "", "", false},
      {"wrong_passphrase", "alpha:sealed", "not the passphrase", sealed, false},
      {"quota_exceeded", "alpha:small", "", small, false},
      {"share_busy", "alpha:docs", "", share_, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    if (std::string(c.code) == "share_busy") {
      // Another machine is writing into the share: its session holds it.
      gamma = ConnectAsGamma();
      Response held = hosttest::Ask(*gamma, Request{.verb = "put",
                                                    .path = "docs",
                                                    .file_name = "gamma",
                                                    .mod_time = Timestamp::Now(),
                                                    .file_mode = 0755,
                                                    .is_dir = true,
                                                    .instance_id = "inst-gamma",
                                                    .label = "gamma"});
      ASSERT_EQ(held.status, "ok") << held.error << "\n" << a_.Log();
    }
    (void)Call(b_, "job-remove", {{"name", "home"}});
    AddJob(c.dest, c.passphrase);
    const size_t retries = RetryLines(b_.Log()).size();
    testing::RunResult ran = testing::Run(testing::BinPath("nvctl"), b_.Opts({"job", "run", "home"}), 90s);
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_NE(ran.err.find(std::string("failed: ") + c.code + ": "), std::string::npos) << ran.err;
    EXPECT_EQ(Code(JobEntry()), c.code) << b_.Log();
    // "run-job" gives a run four attempts.
    EXPECT_EQ(RetryLines(b_.Log()).size() - retries, c.retried ? 3u : 0u) << b_.Log();
    if (!c.share_dir.empty()) {
      EXPECT_FALSE(testing::Exists(c.share_dir + "/a"));
    }
  }
  EXPECT_EQ(ReadFileOr(sealed + "/_nv_crypto.json"), sealing);
}

// A killed in the middle of a run: B gives the dead session up
// (connection_lost), tries again, meets A restarted on the same home, and
// the retry sends only what A had not received.
TEST_F(BackupAgentFaults, AHostKilledMidRunIsRetriedAndTheRetryResumes) {
  ASSERT_NO_FATAL_FAILURE(SlowLoopback(240));
  const int64_t total = MakeBigTree(src_.path());
  AddJob("alpha:docs");
  const std::string before = LastRunBefore();
  ASSERT_TRUE(Call(b_, "run-job", {{"name", "home"}}).ok);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedBytes(share_) >= total / 4; }, 60s)) << b_.Log();
  Kill(a_proc_);
  const int64_t received = ReceivedBytes(share_);
  ASSERT_LT(received, total) << "the kill must land while data flows";

  ASSERT_TRUE(WaitUntil([&] { return !RetryLines(b_.Log()).empty(); }, 30s)) << b_.Log();
  const std::string retry = RetryLines(b_.Log()).front();
  EXPECT_NE(retry.find("connection to the destination agent was lost"), std::string::npos) << retry;
  EXPECT_NE(retry.find("retry 2/4"), std::string::npos) << retry;
  EXPECT_TRUE(JobEntry().value("running", false)) << "the retry belongs to the same run";
  EXPECT_TRUE(CompletedAttempts(b_.Log()).empty());

  a_proc_.emplace(StartAgent(a_));
  Json job = WaitRunEnd(before);
  EXPECT_EQ(job.value("last_error", ""), "") << b_.Log();
  EXPECT_EQ(MirrorView(share_), MirrorView(src_.path()));
  std::vector<Sent> sent = CompletedAttempts(b_.Log());
  ASSERT_EQ(sent.size(), 1u) << b_.Log();
  // What A held when it died is not sent again (the line shows tenths of MiB).
  EXPECT_LE(sent[0].bytes, static_cast<double>(total - received) + 0.1 * 1048576) << "received " << received;
  EXPECT_EQ(Count(b_.Log(), "[scheduler] Starting job"), 1u);
}

// The host killed in the middle of a run that replaces and removes what the
// first run stored: after the retry the share is the new source, and its
// snapshot taken back off it gives the first source, byte for byte.
TEST_F(BackupAgentFaults, AHostKilledMidRunLosesNoVersion) {
  ASSERT_NO_FATAL_FAILURE(SlowLoopback(240));
  MakeBigTree(src_.path());
  const hosttest::Tree first = hosttest::Contents(src_.path());
  AddJob("alpha:docs");
  ASSERT_EQ(RunJob().value("last_error", ""), "") << b_.Log();

  for (int i = 0; i < 3; ++i)
    WriteFile(src_ / ("media/part" + std::to_string(i) + ".bin"), Bytes(24 << 20, static_cast<uint8_t>(20 + i)));
  ::unlink((src_ / "small.txt").c_str());
  WriteFile(src_ / "media/added.txt", "added");
  const hosttest::Tree second = hosttest::Contents(src_.path());
  const std::string before = LastRunBefore();
  ASSERT_TRUE(Call(b_, "run-job", {{"name", "home"}}).ok);
  auto receiving = [&] {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(share_ + "/media", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      if (it->path().string().ends_with(".bin.nv-partial") && it->file_size(ec) >= (4 << 20)) return true;
    return false;
  };
  ASSERT_TRUE(WaitUntil(receiving, 60s)) << b_.Log();
  Kill(a_proc_);
  a_proc_.emplace(StartAgent(a_));
  Json job = WaitRunEnd(before);
  EXPECT_EQ(job.value("last_error", ""), "") << b_.Log();

  hosttest::Tree t = hosttest::Contents(share_);
  EXPECT_TRUE(t == second) << hosttest::Differences(t, second);
  std::vector<std::string> snaps;
  for (const auto& e : std::filesystem::directory_iterator(share_))
    if (e.path().filename().string().starts_with("_nv_history_")) snaps.push_back(e.path().string());
  ASSERT_EQ(snaps.size(), 1u) << "the attempts of one run fill one snapshot";
  t = hosttest::UndoRun(std::move(t), snaps[0]);
  EXPECT_TRUE(t == first) << hosttest::Differences(t, first);
}

// The local time of the first minute boundary after `t`, as a schedule.
std::string SlotAfter(std::chrono::system_clock::time_point t, std::time_t* at) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  s = (s / 60 + 1) * 60;
  std::tm tm{};
  localtime_r(&s, &tm);
  *at = s;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

// B killed in the middle of its slot's run: that slot counts as missed, and
// B catches it up when it starts again. A gives the dead writer up on its
// own (its session goes silent), so the catch-up is not refused for good.
TEST_F(BackupAgentFaults, ASenderKilledMidRunCatchesItsSlotUpAtTheRestart) {
  ASSERT_NO_FATAL_FAILURE(SlowLoopback(240));
  WriteFile(src_ / "small.txt", "small");
  // The slot leaves the first run time to end before it.
  std::time_t slot_at = 0;
  const std::string slot = SlotAfter(std::chrono::system_clock::now() + 10s, &slot_at);
  AddJob("alpha:docs", {}, slot);
  Json first = RunJob();
  ASSERT_EQ(first.value("last_error", ""), "") << b_.Log();
  ASSERT_LT(std::time(nullptr), slot_at) << "the first run ended after the slot";

  const int64_t total = MakeBigTree(src_.path());
  // The scheduler starts the slot's run.
  ASSERT_TRUE(WaitUntil([&] { return Count(b_.Log(), "[scheduler] Starting job") == 2; }, 80s)) << b_.Log();
  ASSERT_TRUE(WaitUntil([&] { return ReceivedBytes(share_) >= total / 4; }, 60s)) << b_.Log();
  Kill(b_proc_);
  ASSERT_LT(ReceivedBytes(share_), total) << "the kill must land while data flows";

  b_proc_.emplace(StartAgent(b_));
  EXPECT_TRUE(WaitUntil([&] { return Count(b_.Log(), "missed its " + slot + " slot — catching up") == 1; }, 10s))
      << b_.Log();
  Json job = WaitRunEnd(first.value("last_run", ""));
  EXPECT_EQ(job.value("last_error", ""), "") << b_.Log() << "\nA:\n" << a_.Log();
  EXPECT_EQ(Count(b_.Log(), "[scheduler] Starting job"), 3u) << b_.Log();
  EXPECT_EQ(MirrorView(share_), MirrorView(src_.path()));
}

// Ten seconds without UDP between the agents (and to the registrar's STUN
// service) in the middle of a run. With the agent's own waits the session
// outlives the black-out and the run goes on; with short ones the session
// is lost (connection_lost) and the run tried again until the network is
// back. Either way the run ends well and the share equals the source.
struct Blackout {
  const char* program;
  bool session_lost;  // the black-out outlasts the program's patience with a silent peer
};

class BackupAgentBlackout : public BackupAgents, public ::testing::WithParamInterface<Blackout> {
 protected:
  BackupAgentBlackout() : BackupAgents(GetParam().program) {}

  static void Nft(const std::string& script) {
    testing::RunResult r = testing::Run("/usr/sbin/nft", {.args = {"-f", "-"}, .stdin_data = script});
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
  }
};

TEST_P(BackupAgentBlackout, ARunOutlivesTenSecondsWithoutNetwork) {
  if (!testing::Exists("/usr/sbin/nft")) GTEST_SKIP() << "nft is not installed";
  ASSERT_NO_FATAL_FAILURE(SlowLoopback(240));
  const int64_t total = MakeBigTree(src_.path());
  AddJob("alpha:docs");
  const std::string before = LastRunBefore();
  ASSERT_TRUE(Call(b_, "run-job", {{"name", "home"}}).ok);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedBytes(share_) >= total / 5; }, 60s)) << b_.Log();
  // In this test's namespace only, so the table goes with it.
  ASSERT_NO_FATAL_FAILURE(Nft("table inet blackout {\n"
                              "  chain in {\n"
                              "    type filter hook input priority 0;\n"
                              "    meta l4proto udp drop\n"
                              "  }\n"
                              "}\n"));
  ASSERT_LT(ReceivedBytes(share_), total) << "the black-out must start while data flows";
  // What was on its way when it started has landed after a second; from
  // then on nothing arrives. The sleeps are the black-out's length.
  std::this_thread::sleep_for(1s);
  const int64_t during = ReceivedBytes(share_);
  std::this_thread::sleep_for(9s);
  EXPECT_EQ(ReceivedBytes(share_), during) << "data arrived during the black-out";
  ASSERT_NO_FATAL_FAILURE(Nft("delete table inet blackout\n"));

  Json job = WaitRunEnd(before);
  EXPECT_EQ(job.value("last_error", ""), "") << b_.Log();
  EXPECT_EQ(MirrorView(share_), MirrorView(src_.path()));
  const std::vector<std::string> retries = RetryLines(b_.Log());
  if (!GetParam().session_lost) {
    EXPECT_TRUE(retries.empty()) << "the session outlives ten silent seconds:\n" << b_.Log();
    return;
  }
  // The session was given up: the first retry is for the lost connection,
  // any later one for the network still gone.
  ASSERT_FALSE(retries.empty()) << b_.Log();
  EXPECT_NE(retries.front().find("connection to the destination agent was lost"), std::string::npos)
      << retries.front();
  for (const auto& l : retries)
    EXPECT_TRUE(l.find("connection to the destination agent was lost") != std::string::npos ||
                l.find("destination agent unreachable") != std::string::npos)
        << l;
}

INSTANTIATE_TEST_SUITE_P(Agents, BackupAgentBlackout,
                         ::testing::Values(Blackout{"nv-agentd", false}, Blackout{"nv-agentd-brisk", true}),
                         [](const auto& info) { return std::string(info.param.session_lost ? "Brisk" : "Agent"); });

}  // namespace
}  // namespace nv
