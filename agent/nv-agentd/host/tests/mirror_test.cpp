// Backup runs as the host sees them: the manifest that mirrors the sender's
// listing (deleting or archiving what it lacks), the index it answers with,
// "sync_done", and whole runs of puts between them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/history.h"
#include "host/mirror.h"
#include "host/share_meta.h"
#include "host/tests/host_fixture.h"

namespace nv::hosttest {
namespace {

using Mirror = HostFixture;
using testing::Exists;
using testing::ReadFileOr;
using testing::WriteFile;

void Age(const std::string& path, int64_t days) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - days * 86400;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

TEST_F(Mirror, FirstRunIntoAnEmptyShare) {
  Configure({.max_history_versions = 3, .max_history_mb = 10});
  const int64_t before = ::time(nullptr);
  ManifestOutcome m = ManifestOf({"a.txt", "sub", "sub/b.txt"});
  EXPECT_EQ(m.answer.status, "ok");
  EXPECT_EQ(m.answer.file_size, 0) << "empty index";
  EXPECT_TRUE(m.index.files.empty());
  ASSERT_TRUE(ValidSnapshotName(m.answer.file_name)) << m.answer.file_name;
  auto t = ParseSnapshotStamp(m.answer.file_name.substr(kSnapshotPrefix.size()));
  EXPECT_GE(t->unix_sec, before - 2);
  EXPECT_LE(t->unix_sec, before);
  EXPECT_FALSE(Exists(P(m.answer.file_name))) << "nothing examined: no lists";
}

// The index's keys are in the order of their bytes whatever the order of
// the walk ("a-b" before "a/…"), escaped as the rest of the system writes
// JSON: the same text as the index encoded from a map.
TEST_F(Mirror, TheIndexIsSortedAndEscapedWhateverTheWalkOrder) {
  EXPECT_EQ(Folder("a").status, "ok");
  Request inner = File("c<&>", "c");
  inner.path = "docs/a";
  EXPECT_EQ(Store(inner, "c"), "ok");
  for (const char* f : {"a-b", "a.txt", "B", "\xc3\xa9"}) EXPECT_EQ(Store(File(f, f), f), "ok");
  EXPECT_EQ(SyncDone().status, "ok");
  ManifestOutcome m = ManifestOf({"a", "a/c<&>", "a-b", "a.txt", "B", "\xc3\xa9"});
  ASSERT_EQ(m.index.files.size(), 6u) << m.index_text;
  EXPECT_EQ(m.index_text, EncodeManifestIndex(m.index));
  EXPECT_NE(m.index_text.find("a/c\\u003c\\u0026\\u003e"), std::string::npos) << m.index_text;
  EXPECT_LT(m.index_text.find("\"a-b\""), m.index_text.find("\"a/c"));
}

// A share may be configured through a link to its folder: the walk follows
// that one link, so the index holds what is stored and nothing is resent.
TEST_F(Mirror, AShareReachedThroughALinkIsWalked) {
  EXPECT_EQ(Store(File("kept.txt", "kept"), "kept"), "ok");
  EXPECT_EQ(SyncDone().status, "ok");
  const std::string alias = dir_ / "alias";
  ASSERT_EQ(::symlink(share_.c_str(), alias.c_str()), 0);
  Configure({.path = alias});
  ManifestOutcome m = ManifestOf({"kept.txt"});
  EXPECT_EQ(m.answer.status, "ok");
  EXPECT_EQ(m.index.files.size(), 1u) << m.index_text;
  EXPECT_EQ(m.index.files["kept.txt"].size, 4);
}

// The source lost a folder with two files and one file: with history they
// move into the run snapshot (the folder whole), without they are deleted.
TEST_F(Mirror, WhatTheSourceLostIsArchivedOrDeleted) {
  for (bool history : {true, false}) {
    SCOPED_TRACE(history ? "history" : "no history");
    EndSession();
    std::filesystem::remove_all(share_);
    ::mkdir(share_.c_str(), 0755);
    StartSession();
    Configure(history ? ShareConfig{.max_history_versions = 3, .max_history_mb = 10} : ShareConfig{});
    EXPECT_EQ(Folder("gone").status, "ok");
    for (const char* f : {"x", "y"}) {
      Request r = File(f, f);
      r.path = "docs/gone";
      EXPECT_EQ(Store(r, f), "ok");
    }
    EXPECT_EQ(Store(File("keep.txt", "keep"), "keep"), "ok");
    EXPECT_EQ(Store(File("lost.txt", "lost"), "lost"), "ok");
    EXPECT_EQ(SyncDone().status, "ok");

    ManifestOutcome m = ManifestOf({"keep.txt", "new.txt"});
    EXPECT_EQ(m.answer.status, "ok");
    ASSERT_EQ(m.index.files.size(), 1u);
    const IndexEntry& k = m.index.files["keep.txt"];
    EXPECT_EQ(k.size, 4);
    EXPECT_EQ(k.mod_time.unix_sec, 1700000000);
    EXPECT_EQ(k.mode, "0644");
    EXPECT_FALSE(Exists(P("gone")));
    EXPECT_FALSE(Exists(P("lost.txt")));
    const std::string snap = P(m.answer.file_name);
    EXPECT_EQ(Exists(snap), history);
    if (history) {
      EXPECT_EQ(ReadFileOr(snap + "/gone/x"), "x");
      EXPECT_EQ(ReadFileOr(snap + "/gone/y"), "y");
      EXPECT_EQ(ReadFileOr(snap + "/lost.txt"), "lost");
      EXPECT_EQ(ReadFileOr(snap + "/_nv_tobedeleted.json"), R"(["new.txt"])");
    }
    EXPECT_EQ(SyncDone().status, "ok");
    MetaDoc root = ReadMetaDoc(share_);
    EXPECT_FALSE(root.entries.contains("gone"));
    EXPECT_FALSE(root.entries.contains("lost.txt"));
    EXPECT_TRUE(root.entries.contains("keep.txt"));
    if (history) {
      EXPECT_EQ(ReadMetaDoc(snap).entries["gone"].mode, "0755") << "the records travel with what is archived";
      EXPECT_EQ(ReadMetaDoc(snap).entries["lost.txt"].mode, "0644");
    }
  }
}

TEST_F(Mirror, StalePartialsAreSweptAfterSevenDays) {
  WriteFile(P("old.bin.nv-partial"), "old");
  WriteFile(P("recent.bin.nv-partial"), "recent");
  Age(P("old.bin.nv-partial"), 8);
  Age(P("recent.bin.nv-partial"), 6);
  EXPECT_EQ(ManifestOf({}).answer.status, "ok");
  EXPECT_FALSE(Exists(P("old.bin.nv-partial")));
  EXPECT_TRUE(Exists(P("recent.bin.nv-partial")));
}

TEST_F(Mirror, AnEncryptedShareRefusesAPlainListingBeforeDeletingAnything) {
  WriteFile(P("_nv_crypto.json"), "{}");
  WriteFile(P("ABCDEFGHIJKLMNOP"), "sealed");
  const Tree before = TreeOf(share_);
  EXPECT_EQ(ManifestOf({"ABCDEFGHIJKLMNOP", "QRSTUVWXYZ234567/plain.txt"}).answer.error, "share_encrypted");
  EndSession();
  Tree after = TreeOf(share_);
  after.erase("_nv_meta.json");
  EXPECT_EQ(after, before);
  StartSession();
  EXPECT_EQ(ManifestOf({"ABCDEFGHIJKLMNOP", "QRSTUVWXYZ234567"}).answer.status, "ok");
}

TEST_F(Mirror, SourceBytesUpToTheQuotaAreAccepted) {
  Configure({.max_backup_mb = 1});
  EXPECT_EQ(ManifestOf({}, "", 1048576).answer.status, "ok");
  Response r = ManifestOf({}, "", 1048577).answer;
  EXPECT_EQ(r.error, "quota_exceeded");
  EXPECT_EQ(r.quota_bytes, 1048576);
}

// Shares written by a newer agent, and root documents that cannot be read,
// are refused and left exactly as they are.
TEST_F(Mirror, FormatAndUnreadableRootDocuments) {
  struct Case {
    const char* name;
    std::string root;
    const char* code;
  } cases[] = {
      {"format 2", R"({"entries":{},"format":2,"min_reader":1})", "share_too_new"},
      {"min_reader 2 only", R"({"entries":{},"format":1,"min_reader":2})", ""},
      {"garbage", "{not json", "internal_error"},
      {"an array", "[1,2,3]", "internal_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndSession();
    WriteFile(P("_nv_meta.json"), c.root);
    StartSession();
    Response r = ManifestOf({}).answer;
    EXPECT_EQ(r.error, c.code);
    if (*c.code) {
      EXPECT_EQ(Put(File("a", "x"), "x").first.error, c.code);
      EXPECT_EQ(SyncDone().error, c.code);
      EndSession();
      EXPECT_EQ(ReadFileOr(P("_nv_meta.json")), c.root) << "left as it was";
      StartSession();
    }
  }
}

TEST_F(Mirror, OwnershipIsClaimedOnceAndDefended) {
  struct Case {
    const char* name;
    std::string root;  // the owner fields of the root document
    std::string instance;
    bool force;
    const char* code;
    const char* owner_instance_after;
  } cases[] = {
      {"unclaimed", R"({"entries":{}})", "inst-1", false, "", "inst-1"},
      {"another agent", R"({"owner":"someone@example.org:nas2","owner_instance":"i9"})", "inst-1", true, "share_owned", "i9"},
      {"another installation", R"({"owner":"owner@example.org:pc1","owner_instance":"old","owner_label":"Old PC"})",
       "inst-1", false, "share_instance_mismatch", "old"},
      {"another installation, forced", R"({"owner":"owner@example.org:pc1","owner_instance":"old"})", "inst-1", true,
       "", "inst-1"},
      {"owner without installation", R"({"owner":"owner@example.org:pc1"})", "inst-1", false, "", "inst-1"},
      {"sender without installation", R"({"owner":"owner@example.org:pc1","owner_instance":"old"})", "", false, "",
       "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndSession();
    WriteFile(P("_nv_meta.json"), c.root);
    StartSession();
    Request r = Req("sync_done");
    r.instance_id = c.instance;
    r.force_claim = c.force;
    Response a = Ask(r);
    EXPECT_EQ(a.error, c.code);
    if (std::string(c.code) == "share_owned") {
      EXPECT_EQ(a.owner_id, "someone@example.org:nas2");
    }
    if (std::string(c.code) == "share_instance_mismatch") {
      EXPECT_EQ(a.owner_id, kSender);
      EXPECT_EQ(a.owner_label, "Old PC");
    }
    EndSession();
    EXPECT_EQ(ReadMetaDoc(share_).owner_instance, c.owner_instance_after);
    StartSession();
  }
}

TEST_F(Mirror, FlatFormMetadataIsReadAndRewrittenInTheCurrentForm) {
  EndSession();
  WriteFile(P("old.txt"), "old");
  WriteFile(P("_nv_meta.json"),
            R"({"old.txt":{"mode":"0640","source_os":"linux"},"_nv_last_sync":{"mode":"","source_os":"","mod_time":"2024-01-31T14:05:09+01:00"}})");
  StartSession();
  ManifestOutcome m = ManifestOf({"old.txt"});
  EXPECT_EQ(m.index.files["old.txt"].mode, "0640");
  EXPECT_EQ(m.answer.file_name, SnapshotNameFor(MUST(ParseRFC3339("2024-01-31T14:05:09+01:00"))));
  EndSession();
  MetaDoc d = MUST(ParseMeta(ReadFileOr(P("_nv_meta.json"))));
  EXPECT_EQ(d.entries["old.txt"].mode, "0640");
  EXPECT_NE(ReadFileOr(P("_nv_meta.json")).find("\"entries\""), std::string::npos);
}

// A first attempt that archives more than the history allows keeps its own
// snapshot: pruning goes by the name the manifest chose.
TEST_F(Mirror, ARunNeverPrunesItsOwnSnapshot) {
  Configure({.max_history_versions = 5, .max_history_mb = 1});
  const std::string big = Bytes(3 << 20, 5);
  EXPECT_EQ(Store(File("big.bin", big), big), "ok");
  EXPECT_EQ(SyncDone().status, "ok");
  ManifestOutcome m = ManifestOf({});  // first attempt: no snapshot name sent
  const std::string snap = P(m.answer.file_name);
  EXPECT_EQ(ReadFileOr(snap + "/big.bin"), big);
  // Puts of the same run prune too; none may take the run's snapshot.
  Request r = File("other", "x");
  r.snapshot_name = m.answer.file_name;
  EXPECT_EQ(Store(r, "x"), "ok");
  EXPECT_EQ(SyncDone().status, "ok");
  EndSession();
  EXPECT_EQ(ReadFileOr(snap + "/big.bin"), big);
}

TEST_F(Mirror, LastSyncNamesTheNextSnapshotAndDeferredSyncWaitsForSyncDone) {
  WriteFile(P("_nv_last_sync.txt"), " 20240131-14h05m09s\n");
  ManifestOutcome m = ManifestOf({});
  EXPECT_EQ(m.answer.file_name, "_nv_history_20240131-14h05m09s");
  // Deferred: the retry of a failed run gets the same name.
  EXPECT_EQ(ManifestOf({}).answer.file_name, m.answer.file_name);
  Response done = SyncDone();
  EXPECT_EQ(done.status, "ok");
  EXPECT_FALSE(Exists(P("_nv_last_sync.txt")));
  MetaDoc root = ReadMetaDoc(share_);
  EXPECT_TRUE(root.last_sync.set);
  EXPECT_EQ(ManifestOf({}).answer.file_name, SnapshotNameFor(root.last_sync));
  // Without defer_last_sync the manifest records the sync itself.
  Request r = Req("put_manifest");
  EXPECT_EQ(Manifest(r).answer.status, "ok");
  guard_.FlushAll();
  EXPECT_FALSE(ReadMetaDoc(share_).last_sync.SameInstant(root.last_sync));
}

// A clock set back never names a run's snapshot before an existing one.
TEST_F(Mirror, SnapshotNamesKeepTheOrderOfRuns) {
  ::mkdir(P("_nv_history_20240131-14h05m09s").c_str(), 0755);
  WriteFile(P("_nv_last_sync.txt"), "20240131-13h00m00s");
  EXPECT_EQ(ManifestOf({}).answer.file_name, "_nv_history_20240131-14h05m10s");
}

// A listing too long for one header frame travels as a body.
TEST_F(Mirror, StreamedListingMirrorsLikeTheHeaderForm) {
  Configure({.max_history_versions = 3, .max_history_mb = 10});
  EXPECT_EQ(Store(File("keep", "k"), "k"), "ok");
  EXPECT_EQ(Store(File("drop", "d"), "d"), "ok");
  EXPECT_EQ(SyncDone().status, "ok");
  // 30,000 paths: more than one frame holds in "source_files".
  std::string body;
  body += std::string("keep") + '\0';
  for (int i = 0; i < 30000; ++i) body += fmt::format("folder/with/a/long/name/file-{:06}.txt", i) + '\0';
  ASSERT_GT(body.size(), size_t{1} << 20);
  Request r = Req(std::string(kPutManifestStreamVerb));
  r.file_size = static_cast<int64_t>(body.size());
  r.defer_last_sync = true;
  ManifestOutcome m = Manifest(r, body);
  EXPECT_EQ(m.answer.status, "ok") << m.answer.error;
  EXPECT_EQ(m.index.files.size(), 1u);
  EXPECT_TRUE(Exists(P("keep")));
  EXPECT_FALSE(Exists(P("drop")));
  EXPECT_EQ(ReadFileOr(P(m.answer.file_name + "/drop")), "d");
}

TEST_F(Mirror, StreamedListingsOverTheBoundOrMalformedAreRefused) {
  EXPECT_EQ(Store(File("keep", "k"), "k"), "ok");
  Request r = Req(std::string(kPutManifestStreamVerb));
  r.file_size = kMaxListingBytes + 1;
  EXPECT_EQ(Manifest(r).answer.error, "listing_too_large");
  r.file_size = -5;
  EXPECT_EQ(Manifest(r).answer.error, "listing_too_large");
  r.file_size = 10;
  EXPECT_EQ(Manifest(r, std::string("keep\0abc", 8)).answer.error, "internal_error") << "shorter than announced";
  r.file_size = 7;
  EXPECT_EQ(Manifest(r, std::string("keep\0ab", 7)).answer.error, "internal_error") << "last path unterminated";
  EXPECT_TRUE(Exists(P("keep"))) << "nothing mirrored from a refused listing";
}

// Two runs through real puts: the share ends up equal to the source, and
// the snapshot holds what the second run replaced or removed.
TEST_F(Mirror, TwoRunsLeaveTheSourceInTheShareAndTheOldVersionsInTheSnapshot) {
  Configure({.max_history_versions = 5, .max_history_mb = 100});
  testing::TempDir src;
  auto put_tree = [&](const std::string& snapshot) { return BackUpTree(*client_, src.path(), "docs", snapshot); };
  ::mkdir((src / "docs").c_str(), 0750);
  ::mkdir((src / "docs/old").c_str(), 0755);
  WriteFile(src / "a.txt", "first a");
  WriteFile(src / "docs/b.txt", Bytes(200000, 2));
  WriteFile(src / "docs/old/c.txt", "c");
  WriteFile(src / "gone.txt", "gone");
  ::chmod((src / "a.txt").c_str(), 0600);
  put_tree("");
  const Tree first = TreeOf(src.path());
  auto share_view = [&] { return MirrorView(share_); };
  auto src_view = [&] { return MirrorView(src.path()); };
  EXPECT_EQ(share_view(), src_view());

  // Second run: a change, a rename, a deletion, a removed folder.
  ::sleep(1);  // the first run's sync time names the second run's snapshot
  WriteFile(src / "a.txt", "second a, longer");
  ::rename((src / "docs/b.txt").c_str(), (src / "docs/b2.txt").c_str());
  ::unlink((src / "gone.txt").c_str());
  std::filesystem::remove_all(src / "docs/old");
  const std::string snap = put_tree("");
  EXPECT_EQ(share_view(), src_view());
  EndSession();

  // The snapshot holds exactly what the second run replaced or removed.
  Tree in_snap = TreeOf(P(snap), /*with_times=*/true);
  EXPECT_EQ(in_snap["a.txt"].content, "first a");
  EXPECT_EQ(in_snap["a.txt"].mtime_ns, first.at("a.txt").mtime_ns);
  EXPECT_EQ(in_snap["docs/b.txt"].content, Bytes(200000, 2));
  EXPECT_EQ(in_snap["docs/old/c.txt"].content, "c");
  EXPECT_EQ(in_snap["gone.txt"].content, "gone");
  EXPECT_EQ(ReadFileOr(P(snap + "/docs/_nv_tobedeleted.json")), R"(["b2.txt"])");
  EXPECT_EQ(ReadMetaDoc(P(snap)).entries["a.txt"].mode, "0600");
  EXPECT_EQ(ReadMetaDoc(P(snap)).entries["docs"].mode, "0750");
  EXPECT_EQ(ReadMetaDoc(share_).entries["a.txt"].mode, "0600");
}

}  // namespace

namespace {
int64_t RssKiB() {
  std::string status = ReadFileOr("/proc/self/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoll(status.substr(at + 6));
}
}  // namespace

// A listing announced over the bound is refused before any of it is kept:
// the host's memory does not grow with what the sender pushes.
TEST_F(Mirror, AnOversizedListingDoesNotGrowTheHostsMemory) {
  const int64_t before = RssKiB();
  Request r = Req(std::string(kPutManifestStreamVerb));
  r.file_size = int64_t{4} << 30;
  auto st = MUST(client_->OpenStream());
  st.SetDeadline(p2p::Clock::now() + 30s);
  ASSERT_TRUE(p2p::WriteJSON(st, ToJson(r)));
  // The sender goes on pushing its listing; the host stops reading it.
  const std::string chunk(1 << 20, 'a');
  int64_t pushed = 0;
  while (pushed < (int64_t{64} << 20) && st.Write({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()}))
    pushed += static_cast<int64_t>(chunk.size());
  Response a = MUST(ResponseFromJson(MUST(p2p::ReadJSON(st))));
  EXPECT_EQ(a.error, "listing_too_large");
  const int64_t grown = RssKiB() - before;
  // Flow-control windows and buffers of the session, nothing like 4 GiB.
  if (testing::kMemoryBoundsHold) {
    EXPECT_LT(grown, 16 * 1024) << "RSS grew by " << grown << " KiB";
  }
  RecordProperty("rss_growth_kib", std::to_string(grown));
}

}  // namespace nv::hosttest
