// Backups received by a real serving agent over real sessions: a whole run
// and a second one with changes, and a transfer that survives the agent
// being killed in the middle of it.
#include <gtest/gtest.h>

#include "host/tests/host_fixture.h"
#include "host/tests/serving_agent.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using hosttest::Bytes;
using hosttest::MirrorView;
using testing::ReadFileOr;
using testing::WaitUntil;
using testing::WriteFile;

// Adds a "docs" share that keeps history to the serving agent fixture, so a test can follow a
// replaced version into its snapshot folder. Tests talk to the agent through sessions from
// Connect() and then check the share on disk and the agent's log.
class ReceivingAgent : public testing::ServingAgent {
 protected:
  void SetUp() override {
    ServingAgent::SetUp();
    // A skip or fatal failure in the base SetUp() only returns from that function, so it has to be
    // checked here before home_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto h = home_.Call("share-set", Json{{"name", "docs"}, {"max_history_versions", 5}, {"max_history_mb", 100}});
    ASSERT_TRUE(h && h->ok) << (h ? h->error : "no answer");
  }
  std::string Share() { return share_dir_ / "docs"; }
};

TEST_F(ReceivingAgent, TwoRunsMirrorTheSourceAndKeepTheReplacedVersions) {
  testing::TempDir src;
  ::mkdir((src / "photos").c_str(), 0700);
  WriteFile(src / "notes.txt", "first notes");
  WriteFile(src / "photos/p1.jpg", Bytes(3 << 20, 1));
  WriteFile(src / "photos/p2.jpg", Bytes(100000, 2));
  WriteFile(src / "old.txt", "old");
  ::chmod((src / "notes.txt").c_str(), 0640);

  auto s = Connect();
  hosttest::BackUpTree(*s, src.path(), "docs");
  EXPECT_EQ(MirrorView(Share()), MirrorView(src.path()));

  ::sleep(1);
  WriteFile(src / "notes.txt", "second notes");
  ::rename((src / "photos/p2.jpg").c_str(), (src / "photos/p2-renamed.jpg").c_str());
  ::unlink((src / "old.txt").c_str());
  // The rename shows up as one file gone and another one new. BackUpTree() returns the name of the
  // snapshot folder that took this run's old versions.
  const std::string snap = hosttest::BackUpTree(*s, src.path(), "docs");
  EXPECT_EQ(MirrorView(Share()), MirrorView(src.path()));
  s->Close(0, "done");
  // The agent ends the session in its own process, so the line may appear after Close() has
  // returned and is polled for.
  ASSERT_TRUE(WaitUntil([&] { return home_.Log().find("[server] Session ended normally") != std::string::npos; }, 10s));

  const std::string in = Share() + "/" + snap;
  EXPECT_EQ(ReadFileOr(in + "/notes.txt"), "first notes");
  EXPECT_EQ(ReadFileOr(in + "/photos/p2.jpg"), Bytes(100000, 2));
  EXPECT_EQ(ReadFileOr(in + "/old.txt"), "old");
  EXPECT_FALSE(testing::Exists(in + "/photos/p1.jpg")) << "unchanged files are not archived";
  // p2-renamed.jpg had no earlier version to archive, so the snapshot's photos folder lists it by
  // name instead.
  EXPECT_EQ(ReadFileOr(in + "/photos/_nv_tobedeleted.json"), R"(["p2-renamed.jpg"])");
  MetaDoc root = ReadMetaDoc(Share());
  EXPECT_EQ(root.entries["notes.txt"].mode, "0640");
  EXPECT_EQ(root.entries["photos"].mode, "0700");
  EXPECT_EQ(root.owner, "owner@example.org:pc2");
  // Only the current mirror counts: 3145728 for p1.jpg, 100000 for the renamed photo and 12 for
  // "second notes" make 3245740. The archived 11-byte notes, the old photo and old.txt are not
  // included.
  EXPECT_EQ(root.mirror_bytes, (3 << 20) + 100000 + 12);
  EXPECT_TRUE(root.last_sync.set);
}

