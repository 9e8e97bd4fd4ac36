// "wipe_share" over a real session: what goes (everything in the share
// folder, the share's own files included, never what a link points at),
// what the answer counts, and who may wipe at all.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "host/history.h"
#include "host/share_meta.h"
#include "host/tests/host_fixture.h"
#include "host/wipe.h"

namespace nv::hosttest {
namespace {

namespace fs = std::filesystem;
using p2p::testutil::LogCapture;
using testing::Exists;
using testing::ReadFileOr;
using testing::WriteFile;

// Drives the wipe verb through a connected client against a real share folder, then checks the
// answer, what is left on disk and, in places, the log. Requests go through Ask, or through Raw
// where the exact JSON matters, and folders are compared as the sorted lists Names gives. A
// session holds share documents in memory, so tests end it before judging what finally stays on
// disk, and reconnect after changing a root document by hand. The last test calls WipeShareDir
// directly, with no session.
class Wipe : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // History is on so that backing up a changed file leaves a snapshot folder, which the first
    // test needs among the entries to wipe.
    Configure({.max_history_versions = 5, .max_history_mb = 100});
  }
  static Request WipeReq(std::string path = "docs", bool force = false, std::string instance = "inst-1") {
    return Request{
        .verb = "wipe_share", .path = std::move(path), .instance_id = std::move(instance), .label = "pc1", .force_claim = force};
  }
  // The answer as it came.
  Json Raw(const Request& req) {
    // The JSON is not turned into a Response, so a test can tell a field that is absent from one
    // that is zero.
    auto st = MUST(client_->OpenStream());
    st.SetDeadline(p2p::Clock::now() + 60s);
    EXPECT_TRUE(p2p::WriteJSON(st, ToJson(req)));
    (void)st.CloseWrite();
    return MUST(p2p::ReadJSON(st));
  }
  // Directory order is unspecified, hence the sort. A folder that cannot be opened also gives an
  // empty list, so the first test checks separately that the share folder still exists.
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A new session: a root document changed by hand is read afresh.
  void Reconnect() {
    EndSession();
    StartSession();
  }
};

TEST_F(Wipe, EverythingInTheShareGoesItsOwnFilesIncludedAndTheTopEntriesAreCounted) {
  testing::TempDir src;
  fs::create_directories(src / "dir/deeper");
  WriteFile(src / "dir/deeper/a.txt", "a");
  WriteFile(src / "b.txt", "b");
  BackUpTree(*client_, src.path(), "docs");
  // The second backup replaces b.txt in the share, and the first version moves into the snapshot
  // folder.
  WriteFile(src / "b.txt", "b, second version");
  const std::string snap = BackUpTree(*client_, src.path(), "docs");
  ASSERT_TRUE(Exists(P(snap + "/b.txt")));
  WriteFile(P("_nv_crypto.json"), "{}");
  WriteFile(P("c.txt.nv-partial"), "partial");
  // A link goes, what it points at stays.
  fs::create_directories(dir_ / "elsewhere");
  WriteFile(dir_ / "elsewhere/keep.txt", "keep");
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), P("link").c_str()), 0);
  // Top-level names only, the unit the answer counts in: "dir", with deeper/a.txt below it, adds
  // one and not three.
  const std::vector<std::string> before = Names(share_);
  // Without this check the test could pass on a share that never held its own files.
  for (const std::string& own : {std::string(kMetaFile), snap, std::string("_nv_crypto.json")})
    ASSERT_NE(std::find(before.begin(), before.end(), own), before.end()) << own;

  LogCapture log;
  Response r = Ask(WipeReq());
  ASSERT_EQ(r.status, "ok") << r.error;
  EXPECT_EQ(r.deleted, static_cast<int64_t>(before.size()));
  EXPECT_TRUE(fs::is_directory(share_)) << "the share folder itself stays";
  EXPECT_EQ(Names(share_), std::vector<std::string>{});
  EXPECT_EQ(ReadFileOr(dir_ / "elsewhere/keep.txt"), "keep");
  EXPECT_NE(log.text().find(fmt::format("[server] Share \"docs\" wiped by {}: {} entrie(s) deleted", kSender,
                                        before.size())),
            std::string::npos)
      << log.text();
  // HandleWipeShare sets the usage to 0 only after a removal without failures.
  EXPECT_EQ(guard_.Usage("docs"), std::make_pair(int64_t{0}, true));

  // What the session held of the old share in memory is not written back
  // when it ends.
  EndSession();
  // This rests on HandleWipeShare calling Discard both before and after the removal.
  EXPECT_EQ(Names(share_), std::vector<std::string>{});

  // Nobody owns the share now: another installation takes it without
  // being asked to confirm.
  StartSession();
  Request put = File("fresh.txt", "fresh");
  // No force_claim is set: had the earlier owner entry survived, this put would be answered
  // "share_instance_mismatch".
  put.instance_id = "inst-2";
  put.label = "pc1 reinstalled";
  EXPECT_EQ(Store(put, "fresh"), "ok");
  Request done = Req("sync_done");
  done.instance_id = "inst-2";
  EXPECT_EQ(Ask(done).status, "ok");
  // The session has to end first, since the root document is read from disk below.
  EndSession();
  MetaDoc root = ReadMetaDoc(share_);
  EXPECT_EQ(root.owner, kSender);
  EXPECT_EQ(root.owner_instance, "inst-2");
  EXPECT_EQ(root.format, kShareFormat);
}

