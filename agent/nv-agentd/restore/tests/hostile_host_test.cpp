// A host that answers whatever it likes: the test plays the hosting agent
// through the real registrar and punch, and answers the restore's requests
// from a script. Every hostile answer ends the restore with an error, and
// nothing is written outside the destination.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "connect/enrollment.h"
#include "host/share_meta.h"
#include "host/tests/host_fixture.h"
#include "p2p/framing.h"
#include "p2p/punch.h"
#include "p2p/quic_session.h"
#include "rendezvous/registrar_client.h"
#include "restore/restore.h"
#include "restore/tests/restore_rig.h"
#include "scheduler/clock.h"
#include "testing/builtin_registrar.h"
#include "testing/testing.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using hosttest::Differences;
using hosttest::TreeOf;
namespace fs = std::filesystem;

// Both agents of the test, "laptop" and "office", are enrolled under this one account.
constexpr const char* kEmail = "owner@example.org";
constexpr const char* kPassword = "a long and unique password";

// What the scripted host answers to one request: it writes on the stream
// itself (header and any bytes).
using Script = std::function<void(const Request&, p2p::Stream&)>;

// Sends the header, then the bytes, then ends the stream's sending side. The bytes are not checked
// against the header's size, which is how a script lies: FileHeader(10) with "12345" ends the
// stream after 5 bytes. Write results are dropped because the tests judge a case by the restore's
// result, not by how much the host managed to send.
void Answer(p2p::Stream& st, const Response& r, std::string_view bytes = {}) {
  (void)p2p::WriteJSON(st, ToJson(r));
  if (!bytes.empty()) (void)st.Write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  (void)st.CloseWrite();
}

// Names and sizes go out exactly as given, so a case can list "../escaped" or a size of -5.
Response Listing(std::vector<DirEntry> entries) {
  Response r = Response::Ok();
  r.entries = std::move(entries);
  return r;
}

// The size is only an announcement and may be negative; the bytes that follow are chosen
// separately in Answer.
Response FileHeader(int64_t size) {
  Response r = Response::Ok();
  r.file_size = size;
  r.file_name = "f";
  r.mod_time = Timestamp::FromUnix(1700000000, 0);
  return r;
}

