// Backup runs from a real source folder into a share served over a real
// QUIC session (the agent's own request handling on the other end): what
// reaches the share, what the second run changes, encryption, and the
// surprises a source holds.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "backup/run.h"
#include "base/errors.h"
#include "base/json.h"
#include "host/history.h"
#include "host/mirror.h"
#include "host/peer_dispatch.h"
#include "host/tests/host_fixture.h"
#include "testing/agent_fixture.h"
#include "p2p/tests/p2p_quic_testutil.h"
#include "sharecrypto/share_crypto.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using hosttest::Bytes;
using hosttest::MirrorView;
using testing::Exists;
using testing::ReadFileOr;
using testing::WriteFile;

class BackupRun : public hosttest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Configure({.max_history_versions = 5, .max_history_mb = 100});
  }
  // One run of the job over the fixture's session. Each is a run of its
  // own, as the scheduler starts them: only the attempts of one run share a
  // snapshot name.
  Result<void> RunJob(const std::string& passphrase = {}, int inflight = 8) {
    st_.snap_name.clear();
    PeerSession s(client_);
    JobConfig job{.name = "job", .source = src_.path(), .destination = "nas:docs", .passphrase = passphrase};
    BackupClient client({gate_, enrollment_}, Registrar{}, "", Sender{"inst-1", "pc1"}, {}, inflight);
    return client.RunOn({}, s, job, "docs", false, st_);
  }
  std::string S(const std::string& rel) const { return src_ / rel; }
  size_t Puts() { return testing::Count(log_.text(), "[server] Commande : put docs"); }

  testing::TempDir src_;
  TransferState st_;
  RendezvousGate gate_;
  EnrollmentState enrollment_;
  p2p::testutil::LogCapture log_;
};

