// Reading a share over a real session: the snapshots ("history",
// "history_get") as a run leaves them and as a hostile reader asks for
// them, and what "get" sends of a file that changes or is not what it
// seems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "host/history.h"
#include "host/share_meta.h"
#include "host/tests/host_fixture.h"

namespace nv::hosttest {
namespace {

namespace fs = std::filesystem;
using p2p::testutil::LogCapture;
using testing::ReadFileOr;
using testing::WriteFile;

// One answer and everything the host sent after it.
struct Fetched {
  Json raw;
  Response answer;
  std::string data;
};

class ReadVerbs : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Configure({.max_history_versions = 5, .max_history_mb = 100});
  }

  // `after_header` runs once the answer's header is in, before the bytes
  // after it are read.
  Fetched Fetch(const Request& req, const std::function<void()>& after_header = {}) {
    Fetched f;
    auto st = MUST(client_->OpenStream());
    st.SetDeadline(p2p::Clock::now() + 60s);
    EXPECT_TRUE(p2p::WriteJSON(st, ToJson(req)));
    (void)st.CloseWrite();
    f.raw = MUST(p2p::ReadJSON(st));
    f.answer = MUST(ResponseFromJson(f.raw));
    if (after_header) after_header();
    auto rest = p2p::testutil::ReadAll(st);
    EXPECT_TRUE(rest) << rest.error().message();
    if (rest) f.data.assign(rest->begin(), rest->end());
    return f;
  }
  static Request HistoryGet(const std::string& snap, const std::string& inner = {}) {
    return Request{.verb = "history_get", .path = inner.empty() ? "docs" : "docs/" + inner, .snapshot_name = snap};
  }
  static Request Get(const std::string& inner, int64_t offset = 0) {
    return Request{.verb = "get", .path = "docs/" + inner, .offset = offset};
  }
  // "ok", "skip" or "error:<code>".
  static std::string Outcome(const Response& r) { return r.status == "error" ? "error:" + r.error : r.status; }

  // A snapshot folder as a run names it, made by hand.
  std::string Snapshot(int64_t sec) {
    std::string name = SnapshotNameFor(T(sec));
    fs::create_directories(P(name));
    return name;
  }
  // A file at `rel` in the share, its folders made.
  void Plant(const std::string& rel, std::string_view data) {
    fs::create_directories(fs::path(P(rel)).parent_path());
    WriteFile(P(rel), data);
  }
  void SetMTime(const std::string& path, int64_t sec) {
    timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
};

TEST_F(ReadVerbs, HistoryListsSnapshotFoldersNewestFirstWithWhatTheyHold) {
  Fetched none = Fetch(Request{.verb = "history", .path = "docs"});
  EXPECT_EQ(none.answer.status, "ok");
  EXPECT_FALSE(none.raw.contains("snapshots")) << json::Dump(none.raw);

  const std::string older = Snapshot(1600000000), newest = Snapshot(1700003600), middle = Snapshot(1700000000);
  Plant(newest + "/a.txt", "abc");
  Plant(newest + "/sub/b.bin", "12345");
  Plant(newest + "/_nv_meta.json", "{}");  // the snapshot's own files count too
  // Not snapshots: a name that is no timestamp, a file with a snapshot's name.
  Plant("_nv_history_not-a-stamp/x", "x");
  Plant(SnapshotNameFor(T(1650000000)), "a file");

  // The inner path is ignored.
  Response r = Ask(Request{.verb = "history", .path = "docs/any/where"});
  ASSERT_EQ(r.status, "ok") << r.error;
  ASSERT_EQ(r.snapshots.size(), 3u);
  EXPECT_EQ(r.snapshots[0].name, newest);
  EXPECT_EQ(r.snapshots[1].name, middle);
  EXPECT_EQ(r.snapshots[2].name, older);
  EXPECT_EQ(r.snapshots[0].date.unix_sec, 1700003600);
  EXPECT_EQ(r.snapshots[2].date.unix_sec, 1600000000);
  EXPECT_EQ(r.snapshots[0].file_count, 3);
  EXPECT_EQ(r.snapshots[0].size_bytes, 10);
  EXPECT_EQ(r.snapshots[1].file_count, 0);
  EXPECT_EQ(r.snapshots[1].size_bytes, 0);
}

TEST_F(ReadVerbs, ARunsSnapshotIsReadBackWholeWithNothingHidden) {
  testing::TempDir src;
  fs::create_directories(src / "dir");
  WriteFile(src / "dir/old.txt", "first version");
  SetMTime(src / "dir/old.txt", 1600000000);
  WriteFile(src / "gone.txt", "to be deleted");
  WriteFile(src / "keep.txt", "same");
  BackUpTree(*client_, src.path(), "docs");
  WriteFile(src / "dir/old.txt", "second, longer version");
  ::unlink((src / "gone.txt").c_str());
  WriteFile(src / "new.txt", "new");
  const std::string snap = BackUpTree(*client_, src.path(), "docs");

  Response h = Ask(Request{.verb = "history", .path = "docs"});
  ASSERT_EQ(h.snapshots.size(), 1u);
  EXPECT_EQ(h.snapshots[0].name, snap);

  // The snapshot's own files are listed: a restore reads them.
  Fetched root = Fetch(HistoryGet(snap));
  ASSERT_EQ(root.answer.status, "ok") << root.answer.error;
  EXPECT_TRUE(root.data.empty());
  std::vector<std::string> names;
  for (const auto& e : root.answer.entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"_nv_meta.json", "_nv_tobedeleted.json", "dir/", "gone.txt"}));
  EXPECT_EQ(root.answer.entries[3].size, 13);

  Fetched old = Fetch(HistoryGet(snap, "dir/old.txt"));
  ASSERT_EQ(old.answer.status, "ok") << old.answer.error;
  EXPECT_EQ(old.data, "first version");
  EXPECT_EQ(old.answer.file_size, 13);
  EXPECT_EQ(old.answer.file_name, "old.txt");
  EXPECT_EQ(old.answer.mod_time.unix_sec, 1600000000);
  EXPECT_FALSE(old.raw.contains("offset")) << json::Dump(old.raw);

  Fetched added = Fetch(HistoryGet(snap, "_nv_tobedeleted.json"));
  EXPECT_EQ(MUST(json::Parse(added.data)), Json::parse(R"(["new.txt"])"));
  EXPECT_EQ(Fetch(HistoryGet(snap, "dir/_nv_meta.json")).answer.status, "ok");

  EXPECT_EQ(Outcome(Ask(HistoryGet(snap, "dir/nothing"))), "error:path_not_found");
  EXPECT_EQ(Outcome(Ask(HistoryGet(snap, "dir/old.txt/below"))), "error:path_not_found");
  EXPECT_EQ(Outcome(Ask(HistoryGet(SnapshotNameFor(T(1000000000))))), "error:path_not_found");
}