// Runs the restore under test as "laptop" and plays "office" from a thread of the same process.
// SetUp enrolls both and starts Serve, Play chooses the answers, and Restore asks for the share
// "docs". The two sides share the script, guarded by mu_, and the atomic published_, which tells
// Restore that a punch can succeed.
class HostileHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without root the second check is not even tried, and the test is skipped rather than failed.
    // A skip here leaves host_ without a thread, which TearDown has to allow for.
    if (::getuid() != 0 || !testing::PrivateLoopback()) GTEST_SKIP() << "needs root for a network namespace";
    std::string why;
    reg_ = testing::BuiltinRegistrar::Start(&why, /*with_stun=*/true);
    if (!reg_) GTEST_SKIP() << why;
    reg_->AddAccount(kEmail, kPassword);
    MachineKey mine = MUST(NewMachineKey());
    ASSERT_TRUE(EnrollWith(DefaultRegistrar(), mine, {.email = kEmail, .password = kPassword, .agent_id = "laptop"}));
    // Only the key of "laptop" is written to disk, in the rig's home; the key of "office" stays in
    // host_key_ for Serve.
    ASSERT_TRUE(SaveMachineKey(home_ / "machine.key", mine));
    host_key_ = MUST(NewMachineKey());
    ASSERT_TRUE(
        EnrollWith(DefaultRegistrar(), host_key_, {.email = kEmail, .password = kPassword, .agent_id = "office"}));
    MUST(store_->Update([](AgentConfig& c) -> Result<void> {
      c.email = kEmail;
      c.agent_id = "laptop";
      return {};
    }));
    // Started last: Serve reads host_key_ without a lock, so the key must be set and enrolled
    // before the thread exists.
    host_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  void TearDown() override {
    if (host_.joinable()) {
      host_.request_stop();
      host_.join();
    }
  }

  // The host's side: waits for each session and answers its streams with
  // the script of the moment ("hello" always gets a version record).
  void Serve(std::stop_token stop) {
    // Each pass is one session, from a fresh STUN lookup to its close. Failing to publish ends the
    // thread; failing in the endpoint request, the punch or the QUIC start begins a new pass. The
    // lookup has to be repeated because its connection is moved into the session.
    while (!stop.stop_requested()) {
      auto stun = StunDiscover(DefaultRegistrar().addr);
      if (!stun) return;
      auto conn = RegistrarDial(DefaultRegistrar().addr, host_key_);
      if (!conn || !conn->Login() || !conn->PublishEP(stun->public_addr, stun->local_addr, stun->cert_fingerprint))
        return;
      published_ = true;
      // The same publication waits until someone comes: a new one would
      // leave the registrar a stale certificate to hand out.
      std::optional<PunchGoPayload> go;
      // The wait is cut into 2 s calls so that a stop request is noticed between them. A call that
      // brings nobody leaves `go` empty and the loop asks again, so `go` is still empty afterwards
      // only when a stop was requested.
      while (!stop.stop_requested() && !go) {
        auto g = conn->SignalPunchReady("", 2s);
        if (g) go = std::move(*g);
      }
      // Cleared as soon as the publication is used up, so that a Restore needing a new session
      // waits for the next one instead of punching towards this one.
      published_ = false;
      if (!go) return;
      auto ep = conn->RequestEP(go->initiator_key);
      conn->Close();
      if (!ep) continue;
      auto peer = p2p::HolePunch(stun->conn.get(), go->initiator_addr, ep->local_addr, false);
      if (!peer) continue;
      auto s = p2p::StartQUIC(std::move(stun->conn), peer->storage, stun->tls_cert, ep->cert_fingerprint, false);
      if (!s) continue;
      // One thread per stream, so a slow answer does not hold up other requests. Declared after
      // the session, the threads are joined before the session object is destroyed.
      std::vector<std::jthread> streams;
      while (!stop.stop_requested()) {
        auto st = (*s)->AcceptStream(p2p::Clock::now() + 1s, stop);
        // An accept that times out after 1 s is normal while the restore is idle; only a lost
        // session leads back to publishing.
        if (!st) {
          if ((*s)->Lost()) break;
          continue;
        }
        streams.emplace_back([this, st = std::move(*st)]() mutable {
          auto j = p2p::ReadJSON(st);
          if (!j) return;
          auto req = RequestFromJson(*j);
          if (!req) return;
          if (req->verb == "hello") {
            Response r = Response::Ok();
            r.peer = PeerInfo{"9.9.9", "linux", "amd64", 1};
            return Answer(st, r);
          }
          Script script;
          {
            // The script is copied under the lock and called outside it, so Play can replace it
            // while an answer is still being written.
            std::lock_guard lock(mu_);
            script = script_;
          }
          script(*req, st);
        });
      }
      (*s)->Close(0, "done");
    }
  }

  void Play(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }

  Result<Json> Restore() {
    // A session kept from the case before is reused; otherwise the host
    // must be waiting for one.
    if (sessions_.IdleCount() == 0) {
      // The wait is only for a new session: while an idle one is kept, the host is still serving
      // it and published_ stays false, so waiting would run into the 20 s limit.
      EXPECT_TRUE(testing::WaitUntil([&] { return published_.load(); }, 20s));
    }
    return restores_.RestoreFiles(Json{{"agent_id", "office"}, {"share", "docs"}, {"local_dest", dest_}});
  }

  std::unique_ptr<testing::BuiltinRegistrar> reg_;
  MachineKey host_key_;
  std::atomic<bool> published_{false};
  std::mutex mu_;
  Script script_ = [](const Request&, p2p::Stream& st) { Answer(st, Response::Err("path_not_found")); };
  testing::TempDir work_;
  testing::RestoreRig rig_;
  testing::TempDir& home_ = rig_.home;
  std::unique_ptr<ConfigStore>& store_ = rig_.store;
  PeerSessions& sessions_ = rig_.sessions;
  Restores& restores_ = rig_.restores;
  std::string dest_ = work_ / "dest";
  // Declared last, so it is destroyed first and its thread cannot outlive the members Serve uses.
  std::jthread host_;
};

// The share's root lists `entries`; "get" of any file answers `get`.
Script RootListing(std::vector<DirEntry> entries, Script get = {}) {
  // Entries and `get` are captured by copy because the script outlives this call. The two
  // bookkeeping files are answered before `get`; otherwise the hostile answer would hit them first
  // and the case would not be about the listed file.
  return [entries, get](const Request& r, p2p::Stream& st) {
    if (r.verb == "ls" && r.path == "docs") return Answer(st, Listing(entries));
    if (r.verb == "get" && r.path.ends_with("/_nv_meta.json")) return Answer(st, Response::Err("path_not_found"));
    if (r.verb == "get" && r.path.ends_with("/_nv_crypto.json")) return Answer(st, Response::Err("path_not_found"));
    if (r.verb == "get" && get) return get(r, st);
    Answer(st, Response::Err("path_not_found"));
  };
}