void MakeRunTree(const std::string& root) {
  ::mkdir((root + "/docs").c_str(), 0750);
  ::mkdir((root + "/docs/empty").c_str(), 0700);
  ::mkdir((root + "/docs/deep").c_str(), 0755);
  ::mkdir((root + "/docs/deep/er").c_str(), 0755);
  WriteFile(root + "/docs/deep/er/leaf.txt", "leaf");
  WriteFile(root + "/empty-file", "");
  WriteFile(root + "/élan — ünïcode ✓.txt", "unicode");
  WriteFile(root + "/" + std::string(255, 'n'), "long name");
  WriteFile(root + "/big.bin", Bytes(3 << 20, 4));
  ::chmod((root + "/big.bin").c_str(), 0600);
  timespec ts[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
  ::utimensat(AT_FDCWD, (root + "/docs/deep/er/leaf.txt").c_str(), ts, 0);
}

TEST_F(BackupRun, APlainRunMirrorsTheSourceAndTheSecondArchivesWhatChanged) {
  MakeRunTree(src_.path());
  ASSERT_TRUE(RunJob()) << log_.text();
  EXPECT_EQ(MirrorView(share_), MirrorView(src_.path()));
  EXPECT_EQ(st_.done.load(), st_.total.load());
  EXPECT_EQ(st_.total.load(), (3 << 20) + 4 + 7 + 9);
  MetaDoc root = ReadMetaDoc(share_);
  EXPECT_EQ(root.entries["docs"].mode, "0750");
  EXPECT_EQ(ReadMetaDoc(share_ + "/docs").entries["empty"].mode, "0700");
  EXPECT_EQ(root.entries["big.bin"].mode, "0600");

  // Nothing changed: nothing is offered again, folders included.
  size_t before = Puts();
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(Puts() - before, 0u) << log_.text();

  // A folder whose mode or time alone changed is offered, and only it.
  ::chmod(S("docs/empty").c_str(), 0750);
  timespec ts[2] = {{1500000000, 0}, {1500000000, 0}};
  ::utimensat(AT_FDCWD, S("docs/deep").c_str(), ts, 0);
  before = Puts();
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(Puts() - before, 2u) << log_.text();
  EXPECT_EQ(ReadMetaDoc(share_ + "/docs").entries["empty"].mode, "0750");
  EXPECT_EQ(ReadMetaDoc(share_ + "/docs").entries["deep"].mod_time.unix_sec, 1500000000);
  before = Puts();
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(Puts() - before, 0u) << "both are up to date now";

  ::sleep(1);
  WriteFile(S("docs/deep/er/leaf.txt"), "leaf, second version");
  ::rename(S("empty-file").c_str(), S("renamed-empty").c_str());
  ::unlink(S("big.bin").c_str());
  std::filesystem::remove_all(S("docs/empty"));
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(MirrorView(share_), MirrorView(src_.path()));
  const std::string snap = share_ + "/" + st_.snap_name;
  EXPECT_EQ(ReadFileOr(snap + "/docs/deep/er/leaf.txt"), "leaf");
  EXPECT_EQ(ReadFileOr(snap + "/big.bin"), Bytes(3 << 20, 4));
  EXPECT_TRUE(Exists(snap + "/empty-file"));
  EXPECT_TRUE(Exists(snap + "/docs/empty"));
  EXPECT_EQ(ReadFileOr(snap + "/_nv_tobedeleted.json"), R"(["renamed-empty"])");

  // The folders the changes went into got their time back after the
  // writes: a run with nothing changed offers nothing.
  struct stat er;
  ASSERT_EQ(::stat(S("docs/deep/er").c_str(), &er), 0);
  EXPECT_EQ(ReadMetaDoc(share_ + "/docs/deep").entries["er"].mod_time.unix_sec, er.st_mtim.tv_sec);
  before = Puts();
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(Puts() - before, 0u) << log_.text();
}

// Small files travel many to a request: every one arrives with its content,
// time and mode recorded, and the next run offers none of them again.
TEST_F(BackupRun, SmallFilesGoTogetherAndArriveWhole) {
  for (int d = 0; d < 3; ++d) {
    const std::string dir = S(fmt::format("d{}", d));
    ::mkdir(dir.c_str(), 0755);
    for (int i = 0; i < 150; ++i) {
      const std::string f = fmt::format("{}/f{:03}", dir, i);
      WriteFile(f, Bytes(static_cast<size_t>(i * 97 % 5000), static_cast<uint8_t>(i)));
      ::chmod(f.c_str(), i % 2 ? 0640 : 0604);
    }
  }
  WriteFile(S("d0/edge"), Bytes(64 * 1024, 7));       // the largest that goes with others
  WriteFile(S("d0/alone"), Bytes(64 * 1024 + 1, 8));  // goes by itself
  ASSERT_TRUE(RunJob()) << log_.text();
  EXPECT_EQ(MirrorView(share_), MirrorView(src_.path()));
  EXPECT_GE(testing::Count(log_.text(), "[server] Commande : put_files docs"), 7u) << log_.text();
  for (int d = 0; d < 3; ++d) {
    MetaDoc doc = ReadMetaDoc(share_ + fmt::format("/d{}", d));
    for (int i = 0; i < 150; ++i)
      EXPECT_EQ(doc.entries[fmt::format("f{:03}", i)].mode, i % 2 ? "0640" : "0604") << d << "/" << i;
  }
  ASSERT_TRUE(RunJob()) << log_.text();
  EXPECT_EQ(st_.sent_bytes.load(), 0) << "nothing changed, nothing offered";
}

// A host from before the streamed manifest and many files to a request
// answers those "unknown_verb" and serves everything else as the agent does.
void ServeAsOlderHost(const PeerServerContext& ctx, PeerSession& session) {
  std::vector<std::jthread> streams;
  while (auto st = session.transport().AcceptStream()) {
    streams.emplace_back([&ctx, &session, stream = std::move(*st)]() mutable {
      auto header = p2p::ReadJSON(stream);
      if (!header) return;
      auto req = RequestFromJson(*header);
      if (!req) return;
      if (req->verb == "put_manifest_stream" || req->verb == kPutFilesVerb) {
        (void)p2p::WriteJSON(stream, ToJson(Response::Err("unknown_verb")));
        (void)stream.CloseWrite();
        return;
      }
      AnswerRequest(ctx, session, hosttest::kSender, *req, stream);
    });
  }
  streams.clear();
  ctx.guard.ReleaseAll(&session.transport());
}

// With an older host the listing goes in the header when it fits one
// frame: index and deletions as usual. When it does not fit, the run goes
// on without index and deletes nothing, and says so.
TEST_F(BackupRun, AnOlderHostGetsTheListingInTheHeaderOrNoDeletions) {
  EndSession();
  StartSession(ServeAsOlderHost);
  WriteFile(S("keep"), "keep");
  WriteFile(S("gone"), "gone");
  ASSERT_TRUE(RunJob()) << log_.text();
  EXPECT_EQ(MirrorView(share_), MirrorView(src_.path()));
  EXPECT_GE(testing::Count(log_.text(), "[server] Commande : put_manifest docs"), 1u) << log_.text();
  EXPECT_EQ(testing::Count(log_.text(), "takes one file per request"), 1u) << log_.text();
  EXPECT_EQ(testing::Count(log_.text(), "[server] Commande : put_files"), 0u);
  ::unlink(S("gone").c_str());
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(MirrorView(share_), MirrorView(src_.path())) << "the deletion reached the host";
  EXPECT_EQ(ReadFileOr(share_ + "/" + st_.snap_name + "/gone"), "gone");

  // A listing longer than a frame: paths of about a thousand bytes.
  std::string rel;
  for (int level = 0; level < 4; ++level) {
    rel += (rel.empty() ? "" : "/") + std::string(200, static_cast<char>('a' + level));
    ::mkdir((src_ / rel).c_str(), 0755);
  }
  for (int i = 0; i < 1100; ++i) WriteFile(src_ / (rel + "/" + fmt::format("{:0>150}", i)), "");
  ::unlink(S("keep").c_str());
  ASSERT_TRUE(RunJob()) << log_.text();
  EXPECT_NE(log_.text().find("too old for a listing of"), std::string::npos);
  EXPECT_EQ(ReadFileOr(P("keep")), "keep") << "no deletions without the host's view of the listing";
  EXPECT_TRUE(Exists(P(rel + "/" + fmt::format("{:0>150}", 1099))));
}

// Nothing lost: the share is the source of the last run, and each snapshot
// taken back off it gives the source of the run before, byte for byte,
// through changes, additions, renames and deletions of files and folders.
TEST_F(BackupRun, EachSnapshotGivesBackTheSourceOfTheRunBefore) {
  MakeRunTree(src_.path());
  std::vector<hosttest::Tree> kept{hosttest::Contents(src_.path())};
  std::vector<std::string> snaps;
  ASSERT_TRUE(RunJob()) << log_.text();

  const std::vector<std::function<void()>> changes = {
      [&] {
        WriteFile(S("docs/deep/er/leaf.txt"), "leaf, second version");
        ::unlink(S("big.bin").c_str());
        ::mkdir(S("docs/new").c_str(), 0755);
        WriteFile(S("docs/new/n.txt"), "new");
        ::rename(S("empty-file").c_str(), S("renamed-empty").c_str());
        std::filesystem::remove_all(S("docs/empty"));
      },
      [&] {
        WriteFile(S("docs/deep/er/leaf.txt"), "leaf, the third version of it");
        std::filesystem::remove_all(S("docs/new"));
        WriteFile(S("big.bin"), Bytes(1 << 20, 9));
        WriteFile(S("élan — ünïcode ✓.txt"), "unicode, changed");
      },
  };
  for (const auto& change : changes) {
    change();
    kept.push_back(hosttest::Contents(src_.path()));
    ASSERT_TRUE(RunJob()) << log_.text();
    snaps.push_back(share_ + "/" + st_.snap_name);
  }
  ASSERT_NE(snaps[0], snaps[1]);
  hosttest::Tree t = hosttest::Contents(share_);
  EXPECT_TRUE(t == kept.back()) << hosttest::Differences(t, kept.back());
  for (size_t i = snaps.size(); i-- > 0;) {
    t = hosttest::UndoRun(std::move(t), snaps[i]);
    EXPECT_TRUE(t == kept[i]) << "taking back " << snaps[i] << ":\n" << hosttest::Differences(t, kept[i]);
  }
}

// An older version of the same size put back into the source is a change.
TEST_F(BackupRun, AnOlderVersionOfTheSameSizeIsSentAgain) {
  WriteFile(S("f"), "version B");
  timespec newer[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, S("f").c_str(), newer, 0);
  ASSERT_TRUE(RunJob());
  WriteFile(S("f"), "version A");
  timespec older[2] = {{1600000000, 0}, {1600000000, 0}};
  ::utimensat(AT_FDCWD, S("f").c_str(), older, 0);
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(ReadFileOr(P("f")), "version A");
}

TEST_F(BackupRun, UpToDateMeansTheSameVersion) {
  ManifestIndex idx;
  const Timestamp t = Timestamp::FromUnix(1000, 5);
  idx.files["f"] = IndexEntry{.size = 10, .mod_time = t, .mode = "0644"};
  idx.files["d"] = IndexEntry{.mod_time = t, .is_dir = true};
  idx.files["e"] = IndexEntry{.size = 10, .mod_time = t, .mode = "0644", .enc_name = "x"};
  struct Case {
    const char* name;
    std::string rel;
    int64_t size;
    Timestamp mtime;
    uint32_t mode;
    std::string enc;
    bool up;
  } cases[] = {
      {"same", "f", 10, t, 0644, "", true},
      {"mode unknown here", "f", 10, t, 0, "", true},
      {"other size", "f", 11, t, 0644, "", false},
      {"later here", "f", 10, Timestamp::FromUnix(1001, 5), 0644, "", false},
      {"earlier here", "f", 10, Timestamp::FromUnix(999, 5), 0644, "", false},
      {"no time here", "f", 10, Timestamp{}, 0644, "", false},
      {"other mode", "f", 10, t, 0600, "", false},
      {"a folder there", "d", 0, t, 0, "", false},
      {"encrypted name differs", "e", 10, t, 0644, "y", false},
      {"not in the index", "g", 10, t, 0644, "", false},
  };
  // As the run asks: the entry under this path, if the index has one.
  auto up = [&](const std::string& rel, bool is_dir, int64_t size, const Timestamp& mtime, uint32_t mode,
                const std::string& enc) {
    auto it = idx.files.find(rel);
    return it != idx.files.end() && UpToDate(it->second, is_dir, size, mtime, mode, enc);
  };
  for (const auto& c : cases) EXPECT_EQ(up(c.rel, false, c.size, c.mtime, c.mode, c.enc), c.up) << c.name;

  // Folders: the same time, mode and encrypted name, and a folder there.
  idx.files["d"].mode = "0755";
  idx.files["ed"] = IndexEntry{.mod_time = t, .is_dir = true, .mode = "0700", .enc_name = "x"};
  struct FolderCase {
    const char* name;
    std::string rel;
    Timestamp mtime;
    uint32_t mode;
    std::string enc;
    bool up;
  } folders[] = {
      {"same", "d", t, 0755, "", true},
      {"mode unknown here", "d", t, 0, "", true},
      {"same, encrypted", "ed", t, 0700, "x", true},
      {"other time", "d", Timestamp::FromUnix(1000, 6), 0755, "", false},
      {"no time here", "d", Timestamp{}, 0755, "", false},
      {"other mode", "d", t, 0700, "", false},
      {"encrypted name differs", "ed", t, 0700, "y", false},
      {"a file there", "f", t, 0644, "", false},
      {"not in the index", "g", t, 0755, "", false},
  };
  for (const auto& c : folders) EXPECT_EQ(up(c.rel, true, 0, c.mtime, c.mode, c.enc), c.up) << c.name;
}

// With a passphrase the share holds tokens only, and every file decrypts
// to the source with the share's key.
TEST_F(BackupRun, AnEncryptedRunDecryptsToTheSource) {
  MakeRunTree(src_.path());
  ASSERT_TRUE(RunJob("correct horse")) << log_.text();
  auto cfg = MUST(crypto::ParseCryptoConfig(ReadFileOr(P("_nv_crypto.json"))));
  auto key = MUST(crypto::UnwrapKey(cfg, "correct horse"));
  for (auto it = std::filesystem::recursive_directory_iterator(src_.path());
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = std::filesystem::relative(it->path(), src_.path()).string();
    const std::string stored = P(crypto::RelPathToken(key.span(), rel));
    ASSERT_TRUE(Exists(stored)) << rel;
    if (it->is_directory()) continue;
    const std::string sealed = ReadFileOr(stored);
    SpanReader in({reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size()});
    BytesWriter out;
    ASSERT_TRUE(crypto::DecryptFile(key.span(), in, out)) << rel;
    EXPECT_EQ(std::string(out.bytes().begin(), out.bytes().end()), ReadFileOr(it->path())) << rel;
  }
  for (auto it = std::filesystem::directory_iterator(share_); it != std::filesystem::directory_iterator(); ++it) {
    const std::string n = it->path().filename().string();
    EXPECT_TRUE(crypto::IsPathToken(n) || n.starts_with("_nv_")) << n;
  }
  // The same passphrase again: nothing to send; a wrong one: refused.
  const size_t before = Puts();
  ASSERT_TRUE(RunJob("correct horse"));
  EXPECT_EQ(Puts() - before, 0u) << "nothing changed: nothing offered, folders included";
  auto wrong = RunJob("wrong");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(kErrWrongPassphrase)) << wrong.error().message();
  auto none = RunJob("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().issue()->code, "share_encrypted");
}

TEST_F(BackupRun, EncryptionIsNotStartedOverPlainData) {
  WriteFile(S("a"), "a");
  ASSERT_TRUE(RunJob());
  auto r = RunJob("secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().issue()->code, "share_plain_data");
  EXPECT_FALSE(Exists(P("_nv_crypto.json")));
}

// A source that cannot be read whole never reaches the host as a listing:
// the share and its snapshots stay exactly as they are.
TEST_F(BackupRun, AnUnreadableSourceFailsBeforeTheManifest) {
  WriteFile(S("a"), "a");
  ::mkdir(S("sub").c_str(), 0755);
  WriteFile(S("sub/b"), "b");
  ASSERT_TRUE(RunJob());
  EndSession();
  const hosttest::Tree before = hosttest::TreeOf(share_);
  StartSession();
  std::filesystem::remove_all(src_.path());
  auto r = RunJob();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kSourceUnreadable)) << r.error().message();
  EndSession();
  EXPECT_EQ(hosttest::TreeOf(share_), before);
}

