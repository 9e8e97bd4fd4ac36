// Backups between two real agents of one account through the real
// registrar, in a network namespace of the test's own: B backs a folder up
// into A's share with "run-job", plain and encrypted, and the refusals a
// user meets show in the job's status with their codes.
#include <gtest/gtest.h>

#include "host/share_meta.h"
#include "host/tests/host_fixture.h"
#include "sharecrypto/share_crypto.h"
#include "testing/agent_fixture.h"
#include "testing/builtin_registrar.h"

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

constexpr const char* kEmail = "owner@example.org";
constexpr const char* kPassword = "a long and unique password";

class BackupAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0 || !testing::PrivateLoopback()) GTEST_SKIP() << "needs root for a network namespace";
    std::string why;
    reg_ = testing::BuiltinRegistrar::Start(&why, /*stun=*/true);
    if (!reg_) GTEST_SKIP() << why;
    reg_->AddAccount(kEmail, kPassword);
    a_proc_.emplace(a_.StartReady());
    b_proc_.emplace(b_.StartReady());
    Enroll(a_, "alpha");
    Enroll(b_, "beta");
    ::mkdir(share_.c_str(), 0755);
    ASSERT_TRUE(Call(a_, "share-add", {{"name", "docs"},
                                       {"path", share_},
                                       {"max_history_versions", 5},
                                       {"max_history_mb", 100}})
                    .ok);
    ASSERT_TRUE(Call(a_, "server-enable", {{"enabled", true}}).ok);
    ASSERT_TRUE(WaitUntil([&] { return Count(a_.Log(), "[server] Waiting for PUNCH_GO") >= 1; }, 30s)) << a_.Log();
  }

  IPCResponse Call(const AgentHome& h, const std::string& cmd, const Json& payload) {
    auto r = h.Call(cmd, payload);
    EXPECT_TRUE(r) << cmd;
    return r ? *r : IPCErr("no answer");
  }
  void Enroll(const AgentHome& h, const std::string& id) {
    auto r = Call(h, "set-identity", {{"email", kEmail}, {"password", kPassword}, {"agent_id", id}});
    ASSERT_TRUE(r.ok) << r.error << "\n" << reg_->Log();
  }
  void AddJob(const std::string& dest, const std::string& passphrase = {}) {
    Json job = {{"name", "home"}, {"source", src_.path()}, {"destination", dest}, {"schedule", "03:00"},
                {"enabled", true}};
    if (!passphrase.empty()) job["passphrase"] = passphrase;
    auto r = Call(b_, "job-add", job);
    ASSERT_TRUE(r.ok) << r.error;
  }
  // Runs the job and waits for its end; its "list-jobs" entry.
  Json RunJob() {
    std::string before = JobEntry().value("last_run", "");
    auto r = Call(b_, "run-job", {{"name", "home"}});
    EXPECT_TRUE(r.ok) << r.error;
    Json job;
    bool ended = WaitUntil(
        [&] {
          job = JobEntry();
          return !job.value("running", false) && job.value("last_run", "") != before;
        },
        120s);
    EXPECT_TRUE(ended) << "B:\n" << b_.Log() << "\nA:\n" << a_.Log();
    return job;
  }
  Json JobEntry() {
    auto r = Call(b_, "list-jobs", Json::object());
    const Json& jobs = r.data.is_array() ? r.data : r.data["jobs"];
    for (const auto& j : jobs)
      if (j.value("name", "") == "home") return j;
    return Json::object();
  }
  std::string Code(const Json& job) {
    auto it = job.find("last_error_issue");
    return it == job.end() ? "" : it->value("code", "");
  }

  std::unique_ptr<testing::BuiltinRegistrar> reg_;
  AgentHome a_, b_;
  std::optional<Child> a_proc_, b_proc_;
  testing::TempDir dirs_;
  std::string share_ = dirs_ / "share";
  testing::TempDir src_;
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

TEST_F(BackupAgents, RefusalsShowTheirCodesInTheJobStatus) {
  WriteFile(src_ / "a", "a");
  AddJob("alpha:nothere");
  EXPECT_EQ(Code(RunJob()), "share_not_found");
  // nvctl says why, and exits 1.
  testing::RunResult ran = testing::Run(testing::BinPath("nvctl"), b_.Opts({"job", "run", "home"}));
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_NE(ran.err.find("failed: share_not_found: "), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace nv