TEST_F(Wipe, AnEmptyShareIsWipedWithNothingCountedAndNothingClaimed) {
  Json r = Raw(WipeReq());
  EXPECT_EQ(r["status"], "ok") << json::Dump(r);
  // Admission claims the share before the removal. Had that claim reached the disk first, the
  // count here would be 1.
  EXPECT_FALSE(r.contains("deleted")) << json::Dump(r);
  EndSession();
  EXPECT_EQ(Names(share_), std::vector<std::string>{}) << "the claim of the wipe is not left behind";
}

TEST_F(Wipe, OnlyABareShareNameIsWiped) {
  WriteFile(P("a.txt"), "a");
  fs::create_directories(P("sub"));
  WriteFile(P("sub/b.txt"), "b");
  // The form is checked before admission, so even a path that matches no share, such as "..", gets
  // "permission_denied" and not "share_not_found".
  for (const std::string path : {"docs/sub", "docs/", "docs/..", "", ".", "..", "../docs", "/docs", "docs\\sub"}) {
    LogCapture log;
    EXPECT_EQ(Ask(WipeReq(path)).error, "permission_denied") << path;
    EXPECT_NE(log.text().find(fmt::format("[server] WIPE_SHARE refused: {:?} is not a bare share name", path)),
              std::string::npos)
        << log.text();
  }
  // Well-formed names pass the form check and fail at the share lookup, where "Docs" does not
  // match "docs".
  EXPECT_EQ(Ask(WipeReq("nope")).error, "share_not_found");
  EXPECT_EQ(Ask(WipeReq("Docs")).error, "share_not_found");
  EXPECT_EQ(Names(share_), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(ReadFileOr(P("sub/b.txt")), "b");
}

TEST_F(Wipe, OwnershipIsDecidedBeforeAnythingGoes) {
  WriteFile(P("a.txt"), "a");
  // In sorted order, as Names returns them: '_' comes before 'a'.
  const std::vector<std::string> kept = {std::string(kMetaFile), "a.txt"};

  // Another agent's share: never, whatever the sender confirms.
  ASSERT_TRUE(WriteMetaDoc(share_, MetaDoc{.owner = "someone@example.org:pc9",
                                           .owner_instance = "i9",
                                           .owner_label = "theirs",
                                           .format = kShareFormat,
                                           .min_reader = kShareFormat}));
  Reconnect();
  for (bool force : {false, true}) {
    Response r = Ask(WipeReq("docs", force));
    EXPECT_EQ(r.error, "share_owned");
    EXPECT_EQ(r.owner_id, "someone@example.org:pc9");
    EXPECT_EQ(r.deleted, 0);
  }
  EXPECT_EQ(Names(share_), kept);

  // Another installation of this agent: only with the user's confirmation.
  ASSERT_TRUE(WriteMetaDoc(share_, MetaDoc{.owner = kSender,
                                           .owner_instance = "inst-old",
                                           .owner_label = "old pc",
                                           .format = kShareFormat,
                                           .min_reader = kShareFormat}));
  Reconnect();
  // The request comes from inst-1 while the document names inst-old under the same owner, so the
  // refusal carries the label of the other installation.
  Response mismatch = Ask(WipeReq());
  EXPECT_EQ(mismatch.error, "share_instance_mismatch");
  EXPECT_EQ(mismatch.owner_id, kSender);
  EXPECT_EQ(mismatch.owner_label, "old pc");
  EXPECT_EQ(Names(share_), kept);
  // A refusal must not move the claim: if it did, the same request repeated without force would go
  // through.
  EXPECT_EQ(ReadMetaDoc(share_).owner_instance, "inst-old");

  Response forced = Ask(WipeReq("docs", /*force=*/true));
  EXPECT_EQ(forced.status, "ok") << forced.error;
  // The root document and a.txt. The forced claim adds no entry of its own.
  EXPECT_EQ(forced.deleted, 2);
  EndSession();
  EXPECT_EQ(Names(share_), std::vector<std::string>{});
}

TEST_F(Wipe, AShareAnotherSessionWritesIsNotWiped) {
  WriteFile(P("a.txt"), "a");
  // The address is only an id that differs from the session's. The callback tells whether the
  // writer is lost; answering false keeps it live, so it cannot be evicted.
  ShareWriter other{&guard_, [] { return false; }};
  ASSERT_TRUE(guard_.Acquire("docs", other));
  EXPECT_EQ(Ask(WipeReq()).error, "share_busy");
  // No root document appears either, because the busy check comes before the ownership claim.
  EXPECT_EQ(Names(share_), std::vector<std::string>{"a.txt"});
}

TEST(WipeShareDir, AMissingFolderIsEmptyAndAnUnlistableOneLosesNothing) {
  testing::TempDir dir;
  Wiped missing = WipeShareDir(dir / "missing");
  EXPECT_EQ(missing.deleted, 0);
  EXPECT_FALSE(missing.error);

  // Not a folder: it cannot be listed, and stays.
  WriteFile(dir / "file", "data");
  // opendir fails here with an error other than ENOENT, so it is reported, and the function
  // returns before any removal.
  Wiped file = WipeShareDir(dir / "file");
  EXPECT_EQ(file.deleted, 0);
  ASSERT_TRUE(file.error);
  EXPECT_EQ(ReadFileOr(dir / "file"), "data");
}

}  // namespace
}  // namespace nv::hosttest
