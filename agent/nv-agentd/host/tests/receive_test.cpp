// Storing files and folders in a share ("put") over a real session: the
// up-to-date test, resume, quota, the ends of the data phase, and what a
// hostile sender can and cannot do.
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/meta_cache.h"
#include "host/receive.h"
#include "host/share_meta.h"
#include "host/tests/host_fixture.h"

namespace nv::hosttest {
namespace {

using Receive = HostFixture;
using testing::Exists;
using testing::ReadFileOr;
using testing::WriteFile;

TEST_F(Receive, StoresAFileWithItsTimeModeAndRecordAndSkipsItWhenUnchanged) {
  const std::string data = Bytes(5000);
  EXPECT_EQ(Store(File("a.txt", data), data), "ok");
  EXPECT_EQ(ReadFileOr(P("a.txt")), data);
  struct stat st;
  ASSERT_EQ(::stat(P("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(Exists(P("a.txt.nv-partial")));

  // Unchanged: "skip", no data asked for.
  PutOutcome again = Put(File("a.txt", data), data);
  EXPECT_EQ(again.first.status, "skip");
  // An older version of the same size (restored into the source) is a
  // new version to store, not an up-to-date file.
  const std::string older = Bytes(5000, 9);
  EXPECT_EQ(Store(File("a.txt", older, 1600000000), older), "ok");
  EXPECT_EQ(ReadFileOr(P("a.txt")), older);
  EXPECT_EQ(Store(File("a.txt", data), data), "ok");

  // A mode-only change rewrites the record and the bits, and is a "skip".
  Request r = File("a.txt", data);
  r.file_mode = 0600;
  EXPECT_EQ(Put(r, data).first.status, "skip");
  ASSERT_EQ(::stat(P("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(SyncDone().status, "ok");
  MetaDoc doc = ReadMetaDoc(share_);
  EXPECT_EQ(doc.entries["a.txt"].mode, "0600");
  EXPECT_EQ(doc.entries["a.txt"].source_os, "linux");
  EXPECT_EQ(doc.owner, kSender);
  EXPECT_EQ(doc.owner_instance, "inst-1");
  EXPECT_EQ(doc.format, 1);
  EXPECT_EQ(doc.min_reader, 1);

  // Without a time the host cannot tell: never "skip".
  Request no_time = File("a.txt", data);
  no_time.mod_time = {};
  EXPECT_EQ(Put(no_time, data).first.status, "ok");
}

TEST_F(Receive, ModesOfAnotherSystemAreRecordedButNotApplied) {
  Request r = File("w.txt", "x");
  r.file_mode = 0600;
  r.source_os = "windows";
  EXPECT_EQ(Store(r, "x"), "ok");
  struct stat st;
  ASSERT_EQ(::stat(P("w.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0600u);
  EXPECT_EQ(SyncDone().status, "ok");
  EXPECT_EQ(ReadMetaDoc(share_).entries["w.txt"].mode, "0600");
}

TEST_F(Receive, FoldersAreCreatedWithTheirRecordsAndNestedFilesLandInThem) {
  EXPECT_EQ(Folder("sub", 0750, 1600000000).status, "ok");
  Request f = File("inner.txt", "hello");
  f.path = "docs/sub";
  EXPECT_EQ(Store(f, "hello"), "ok");
  EXPECT_EQ(ReadFileOr(P("sub/inner.txt")), "hello");
  EXPECT_EQ(SyncDone().status, "ok");
  EXPECT_EQ(ReadMetaDoc(share_).entries["sub"].mode, "0750");
  EXPECT_EQ(ReadMetaDoc(P("sub")).entries["."].mode, "0750");
  EXPECT_EQ(ReadMetaDoc(P("sub")).entries["inner.txt"].mode, "0644");
  struct stat st;
  ASSERT_EQ(::stat(P("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// Resume: only files of 1 MiB and more keep a resume state; an attempt with
// the same size, time and encryption continues where the last one stopped.
TEST_F(Receive, AnInterruptedTransferResumesOnlyWhenItsStateMatches) {
  struct Case {
    const char* name;
    int64_t size;
    bool same_time;
    bool resumes;
  } cases[] = {
      {"1,048,575 bytes: no state, starts over", 1048575, true, false},
      {"1,048,576 bytes: resumes", 1048576, true, true},
      {"10 MiB, same time: resumes", 10 << 20, true, true},
      {"10 MiB, other time: starts over", 10 << 20, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("f{}-{}.bin", c.size, c.same_time);
    const std::string data = Bytes(static_cast<size_t>(c.size), 7);
    // The sender stops after 300,000 bytes: nothing is committed.
    PutOutcome cut = Put(File(name, data), std::string_view(data).substr(0, 300000));
    EXPECT_EQ(cut.first.status, "ok");
    EXPECT_FALSE(cut.second) << "a short data phase has no second answer";
    EXPECT_FALSE(Exists(P(name)));
    ASSERT_TRUE(testing::WaitUntil([&] { return ReadFileOr(P(name + ".nv-partial")).size() == 300000; }, 10s));
    EXPECT_EQ(Exists(P(name + ".nv-state.nv-partial")), c.size >= kResumeMinSize);

    Request again = File(name, data, c.same_time ? 1700000000 : 1700000999);
    PutOutcome o = Put(again, data);
    EXPECT_EQ(o.first.offset, c.resumes ? 300000 : 0);
    ASSERT_TRUE(o.second);
    EXPECT_EQ(o.second->status, "ok");
    EXPECT_EQ(ReadFileOr(P(name)), data) << "the resumed file must be the whole file";
    EXPECT_FALSE(Exists(P(name + ".nv-partial")));
    EXPECT_FALSE(Exists(P(name + ".nv-state.nv-partial")));
  }
}

// Partial files left on disk, with a matching state, and the offset the
// host picks for them.
TEST_F(Receive, ResumeOffsetsOfPlantedPartials) {
  struct Case {
    const char* name;
    bool encrypted;
    int64_t partial;
    int64_t file_size;
    int64_t offset;
  } cases[] = {
      {"encrypted, one chunk and a bit", true, 12 + 65552 + 100, 12 + 65552 * 40, 65564},
      {"encrypted, less than a chunk", true, 65000, 12 + 65552 * 40, 0},
      {"plain, longer than the file", false, 3 << 20, 2 << 20, 0},
      {"plain, the whole file", false, 2 << 20, 2 << 20, 2 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("p{}.bin", c.partial);
    WriteFile(P(name + ".nv-partial"), Bytes(static_cast<size_t>(c.partial)));
    WriteFile(P(name + ".nv-state.nv-partial"),
              fmt::format(R"({{"size":{},"mod_time":"2023-11-14T22:13:20Z","encrypted":{}}})", c.file_size,
                          c.encrypted ? "true" : "false"));
    if (c.encrypted) WriteFile(P("_nv_crypto.json"), "{}");
    Request r = File(name, "", 1700000000);
    r.file_size = c.file_size;
    r.encrypted = c.encrypted;
    const std::string data = Bytes(static_cast<size_t>(c.file_size), 3);
    PutOutcome o = Put(r, data);
    EXPECT_EQ(o.first.status, "ok") << o.first.error;
    EXPECT_EQ(o.first.offset, c.offset);
    ::unlink(P("_nv_crypto.json").c_str());
  }
  EXPECT_EQ(EncryptedResumeOffset(12), 0);
  EXPECT_EQ(EncryptedResumeOffset(12 + 65552), 12 + 65552);
  EXPECT_EQ(EncryptedResumeOffset(12 + 2 * 65552 - 1), 12 + 65552);
}

TEST_F(Receive, QuotaCountsUsageAndRefusesTheFirstByteOver) {
  Configure({.max_backup_mb = 1});
  // Over by one byte, with nothing stored yet: no used_bytes key.
  PutOutcome over = Put(File("big", Bytes(1048577)), Bytes(1048577));
  EXPECT_EQ(over.first.error, "quota_exceeded");
  EXPECT_EQ(over.first.quota_bytes, 1048576);
  EXPECT_EQ(over.first_raw.find("used_bytes"), std::string::npos) << over.first_raw;

  EXPECT_EQ(Store(File("a", Bytes(1000)), Bytes(1000)), "ok");
  // Exactly at the limit.
  EXPECT_EQ(Store(File("b", Bytes(1048576 - 1000)), Bytes(1048576 - 1000)), "ok");
  PutOutcome one = Put(File("c", "x"), "x");
  EXPECT_EQ(one.first.error, "quota_exceeded");
  EXPECT_EQ(one.first.used_bytes, 1048576);
  // Replacing a file counts only the difference.
  EXPECT_EQ(Store(File("a", Bytes(900), 1700000100), Bytes(900)), "ok");
  EXPECT_EQ(Store(File("c", Bytes(100)), Bytes(100)), "ok");
  Response done = SyncDone();
  EXPECT_EQ(done.used_bytes, 1048576);
  EXPECT_EQ(done.quota_bytes, 1048576);
}

TEST_F(Receive, AbortTrailerKeepsThePreviousVersionAndLeavesNoPartial) {
  Configure({.max_history_versions = 5, .max_history_mb = 100});
  const std::string v1 = Bytes(2 << 20, 1), v2 = Bytes(2 << 20, 2);
  EXPECT_EQ(Store(File("doc", v1), v1), "ok");
  Request r = File("doc", v2, 1700000500);
  r.snapshot_name = "_nv_history_20240101-10h00m00s";
  PutOutcome o = Put(r, v2, Ending::kAbort);
  ASSERT_TRUE(o.second);
  EXPECT_EQ(o.second->error, "source_changed");
  EXPECT_EQ(ReadFileOr(P("doc")), v1);
  EXPECT_FALSE(Exists(P("doc.nv-partial")));
  EXPECT_FALSE(Exists(P("doc.nv-state.nv-partial")));
  EXPECT_FALSE(Exists(P(r.snapshot_name))) << "nothing archived";

  // A trailer without abort commits, as the end of the direction does.
  EXPECT_EQ(Put(r, v2, Ending::kTrailerOk).second->status, "ok");
  EXPECT_EQ(ReadFileOr(P("doc")), v2);
  EXPECT_EQ(ReadFileOr(P(r.snapshot_name + "/doc")), v1) << "the replaced version is archived";
}

// A sending side that ends early, or is cut after the data, never replaces
// the stored version: the partial stays for the next attempt.
TEST_F(Receive, NoCleanEndNoCommit) {
  const std::string v1 = Bytes(2 << 20, 1), v2 = Bytes(2 << 20, 2);
  EXPECT_EQ(Store(File("doc", v1), v1), "ok");
  struct Case {
    const char* name;
    size_t send;
    Ending ending;
  } cases[] = {
      {"direction ends short of the size", v2.size() / 2, Ending::kEnd},
      {"reset after all the data", v2.size(), Ending::kReset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reset throws away what is still in flight: the cut comes once the
    // host has everything.
    auto all_there = [&] { return ReadFileOr(P("doc.nv-partial")).size() == c.send; };
    PutOutcome o = Put(File("doc", v2, 1700000500), std::string_view(v2).substr(0, c.send), c.ending,
                       [&] { (void)testing::WaitUntil(all_there, 10s); });
    EXPECT_EQ(o.first.status, "ok");
    EXPECT_FALSE(o.second);
    EXPECT_TRUE(testing::WaitUntil(all_there, 10s));
    EXPECT_EQ(ReadFileOr(P("doc")), v1);
  }
  // The next attempt resumes and completes.
  PutOutcome o = Put(File("doc", v2, 1700000500), v2);
  EXPECT_EQ(o.first.offset, static_cast<int64_t>(v2.size()));
  ASSERT_TRUE(o.second);
  EXPECT_EQ(o.second->status, "ok");
  EXPECT_EQ(ReadFileOr(P("doc")), v2);
}

TEST_F(Receive, ArchivingThatFailsReplacesNothing) {
  Configure({.max_history_versions = 5, .max_history_mb = 100});
  const std::string v1 = "version one", v2 = "version two!";
  EXPECT_EQ(Store(File("doc", v1), v1), "ok");
  // The snapshot folder cannot be created: a file stands in its place.
  const std::string snap = "_nv_history_20240101-10h00m00s";
  WriteFile(P(snap), "in the way");
  Request r = File("doc", v2, 1700000500);
  r.snapshot_name = snap;
  PutOutcome o = Put(r, v2);
  ASSERT_TRUE(o.second);
  EXPECT_EQ(o.second->error, "internal_error");
  EXPECT_EQ(ReadFileOr(P("doc")), v1);
  EXPECT_EQ(ReadFileOr(P("doc.nv-partial")), v2) << "kept for the next attempt";
}

// Needs root: a mount point cannot be renamed over, which makes the final
// rename fail; a small file system fills up.
class ReceiveMounts : public HostFixture {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root for mounts";
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace";
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    HostFixture::SetUp();
  }
};

TEST_F(ReceiveMounts, AFailedRenameIsAnErrorNotOk) {
  EXPECT_EQ(Store(File("doc", "one"), "one"), "ok");
  WriteFile(dir_ / "other", "pinned");
  ASSERT_EQ(::mount((dir_ / "other").c_str(), P("doc").c_str(), nullptr, MS_BIND, nullptr), 0);
  PutOutcome o = Put(File("doc", "two!", 1700000500), "two!");
  ASSERT_TRUE(o.second);
  EXPECT_EQ(o.second->status, "error");
  EXPECT_EQ(o.second->error, "internal_error");
  ::umount(P("doc").c_str());
  EXPECT_EQ(ReadFileOr(P("doc")), "one");
}

TEST_F(ReceiveMounts, AFullDiskIsAnErrorAndThePreviousVersionStays) {
  EndSession();
  ASSERT_EQ(::mount("tmpfs", share_.c_str(), "tmpfs", 0, "size=1m"), 0);
  StartSession();
  const std::string v1 = Bytes(100000, 1);
  EXPECT_EQ(Store(File("doc", v1), v1), "ok");
  const std::string big = Bytes(3 << 20, 2);
  PutOutcome o = Put(File("doc", big, 1700000500), big);
  Response last = o.second ? *o.second : o.first;
  EXPECT_EQ(last.error, "internal_error");
  EXPECT_EQ(ReadFileOr(P("doc")), v1);
  EndSession();
  ::umount(share_.c_str());
}

// Everything a peer names is hostile until checked: each of these is
// refused with a code, and the share stays exactly as it was.
TEST_F(Receive, HostileNamesAndNumbersAreRefusedAndChangeNothing) {
  ::mkdir((dir_ / "outside").c_str(), 0755);
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), P("link").c_str()), 0);
  ::mkdir(P("sub").c_str(), 0755);
  const Tree before = TreeOf(dir_.path());
  struct Case {
    const char* name;
    std::string path, file_name, snapshot;
    int64_t size;
    const char* code;
  } cases[] = {
      {"climbs out", "docs", "../x", "", 1, "permission_denied"},
      {"climbs out of a subfolder and further", "docs", "sub/../../x", "", 1, "permission_denied"},
      {"inner path climbs out", "docs/../outside", "x", "", 1, "permission_denied"},
      {"through a link to outside", "docs/link", "x", "", 1, "permission_denied"},
      {"empty name", "docs", "", "", 1, "permission_denied"},
      {"the share itself", "docs", ".", "", 1, "permission_denied"},
      {"metadata file", "docs", "_nv_meta.json", "", 1, "permission_denied"},
      {"metadata file of a subfolder", "docs/sub", "_nv_meta.json", "", 1, "permission_denied"},
      {"a partial name", "docs", "x.nv-partial", "", 1, "permission_denied"},
      {"into a snapshot", "docs/_nv_history_20240101-10h00m00s", "x", "", 1, "permission_denied"},
      {"NUL in the name", "docs", std::string("a\0b", 3), "", 1, "permission_denied"},
      {"snapshot name climbing", "docs", "x", "../../etc", 1, "permission_denied"},
      {"snapshot name not a stamp", "docs", "x", "_nv_history_tomorrow", 1, "permission_denied"},
      {"negative size", "docs", "x", "", -1, "internal_error"},
      {"size past 2^62", "docs", "x", "", (int64_t{1} << 62) + 1, "internal_error"},
      {"size past the disk", "docs", "x", "", int64_t{1} << 60, "internal_error"},
      {"unknown share", "nope", "x", "", 1, "share_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = File("x", "x");
    r.path = c.path;
    r.file_name = c.file_name;
    r.snapshot_name = c.snapshot;
    r.file_size = c.size;
    PutOutcome o = Put(r, "x");
    EXPECT_EQ(o.first.status, "error");
    EXPECT_EQ(o.first.error, c.code);
  }
  EndSession();
  Tree after = TreeOf(dir_.path());
  // Only the claim and format stamp of the admission may appear.
  after.erase("docs/_nv_meta.json");
  EXPECT_EQ(after, before);
}

TEST_F(Receive, ANameThatOnlyClimbsOutOfASubfolderIsAccepted) {
  ::mkdir(P("sub").c_str(), 0755);
  EXPECT_EQ(Store(File("sub/../ok.txt", "fine"), "fine"), "ok");
  EXPECT_EQ(ReadFileOr(P("ok.txt")), "fine");
}

TEST_F(Receive, EncryptionMustMatchTheShare) {
  Request plain = File("a", "x");
  Request enc = File("b", "x");
  enc.encrypted = true;
  EXPECT_EQ(Put(enc, "x").first.error, "share_not_encrypted");
  // The parameters themselves arrive as a plain file.
  EXPECT_EQ(Store(File("_nv_crypto.json", "{}"), "{}"), "ok");
  EXPECT_EQ(Put(plain, "x").first.error, "share_encrypted");
  EXPECT_EQ(Store(enc, "x"), "ok");
  Request dir = Req("put", "ABCDEFGHIJKLMNOP");
  dir.is_dir = true;
  EXPECT_EQ(Put(dir, {}).first.error, "share_encrypted");
  dir.enc_name = "c2VjcmV0";
  EXPECT_EQ(Put(dir, {}).first.status, "ok");
}

// A file where a folder was (and the reverse) is mirrored: the other kind
// goes into the snapshot (or away, without history) first.
TEST_F(Receive, AFileTurnedFolderAndBackIsMirrored) {
  for (bool history : {false, true}) {
    SCOPED_TRACE(history ? "with history" : "without history");
    Configure(history ? ShareConfig{.max_history_versions = 5, .max_history_mb = 100} : ShareConfig{});
    const std::string snap = history ? "_nv_history_20240101-10h00m00s" : "";
    const std::string name = history ? "h" : "n";
    Request f = File(name, "a file");
    f.snapshot_name = snap;
    EXPECT_EQ(Store(f, "a file"), "ok");
    Request d = Req("put", name);
    d.is_dir = true;
    d.snapshot_name = snap;
    EXPECT_EQ(Put(d, {}).first.status, "ok");
    struct stat st;
    ASSERT_EQ(::lstat(P(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    Request inner = File("in", "inside");
    inner.path = "docs/" + name;
    inner.snapshot_name = snap;
    EXPECT_EQ(Store(inner, "inside"), "ok");
    // And back to a file.
    Request f2 = File(name, "a file again", 1700000900);
    f2.snapshot_name = snap;
    EXPECT_EQ(Store(f2, "a file again"), "ok");
    EXPECT_EQ(ReadFileOr(P(name)), "a file again");
    if (history) {
      EXPECT_EQ(ReadFileOr(P(snap + "/" + name)), "a file") << "the first version archived is kept";
    }
  }
}

TEST_F(Receive, AMissingShareFolderIsNotRecreated) {
  Configure({.path = dir_ / "unmounted/disk"});
  PutOutcome o = Put(File("a", "x"), "x");
  EXPECT_EQ(o.first.error, "share_not_found");
  EXPECT_EQ(Folder("d").error, "share_not_found");
  EXPECT_EQ(ManifestOf({"a"}).answer.error, "share_not_found");
  EXPECT_FALSE(Exists(dir_ / "unmounted"));
}

TEST_F(Receive, ThirtyTwoConcurrentPutsIntoOneFolder) {
  Configure({.max_backup_mb = 100});
  std::vector<std::jthread> senders;
  std::atomic<int> ok{0};
  int64_t total = 0;
  for (int i = 0; i < 32; ++i) total += 1000 + i;
  for (int i = 0; i < 32; ++i) {
    senders.emplace_back([&, i] {
      const std::string data = Bytes(static_cast<size_t>(1000 + i), static_cast<uint8_t>(i));
      Request r = File(fmt::format("f{:02}", i), data);
      if (Store(r, data) == "ok") ++ok;
    });
  }
  senders.clear();
  EXPECT_EQ(ok.load(), 32);
  Response done = SyncDone();
  EXPECT_EQ(done.used_bytes, total);
  MetaDoc doc = ReadMetaDoc(share_);
  for (int i = 0; i < 32; ++i) {
    const std::string name = fmt::format("f{:02}", i);
    EXPECT_EQ(ReadFileOr(P(name)), Bytes(static_cast<size_t>(1000 + i), static_cast<uint8_t>(i))) << name;
    EXPECT_EQ(doc.entries[name].mode, "0644") << name;
  }
}

// Two requests that together exceed the quota cannot both pass, however
// they interleave.
TEST_F(Receive, ConcurrentPutsCannotTogetherPassAQuotaThatFitsOne) {
  Configure({.max_backup_mb = 1});
  std::atomic<int> ok{0}, refused{0};
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < 8; ++i) {
      senders.emplace_back([&, i] {
        const std::string data = Bytes(600000, static_cast<uint8_t>(i));
        std::string r = Store(File(fmt::format("q{}", i), data), data);
        if (r == "ok") ++ok;
        if (r == "error:quota_exceeded") ++refused;
      });
    }
  }
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

}  // namespace
}  // namespace nv::hosttest
