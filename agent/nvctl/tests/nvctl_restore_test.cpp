// Getting files back with nvctl: snapshots, ls and restore against the real
// agent, from share folders built here, and from another agent's share.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "cli.h"
#include "nvctl_run.h"
#include "testing/builtin_registrar.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
using nvctltest::Nvctl;
using nvctltest::NvctlOnTerminal;
using nvctltest::Show;
using testing::AgentHome;
using testing::Child;
using testing::ReadFileOr;
using testing::WriteFile;

// 2024-03-01T10:00:00Z: every file and folder of the share has this time.
constexpr int64_t kT = 1709287200;
// Times are shown in nvctl's zone: two hours east of UTC here.
const std::map<std::string, std::string> kEast2 = {{"TZ", "UTC-2"}};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

void SetTime(const std::string& path, int64_t sec) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every file under `root` (relative path → content) and every folder
// (relative path → "<dir>").
std::map<std::string, std::string> TreeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    tree[rel] = e.is_directory() ? "<dir>" : ReadFileOr(e.path().string());
  }
  return tree;
}

// A share folder as a hosting agent keeps one (metadata aside: a plain
// folder reads as a share too), with two snapshots of what later backups
// replaced or deleted:
//   now:        report.txt, photos/a.jpg, photos/b.jpg, notes/2024/todo.md
//   2024-03-05: photos/a.jpg as it was, old.txt (deleted since)
//   2024-03-01: report.txt as it was
class LocalShare : public ::testing::Test {
 protected:
  static constexpr const char* kNewer = "_nv_history_20240305-10h00m00s";
  static constexpr const char* kOlder = "_nv_history_20240301-09h30m00s";

  void SetUp() override {
    agent_.emplace(home_.StartReady());
    Put("report.txt", "report, as it is now");
    Put("photos/a.jpg", Pattern(300000, 1));
    Put("photos/b.jpg", Pattern(5000, 2));
    Put("notes/2024/todo.md", "buy milk");
    Put(std::string(kNewer) + "/photos/a.jpg", Pattern(200000, 3));
    Put(std::string(kNewer) + "/old.txt", "deleted since");
    Put(std::string(kOlder) + "/report.txt", "report of march");
    // Folders last: writing into them moved their times.
    for (const auto& e : fs::recursive_directory_iterator(share_))
      if (e.is_directory()) SetTime(e.path(), kT);
  }

  void Put(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(share_ + "/" + rel).parent_path());
    WriteFile(share_ + "/" + rel, data);
    SetTime(share_ + "/" + rel, kT);
  }

  // The share as it is now, as a restore of the whole of it must give it.
  std::map<std::string, std::string> Now() const {
    return {{"report.txt", "report, as it is now"},
            {"photos", "<dir>"},
            {"photos/a.jpg", Pattern(300000, 1)},
            {"photos/b.jpg", Pattern(5000, 2)},
            {"notes", "<dir>"},
            {"notes/2024", "<dir>"},
            {"notes/2024/todo.md", "buy milk"}};
  }

  testing::RunResult Run(std::vector<std::string> args, std::string typed = {}) {
    return Nvctl(home_, std::move(args), std::move(typed), kEast2);
  }

  AgentHome home_;
  std::optional<Child> agent_;
  testing::TempDir dirs_;
  std::string share_ = dirs_ / "share";
};

TEST_F(LocalShare, SnapshotsNewestFirst) {
  // Both run in this machine's zone: a snapshot's date reads as its name.
  auto r = Nvctl(home_, {"snapshots", "--local", share_});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_EQ(r.out,
            "DATE                 FILES  SIZE       NAME (for --at)\n"
            "2024-03-05 10:00:00  2      195.3 KiB  _nv_history_20240305-10h00m00s\n"
            "2024-03-01 09:30:00  1      15 B       _nv_history_20240301-09h30m00s\n");
  EXPECT_EQ(r.err, "");

  auto js = Nvctl(home_, {"--json", "snapshots", "--local", share_});
  ASSERT_EQ(js.status, 0) << Show(js);
  Json list = MUST(json::Parse(js.out));
  ASSERT_EQ(list.size(), 2u) << js.out;
  EXPECT_EQ(list[0]["name"], kNewer);
  EXPECT_EQ(list[0]["file_count"], 2);
  EXPECT_EQ(list[0]["size_bytes"], 200013);
  EXPECT_EQ(list[1]["name"], kOlder);

  testing::TempDir bare;
  auto none = Nvctl(home_, {"snapshots", "--local", bare.path()});
  EXPECT_EQ(none.status, 0) << Show(none);
  EXPECT_EQ(none.out, "No snapshots.\n");
}

