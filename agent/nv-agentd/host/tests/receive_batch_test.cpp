// Many small files in one request ("put_files") over a real session: each
// file is judged as "put" judges it, one word each in the answer, and a
// request that does not end cleanly stores nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/receive.h"
#include "host/share_meta.h"
#include "host/tests/host_fixture.h"

namespace nv::hosttest {
namespace {

using testing::Exists;
using testing::ReadFileOr;
using testing::WriteFile;

// How the sender ends its direction after the files' data.
enum class BatchEnd { kEnd, kShort, kExtra, kReset };

// Sends "put_files" requests over the fixture's session. F() describes one file, Batch() puts the
// descriptions into a request, and Send() runs the exchange with a chosen ending. Stored() then
// shows what the share holds.
class ReceiveBatch : public HostFixture {
 protected:
  BatchFile F(const std::string& path, const std::string& name, const std::string& data,
              int64_t mtime = 1700000000, uint32_t mode = 0644) {
    // The announced size is taken from the data, so a test that needs a wrong size changes
    // file_size afterwards.
    return BatchFile{.path = path,
                     .file_name = name,
                     .file_size = static_cast<int64_t>(data.size()),
                     .mod_time = T(mtime),
                     .file_mode = mode};
  }
  Request Batch(std::vector<BatchFile> files, std::string snapshot = {}) {
    Request r = Req(std::string(kPutFilesVerb));
    r.source_os = "linux";
    r.snapshot_name = std::move(snapshot);
    r.files = std::move(files);
    return r;
  }
  // The exchange: header, the data back to back, the ending; the answer,
  // or nothing when the host gave none.
  std::optional<Response> Send(const Request& r, const std::vector<std::string>& data,
                               BatchEnd end = BatchEnd::kEnd) {
    auto st = MUST(client_->OpenStream());
    st.SetDeadline(p2p::Clock::now() + 60s);
    EXPECT_TRUE(p2p::WriteJSON(st, ToJson(r)));
    std::string body;
    // Nothing separates the files in the body. The host can split it only by the sizes in the
    // header, so data must follow the order of r.files.
    for (const auto& d : data) body += d;
    if (end == BatchEnd::kShort) body.resize(body.size() / 2);
    if (end == BatchEnd::kExtra) body += "more";
    // The result is ignored because the host may refuse the request from its header and stop
    // reading; the answer is what counts.
    if (!body.empty()) (void)st.Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    if (end == BatchEnd::kReset) {
      st.CancelWrite(1);
      // A stream reset before its first byte left never reaches the host,
      // and nothing will answer it.
      st.SetDeadline(p2p::Clock::now() + 2s);
    } else
      (void)st.CloseWrite();
    auto raw = p2p::ReadJSON(st);
    // No answer is a valid outcome that the caller judges, while an answer that cannot be parsed
    // fails in MUST.
    if (!raw) return std::nullopt;
    return MUST(ResponseFromJson(*raw));
  }
  // The share's files and folders apart from its own bookkeeping.
  Tree Stored() {
    Tree t = TreeOf(share_);
    // This drops metadata, encryption parameters and snapshots. A leftover ".nv-partial" does not
    // contain "_nv_", so it stays in the tree and is noticed by the comparisons.
    std::erase_if(t, [](const auto& kv) { return kv.first.find("_nv_") != std::string::npos; });
    return t;
  }
};

TEST_F(ReceiveBatch, EachFileIsJudgedAsPutJudgesItAndGetsItsWord) {
  ::mkdir((dir_ / "outside").c_str(), 0755);
  const std::string same = "already here";
  // Stored through a plain "put" with the same size and time as the batch entry, which is what
  // makes that entry a "skip".
  EXPECT_EQ(Store(File("same", same), same), "ok");
  const std::vector<std::pair<BatchFile, std::string>> files = {
      {F("docs", "a", "alpha", 1600000000, 0600), "ok"},
      {F("docs/new/deeper", "b", "", 1600000001), "ok"},  // empty, in folders made for it
      {F("docs", "same", same), "skip"},
      {F("docs", "../escape", "x"), "permission_denied"},
      {F("docs", "_nv_meta.json", "{}"), "permission_denied"},
      {F("docs", "_nv_crypto.json", "{}"), "permission_denied"},
      {F("docs", "c.nv-partial", "x"), "permission_denied"},
      {F("other", "x", "x"), "permission_denied"},  // another share
      {F("docs", "a", "alpha again"), "internal_error"},  // named twice
      {F("docs", "last", std::string(70000, 'z')), "ok"},
  };
  Request r = Batch({});
  std::vector<std::string> data, want;
  for (const auto& [f, word] : files) {
    r.files.push_back(f);
    want.push_back(word);
  }
  // Skipped and refused files still send their bytes, since the host gives its words only after
  // the data. Leaving one out would shift every later file; "b" adds zero bytes.
  data = {"alpha", "", same, "x", "{}", "{}", "x", "x", "alpha again", std::string(70000, 'z')};
  auto a = Send(r, data);
  ASSERT_TRUE(a);
  // The request as a whole is "ok" even though some files were refused; their refusals appear only
  // in results, in request order.
  EXPECT_EQ(a->status, "ok") << a->error;
  EXPECT_EQ(a->results, want);

  // The first entry of a name wins: the later "alpha again" was refused and must not have
  // overwritten it.
  EXPECT_EQ(ReadFileOr(P("a")), "alpha");
  EXPECT_EQ(ReadFileOr(P("new/deeper/b")), "");
  EXPECT_EQ(ReadFileOr(P("last")), std::string(70000, 'z'));
  struct stat st;
  ASSERT_EQ(::stat(P("a").c_str(), &st), 0);
  // The mode bits are applied because Batch() names "linux" as the source system; modes from
  // another system are only recorded.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_FALSE(Exists(dir_ / "escape"));
  EXPECT_FALSE(Exists(P("c.nv-partial")));
  // The metadata documents are written out at "sync_done", so they are read only after it. Each
  // folder has its own, including the ones made for "b".
  EXPECT_EQ(SyncDone().status, "ok");
  EXPECT_EQ(ReadMetaDoc(share_).entries["a"].mode, "0600");
  EXPECT_EQ(ReadMetaDoc(share_ + "/new/deeper").entries["b"].mode, "0644");
  for (const auto& [path, e] : Stored()) EXPECT_EQ(path.find(".nv-partial"), std::string::npos) << path;
}

TEST_F(ReceiveBatch, RequestsOutOfBoundsAreRefusedWhole) {
  struct Case {
    const char* name;
    std::vector<BatchFile> files;
  };
  std::vector<BatchFile> too_many;
  // The <= makes one file more than the limit. The names all differ, so only the count can be the
  // reason for the refusal.
  for (size_t i = 0; i <= kPutFilesMaxFiles; ++i) too_many.push_back(F("docs", "f" + std::to_string(i), "x"));
  BatchFile negative = F("docs", "n", "x");
  negative.file_size = -1;
  BatchFile huge = F("docs", "h", "x");
  // Only the header claims this size; the body still carries a single byte for the file.
  huge.file_size = kPutFilesMaxFileBytes + 1;
  const Case cases[] = {
      {"no file", {}},
      {"more files than a request carries", too_many},
      {"a negative size", {F("docs", "ok", "x"), negative}},
      {"a file too large for a request", {F("docs", "ok", "x"), huge}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> data(c.files.size(), "x");
    auto a = Send(Batch(c.files), data);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, "error");
    EXPECT_EQ(a->error, "internal_error");
    // No file gets a word of its own, not even the valid "ok" that precedes the bad entry in two
    // of the cases.
    EXPECT_TRUE(a->results.empty());
  }
  EXPECT_TRUE(Stored().empty());
}

// Data cut short, data past the last file, a reset: no file of the request
// is stored and no partial stays behind; the version already stored stays.
TEST_F(ReceiveBatch, ARequestThatDoesNotEndCleanlyStoresNothing) {
  EXPECT_EQ(Store(File("kept", "first"), "first"), "ok");
  const Tree before = Stored();
  for (BatchEnd end : {BatchEnd::kShort, BatchEnd::kExtra, BatchEnd::kReset}) {
    SCOPED_TRACE(static_cast<int>(end));
    // The data is 6 + 8 = 14 bytes, so kShort sends 7: all of "second" and one byte of the next
    // file. "kept" has arrived in full and still must not be replaced.
    auto a = Send(Batch({F("docs", "kept", "second", 1700000100), F("docs", "new", "new file")}),
                  {"second", "new file"}, end);
    if (end == BatchEnd::kExtra) {
      ASSERT_TRUE(a);
      EXPECT_EQ(a->error, "internal_error");
    } else {
      // Here the host may answer with an error or not at all; both are accepted, as long as it
      // does not report success.
      EXPECT_FALSE(a && a->status == "ok");
    }
    EXPECT_EQ(Stored(), before);
  }
  EXPECT_EQ(ReadFileOr(P("kept")), "first");
}

TEST_F(ReceiveBatch, ReplacedVersionsGoToTheSnapshotAndTheQuotaRefusesFileByFile) {
  Configure({.max_history_versions = 5, .max_history_mb = 100, .max_backup_mb = 1});
  // The name in the manifest's answer goes into the batch below, so that the replaced version of
  // "a" is archived there.
  const std::string snap = ManifestOf({"a", "b", "c"}).answer.file_name;
  ASSERT_FALSE(snap.empty());
  EXPECT_EQ(Store(File("a", "version one"), "version one"), "ok");
  const std::string big(600 * 1024, 'b');
  auto a = Send(Batch({F("docs", "a", "version two", 1700000100), F("docs", "b", big), F("docs", "c", big)}, snap),
                {"version two", big, big});
  ASSERT_TRUE(a);
  // The limit is 1048576 bytes. Replacing "a" swaps 11 bytes for 11, "b" brings the total to
  // 614411, and "c" would make it 1228811. Only "c" is refused, although the request as a whole
  // does not fit.
  EXPECT_EQ(a->results, (std::vector<std::string>{"ok", "ok", "quota_exceeded"}));
  EXPECT_EQ(a->quota_bytes, 1048576);
  EXPECT_EQ(ReadFileOr(P("a")), "version two");
  EXPECT_EQ(ReadFileOr(P(snap + "/a")), "version one");
  EXPECT_EQ(ReadFileOr(P("b")), big);
  EXPECT_FALSE(Exists(P("c")));
}

TEST_F(ReceiveBatch, EncryptionMustMatchTheShare) {
  Request r = Batch({F("docs", "ABCDEFGHIJKLMNOP", "sealed")});
  r.encrypted = true;
  auto a = Send(r, {"sealed"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->results, std::vector<std::string>{"share_not_encrypted"});
  // Storing the parameters with a plain "put" is what turns the share into an encrypted one;
  // "put_files" refuses this name.
  EXPECT_EQ(Store(File("_nv_crypto.json", "{}"), "{}"), "ok");
  a = Send(Batch({F("docs", "plain", "plain")}), {"plain"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->results, std::vector<std::string>{"share_encrypted"});
  // The request is the same one refused at first; only the state of the share has changed.
  a = Send(r, {"sealed"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->results, std::vector<std::string>{"ok"});
  EXPECT_FALSE(Exists(P("plain")));
}

}  // namespace
}  // namespace nv::hosttest