// A manifest the host fails is a failed run (tried again later), never a
// run without history.
TEST_F(BackupRun, AManifestTheHostFailsEndsTheRun) {
  WriteFile(S("a"), "a");
  EndSession();
  WriteFile(P("_nv_meta.json"), "{garbage");
  StartSession();
  auto r = RunJob();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrHostFailed)) << r.error().message();
  EXPECT_FALSE(Exists(P("a")));
  EXPECT_EQ(ReadFileOr(P("_nv_meta.json")), "{garbage");
}

// The same with the share holding a history: the run that would archive
// and delete fails at its manifest, and not one byte of the share or of
// its snapshots changes, bookkeeping included.
TEST_F(BackupRun, AManifestTheHostFailsLeavesTheShareAndItsSnapshotsAsTheyAre) {
  WriteFile(S("a"), "a");
  WriteFile(S("b"), "b");
  ASSERT_TRUE(RunJob());
  WriteFile(S("a"), "a, second");
  timespec later[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, S("a").c_str(), later, 0);
  ASSERT_TRUE(RunJob());
  EndSession();
  WriteFile(P("_nv_meta.json"), "{garbage");
  const hosttest::Tree before = hosttest::TreeOf(share_);
  ASSERT_TRUE(std::any_of(before.begin(), before.end(),
                          [](const auto& kv) { return kv.first.starts_with("_nv_history_") && !kv.second.dir; }))
      << "the second run archived the first a";
  StartSession();
  ::unlink(S("b").c_str());
  WriteFile(S("a"), "a, third");
  WriteFile(S("c"), "c");
  auto r = RunJob();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrHostFailed)) << r.error().message();
  EXPECT_NE(r.error().message().find("internal_error"), std::string::npos) << r.error().message();
  EndSession();
  EXPECT_EQ(hosttest::TreeOf(share_), before);
}