TEST_F(ReadVerbs, SnapshotNamesAndPathsThatLeaveTheSnapshotAreRefused) {
  const std::string snap = Snapshot(1700000000);
  Plant(snap + "/top.txt", "top");
  Plant(snap + "/sub/in.txt", "inside");
  Plant("mirror.txt", "mirror");
  WriteFile(dir_ / "outside.txt", "outside");
  struct Case {
    std::string snap, inner, want, data;
  };
  const Case cases[] = {
      {"", "", "error:snapshot_name required", ""},
      {"", "sub/in.txt", "error:snapshot_name required", ""},
      {".", "", "error:permission_denied", ""},
      {"..", "", "error:permission_denied", ""},
      {"a/b", "", "error:permission_denied", ""},
      {snap + "/sub", "", "error:permission_denied", ""},
      {"_nv_history_x/../..", "", "error:permission_denied", ""},
      {"_nv_history_x\\..", "", "error:permission_denied", ""},
      {snap + std::string("\0/x", 3), "", "error:permission_denied", ""},
      {"mirror.txt", "", "error:permission_denied", ""},
      {"_nv_meta.json", "", "error:permission_denied", ""},
      {snap, "..", "error:permission_denied", ""},
      {snap, "../mirror.txt", "error:permission_denied", ""},
      {snap, "../../outside.txt", "error:permission_denied", ""},
      {snap, "sub/../../mirror.txt", "error:permission_denied", ""},
      {snap, std::string("top.txt\0/../x", 13), "error:permission_denied", ""},
      // A ".." that stays inside the snapshot is no way out.
      {snap, "sub/../top.txt", "ok", "top"},
      {snap, "sub/./../sub/in.txt", "ok", "inside"},
      {snap, "/top.txt", "ok", "top"},
  };
  for (const auto& c : cases) {
    Fetched f = Fetch(HistoryGet(c.snap, c.inner));
    EXPECT_EQ(Outcome(f.answer), c.want) << c.snap << " | " << c.inner;
    EXPECT_EQ(f.data, c.data) << c.snap << " | " << c.inner;
  }
}

