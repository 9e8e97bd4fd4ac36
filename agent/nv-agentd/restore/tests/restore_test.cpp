// restore-files and its neighbours on share folders of this machine, built
// by the test the way a host leaves them: the checks before anything is
// written, overwriting, snapshots, what is left alone, and damaged or
// foreign data.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.h"
#include "host/share_meta.h"
#include "host/tests/host_fixture.h"
#include "restore/restore.h"
#include "restore/tests/restore_rig.h"
#include "scheduler/clock.h"
#include "sharecrypto/share_crypto.h"
#include "testing/testing.h"

namespace nv {
namespace {

using hosttest::Bytes;
using hosttest::Differences;
using hosttest::Tree;
using hosttest::TreeOf;
using testing::ReadFileOr;
using testing::WriteFile;
namespace fs = std::filesystem;

// All times in these tests are offsets in seconds from kT0, and kOld sorts before kNew both by
// name and by the time written in the name.
constexpr int64_t kT0 = 1700000000;
constexpr const char* kOld = "_nv_history_20240101-10h00m00s";
constexpr const char* kNew = "_nv_history_20240201-10h00m00s";

// The quarter second is there so that a restore which drops the fraction of a file time is caught:
// kT0 must come back as kT0 * 1000000000 + 250000000 from MTimeNs.
Timestamp At(int64_t sec) { return Timestamp::FromUnix(sec, 250000000, 0); }

// Sets access and modification time alike, on a link itself and not its target. A failed ASSERT
// leaves only this helper, so the calling test carries on.
void SetTime(const std::string& path, const Timestamp& t) {
  timespec ts[2] = {{t.unix_sec, t.nsec}, {t.unix_sec, t.nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A missing file gives -1, which can't equal an expected time, so one comparison checks both
// presence and time.
int64_t MTimeNs(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// Compared before and after a restore, it tells a file left in place from one replaced by a new
// file of the same content; 0 stands for a missing file.
ino_t Inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each test builds its share on disk with Stored and ToBeDeleted, then calls the restore commands
// directly in this process. Share, work folder and agent home are separate temporary folders, so a
// test can point a destination at one of them and see which check answers.
class RestoreFiles : public ::testing::Test {
 protected:
  // A stored file with its record in the folder's document (in `layer`,
  // "" for the share root, else a snapshot folder name).
  void Stored(const std::string& layer, const std::string& rel, const std::string& data, int64_t sec,
              unsigned mode = 0644) {
    const std::string base = layer.empty() ? share_.path() : share_ / layer;
    const std::string path = base + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, data);
    // Set after the write, which would otherwise leave the current time. The record below takes
    // the same At(sec), so the file and its record agree.
    SetTime(path, At(sec));
    const std::string folder = fs::path(path).parent_path();
    // The document is read, extended and written back so that records of files stored earlier in
    // the same folder survive. Entries are keyed by the bare file name: "keep/k.txt" becomes
    // "k.txt" in the document of keep.
    MetaDoc d = ReadMetaDoc(folder);
    d.entries[fs::path(rel).filename()] = FileMeta{.mode = FormatMode(mode), .source_os = "linux", .mod_time = At(sec)};
    ASSERT_TRUE(WriteMetaDoc(folder, d));
  }
  // The list names what was added after the snapshot's state and so must be missing when that
  // state is rebuilt. ThreeRuns stores a file in the layer first, which creates the snapshot
  // folder.
  void ToBeDeleted(const std::string& layer, const std::string& json) { WriteFile(share_ / (layer + "/_nv_tobedeleted.json"), json); }

  // Three runs' worth of share: after run 1 a.txt is "A0" and old.txt
  // exists; run 2 changed a.txt, deleted old.txt and added new.txt (its
  // snapshot kOld); run 3 changed a.txt again and added newer.txt and the
  // folder added/ (snapshot kNew).
  void ThreeRuns() {
    // A snapshot holds only what a later run replaced or deleted, so a past state is put together
    // from layers. For kOld, a.txt is "A0" from kOld itself, ahead of "A1" in kNew and "A2" in the
    // root; keep/k.txt never changed and comes from the root; new.txt, newer.txt and added drop
    // out through the two lists together.
    Stored("", "a.txt", "A2", kT0 + 30);
    Stored("", "new.txt", "N", kT0 + 20);
    Stored("", "newer.txt", "NN", kT0 + 30);
    Stored("", "added/inside.txt", "I", kT0 + 30);
    Stored("", "keep/k.txt", "K", kT0 + 10);
    Stored(kOld, "a.txt", "A0", kT0 + 10);
    Stored(kOld, "old.txt", "O", kT0 + 10);
    ToBeDeleted(kOld, R"(["new.txt"])");
    Stored(kNew, "a.txt", "A1", kT0 + 20);
    ToBeDeleted(kNew, R"(["added","newer.txt"])");
  }

  // Defaults go in only where the key is absent, not where it is empty, so a test can pass an
  // empty local_dest and reach the check for it.
  Result<Json> Restore(Json p) {
    if (!p.contains("local_path")) p["local_path"] = share_.path();
    if (!p.contains("local_dest")) p["local_dest"] = dest_;
    return restores_.RestoreFiles(p);
  }
  // Gives the issue code if the error carries one, else its message, so one table of cases can
  // expect either kind.
  std::string Code(const Result<Json>& r) {
    if (r) return "ok";
    auto i = IssueOf(r.error());
    return i ? i->code : r.error().message();
  }

  // Declaration order matters: the references below bind to parts of rig_, and dest_ is built from
  // work_, so both must come first. dest_ is only a path here; no folder is created for it.
  testing::TempDir share_, work_;
  testing::RestoreRig rig_;
  testing::TempDir& home_ = rig_.home;
  std::unique_ptr<ConfigStore>& store_ = rig_.store;
  PeerSessions& sessions_ = rig_.sessions;
  Restores& restores_ = rig_.restores;
  std::string dest_ = work_ / "dest";
};

TEST_F(RestoreFiles, ProgressBeforeAnyRestore) {
  // The whole object is compared, so an extra field such as a total would fail the test too.
  EXPECT_EQ(restores_.Progress(), Json::parse(R"({"active":false,"done_bytes":0})"));
}

TEST_F(RestoreFiles, DestinationChecksComeBeforeAnyWrite) {
  Stored("", "a.txt", "A", kT0);
  MUST(store_->Update([&](AgentConfig& c) -> Result<void> {
    // The share is configured with the server disabled and its folder is never created, yet a
    // destination in it must still be refused: the check goes by the configured path.
    c.server = ServerConfig{.enabled = false, .shares = {{.name = "hosted", .path = work_ / "hosted"}}};
    return {};
  }));
  fs::create_directories(work_ / "full");
  WriteFile(work_ / "full/.DS_Store", "");
  WriteFile(work_ / "full/mine.txt", "mine");
  // Holds nothing but files that systems create by themselves, which counts as empty; in "full" it
  // is mine.txt that makes the difference.
  fs::create_directories(work_ / "system-only");
  WriteFile(work_ / "system-only/desktop.ini", "");
  WriteFile(work_ / "system-only/Thumbs.db", "");
  struct Case {
    std::string dest;
    std::string code;
  };
  // Overlap is refused in both directions: the source or hosted folder itself, a folder inside it,
  // or one that contains it. work_ also holds other files, so its expected code shows that the
  // share check answers before the check for an empty folder.
  const Case cases[] = {
      {"", "local_dest required"},
      {"relative/dest", "local_dest must be an absolute path: \"relative/dest\""},
      {share_.path(), "restore_into_source"},
      {share_ / "inside", "restore_into_source"},
      {fs::path(share_.path()).parent_path(), "restore_into_source"},
      {work_ / "hosted/sub", "restore_into_share"},
      {work_.path(), "restore_into_share"},
      {home_ / "inside-agent", "restore_into_agent"},
      {work_ / "full", "restore_dest_not_empty"},
      {work_ / "system-only", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    // Taken anew for each case, so that a refusal is measured against the state just before it.
    // The agent's home lies outside work_ and needs its own check below.
    Tree before = TreeOf(work_.path());
    auto r = Restore({{"local_dest", c.dest}});
    EXPECT_EQ(Code(r), c.code) << (r ? "" : r.error().message());
    if (c.code != "ok") {
      EXPECT_EQ(Differences(TreeOf(work_.path()), before), "");
      EXPECT_FALSE(testing::Exists(home_ / "inside-agent"));
    }
  }
  EXPECT_EQ(ReadFileOr(work_ / "system-only/a.txt"), "A");
}

TEST_F(RestoreFiles, OverwriteKeepsEqualFilesReplacesOthersAndLeavesTheRestAlone) {
  Stored("", "same.txt", "same", kT0);
  Stored("", "differs.txt", "backup", kT0);
  Stored("", "sub/deep.txt", "deep", kT0);
  fs::create_directories(dest_ + "/sub");
  WriteFile(dest_ + "/same.txt", "same");
  SetTime(dest_ + "/same.txt", At(kT0));
  WriteFile(dest_ + "/differs.txt", "local!");  // same size, other bytes and time
  WriteFile(dest_ + "/mine.txt", "only here");
  const ino_t same_inode = Inode(dest_ + "/same.txt");

  // Without overwrite, a folder with content is refused as a whole, even though one file in it
  // already matches the backup.
  EXPECT_EQ(Code(Restore({})), "restore_dest_not_empty");
  EXPECT_EQ(ReadFileOr(dest_ + "/differs.txt"), "local!");

  auto r = Restore({{"overwrite", true}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Inode(dest_ + "/same.txt"), same_inode) << "an identical file is not downloaded again";
  EXPECT_EQ(ReadFileOr(dest_ + "/differs.txt"), "backup");
  EXPECT_EQ(MTimeNs(dest_ + "/differs.txt"), kT0 * 1000000000LL + 250000000);
  EXPECT_EQ(ReadFileOr(dest_ + "/sub/deep.txt"), "deep");
  EXPECT_EQ(ReadFileOr(dest_ + "/mine.txt"), "only here");
  Json p = restores_.Progress();
  EXPECT_FALSE(p["active"].get<bool>());
  // same.txt is 4 bytes, differs.txt 6 and sub/deep.txt 4, which makes 14 bytes in 3 files;
  // mine.txt isn't in the backup and doesn't count.
  EXPECT_EQ(p["done_bytes"], 4 + 6 + 4) << "identical files count as done";
  EXPECT_EQ(p["total_bytes"], 4 + 6 + 4);
  EXPECT_EQ(p["done_files"], 3);
}

TEST_F(RestoreFiles, SnapshotsGiveTheStateOfTheirTime) {
  ThreeRuns();
  // State after run 2: a.txt A1, new.txt; not newer.txt, not added/, not old.txt.
  ASSERT_TRUE(Restore({{"snapshot_name", kNew}, {"local_dest", work_ / "s2"}}));
  Tree s2 = TreeOf(work_ / "s2");
  EXPECT_EQ(ReadFileOr(work_ / "s2/a.txt"), "A1");
  // The time must come from the snapshot's record (kT0 + 20), not from the newer copy in the share
  // root (kT0 + 30).
  EXPECT_EQ(MTimeNs(work_ / "s2/a.txt"), (kT0 + 20) * 1000000000LL + 250000000);
  EXPECT_TRUE(s2.contains("new.txt") && s2.contains("keep/k.txt"));
  // old.txt does exist in kOld, but that layer is older than the target and must not be searched:
  // run 2 had already deleted the file.
  EXPECT_FALSE(s2.contains("newer.txt") || s2.contains("added") || s2.contains("old.txt")) << Differences(s2, {});
  // After run 1: a.txt A0, old.txt; new.txt too was added later.
  ASSERT_TRUE(Restore({{"snapshot_name", kOld}, {"local_dest", work_ / "s1"}}));
  Tree s1 = TreeOf(work_ / "s1");
  EXPECT_EQ(ReadFileOr(work_ / "s1/a.txt"), "A0");
  EXPECT_EQ(ReadFileOr(work_ / "s1/old.txt"), "O");
  // newer.txt is listed only in kNew, so this holds only if the lists of snapshots later than the
  // target are applied as well.
  EXPECT_FALSE(s1.contains("new.txt") || s1.contains("newer.txt"));

  // Nothing selected into a folder that already holds a file created after
  // the target: the restore writes the target's state and removes nothing.
  fs::create_directories(work_ / "s2b");
  WriteFile(work_ / "s2b/newer.txt", "local copy");
  ASSERT_TRUE(Restore({{"snapshot_name", kNew}, {"local_dest", work_ / "s2b"}, {"overwrite", true}}));
  EXPECT_EQ(ReadFileOr(work_ / "s2b/newer.txt"), "local copy");
  EXPECT_EQ(ReadFileOr(work_ / "s2b/a.txt"), "A1");
}

TEST_F(RestoreFiles, SelectedFilesMustExistAtTheTarget) {
  ThreeRuns();
  struct Case {
    Json request;
    std::string error;
  };
  const Case cases[] = {
      // Only in a snapshot older than the target.
      {{{"snapshot_name", kNew}, {"paths", {"old.txt"}}}, "file not found: old.txt"},
      {{{"paths", {"old.txt"}}}, "file not found: old.txt"},
      {{{"snapshot_name", kOld}, {"paths", {"newer.txt"}}}, "file not found: newer.txt"},
      {{{"snapshot_name", kNew}, {"dirs", {"added"}}}, "folder not found: added"},
      // Pruned meanwhile: never the oldest state instead.
      {{{"snapshot_name", "_nv_history_20230101-10h00m00s"}}, "snapshot not found: _nv_history_20230101-10h00m00s"},
      {{{"paths", {"../outside"}}}, "invalid payload: invalid path \"../outside\""},
      {{{"dirs", {"a/./b"}}}, "invalid payload: invalid path \"a/./b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    auto r = Restore(c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The cases share one destination. An empty folder there is accepted, a file in it is not.
    EXPECT_FALSE(testing::Exists(dest_) && !fs::is_empty(dest_)) << "nothing written";
  }
  // The same old.txt that was refused above is found once the target is the snapshot that holds
  // it.
  auto r = Restore({{"snapshot_name", kOld}, {"paths", {"old.txt", "a.txt"}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadFileOr(dest_ + "/a.txt"), "A0");
  EXPECT_EQ(ReadFileOr(dest_ + "/old.txt"), "O");
}

TEST_F(RestoreFiles, OneFileLeavesItsSiblingsAndFolderTimesAlone) {
  Stored("", "docs/a.txt", "A", kT0);
  Stored("", "docs/b.txt", "B", kT0);
  fs::create_directories(dest_ + "/docs");
  WriteFile(dest_ + "/docs/b.txt", "B");  // same size as the backup, newer
  SetTime(dest_ + "/docs/b.txt", At(kT0 + 999));
  // The sibling's time differs from the backup's, so a restore that went beyond the selected path
  // would show by setting it back to kT0.
  const int64_t sibling = MTimeNs(dest_ + "/docs/b.txt");
  ASSERT_TRUE(Restore({{"paths", {"docs/a.txt"}}, {"overwrite", true}}));
  EXPECT_EQ(ReadFileOr(dest_ + "/docs/a.txt"), "A");
  EXPECT_EQ(MTimeNs(dest_ + "/docs/a.txt"), kT0 * 1000000000LL + 250000000);
  EXPECT_EQ(MTimeNs(dest_ + "/docs/b.txt"), sibling);
}

TEST_F(RestoreFiles, EncryptedShares) {
  // The pair is the configuration, which goes into the share, and the key, which stays with the
  // test to seal files as a backup would.
  auto made = MUST(crypto::NewCryptoConfig("right"));
  WriteFile(share_ / "_nv_crypto.json", made.first.Marshal());
  const auto& key = made.second;
  // good.bin: two chunks; cut.bin: three chunks stored cut after the first.
  auto store = [&](const std::string& name, const std::string& plain, std::optional<size_t> cut) {
    // The stored file and its record both go by the token; the readable name survives only
    // encrypted, in enc_name. The time t is used for the sealed version, the file and the record,
    // so that all three agree.
    const std::string token = crypto::RelPathToken(key.span(), name);
    const Timestamp t = At(kT0);
    SpanReader in(plain);
    BytesWriter out;
    ASSERT_TRUE(crypto::EncryptFileFrom(key.span(), name, crypto::SourceVersion(plain.size(), t.unix_sec, t.nsec),
                                        in, out, 0));
    std::string sealed(out.bytes().begin(), out.bytes().end());
    if (cut) sealed.resize(*cut);
    WriteFile(share_ / token, sealed);
    SetTime(share_ / token, t);
    MetaDoc d = ReadMetaDoc(share_.path());
    d.entries[token] = FileMeta{.mode = "0644", .source_os = "linux", .mod_time = t,
                                .enc_name = MUST(crypto::EncryptName(key.span(), name, name))};
    ASSERT_TRUE(WriteMetaDoc(share_.path(), d));
  };
  store("good.bin", Bytes(100000, 1), std::nullopt);
  // Keeps 12 + 65552 = 65564 bytes of the sealed file, so the first chunk is whole and decryption
  // fails only after some data has been read.
  store("cut.bin", Bytes(200000, 2), 12 + 65552);

  EXPECT_EQ(Code(Restore({{"paths", {"good.bin"}}})), "passphrase_required");
  EXPECT_EQ(Code(Restore({{"paths", {"good.bin"}}, {"passphrase", "wrong"}})), "wrong_passphrase");
  EXPECT_FALSE(testing::Exists(dest_ + "/good.bin"));
  // Succeeds without overwrite, which also shows that the two refused attempts left no content in
  // the destination.
  ASSERT_TRUE(Restore({{"paths", {"good.bin"}}, {"passphrase", "right"}}));
  EXPECT_EQ(ReadFileOr(dest_ + "/good.bin"), Bytes(100000, 1));

  // The previous local copy stays, and no partial file is left behind.
  WriteFile(dest_ + "/cut.bin", "previous");
  auto r = Restore({{"paths", {"cut.bin"}}, {"passphrase", "right"}, {"overwrite", true}});
  ASSERT_FALSE(r);
  // The error must name the file as the user knows it, not by its token.
  EXPECT_NE(r.error().message().find("cut.bin"), std::string::npos) << r.error().message();
  EXPECT_EQ(ReadFileOr(dest_ + "/cut.bin"), "previous");
  for (const auto& e : fs::directory_iterator(dest_)) EXPECT_FALSE(e.path().string().ends_with(".nv-partial"));
}

TEST_F(RestoreFiles, AShareOfANewerFormatIsRefused) {
  Stored("", "a.txt", "A", kT0);
  // Only the two version fields change and a.txt keeps its valid record, so the refusal can come
  // from nothing but the format. Browsing must refuse as restoring does.
  MetaDoc root = ReadMetaDoc(share_.path());
  root.format = 2;
  root.min_reader = 2;
  ASSERT_TRUE(WriteMetaDoc(share_.path(), root));
  EXPECT_EQ(Code(Restore({})), "data_too_new");
  EXPECT_EQ(Code(restores_.BrowseRemote(Json{{"local_path", share_.path()}})), "data_too_new");
  EXPECT_FALSE(testing::Exists(dest_ + "/a.txt"));
}

TEST_F(RestoreFiles, BrowsingAsItIsAndAsItWas) {
  ThreeRuns();
  // Marks folders with a slash and sorts, so the checks cover names and kinds but not the order of
  // the listing.
  auto names = [&](const Json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing) out.push_back(e["name"].get<std::string>() + (e["is_dir"].get<bool>() ? "/" : ""));
    std::ranges::sort(out);
    return out;
  };
  auto now = MUST(restores_.BrowseRemote(Json{{"local_path", share_.path()}}));
  EXPECT_EQ(names(now), (std::vector<std::string>{"a.txt", "added/", "keep/", "new.txt", "newer.txt"}));
  // An empty path and "/" both mean the share root. The listing must match what a restore of kNew
  // writes: newer.txt and added/ are left out.
  for (const char* path : {"", "/"}) {
    auto then = MUST(restores_.BrowseRemote(Json{{"local_path", share_.path()}, {"snapshot_name", kNew}, {"path", path}}));
    EXPECT_EQ(names(then), (std::vector<std::string>{"a.txt", "keep/", "new.txt"}));
  }
  // kOld has no keep folder of its own, so the listing has to fall through to the share root; the
  // trailing slash in the path is accepted.
  auto keep = MUST(restores_.BrowseRemote(Json{{"local_path", share_.path()}, {"snapshot_name", kOld}, {"path", "keep/"}}));
  EXPECT_EQ(names(keep), (std::vector<std::string>{"k.txt"}));
  auto snaps = MUST(restores_.ListSnapshots(Json{{"local_path", share_.path()}}));
  ASSERT_EQ(snaps.size(), 2u);
  // Snapshots are listed newest first.
  EXPECT_EQ(snaps[0]["name"], kNew);
  EXPECT_EQ(snaps[1]["name"], kOld);
}

}  // namespace
}  // namespace nv
