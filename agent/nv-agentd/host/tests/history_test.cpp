// Snapshot folders: names, archiving, the lists of added entries, listing
// and pruning.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "host/history.h"
#include "host/meta_cache.h"
#include "p2p/tests/p2p_quic_testutil.h"
#include "testing/testing.h"

namespace nv {
namespace {

using testing::Exists;
using testing::ReadFileOr;
using testing::WriteFile;

// Each rejected name breaks one rule: a real calendar date, an hour below 24, the closing "s",
// digits only, a stamp after the prefix, the prefix itself, and nothing after the stamp.
TEST(History, SnapshotNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"_nv_history_20240131-14h05m09s", true},
      {"_nv_history_20240229-23h59m59s", true},
      {"_nv_history_20230229-10h00m00s", false},  // no 29 February that year
      {"_nv_history_20240131-24h00m00s", false},
      {"_nv_history_20240131-14h05m09", false},
      {"_nv_history_2024013a-14h05m09s", false},
      {"_nv_history_", false},
      {"history_20240131-14h05m09s", false},
      {"_nv_history_20240131-14h05m09s/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSnapshotName(c.name), c.valid) << c.name;
  // The stamp holds whole seconds, so the .75 is lost on the way and only unix_sec is compared.
  const Timestamp t = MUST(ParseRFC3339("2024-01-31T14:05:09.75Z"));
  auto back = ParseSnapshotStamp(SnapshotStamp(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->unix_sec, t.unix_sec) << "local time both ways, to the second";
}

class HistoryFiles : public ::testing::Test {
 protected:
  // The share comes first: mkdir makes one level only, and the snapshot folder lies inside it.
  void SetUp() override {
    ::mkdir(share_.c_str(), 0755);
    ::mkdir(snap_.c_str(), 0755);
  }
  // Order matters here: members are initialised as declared, share_ is built from dir_ and snap_
  // from share_.
  testing::TempDir dir_;
  std::string share_ = dir_ / "share";
  std::string snap_ = share_ + "/_nv_history_20240101-10h00m00s";
  MetaCache meta_;
};

TEST_F(HistoryFiles, AFileReplacedTwiceKeepsItsFirstArchivedVersion) {
  ::mkdir((share_ + "/d").c_str(), 0755);
  WriteFile(share_ + "/d/f", "v1");
  // The folder on disk was made with 0755, so the 0700 expected in the snapshot can only come from
  // this metadata record.
  ASSERT_TRUE(UpdateMeta(meta_, share_, "d", FileMeta{.mode = "0700", .source_os = "linux"}));
  ASSERT_TRUE(CopyToSnapshot(meta_, share_, share_ + "/d/f", snap_));
  WriteFile(share_ + "/d/f", "v2");
  // The second copy must succeed without overwriting: the snapshot keeps the state from before the
  // first replacement, "v1", not the later "v2".
  ASSERT_TRUE(CopyToSnapshot(meta_, share_, share_ + "/d/f", snap_));
  EXPECT_EQ(ReadFileOr(snap_ + "/d/f"), "v1");
  EXPECT_EQ(meta_.Get(snap_)->entries["d"].mode, "0700");
  EXPECT_FALSE(Exists(snap_ + "/d/f.nv-partial"));
  // Unchanged (same size, not older): nothing to archive.
  struct stat st;
  ::stat((share_ + "/d/g").c_str(), &st);
  WriteFile(share_ + "/d/g", "same");
  ::stat((share_ + "/d/g").c_str(), &st);
  // The time and size passed are the file's own ("same" is 4 bytes), so the call succeeds and
  // leaves no copy in the snapshot.
  ASSERT_TRUE(ArchiveFile(meta_, share_, share_ + "/d/g",
                          Timestamp::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)), 4, snap_));
  EXPECT_FALSE(Exists(snap_ + "/d/g"));
}

TEST_F(HistoryFiles, ADeletedFolderMergesIntoOneAlreadyInTheSnapshot) {
  ::mkdir((share_ + "/d").c_str(), 0755);
  WriteFile(share_ + "/d/old", "share's old");
  WriteFile(share_ + "/d/new", "new");
  ::mkdir((snap_ + "/d").c_str(), 0755);
  // Both sides hold "old" with different contents, which shows who wins: the snapshot's copy stays
  // and the share's is dropped with its folder.
  WriteFile(snap_ + "/d/old", "snapshot's old");
  ASSERT_TRUE(MoveDirToSnapshot(meta_, share_, share_ + "/d", snap_, "d"));
  EXPECT_FALSE(Exists(share_ + "/d"));
  EXPECT_EQ(ReadFileOr(snap_ + "/d/old"), "snapshot's old");
  EXPECT_EQ(ReadFileOr(snap_ + "/d/new"), "new");
}

TEST_F(HistoryFiles, ToBeDeletedListsAreSortedUnions) {
  // Keys are folders relative to the snapshot, "" being its root. Nothing here creates x/y
  // beforehand, so the write has to.
  ASSERT_TRUE(WriteToBeDeleted(snap_, {{"", {"b", "a"}}, {"x/y", {"c"}}}));
  // {b, a} joined with {c, a} gives a, b, c, with "a" once. x/y is absent from this call, so its
  // list must stay as it was.
  ASSERT_TRUE(WriteToBeDeleted(snap_, {{"", {"c", "a"}}}));
  EXPECT_EQ(ReadFileOr(snap_ + "/_nv_tobedeleted.json"), R"(["a","b","c"])");
  EXPECT_EQ(ReadFileOr(snap_ + "/x/y/_nv_tobedeleted.json"), R"(["c"])");
}

// Snapshots named a, b, c, d from oldest to newest, one MiB each.
class Pruning : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(share_.c_str(), 0755);
    for (const auto& n : names_) {
      ::mkdir((share_ + "/" + n).c_str(), 0755);
      WriteFile(share_ + "/" + n + "/f", std::string(1 << 20, 'x'));
    }
    ::mkdir((share_ + "/_nv_history_garbage").c_str(), 0755);
  }
  // Gives the last two characters of each surviving name, such as "1s", from oldest to newest.
  std::vector<std::string> Left() {
    std::vector<std::string> out;
    for (const auto& n : names_)
      if (Exists(share_ + "/" + n)) out.push_back(n.substr(n.size() - 2));
    return out;
  }
  testing::TempDir dir_;
  std::string share_ = dir_ / "share";
  std::vector<std::string> names_ = {"_nv_history_20240101-10h00m01s", "_nv_history_20240101-10h00m02s",
                                     "_nv_history_20240101-10h00m03s", "_nv_history_20240101-10h00m04s"};
};