TEST_F(LocalShare, LsNowAndAtEachSnapshot) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string at = "2024-03-01 12:00:00";  // kT two hours east of UTC
  const Case cases[] = {
      {{}, "   -  " + at + "  notes/\n"
           "   -  " + at + "  photos/\n"
           "20 B  " + at + "  report.txt\n"},
      {{"photos"}, "293.0 KiB  " + at + "  a.jpg\n"
                   "  4.9 KiB  " + at + "  b.jpg\n"},
      {{"/notes/2024/"}, "8 B  " + at + "  todo.md\n"},
      // A snapshot's view: what was deleted is back, folders carry no time.
      {{"--at", kNewer}, "   -  -                    notes/\n"
                         "13 B  " + at + "  old.txt\n"
                         "   -  -                    photos/\n"
                         "20 B  " + at + "  report.txt\n"},
      {{"photos", "--at", kNewer}, "195.3 KiB  " + at + "  a.jpg\n"
                                   "  4.9 KiB  " + at + "  b.jpg\n"},
      {{"--at", kOlder}, "   -  -                    notes/\n"
                         "13 B  " + at + "  old.txt\n"
                         "   -  -                    photos/\n"
                         "15 B  " + at + "  report.txt\n"},
      {{"notes/2024", "--at", kOlder}, "8 B  " + at + "  todo.md\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ls", "--local", share_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << Show(r);
    EXPECT_EQ(r.out, c.out) << Show(r);
  }
  // --json: the agent's entries.
  auto js = Run({"ls", "--json", "--local", share_, "photos"});
  ASSERT_EQ(js.status, 0) << Show(js);
  Json entries = MUST(json::Parse(js.out));
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) EXPECT_FALSE(e["is_dir"].get<bool>());
}

TEST_F(LocalShare, RestoreWholeShareByteForByte) {
  const std::string dest = dirs_ / "back";
  auto r = Run({"restore", "--local", share_, "--to", dest});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_EQ(TreeOf(dest), Now());
  // Without a terminal: no redrawn line, and the summary last.
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << Show(r);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << Show(r);
  const std::string summary = "Restored 4 files (" + ctl::HumanSize(20 + 300000 + 5000 + 8) + ") into " + dest + " in ";
  ASSERT_NE(r.out.rfind(summary), std::string::npos) << Show(r);
  EXPECT_TRUE(r.out.substr(r.out.rfind(summary)).ends_with(" s.\n")) << Show(r);
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line only for so short a restore\n" << Show(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fs::last_write_time(dest + "/photos/a.jpg").time_since_epoch(),
            fs::last_write_time(share_ + "/photos/a.jpg").time_since_epoch());

  // Again into the same folder: refused without --overwrite, nothing touched.
  WriteFile(dest + "/report.txt", "changed here");
  WriteFile(dest + "/mine.txt", "not in the share");
  auto again = Run({"restore", "--local", share_, "--to", dest});
  EXPECT_EQ(again.status, 1) << Show(again);
  EXPECT_EQ(again.err, "nvctl: restore_dest_not_empty: the destination folder is not empty\n") << Show(again);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(ReadFileOr(dest + "/report.txt"), "changed here");

  // With --overwrite: the share's files come back, the others stay.
  auto over = Run({"restore", "--local", share_, "--to", dest, "--overwrite"});
  ASSERT_EQ(over.status, 0) << Show(over);
  auto want = Now();
  want["mine.txt"] = "not in the share";
  EXPECT_EQ(TreeOf(dest), want);

  // Folders given relative to the working folder are sent absolute.
  auto opts = home_.Opts({"-c", "cd " + dirs_.path() + " && exec " + testing::BinPath("nvctl") +
                                    " restore --local ./share/ photos/b.jpg --to rel/../rel/out"});
  auto rel = testing::Run("/bin/sh", opts);
  ASSERT_EQ(rel.status, 0) << Show(rel);
  EXPECT_EQ(TreeOf(dirs_ / "rel/out"), (std::map<std::string, std::string>{{"photos", "<dir>"},
                                                                            {"photos/b.jpg", Pattern(5000, 2)}}));
  EXPECT_NE(rel.out.find(") into " + dirs_ / "rel/out" + " in "), std::string::npos) << Show(rel);

  // --json prints the agent's answer and no progress.
  auto js = Run({"--json", "restore", "--local", share_, "photos/b.jpg", "--to", dest + "/json"});
  ASSERT_EQ(js.status, 0) << Show(js);
  EXPECT_EQ(js.out, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(TreeOf(dest + "/json"), (std::map<std::string, std::string>{{"photos", "<dir>"},
                                                                           {"photos/b.jpg", Pattern(5000, 2)}}));
}