TEST_F(ReadVerbs, NoLinkLeadsAReaderOutOfTheShare) {
  fs::create_directories(dir_ / "elsewhere");
  WriteFile(dir_ / "elsewhere/secret.txt", "secret");
  const std::string snap = Snapshot(1700000000);
  Plant(snap + "/real.txt", "real");
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), P(snap + "/out-dir").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "elsewhere/secret.txt").c_str(), P(snap + "/out-file").c_str()), 0);
  ASSERT_EQ(::symlink("real.txt", P(snap + "/in-file").c_str()), 0);
  // A whole "snapshot" that is a link.
  const std::string linked = SnapshotNameFor(T(1650000000));
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), P(linked).c_str()), 0);
  // And in the mirror.
  Plant("mirror.txt", "mirror");
  ASSERT_EQ(::symlink((dir_ / "elsewhere/secret.txt").c_str(), P("out-file").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), P("out-dir").c_str()), 0);

  struct Case {
    Request req;
    std::string want;
  };
  const Case cases[] = {
      {HistoryGet(snap, "out-dir/secret.txt"), "error:permission_denied"},
      {HistoryGet(snap, "out-dir"), "error:permission_denied"},
      {HistoryGet(snap, "out-file"), "error:permission_denied"},
      // Snapshots hold copies, never links: none is followed, wherever it points.
      {HistoryGet(snap, "in-file"), "error:permission_denied"},
      {HistoryGet(linked), "error:permission_denied"},
      {HistoryGet(linked, "secret.txt"), "error:permission_denied"},
      {Get("out-file"), "error:permission_denied"},
      {Get("out-dir/secret.txt"), "error:permission_denied"},
      {Request{.verb = "ls", .path = "docs/out-dir"}, "error:permission_denied"},
  };
  for (const auto& c : cases) {
    Fetched f = Fetch(c.req);
    EXPECT_EQ(Outcome(f.answer), c.want) << c.req.verb << " " << c.req.path << " " << c.req.snapshot_name;
    EXPECT_EQ(f.data, "") << c.req.path;
    EXPECT_TRUE(f.answer.entries.empty()) << c.req.path;
  }

  // Listed as what they are: links, not folders.
  Response listing = Ask(HistoryGet(snap));
  ASSERT_EQ(listing.status, "ok");
  for (const auto& e : listing.entries) EXPECT_FALSE(e.is_dir) << e.name;
  // A linked folder with a snapshot's name is no snapshot.
  Response h = Ask(Request{.verb = "history", .path = "docs"});
  ASSERT_EQ(h.snapshots.size(), 1u);
  EXPECT_EQ(h.snapshots[0].name, snap);
  // What the links point at is untouched.
  EXPECT_EQ(ReadFileOr(dir_ / "elsewhere/secret.txt"), "secret");
}

TEST_F(ReadVerbs, GetStartsWhereAskedAndSkipsWhenNothingIsLeft) {
  Plant("ten.bin", "0123456789");
  Plant("empty", "");
  fs::create_directories(P("sub"));
  WriteFile(dir_ / "outside.txt", "outside");
  struct Case {
    std::string inner;
    int64_t offset;
    std::string want, data;
  };
  const Case cases[] = {
      {"ten.bin", 0, "ok", "0123456789"},
      {"ten.bin", 4, "ok", "456789"},
      {"ten.bin", 9, "ok", "9"},
      {"ten.bin", -5, "ok", "0123456789"},
      {"ten.bin", std::numeric_limits<int64_t>::min(), "ok", "0123456789"},
      {"ten.bin", 10, "skip", ""},
      {"ten.bin", std::numeric_limits<int64_t>::max(), "skip", ""},
      {"empty", 0, "skip", ""},
      {"nothing", 0, "error:path_not_found", ""},
      {"sub", 0, "error:path_not_found", ""},
      {"", 0, "error:permission_denied", ""},  // the share folder itself is no file of the share
      {"../outside.txt", 0, "error:permission_denied", ""},
  };
  for (const auto& c : cases) {
    Fetched f = Fetch(Get(c.inner, c.offset));
    EXPECT_EQ(Outcome(f.answer), c.want) << c.inner << " @" << c.offset;
    EXPECT_EQ(f.data, c.data) << c.inner << " @" << c.offset;
    if (f.answer.status != "ok") continue;
    EXPECT_EQ(f.answer.file_size, 10);
    EXPECT_EQ(f.answer.file_name, "ten.bin");
    // The answer says where the bytes start; from the start, it says nothing.
    EXPECT_EQ(f.answer.offset, std::max<int64_t>(c.offset, 0));
    EXPECT_EQ(f.raw.contains("offset"), c.offset > 0) << json::Dump(f.raw);
  }
}