// A file deleted after the listing, before its turn to be sent: the run
// logs it and goes on, the rest is stored, and a version the share already
// holds stays there (the file was listed, so nothing archives it).
TEST_F(BackupRun, AFileDeletedAfterTheListingIsLeftOutAndTheRestIsStored) {
  WriteFile(S("b-stored.txt"), "stored version");
  ASSERT_TRUE(RunJob());
  WriteFile(S("a-first.bin"), Bytes(32 << 20, 5));
  WriteFile(S("b-stored.txt"), "newer version");
  timespec later[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, S("b-stored.txt").c_str(), later, 0);
  WriteFile(S("b-new.txt"), "never sent");
  WriteFile(S("c-last.txt"), "last");
  // One file in flight at a time, in listing order: while the host receives
  // the first, the two next ones go.
  std::jthread remover([&] {
    auto receiving = [&] { return Exists(P("a-first.bin.nv-partial")) || Exists(P("a-first.bin")); };
    if (testing::WaitUntil(receiving, 20s)) {
      ::unlink(S("b-stored.txt").c_str());
      ::unlink(S("b-new.txt").c_str());
    }
  });
  auto r = RunJob({}, /*inflight=*/1);
  remover.join();
  ASSERT_TRUE(r) << r.error().message() << "\n" << log_.text();
  EXPECT_FALSE(Exists(S("b-stored.txt"))) << "the removal came too late to test anything";
  EXPECT_EQ(ReadFileOr(P("a-first.bin")), Bytes(32 << 20, 5));
  EXPECT_EQ(ReadFileOr(P("c-last.txt")), "last");
  EXPECT_EQ(ReadFileOr(P("b-stored.txt")), "stored version");
  EXPECT_FALSE(Exists(P("b-new.txt")));
  EXPECT_EQ(testing::Count(log_.text(), "[transfer] Error " + S("b-")), 2u) << log_.text();
}