// The agent dies (SIGKILL) in the middle of a 64 MiB file; after a restart
// the next attempt resumes at what reached the disk, and the file ends up
// byte-identical.
TEST_F(ReceivingAgent, AKilledAgentResumesALargeFileWhereItStopped) {
  const std::string data = Bytes(64 << 20, 9);
  // Both attempts send this same request. A resume needs the size, time and encryption to match
  // the state left beside the partial, so none of them may change between the two.
  Request r{.verb = "put", .path = "docs", .file_name = "big.bin", .file_size = static_cast<int64_t>(data.size()),
            .mod_time = hosttest::T(1700000000), .file_mode = 0644, .source_os = "linux", .instance_id = "inst-1",
            .label = "pc1"};
  const std::string partial = Share() + "/big.bin.nv-partial";
  {
    auto s = Connect();
    auto st = MUST(s->OpenStream());
    // With a deadline, an agent that stops answering fails the test instead of hanging it.
    st.SetDeadline(p2p::Clock::now() + 60s);
    ASSERT_TRUE(p2p::WriteJSON(st, ToJson(r)));
    Response first = MUST(ResponseFromJson(MUST(p2p::ReadJSON(st))));
    ASSERT_EQ(first.status, "ok");
    ASSERT_EQ(first.offset, 0);
    // Half the file, then the agent dies while it waits for the rest.
    ASSERT_TRUE(st.Write({reinterpret_cast<const uint8_t*>(data.data()), data.size() / 2}));
    // 32 MiB were sent, but part of that may still be in flight, so the test waits for just 16 MiB
    // on disk. Killing earlier could leave no partial to resume from.
    ASSERT_TRUE(WaitUntil([&] { return ReadFileOr(partial).size() >= data.size() / 4; }, 30s));
    agent_->Signal(SIGKILL);
    // Once the process has been waited for, nothing can write to the partial any more, so the size
    // read below is final and can serve as the exact offset to expect.
    agent_->Wait();
    agent_.reset();
  }
  const int64_t on_disk = static_cast<int64_t>(std::filesystem::file_size(partial));
  ASSERT_GT(on_disk, 0);
  // The final name must not appear before the transfer is complete; until then the data lives
  // under the partial name.
  EXPECT_FALSE(testing::Exists(Share() + "/big.bin"));

  // The killed agent was already waiting for its next peer: only a wait of
  // the new one means its endpoint is the one the registrar hands out.
  const size_t waits_before = testing::Count(home_.Log(), "[server] Waiting for PUNCH_GO... (public=127.0.0.1:");
  agent_.emplace(home_.StartReady());
  ASSERT_TRUE(WaitsForPeers(waits_before + 1)) << home_.Log();
  auto s = Connect();
  hosttest::PutOutcome o = hosttest::Put(*s, r, data);
  EXPECT_EQ(o.first.offset, on_disk) << "resumes at what reached the disk";
  ASSERT_TRUE(o.second);
  EXPECT_EQ(o.second->status, "ok");
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both 64 MiB strings on a
  // mismatch.
  EXPECT_TRUE(ReadFileOr(Share() + "/big.bin") == data) << "the resumed file differs from the source";
  EXPECT_NE(home_.Log().find(fmt::format("offset={}", FormatSize(on_disk))), std::string::npos) << home_.Log();
  s->Close(0, "done");
}

}  // namespace
}  // namespace nv