TEST_F(HostileHost, EveryHostileAnswerFailsTheRestoreAndNothingLeavesTheDestination) {
  auto file = [](std::string name, int64_t size) { return DirEntry{.name = std::move(name), .size = size}; };
  auto dir = [](std::string name) { return DirEntry{.name = std::move(name), .is_dir = true}; };
  // An endless folder: every level holds one more.
  Script endless = [](const Request& r, p2p::Stream& st) {
    // Answers for every path, so the restore sees docs/deeper, docs/deeper/deeper and so on, 7
    // characters longer each level, until its own path limit stops it.
    if (r.verb == "ls") return Answer(st, Listing({DirEntry{.name = "deeper", .is_dir = true}}));
    Answer(st, Response::Err("path_not_found"));
  };
  struct Case {
    const char* what;
    Script script;
    const char* says;  // part of the error
  };
  // The sizes are picked to disagree: 10 bytes announced and 5 sent must read "5 of 10 bytes",
  // while 1 << 40 announced against 10 listed must be refused for the mismatch, with only 65536
  // bytes ever sent.
  const Case cases[] = {
      {"a name that climbs", RootListing({file("../escaped", 1)}), "invalid answer"},
      {"a name with a slash", RootListing({file("a/../../escaped", 1)}), "invalid answer"},
      {"an absolute name", RootListing({file("/tmp/escaped", 1)}), "invalid answer"},
      {"a dot folder", RootListing({dir("..")}), "invalid answer"},
      {"a negative size", RootListing({file("f", -5)}), "invalid answer"},
      {"fewer bytes than announced",
       RootListing({file("f", 10)}, [](const Request&, p2p::Stream& st) { Answer(st, FileHeader(10), "12345"); }),
       "5 of 10 bytes"},
      {"a bigger file than listed",
       RootListing({file("f", 10)},
                   [](const Request&, p2p::Stream& st) { Answer(st, FileHeader(1LL << 40), std::string(1 << 16, 'x')); }),
       "listed"},
      {"a negative announced size",
       RootListing({file("f", 10)}, [](const Request&, p2p::Stream& st) { Answer(st, FileHeader(-1)); }),
       "invalid answer"},
      {"an answer that is not one", RootListing({file("f", 3)}, [](const Request&, p2p::Stream& st) {
         const std::string junk = "\x00\x00\x00\x05hello";
         (void)st.Write({reinterpret_cast<const uint8_t*>(junk.data()), junk.size()});
         (void)st.CloseWrite();
       }),
       "get"},
      {"folders without end", endless, "path too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Play(c.script);
    // Taken before the destination is removed, so it can still hold what the previous case left
    // there; that is why every "dest" entry is erased from `was` below.
    const auto before = TreeOf(work_.path());
    fs::remove_all(dest_);
    auto r = Restore();
    ASSERT_FALSE(r) << "restored from a host that sent " << c.what;
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
    // Nothing but the destination folder (and, for the endless folder, the
    // folders it created inside it before giving up).
    auto after = TreeOf(work_.path());
    // Only "dest" itself and paths starting with "dest/deeper" are forgiven. A file such as
    // "dest/f" stays in `after` and shows up as a difference.
    std::erase_if(after, [](const auto& kv) { return kv.first == "dest" || kv.first.starts_with("dest/deeper"); });
    auto was = before;
    std::erase_if(was, [](const auto& kv) { return kv.first.starts_with("dest"); });
    EXPECT_EQ(Differences(after, was), "");
    // Walks the real tree, since a partial file below "dest/deeper" was just dropped from the
    // comparison.
    for (auto it = fs::recursive_directory_iterator(work_.path()); it != fs::recursive_directory_iterator(); ++it)
      EXPECT_FALSE(it->path().string().ends_with(".nv-partial")) << it->path();
  }
  // From the destination, "../escaped" lands in the work folder, which the comparison covers. This
  // looks one level higher, and the next line at the target of the absolute name.
  EXPECT_FALSE(testing::Exists(fs::path(work_.path()).parent_path() / "escaped"));
  EXPECT_FALSE(testing::Exists("/tmp/escaped"));
}

TEST_F(HostileHost, ModesFromTheHostNeverSetIdBits) {
  Play([](const Request& r, p2p::Stream& st) {
    if (r.verb == "ls") return Answer(st, Listing({DirEntry{.name = "tool", .size = 4, .mod_time = Timestamp::FromUnix(1700000000, 0)}}));
    if (r.verb == "get" && r.path == "docs/_nv_meta.json") {
      MetaDoc d;
      // 6777 is set-user-ID (4000) plus set-group-ID (2000) plus 0777. The restore must apply the
      // 0777 and drop the rest.
      d.entries["tool"] = FileMeta{.mode = "6777", .source_os = "linux", .mod_time = Timestamp::FromUnix(1700000000, 0)};
      return Answer(st, FileHeader(EncodeMeta(d).size()), EncodeMeta(d));
    }
    // Listing, header and body agree on 4 bytes, so no size check can end the restore before the
    // mode is applied.
    if (r.verb == "get" && r.path == "docs/tool") return Answer(st, FileHeader(4), "#!/x");
    Answer(st, Response::Err("path_not_found"));
  });
  auto r = Restore();
  ASSERT_TRUE(r) << r.error().message();
  struct stat st;
  ASSERT_EQ(::stat((dest_ + "/tool").c_str(), &st), 0);
  // The mask keeps the id and sticky bits in the comparison; masking with 0777 would hide the very
  // bits this test is about.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

}  // namespace
}  // namespace nv