TEST_F(LocalShare, RestoreSelectedFilesAndFolders) {
  const std::string dest = dirs_ / "some";
  // Files and folders told apart, however the paths are written.
  auto r = Run({"restore", "--local", share_, "photos/a.jpg", "/notes/", "./report.txt", "photos/a.jpg", "--to", dest});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_EQ(TreeOf(dest), (std::map<std::string, std::string>{{"photos", "<dir>"},
                                                               {"photos/a.jpg", Pattern(300000, 1)},
                                                               {"notes", "<dir>"},
                                                               {"notes/2024", "<dir>"},
                                                               {"notes/2024/todo.md", "buy milk"},
                                                               {"report.txt", "report, as it is now"}}));
  EXPECT_TRUE(r.out.starts_with("Restored 3 files (")) << Show(r);

  // As of the older snapshot: the versions of then, and what was deleted
  // since.
  const std::string then = dirs_ / "then";
  auto old = Run({"restore", "--local", share_, "report.txt", "old.txt", "photos", "--at", kOlder, "--to", then});
  ASSERT_EQ(old.status, 0) << Show(old);
  EXPECT_EQ(TreeOf(then), (std::map<std::string, std::string>{{"report.txt", "report of march"},
                                                               {"old.txt", "deleted since"},
                                                               {"photos", "<dir>"},
                                                               {"photos/a.jpg", Pattern(200000, 3)},
                                                               {"photos/b.jpg", Pattern(5000, 2)}}));

  // A path that is not there: a clear error, and nothing asked of the
  // agent's restore (its destination is never made).
  struct Missing {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string none = dirs_ / "none";
  const Missing missing[] = {
      {{"photos/c.jpg"}, "nvctl: \"photos/c.jpg\" is not in " + share_ + "; nothing was restored\n"},
      {{"report.txt", "old.txt"}, "nvctl: \"old.txt\" is not in " + share_ + "; nothing was restored\n"},
      {{"notes/2023/x", "--at", kNewer},
       "nvctl: \"notes/2023/x\" is not in " + share_ + " at snapshot " + kNewer + "; nothing was restored\n"},
      {{"nothere/x"}, "nvctl: cannot look \"nothere/x\" up in " + share_ + ":\n"},
  };
  for (const auto& m : missing) {
    std::vector<std::string> args = {"restore", "--local", share_, "--to", none};
    args.insert(args.end(), m.args.begin(), m.args.end());
    auto res = Run(args);
    EXPECT_EQ(res.status, 1) << Show(res);
    EXPECT_TRUE(res.err.starts_with(m.err)) << Show(res);
    EXPECT_EQ(res.out, "");
    EXPECT_FALSE(fs::exists(none)) << Show(res);
  }
}

// On a terminal the progress is one line drawn again and again in place,
// never wider than the terminal (its last column left alone), and cleared
// for the summary.
TEST_F(LocalShare, RestoreProgressOnATerminal) {
  // Enough to take a few looks at the progress: what takes the time is
  // the count of files (copying their bytes is a matter of milliseconds).
  // Names longer than any line leaves room for.
  const std::string chunk = Pattern(2048, 5);
  const std::string name = "a-file-name-" + std::string(100, 'n');
  for (int d = 0; d < 100; ++d) {
    const std::string dir = fmt::format("{}/big/d{:03}", share_, d);
    fs::create_directories(dir);
    for (int f = 0; f < 200; ++f) WriteFile(fmt::format("{}/{}-{:03}.txt", dir, name, f), chunk);
  }
  const std::string dest = dirs_ / "tty";
  auto [status, shown] = NvctlOnTerminal(home_, {"restore", "--local", share_, "big", "--to", dest}, "", 100);
  ASSERT_EQ(status, 0) << shown;
  const size_t summary = shown.find("Restored 20000 files (39.1 MiB) into " + dest + " in ");
  ASSERT_NE(summary, std::string::npos) << shown;
  // Each drawing: "\r", the line, "\x1b[K" (the rest of the old one cleared).
  std::vector<std::string> lines;
  for (size_t at = shown.find('\r'); at != std::string::npos && at < summary; at = shown.find('\r', at + 1)) {
    const size_t end = shown.find("\x1b[K", at);
    ASSERT_NE(end, std::string::npos) << shown;
    lines.push_back(shown.substr(at + 1, end - at - 1));
  }
  // At least one progress line, then the line cleared for the summary.
  ASSERT_GE(lines.size(), 2u) << "no progress drawn:\n" << shown;
  EXPECT_EQ(lines.back(), "") << "the last drawing clears the line for the summary";
  lines.pop_back();
  // While the agent plans, the total is not known yet (nor a file's name).
  const std::regex line(
      R"(^(\[[=> ]{20}\]  *\d{1,3}%  [\d.]+ (B|KiB|MiB) / 39\.1 MiB|[\d.]+ (B|KiB|MiB))  \d+ files?)"
      R"((  [\d.]+ (B|KiB|MiB)/s(  \d+:\d\d left)?)?(  a\S*…\S*\d\.txt)?$)");
  bool with_name = false;
  for (const auto& l : lines) {
    EXPECT_LE(ctl::TextWidth(l), 99u) << l;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    if (l.find("…") != std::string::npos) with_name = true;
  }
  EXPECT_TRUE(with_name) << "no file name, shortened, in:\n" << shown;
  EXPECT_EQ(shown.find('\n'), summary + shown.substr(summary).find('\n')) << "nothing but the summary ends a line";
  EXPECT_EQ(TreeOf(dest).size(), 20101u);  // the files, their 100 folders and "big"
}

// Two machines of one account, in a network namespace of the test's own,
// set up and read back with nvctl alone: "alpha" serves the share "docs"
// (with history); "beta" backs a folder up into it, encrypted.
class TwoMachines : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "me@example.org";
  static constexpr const char* kPassword = "a long and unique password";

  void SetUp() override {
    if (::getuid() != 0 || !testing::PrivateLoopback()) GTEST_SKIP() << "needs root for a network namespace";
    std::string why;
    reg_ = testing::BuiltinRegistrar::Start(&why, /*with_stun=*/true);
    if (!reg_) GTEST_SKIP() << why;
    reg_->AddAccount(kEmail, kPassword);
    a_proc_.emplace(a_.StartReady());
    b_proc_.emplace(b_.StartReady());
    Ok(a_, {"identity", "set", kEmail, "alpha"}, std::string(kPassword) + "\n");
    Ok(b_, {"identity", "set", kEmail, "beta"}, std::string(kPassword) + "\n");
    Ok(a_, {"share", "add", "docs", share_, "--create-dir", "--history-versions", "5", "--history-mb", "100"});
    Ok(a_, {"server", "on"});
    ASSERT_TRUE(testing::WaitUntil([&] { return testing::Count(a_.Log(), "[server] Waiting for PUNCH_GO") >= 1; },
                                   std::chrono::seconds(30)))
        << a_.Log();
    Ok(b_, {"job", "add", "home", src_.path(), "alpha:docs", "3:00", "--passphrase"}, "old secret\n");
  }

  testing::RunResult Ok(const AgentHome& h, std::vector<std::string> args, std::string typed = {}) {
    auto r = Nvctl(h, args, std::move(typed));
    EXPECT_EQ(r.status, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << "\n" << Show(r);
    return r;
  }

  std::unique_ptr<testing::BuiltinRegistrar> reg_;
  AgentHome a_, b_;
  std::optional<Child> a_proc_, b_proc_;
  testing::TempDir dirs_;
  std::string share_ = dirs_ / "share";
  testing::TempDir src_;
};

TEST_F(TwoMachines, BackUpBrowseRestoreChangePassphraseWipe) {
  fs::create_directories(src_ / "photos");
  WriteFile(src_ / "report.txt", "first report");
  WriteFile(src_ / "photos/a.jpg", Pattern(150000, 7));
  EXPECT_NE(Ok(b_, {"job", "run", "home"}).out.find("Job \"home\" finished"), std::string::npos);
  WriteFile(src_ / "report.txt", "second report, longer");
  Ok(b_, {"job", "run", "home"});

  // One snapshot: what the second run replaced.
  auto snaps = Ok(b_, {"--json", "snapshots", "alpha:docs"});
  Json list = MUST(json::Parse(snaps.out));
  ASSERT_TRUE(list.is_array() && list.size() == 1) << snaps.out;
  const std::string snap = list[0]["name"];
  EXPECT_NE(Ok(b_, {"snapshots", "alpha:docs"}).out.find("  " + snap + "\n"), std::string::npos);

  // The passphrase from a file, from standard input, or missing.
  const std::string file = dirs_ / "pass";
  WriteFile(file, "old secret\nthe second line is not read\n");
  auto ls = Ok(b_, {"ls", "alpha:docs", "--passphrase-file", file});
  EXPECT_NE(ls.out.find("  photos/\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("  report.txt\n"), std::string::npos) << ls.out;
  EXPECT_LT(ls.out.find("  photos/\n"), ls.out.find("  report.txt\n"));
  EXPECT_NE(Ok(b_, {"ls", "alpha:docs", "photos"}, "old secret\n").out.find("  a.jpg\n"), std::string::npos);
  auto wrong = Nvctl(b_, {"ls", "alpha:docs"}, "not it\n");
  EXPECT_EQ(wrong.status, 1) << Show(wrong);
  EXPECT_TRUE(wrong.err.starts_with("nvctl: wrong_passphrase: ")) << Show(wrong);
  auto none = Nvctl(b_, {"ls", "alpha:docs"});
  EXPECT_EQ(none.status, 2) << Show(none);
  EXPECT_TRUE(none.err.starts_with("nvctl: no passphrase was given\n")) << Show(none);
  auto no_file = Nvctl(b_, {"ls", "alpha:docs", "--passphrase-file", dirs_ / "absent"});
  EXPECT_EQ(no_file.status, 2) << Show(no_file);
  EXPECT_TRUE(no_file.err.starts_with("nvctl: cannot read the passphrase file " + dirs_ / "absent" + ": "))
      << Show(no_file);

  // Restores over the network: a folder now, a file as it was.
  auto now = Ok(b_, {"restore", "alpha:docs", "photos", "--to", dirs_ / "now"}, "old secret\n");
  EXPECT_EQ(TreeOf(dirs_ / "now"), (std::map<std::string, std::string>{{"photos", "<dir>"},
                                                                          {"photos/a.jpg", Pattern(150000, 7)}}));
  EXPECT_TRUE(now.out.starts_with("Restored 1 file (")) << now.out;
  Ok(b_, {"restore", "alpha:docs", "report.txt", "--at", snap, "--to", dirs_ / "then", "--passphrase-file", file});
  EXPECT_EQ(ReadFileOr(dirs_ / "then/report.txt"), "first report");

  // The job's passphrase: checked, changed (the share's key re-wrapped),
  // checked again.
  EXPECT_EQ(Ok(b_, {"passphrase", "check", "home"}, "old secret\n").out, "passphrase is correct\n");
  auto bad = Nvctl(b_, {"passphrase", "check", "home"}, "new secret\n");
  EXPECT_EQ(bad.status, 1) << Show(bad);
  EXPECT_TRUE(bad.err.starts_with("nvctl: wrong_passphrase: ")) << Show(bad);
  EXPECT_EQ(Ok(b_, {"passphrase", "change", "home"}, "\nnew secret\n").out,
            "Passphrase of job \"home\" changed; the share's key was re-wrapped under the new one.\n");
  EXPECT_EQ(Ok(b_, {"passphrase", "check", "home"}, "new secret\n").out, "passphrase is correct\n");
  EXPECT_EQ(Nvctl(b_, {"passphrase", "check", "home"}, "old secret\n").status, 1);
  Ok(b_, {"restore", "alpha:docs", "--to", dirs_ / "all"}, "new secret\n");
  EXPECT_EQ(ReadFileOr(dirs_ / "all/report.txt"), "second report, longer");
  // The job backs up with the new one.
  WriteFile(src_ / "report.txt", "third");
  Ok(b_, {"job", "run", "home"});

  // Wiping: not confirmed, nothing goes; confirmed, the share is empty.
  EXPECT_EQ(Nvctl(b_, {"wipe", "alpha:docs"}, "photos\n").status, 1);
  EXPECT_TRUE(fs::exists(share_ + "/_nv_crypto.json"));
  auto wiped = Ok(b_, {"wipe", "alpha:docs"}, "docs\n");
  EXPECT_TRUE(wiped.out.starts_with("Deleted ")) << wiped.out;
  EXPECT_TRUE(wiped.out.ends_with(" entries from share \"docs\" on agent \"alpha\".\n")) << wiped.out;
  EXPECT_NE(wiped.out, "Deleted 0 entries from share \"docs\" on agent \"alpha\".\n");
  EXPECT_EQ(Ok(b_, {"ls", "alpha:docs"}).out, "");
  EXPECT_EQ(Ok(b_, {"snapshots", "alpha:docs"}).out, "No snapshots.\n");
}

// The share belongs to beta's installation; another one that took the
// agent id "beta" over must say so before wiping it.
TEST_F(TwoMachines, WipeAsksBeforeTakingOverAnotherInstallationsShare) {
  WriteFile(src_ / "report.txt", "kept");
  Ok(b_, {"job", "run", "home"});
  ASSERT_TRUE(fs::exists(share_ + "/_nv_crypto.json"));
  const auto stored = TreeOf(share_);

  AgentHome c;
  Child c_proc = c.StartReady();
  Ok(c, {"identity", "set", kEmail, "beta", "--replace"}, std::string(kPassword) + "\n");

  auto declined = Nvctl(c, {"wipe", "alpha:docs"}, "docs\nn\n");
  EXPECT_EQ(declined.status, 1) << Show(declined);
  EXPECT_NE(declined.err.find("Share \"docs\" on agent \"alpha\" belongs to another installation of that agent id: "),
            std::string::npos)
      << Show(declined);
  EXPECT_TRUE(declined.err.ends_with("nvctl: not taken over; nothing was deleted\n")) << Show(declined);
  EXPECT_EQ(TreeOf(share_), stored);

  auto taken = Nvctl(c, {"wipe", "alpha:docs"}, "docs\ny\n");
  EXPECT_EQ(taken.status, 0) << Show(taken);
  EXPECT_NE(taken.err.find("belongs to another installation"), std::string::npos) << Show(taken);
  EXPECT_TRUE(taken.out.starts_with("Deleted ")) << Show(taken);
  EXPECT_NE(taken.out, "Deleted 0 entries from share \"docs\" on agent \"alpha\".\n");
  EXPECT_FALSE(fs::exists(share_ + "/_nv_crypto.json"));
}

}  // namespace
}  // namespace nv
