// A share served over a real QUIC session pair on loopback, with the test
// as the sending agent: raw requests, raw data, raw trailers.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "config/config_store.h"
#include "crypto/primitives.h"
#include "host/peer_dispatch.h"
#include "host/server.h"
#include "p2p/tests/p2p_quic_testutil.h"
#include "testing/testing.h"

namespace nv::hosttest {

using namespace std::chrono_literals;

inline const char* kSender = "owner@example.org:pc1";

// How a "put" sender ends its side after the data.
enum class Ending {
  kEnd,        // ends its direction: the usual clean end
  kTrailerOk,  // a trailer without abort, then the end
  kAbort,      // a trailer with abort
  kReset,      // resets its direction (a connection cut after the data)
};

struct PutOutcome {
  Response first;
  std::optional<Response> second;  // none: the host gave no second answer
  std::string first_raw;           // the first answer as sent
};

// One entry of a folder tree, as compared between runs.
struct TreeEntry {
  bool dir = false;
  unsigned mode = 0;
  int64_t mtime_ns = 0;
  std::string content;  // files only
  bool operator==(const TreeEntry&) const = default;
};
using Tree = std::map<std::string, TreeEntry>;

// Every entry below `root` (relative paths), with share-internal names
// left in: what a test compares must be exact.
inline Tree TreeOf(const std::string& root, bool with_times = true) {
  Tree t;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    TreeEntry e{.dir = S_ISDIR(st.st_mode), .mode = st.st_mode & 07777};
    if (with_times && !e.dir) e.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    if (!e.dir) e.content = testing::ReadFileOr(it->path());
    t[std::filesystem::relative(it->path(), root).string()] = std::move(e);
  }
  return t;
}

// File contents and folders below `root`, the share's own names and
// snapshots aside (modes and times live in the metadata records).
inline Tree Contents(const std::string& root) {
  Tree t = TreeOf(root, /*with_times=*/false);
  std::erase_if(t, [](const auto& kv) { return kv.first.find("_nv_") != std::string::npos; });
  for (auto& [k, e] : t) e.mode = 0;
  return t;
}

// Undoes one run on `after`, the tree it left, with that run's snapshot:
// what the run added goes (the snapshot's lists of new names), what it
// replaced or removed comes back. A folder the snapshot has only to hold
// such a list of a new folder's contents is no version of anything.
inline Tree UndoRun(Tree after, const std::string& snap) {
  std::vector<std::string> added;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(snap, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != "_nv_tobedeleted.json") continue;
    const std::string folder = std::filesystem::relative(it->path().parent_path(), snap).string();
    for (const auto& name : MUST(json::Parse(testing::ReadFileOr(it->path()))))
      added.push_back(folder == "." ? name.get<std::string>() : folder + "/" + name.get<std::string>());
  }
  auto is_added = [&](const std::string& path) {
    return std::ranges::any_of(added, [&](const std::string& a) { return path == a || path.starts_with(a + "/"); });
  };
  std::erase_if(after, [&](const auto& kv) { return is_added(kv.first); });
  for (auto& [k, e] : Contents(snap))
    if (!is_added(k)) after[k] = e;
  return after;
}

// What differs between two trees, one line a path, for a failure's message.
inline std::string Differences(const Tree& got, const Tree& want) {
  std::string out;
  for (const auto& [k, e] : got) {
    auto it = want.find(k);
    if (it == want.end())
      out += "extra: " + k + "\n";
    else if (!(it->second == e))
      out += "differs: " + k + " (" + std::to_string(e.content.size()) + " bytes, want " +
             std::to_string(it->second.content.size()) + ")\n";
  }
  for (const auto& [k, e] : want)
    if (!got.contains(k)) out += "missing: " + k + "\n";
  return out;
}