// A folder turned into a link to outside the source after the listing: the
// files listed inside it are not read through the link.
TEST_F(BackupRun, AFolderTurnedIntoALinkAfterTheListingIsNotFollowed) {
  testing::TempDir outside;
  WriteFile(outside / "inner.txt", "not for the share");
  WriteFile(S("a-first.bin"), Bytes(32 << 20, 6));
  ::mkdir(S("z-folder").c_str(), 0755);
  WriteFile(S("z-folder/inner.txt"), "inner");
  std::jthread swapper([&] {
    auto receiving = [&] { return Exists(P("a-first.bin.nv-partial")) || Exists(P("a-first.bin")); };
    if (testing::WaitUntil(receiving, 20s)) {
      std::filesystem::remove_all(S("z-folder"));
      (void)::symlink(outside.path().c_str(), S("z-folder").c_str());
    }
  });
  auto r = RunJob({}, /*inflight=*/1);
  swapper.join();
  ASSERT_TRUE(r) << r.error().message() << "\n" << log_.text();
  EXPECT_NE(ReadFileOr(P("z-folder/inner.txt")), "not for the share");
  // The file was tried, after the swap, and left out.
  EXPECT_EQ(testing::Count(log_.text(), "[transfer] Error " + S("z-folder/inner.txt")), 1u) << log_.text();
  for (const auto& [rel, e] : hosttest::TreeOf(share_))
    EXPECT_EQ(e.content.find("not for the share"), std::string::npos) << rel;
}