TEST_F(Pruning, ByCountBySizeAndNeverTheKeptOnes) {
  struct Case {
    const char* name;
    // Both limits apply, and 100 MiB or 10 versions is too high to matter here. Four snapshots of
    // 1 MiB against a limit of 2 MiB lose "1s" and "2s".
    int64_t versions, mb;
    // A kept name is passed over and the next oldest goes instead, even if the total then stays
    // above the limit. With versions at 0 it protects nothing.
    std::set<std::string> keep;
    std::vector<std::string> left;
  } cases[] = {
      {"count 3: the oldest goes", 3, 100, {}, {"2s", "3s", "4s"}},
      {"count 3, oldest kept: the next goes", 3, 100, {"_nv_history_20240101-10h00m01s"}, {"1s", "3s", "4s"}},
      {"2 MiB: two go", 10, 2, {}, {"3s", "4s"}},
      {"1 MiB with every one kept", 10, 1, {names_[0], names_[1], names_[2], names_[3]}, {"1s", "2s", "3s", "4s"}},
      {"history off: all go", 0, 100, {names_[0]}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the snapshots the previous case pruned; mkdir on those still there just fails, and
    // the files are rewritten.
    SetUp();
    p2p::testutil::LogCapture log;
    PruneHistory(ShareConfig{.name = "docs", .path = share_, .max_history_versions = c.versions, .max_history_mb = c.mb},
                 c.keep);
    EXPECT_EQ(Left(), c.left);
    EXPECT_TRUE(Exists(share_ + "/_nv_history_garbage")) << "not a snapshot: never pruned";
    // A deletion line is expected only if a limit removed something, so the case with all four
    // kept and the one with history off are left out.
    if (c.versions > 0 && c.left.size() < 4) {
      EXPECT_NE(log.text().find("[history] Deleting snapshot _nv_history_"), std::string::npos) << log.text();
    }
  }
}

TEST_F(Pruning, ListingIsNewestFirstWithCounts) {
  // Two more bytes in the second oldest snapshot, which is list[2] when the newest comes first: 2
  // files, 1048578 bytes.
  WriteFile(share_ + "/" + names_[1] + "/_nv_meta.json", "{}");
  auto list = MUST(ListSnapshotsAt(share_));
  // The share holds five folders, but the one without a valid stamp is not listed.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, names_[3]);
  EXPECT_EQ(list[3].name, names_[0]);
  EXPECT_EQ(list[2].file_count, 2) << "share-internal files count";
  EXPECT_EQ(list[2].size_bytes, (1 << 20) + 2);
  // A missing share folder is a failure, not an empty list.
  EXPECT_FALSE(ListSnapshotsAt(dir_ / "missing"));
  EXPECT_EQ(FormatHistorySize(1023), "1023 o");
  // Units step by 1024: 1536 / 1024 = 1.5, while 1023 is still shown in bytes.
  EXPECT_EQ(FormatHistorySize(1536), "1.5 Ko");
  EXPECT_EQ(FormatHistorySize(3 << 20), "3.0 Mo");
}

}  // namespace
}  // namespace nv