inline std::string Bytes(size_t n, uint8_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline Timestamp T(int64_t sec) { return Timestamp::FromUnix(sec, 0, 0); }

// A "put" exchange: the header, then (after "ok") `data` from the answer's
// offset, then `ending`.
// `before_ending` runs between the data and the ending (a test waits there
// for the host to have received everything).
inline PutOutcome Put(p2p::Session& s, const Request& req, std::string_view data, Ending ending = Ending::kEnd,
                      const std::function<void()>& before_ending = {}) {
  PutOutcome out;
  auto st = MUST(s.OpenStream());
  st.SetDeadline(p2p::Clock::now() + 60s);
  EXPECT_TRUE(p2p::WriteJSON(st, ToJson(req)));
  auto raw = p2p::ReadJSON(st);
  if (!raw) {
    ADD_FAILURE() << "no first answer: " << raw.error().message();
    return out;
  }
  out.first_raw = json::Dump(*raw);
  out.first = MUST(ResponseFromJson(*raw));
  if (out.first.status != "ok" || req.is_dir) return out;
  size_t from = static_cast<size_t>(std::min<int64_t>(out.first.offset, static_cast<int64_t>(data.size())));
  if (from < data.size()) {
    EXPECT_TRUE(st.Write({reinterpret_cast<const uint8_t*>(data.data()) + from, data.size() - from}));
  }
  if (before_ending) before_ending();
  switch (ending) {
    case Ending::kEnd:
      (void)st.CloseWrite();
      break;
    case Ending::kTrailerOk:
    case Ending::kAbort: {
      Request t{.verb = "put", .abort = ending == Ending::kAbort};
      EXPECT_TRUE(p2p::WriteJSON(st, ToJson(t)));
      (void)st.CloseWrite();
      break;
    }
    case Ending::kReset:
      st.CancelWrite(1);
      break;
  }
  if (auto second = p2p::ReadJSON(st)) out.second = MUST(ResponseFromJson(*second));
  return out;
}

// A whole file stored in one go: "ok", "skip:" or "status:code".
inline std::string Store(p2p::Session& s, const Request& req, std::string_view data) {
  PutOutcome o = Put(s, req, data);
  if (o.first.status != "ok") return o.first.status + ":" + o.first.error;
  if (!o.second) return "no second answer";
  return o.second->status + (o.second->error.empty() ? "" : ":" + o.second->error);
}

struct ManifestOutcome {
  Response answer;
  ManifestIndex index;
  std::string index_text;  // as it came
};

// A manifest exchange (either form; `body` follows the header).
inline ManifestOutcome Manifest(p2p::Session& s, const Request& r, std::string_view body = {}) {
  ManifestOutcome out;
  auto st = MUST(s.OpenStream());
  st.SetDeadline(p2p::Clock::now() + 60s);
  EXPECT_TRUE(p2p::WriteJSON(st, ToJson(r)));
  if (!body.empty()) (void)st.Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  (void)st.CloseWrite();
  out.answer = MUST(ResponseFromJson(MUST(p2p::ReadJSON(st))));
  if (out.answer.status == "ok" && out.answer.file_size > 0) {
    std::string text(static_cast<size_t>(out.answer.file_size), '\0');
    EXPECT_TRUE(p2p::ReadExact(st, {reinterpret_cast<uint8_t*>(text.data()), text.size()}));
    out.index = MUST(ManifestIndexFromJson(MUST(json::Parse(text))));
    out.index_text = std::move(text);
  }
  return out;
}

inline Response Ask(p2p::Session& s, const Request& req) {
  auto st = MUST(s.OpenStream());
  st.SetDeadline(p2p::Clock::now() + 60s);
  EXPECT_TRUE(p2p::WriteJSON(st, ToJson(req)));
  (void)st.CloseWrite();
  return MUST(ResponseFromJson(MUST(p2p::ReadJSON(st))));
}

// Backs up `src` into the share as a sender does: the manifest, a "put" for
// every folder and for every file the index does not already hold, then
// "sync_done". Returns the run snapshot's name.
inline std::string BackUpTree(p2p::Session& s, const std::string& src, const std::string& share,
                              const std::string& snapshot = {}) {
  std::vector<std::string> listing;
  for (auto it = std::filesystem::recursive_directory_iterator(src); it != std::filesystem::recursive_directory_iterator();
       ++it)
    listing.push_back(std::filesystem::relative(it->path(), src).string());
  std::sort(listing.begin(), listing.end());
  Request m{.verb = "put_manifest", .path = share, .source_files = listing, .snapshot_name = snapshot,
            .instance_id = "inst-1", .label = "pc1", .defer_last_sync = true};
  ManifestOutcome mo = Manifest(s, m);
  EXPECT_EQ(mo.answer.status, "ok") << mo.answer.error;
  for (const auto& rel : listing) {
    struct stat st;
    if (::lstat((src + "/" + rel).c_str(), &st) != 0) continue;
    const std::string parent = std::filesystem::path(rel).parent_path().string();
    Request r{.verb = "put",
              .path = parent.empty() ? share : share + "/" + parent,
              .file_name = std::filesystem::path(rel).filename().string(),
              .mod_time = Timestamp::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)),
              .snapshot_name = mo.answer.file_name,
              .file_mode = st.st_mode & 0777,
              .source_os = "linux",
              .is_dir = S_ISDIR(st.st_mode),
              .instance_id = "inst-1",
              .label = "pc1"};
    if (r.is_dir) {
      EXPECT_EQ(Put(s, r, {}).first.status, "ok") << rel;
      continue;
    }
    const std::string data = testing::ReadFileOr(src + "/" + rel);
    r.file_size = static_cast<int64_t>(data.size());
    auto it = mo.index.files.find(rel);
    if (it != mo.index.files.end() && it->second.size == r.file_size && it->second.mod_time.SameInstant(r.mod_time))
      continue;  // the index says it is there already
    const std::string got = Store(s, r, data);
    EXPECT_TRUE(got == "ok" || got == "skip:") << rel << ": " << got;
  }
  EXPECT_EQ(Ask(s, Request{.verb = "sync_done", .path = share, .instance_id = "inst-1", .label = "pc1"}).status, "ok");
  return mo.answer.file_name;
}