// Pipes, sockets and links are left out with a log line; nothing blocks,
// nothing outside the source is read.
TEST_F(BackupRun, WhatIsNeitherFileNorFolderIsLeftOut) {
  testing::TempDir outside;
  WriteFile(outside / "secret", "not for the share");
  ASSERT_EQ(::mkfifo(S("pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((outside / "secret").c_str(), S("link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), S("folder-link").c_str()), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  const std::string sock_path = S("sock");
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  WriteFile(S("real"), "real");
  ASSERT_TRUE(RunJob()) << log_.text();
  ::close(sock);
  EXPECT_EQ(ReadFileOr(P("real")), "real");
  for (const char* n : {"pipe", "link", "folder-link", "sock"}) EXPECT_FALSE(Exists(P(n))) << n;
  EXPECT_EQ(testing::Count(log_.text(), "not a regular file or folder"), 4u) << log_.text();
  for (const auto& [rel, e] : hosttest::TreeOf(share_))
    EXPECT_EQ(e.content.find("not for the share"), std::string::npos) << rel;
}

// A file that grows while it is sent is not stored: the previous version
// stays, the run ends with the warning naming it.
TEST_F(BackupRun, AFileThatGrowsWhileSentKeepsItsPreviousVersion) {
  WriteFile(S("growing.bin"), "first version");
  ASSERT_TRUE(RunJob());
  const std::string big = Bytes(48 << 20, 6);
  WriteFile(S("growing.bin"), big);
  std::jthread grower([&] {
    // Once the host receives it, the file grows by one byte.
    auto receiving = [&] {
      std::error_code ec;
      return std::filesystem::file_size(P("growing.bin.nv-partial"), ec) > 0 && !ec;
    };
    if (testing::WaitUntil(receiving, 20s)) {
      int fd = ::open(S("growing.bin").c_str(), O_WRONLY | O_APPEND);
      (void)!::write(fd, "x", 1);
      ::close(fd);
    }
  });
  auto r = RunJob();
  grower.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrSourceModified)) << r.error().message();
  EXPECT_EQ(r.error().issue()->code, "source_modified");
  EXPECT_EQ(r.error().issue()->args.at("files"), "growing.bin");
  EXPECT_EQ(ReadFileOr(P("growing.bin")), "first version");
}

TEST_F(BackupRun, AFullQuotaEndsTheRunWithItsIssue) {
  Configure({.max_backup_mb = 1});
  WriteFile(S("big"), Bytes(2 << 20));
  auto r = RunJob();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrQuotaExceeded));
  EXPECT_EQ(r.error().issue()->code, "quota_exceeded");
  EXPECT_EQ(r.error().issue()->args.at("quota"), "1048576");
}

}  // namespace
}  // namespace nv