namespace nv {
namespace {

// The mended faults of storing, on the real agent process: each one as the
// agent meets it over a real session.
TEST_F(ReceivingAgent, StorageFaultsOnTheRealAgent) {
  // The blocks up to the "sync_done" near the end share this session and the same folder, so files
  // and settings left by one block are seen by the next.
  auto s = Connect();
  auto file = [](const std::string& name, const std::string& data, int64_t mtime = 1700000000) {
    return Request{.verb = "put", .path = "docs", .file_name = name, .file_size = static_cast<int64_t>(data.size()),
                   .mod_time = hosttest::T(mtime), .file_mode = 0644, .source_os = "linux", .instance_id = "inst-1",
                   .label = "pc1"};
  };
  auto ask = [&](const std::string& verb) {
    return hosttest::Ask(*s, Request{.verb = verb, .path = "docs", .instance_id = "inst-1", .label = "pc1",
                                     .defer_last_sync = true});
  };
  {
    SCOPED_TRACE("a run whose first attempt archives more than the history limit keeps its snapshot");
    // The limit of 1 MB is below the 3 MiB file archived next, so trimming history by size alone
    // would remove the snapshot of the run still in progress.
    auto h = home_.Call("share-set", Json{{"name", "docs"}, {"max_history_versions", 5}, {"max_history_mb", 1}});
    ASSERT_TRUE(h && h->ok);
    const std::string big = Bytes(3 << 20, 5);
    EXPECT_EQ(hosttest::Store(*s, file("big.bin", big), big), "ok");
    EXPECT_EQ(ask("sync_done").status, "ok");
    Response m = ask("put_manifest");  // no listing: big.bin goes into the run's snapshot
    ASSERT_EQ(m.status, "ok");
    // The put names the snapshot from the manifest's answer, which makes it part of the same run.
    // The snapshot must then outlive both this put and the "sync_done" that follows.
    Request other = file("other", "x");
    other.snapshot_name = m.file_name;
    EXPECT_EQ(hosttest::Store(*s, other, "x"), "ok");
    EXPECT_EQ(ask("sync_done").status, "ok");
    EXPECT_TRUE(ReadFileOr(Share() + "/" + m.file_name + "/big.bin") == big);
    // Puts the larger limit back, since the later blocks use the same share.
    h = home_.Call("share-set", Json{{"name", "docs"}, {"max_history_versions", 5}, {"max_history_mb", 100}});
    ASSERT_TRUE(h && h->ok);
  }
  {
    SCOPED_TRACE("archiving that fails replaces nothing");
    EXPECT_EQ(hosttest::Store(*s, file("doc", "one"), "one"), "ok");
    // The name has the form of a real snapshot stamp, so the request passes the name check and
    // fails only when the folder cannot be created over the file.
    const std::string snap = "_nv_history_20240101-10h00m00s";
    WriteFile(Share() + "/" + snap, "in the way");
    // Size and time both differ from the stored "one", so the host asks for the data. The error
    // therefore comes in the second answer, at the point where the old version would be archived.
    Request r = file("doc", "two!", 1700000500);
    r.snapshot_name = snap;
    hosttest::PutOutcome o = hosttest::Put(*s, r, "two!");
    ASSERT_TRUE(o.second);
    EXPECT_EQ(o.second->error, "internal_error");
    EXPECT_EQ(ReadFileOr(Share() + "/doc"), "one");
    ::unlink((Share() + "/" + snap).c_str());
  }
  {
    SCOPED_TRACE("a connection cut after the data keeps the partial");
    const std::string v2 = Bytes(2 << 20, 8);
    // With an error_code, file_size() returns its maximum value for a missing file instead of
    // throwing, so the test is simply false until the partial exists with all 2097152 bytes.
    auto all_there = [&] {
      std::error_code ec;
      return std::filesystem::file_size(Share() + "/doc.nv-partial", ec) == v2.size();
    };
    // A reset discards data still in flight, so the callback holds it back until the host has
    // everything.
    hosttest::PutOutcome o = hosttest::Put(*s, file("doc", v2, 1700000600), v2, hosttest::Ending::kReset,
                                           [&] { (void)WaitUntil(all_there, 10s); });
    EXPECT_FALSE(o.second);
    EXPECT_TRUE(WaitUntil(all_there, 10s));
    // This is the "one" stored by the previous block, which neither failed attempt may have
    // replaced.
    EXPECT_EQ(ReadFileOr(Share() + "/doc"), "one");
  }
  {
    SCOPED_TRACE("a file turned folder and back is mirrored");
    EXPECT_EQ(hosttest::Store(*s, file("turn", "file"), "file"), "ok");
    Request d = file("turn", "");
    d.is_dir = true;
    // A folder has no data phase, so the first answer is the whole result.
    EXPECT_EQ(hosttest::Put(*s, d, {}).first.status, "ok");
    EXPECT_TRUE(std::filesystem::is_directory(Share() + "/turn"));
    EXPECT_EQ(hosttest::Store(*s, file("turn", "file again", 1700000700), "file again"), "ok");
    EXPECT_EQ(ReadFileOr(Share() + "/turn"), "file again");
  }
  // Everything the session changed is written out at "sync_done".
  EXPECT_EQ(ask("sync_done").status, "ok");
  s->Close(0, "done");
  ASSERT_TRUE(WaitUntil([&] { return home_.Log().find("[server] Session ended normally") != std::string::npos; }, 10s));
  {
    SCOPED_TRACE("a garbage root document is refused and left as it was");
    // The first wait in the log belonged to the session just closed; the second one shows that the
    // agent is ready for another peer.
    ASSERT_TRUE(WaitsForPeers(2)) << home_.Log();
    // The valid document is kept so that it can be written back for the next block.
    const std::string root = ReadFileOr(Share() + "/_nv_meta.json");
    WriteFile(Share() + "/_nv_meta.json", "{garbage");
    auto s2 = Connect();
    EXPECT_EQ(hosttest::Ask(*s2, Request{.verb = "put_manifest", .path = "docs", .instance_id = "inst-1"}).error,
              "internal_error");
    EXPECT_EQ(ReadFileOr(Share() + "/_nv_meta.json"), "{garbage");
    WriteFile(Share() + "/_nv_meta.json", root);
    s2->Close(0, "done");
  }
  {
    SCOPED_TRACE("a missing share folder answers share_not_found and creates nothing");
    ASSERT_TRUE(WaitsForPeers(3)) << home_.Log();
    std::filesystem::rename(Share(), share_dir_ / "moved");
    auto s3 = Connect();
    EXPECT_EQ(hosttest::Put(*s3, file("x", "x"), "x").first.error, "share_not_found");
    EXPECT_FALSE(testing::Exists(Share()));
    s3->Close(0, "done");
    // This rename throws if a non-empty folder stands at the share's path, so it also relies on
    // the put above having created nothing.
    std::filesystem::rename(share_dir_ / "moved", Share());
  }
}

}  // namespace
}  // namespace nv