TEST_F(ReadVerbs, ReadingVerbsRefuseSharesTheyCannotServe) {
  Plant("a.txt", "a");
  const std::string snap = Snapshot(1700000000);
  auto outcomes = [&](const std::string& share) {
    return std::vector<std::string>{
        Outcome(Ask(Request{.verb = "ls", .path = share})),
        Outcome(Ask(Request{.verb = "get", .path = share + "/a.txt"})),
        Outcome(Ask(Request{.verb = "history", .path = share})),
        Outcome(Ask(Request{.verb = "history_get", .path = share, .snapshot_name = snap})),
    };
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(outcomes("docs"), (V{"ok", "ok", "ok", "ok"}));
  const V not_found(4, "error:share_not_found");
  EXPECT_EQ(outcomes("nope"), not_found);
  EXPECT_EQ(outcomes("Docs"), not_found);

  {
    // Written by a newer version: only "get" still reads (a restore
    // fetches the encryption parameters with it).
    LogCapture log;
    ASSERT_TRUE(WriteMetaDoc(share_, MetaDoc{.format = 2, .min_reader = 2}));
    EXPECT_EQ(outcomes("docs"), (V{"error:share_too_new", "ok", "error:share_too_new", "error:share_too_new"}));
    EXPECT_NE(log.text().find("[server] history docs refused: share written by a newer version of Nuvela"),
              std::string::npos)
        << log.text();
    ::unlink(P("_nv_meta.json").c_str());
  }

  Configure({}, /*enabled=*/false);
  EXPECT_EQ(outcomes("docs"), not_found);

  // A share whose folder is gone (a disk not mounted).
  Configure({.path = dir_ / "gone"});
  EXPECT_EQ(outcomes("docs"), (V{"error:path_not_found", "error:path_not_found", "error:internal_error",
                                 "error:path_not_found"}));
}

// A file that grows while it is sent is cut at the size the answer
// announced; one that shrinks ends early, which the reader sees from the
// count, and the host logs it.
TEST_F(ReadVerbs, AFileThatChangesWhileSentIsNeverSentPastItsAnnouncedSize) {
  // Small windows: the host is held up after a few hundred KiB, long before
  // it has read the file to its end.
  EndSession();
  p2p::testutil::PairSpec spec;
  spec.opts.stream_window = 256 << 10;
  spec.opts.send_buffer = 256 << 10;
  StartSession({}, spec);

  const std::string snap = Snapshot(1700000000);
  // Not a whole number of read buffers: the last read asks for less.
  const std::string data = Bytes((4 << 20) + 1000, 7);
  struct Case {
    Request req;
    std::string file;
    std::string log_line;  // the start of the shrinking's log line
  };
  const Case cases[] = {
      {Get("big.bin"), P("big.bin"), "[server] GET docs/big.bin: error after 2097152 bytes: "},
      {HistoryGet(snap, "big.bin"), P(snap + "/big.bin"),
       fmt::format("[server] HISTORY_GET {}/docs/big.bin: error after 2097152 bytes: ", snap)},
  };
  for (const auto& c : cases) {
    WriteFile(c.file, data);
    Fetched grown = Fetch(c.req, [&] {
      UniqueFd fd(::open(c.file.c_str(), O_WRONLY | O_APPEND));
      const std::string more = Bytes(1 << 20, 8);
      ASSERT_EQ(::write(fd.get(), more.data(), more.size()), static_cast<ssize_t>(more.size()));
    });
    ASSERT_EQ(grown.answer.status, "ok") << c.file;
    EXPECT_EQ(grown.answer.file_size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(grown.data.size(), data.size()) << c.file;
    EXPECT_TRUE(grown.data == data) << c.file;

    WriteFile(c.file, data);
    LogCapture log;
    Fetched shrunk = Fetch(c.req, [&] { ASSERT_EQ(::truncate(c.file.c_str(), 2 << 20), 0); });
    EXPECT_EQ(shrunk.answer.file_size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(shrunk.data.size(), size_t{2} << 20) << c.file;
    EXPECT_TRUE(shrunk.data == data.substr(0, 2 << 20)) << c.file;
    EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
  }
}

}  // namespace
}  // namespace nv::hosttest