// A tree as a backup should reproduce it: files with content, mode and
// time; folders by name (their modes live in the metadata records); the
// share's own names left out.
inline Tree MirrorView(const std::string& root) {
  Tree t = TreeOf(root);
  std::erase_if(t, [](const auto& kv) {
    return kv.first.find("_nv_") != std::string::npos || kv.first.find(".nv-partial") != std::string::npos;
  });
  for (auto& [k, e] : t)
    if (e.dir) e.mode = 0;
  return t;
}

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = dir_ / "docs";
    ::mkdir(share_.c_str(), 0755);
    Configure({});
    StartSession();
  }
  void TearDown() override { EndSession(); }

  void Configure(ShareConfig s, bool enabled = true) {
    s.name = "docs";
    if (s.path.empty()) s.path = share_;
    AgentConfig c;
    c.email = "owner@example.org";
    c.agent_id = "nas";
    c.server = ServerConfig{.enabled = enabled, .shares = {s}};
    ASSERT_TRUE(store_->Set(c));
  }

  // How the host end serves the session; none: as the agent does. `spec`
  // sets the transport (small windows hold a sender up early).
  using ServeFn = std::function<void(const PeerServerContext&, PeerSession&)>;
  void StartSession(ServeFn serve = {}, const p2p::testutil::PairSpec& spec = {}) {
    auto pair = p2p::testutil::StartPair(spec);
    ASSERT_TRUE(pair.client && pair.server);
    client_ = *pair.client;
    server_ = *pair.server;
    served_.emplace(server_);
    serving_ = std::jthread([this, serve] {
      if (serve)
        serve(ctx_, *served_);
      else
        ServeSession(ctx_, *served_, kSender);
    });
  }
  // Ends the session the way a sender does, and waits until the host has
  // released the share (metadata written, renames durable).
  void EndSession() {
    if (!client_) return;
    client_->Close(0, "done");
    if (serving_.joinable()) serving_.join();
    client_.reset();
    served_.reset();
    server_.reset();
  }

  Request Req(std::string verb, std::string file_name = {}) {
    return Request{.verb = std::move(verb),
                   .path = "docs",
                   .file_name = std::move(file_name),
                   .mod_time = T(1700000000),
                   .instance_id = "inst-1",
                   .label = "pc1"};
  }
  Request File(const std::string& name, const std::string& data, int64_t mtime = 1700000000) {
    Request r = Req("put", name);
    r.file_size = static_cast<int64_t>(data.size());
    r.mod_time = T(mtime);
    r.file_mode = 0644;
    r.source_os = "linux";
    return r;
  }

  PutOutcome Put(const Request& req, std::string_view data, Ending ending = Ending::kEnd,
                 const std::function<void()>& before_ending = {}) {
    return hosttest::Put(*client_, req, data, ending, before_ending);
  }
  std::string Store(const Request& req, std::string_view data) { return hosttest::Store(*client_, req, data); }
  Response Folder(const std::string& name, uint32_t mode = 0755, int64_t mtime = 1700000000) {
    Request r = Req("put", name);
    r.is_dir = true;
    r.file_mode = mode;
    r.source_os = "linux";
    r.mod_time = T(mtime);
    return Put(r, {}).first;
  }
  ManifestOutcome ManifestOf(std::vector<std::string> files, std::string snapshot = {}, int64_t source_bytes = 0) {
    Request r = Req("put_manifest");
    r.source_files = std::move(files);
    r.snapshot_name = std::move(snapshot);
    r.source_bytes = source_bytes;
    r.defer_last_sync = true;
    return Manifest(r);
  }
  ManifestOutcome Manifest(const Request& r, std::string_view body = {}) {
    return hosttest::Manifest(*client_, r, body);
  }
  Response Ask(const Request& req) { return hosttest::Ask(*client_, req); }
  Response SyncDone() { return Ask(Req("sync_done")); }

  std::string P(const std::string& rel) const { return share_ + "/" + rel; }

  testing::TempDir dir_;
  std::string share_;
  static std::unique_ptr<ConfigStore> OpenStore(const std::string& path) { return MUST(ConfigStore::Open(path)); }
  std::unique_ptr<ConfigStore> store_ = OpenStore(dir_ / "agentd.toml");
  ShareGuard guard_;
  PeerServerContext ctx_{*store_, guard_, {}};
  std::shared_ptr<p2p::Session> client_, server_;
  std::optional<PeerSession> served_;
  std::jthread serving_;
};

}  // namespace nv::hosttest
