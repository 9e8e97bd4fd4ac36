#include "host/mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "config/pathcheck.h"
#include "host/history.h"
#include "host/share_access.h"
#include "host/share_meta.h"
#include "p2p/framing.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace nv {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kStalePartialSec = 7 * 24 * 3600;
constexpr std::string_view kLegacyLastSync = "_nv_last_sync.txt";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The names in a folder, sorted.
std::vector<std::string> SortedNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A path token of the share encryption: 16 characters of A-Z and 2-7.
bool IsPathToken(std::string_view s) {
  return s.size() == 16 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

bool TokensOnly(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view part = std::string_view(p).substr(start, end - start);
    if (!part.empty() && !IsPathToken(part)) return false;
    start = end + 1;
  }
  return true;
}

// The sender's listing, as a set of "/"-separated relative paths viewing
// into storage the caller keeps.
using SenderSet = std::unordered_set<std::string_view>;

// The index as the walk finds it: each entry's text is made once and kept
// in blocks that never move, with its path (a view into the sender's
// listing) to sort by. A map of entries and then a text of them would hold
// a million paths twice over, and one growing string up to twice its size.
class IndexText {
 public:
  explicit IndexText(size_t expected) { recs_.reserve(expected); }
  void Add(std::string_view path, const IndexEntry& e) {
    const std::string t = EncodeManifestIndexEntry(path, e);
    char* at = Place(t.size());
    std::memcpy(at, t.data(), t.size());
    recs_.push_back(Rec{path, std::string_view(at, t.size())});
    bytes_ += t.size();
  }
  // In the order of the paths' bytes, as the index's keys are written.
  void Sort() { std::ranges::sort(recs_, {}, &Rec::path); }
  bool Contains(std::string_view path) const { return std::ranges::binary_search(recs_, path, {}, &Rec::path); }
  size_t Count() const { return recs_.size(); }
  // The document's length; an empty index travels as no bytes at all.
  uint64_t Size() const {
    if (recs_.empty()) return 0;
    return kManifestIndexHead.size() + bytes_ + (recs_.size() - 1) + kManifestIndexTail.size();
  }
  // Writes the document, sorted, in chunks.
  bool WriteTo(p2p::Stream& out) const {
    std::string chunk(kManifestIndexHead);
    for (size_t i = 0; i < recs_.size(); ++i) {
      if (i > 0) chunk += ',';
      chunk += recs_[i].text;
      if (chunk.size() >= 256 * 1024) {
        if (!out.Write({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()})) return false;
        chunk.clear();
      }
    }
    chunk += kManifestIndexTail;
    return static_cast<bool>(out.Write({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()}));
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  struct Rec {
    std::string_view path;
    std::string_view text;
  };
  char* Place(size_t n) {
    if (blocks_.empty() || used_ + n > block_size_) {
      block_size_ = std::max(n, kBlock);
      blocks_.emplace_back(new char[block_size_]);
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    used_ += n;
    return at;
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0, block_size_ = 0;
  uint64_t bytes_ = 0;
  std::vector<Rec> recs_;
};

// Counters and results of one manifest walk.
struct Walk {
  const ShareConfig& share;
  ShareWork& work;
  const SenderSet& sender;
  std::string share_dir;
  std::string snap_dir;
  bool history = false;
  int64_t examined = 0, archived = 0, deleted = 0, mirrored = 0;
  IndexText index{sender.size()};
};

void WalkFolder(Walk& w, const std::string& dir, const std::string& rel_dir) {
  // Each folder's document once per visit.
  MetaDoc doc;
  if (auto d = w.work.meta.Get(dir)) doc = std::move(*d);
  const int64_t now = ::time(nullptr);
  // Every child is looked at through the folder, not by its whole path
  // again, before any is moved; the folder is not held open while the walk
  // goes down. The share's own folder may be configured through a link;
  // below it the walk only enters what it found to be a folder.
  std::vector<std::pair<std::string, struct stat>> children;
  {
    const int follow = rel_dir.empty() ? 0 : O_NOFOLLOW;
    UniqueFd dfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | follow | O_CLOEXEC));
    if (!dfd) return;
    for (std::string& name : SortedNames(dir)) {
      struct stat st;
      if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) children.emplace_back(std::move(name), st);
    }
  }
  for (const auto& [name, st] : children) {
    const std::string path = dir + "/" + name;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir && name.starts_with(kSnapshotPrefix)) continue;
    if (EndsWith(name, ".nv-partial")) {
      if (now - st.st_mtim.tv_sec > kStalePartialSec) {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec)
          Logf("[server] Error deleting stale partial {}: {}", path, ec.message());
        else
          Logf("[server] Stale partial deleted: {}", path);
      }
      continue;
    }
    if (ShareInternalName(name)) continue;
    const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    ++w.examined;
    if (auto listed = w.sender.find(rel); listed != w.sender.end()) {
      IndexEntry e{.size = is_dir ? 0 : static_cast<int64_t>(st.st_size),
                   .mod_time = Timestamp::FromFileTime(st.st_mtim),
                   .is_dir = is_dir};
      if (auto it = doc.entries.find(name); it != doc.entries.end()) {
        e.mode = it->second.mode;
        e.enc_name = it->second.enc_name;
        // A folder's own time on disk moves whenever the share's bookkeeping
        // inside it is written: the time it was given is the one recorded.
        if (is_dir && it->second.mod_time.set) e.mod_time = it->second.mod_time;
      }
      if (S_ISREG(st.st_mode)) w.mirrored += st.st_size;
      w.index.Add(*listed, e);
      if (is_dir) WalkFolder(w, path, rel);
      continue;
    }
    if (is_dir) {
      if (w.history) {
        if (auto r = MoveDirToSnapshot(w.work.meta, w.share_dir, path, w.snap_dir, rel); r) {
          RemoveMeta(w.work.meta, dir, name);
          Logf("[history] Deleted directory archived: {}", rel);
          ++w.archived;
        } else {
          Logf("[history] Error archiving directory {}: {}", rel, r.error().message());
        }
      } else {
        w.work.meta.Discard(path);
        std::error_code ec;
        fs::remove_all(path, ec);
        if (!ec) {
          RemoveMeta(w.work.meta, dir, name);
          Logf("[server] Directory deleted (mirror): {}", rel);
          ++w.deleted;
        } else {
          Logf("[server] Error deleting directory {}: {}", rel, ec.message());
        }
      }
      continue;
    }
    if (w.history) {
      if (auto r = MoveToSnapshot(w.work.meta, w.share_dir, path, w.snap_dir); r) {
        RemoveMeta(w.work.meta, dir, name);
        Logf("[history] Deleted file archived: {}", rel);
        ++w.archived;
      } else {
        Logf("[history] Error archiving file {}: {}", rel, r.error().message());
      }
    } else if (::unlink(path.c_str()) == 0) {
      RemoveMeta(w.work.meta, dir, name);
      Logf("[server] File deleted (mirror): {}", rel);
      ++w.deleted;
    } else {
      Logf("[server] Error deleting file {}: {}", rel, LastErrno().message());
    }
  }
}

// A sender path that names a place inside the share: no empty, "." or ".."
// component.
bool PlainRelative(std::string_view p) {
  if (p.empty()) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The snapshot of a new run: named after the share's last sync, but never
// before the newest snapshot already there (a clock set back, a night of
// daylight-saving change), so that names keep the order of the runs.
std::string NewRunSnapshot(const std::string& share_dir, MetaCache& meta) {
  Timestamp t = ReadLastSyncTime(share_dir, meta);
  std::optional<Timestamp> newest;
  for (const std::string& n : SortedNames(share_dir)) {
    if (!ValidSnapshotName(n)) continue;
    auto at = ParseSnapshotStamp(std::string_view(n).substr(kSnapshotPrefix.size()));
    if (at && (!newest || at->unix_sec > newest->unix_sec)) newest = at;
  }
  if (newest && t.unix_sec <= newest->unix_sec) t = Timestamp::FromUnixLocal(newest->unix_sec + 1, 0);
  return SnapshotNameFor(t);
}

// What the two forms of the manifest share once the listing is known.
struct Manifest {
  std::vector<std::string_view> paths;  // the listing, in the sender's order
  int64_t source_bytes = 0;
  std::string snapshot_name;
  bool defer_last_sync = false;
};

// Runs the manifest on an admitted share and answers on the stream.
std::optional<Response> RunManifest(const VerbCall& c, Admitted& adm, const Manifest& m, const char* verb_log) {
  const ShareConfig& share = adm.share;
  ShareWork& work = *adm.lease;
  std::lock_guard run(work.run_mu);
  const std::string share_dir = CleanPath(share.path);

  struct stat st;
  if (::lstat((share_dir + "/_nv_crypto.json").c_str(), &st) == 0) {
    for (std::string_view p : m.paths) {
      if (!TokensOnly(std::string(p))) {
        Logf("[server] {} on encrypted share {:?} refused: plaintext path {:?}", verb_log, share.name, LogSafe(p));
        return Response::Err("share_encrypted");
      }
    }
  }
  const int64_t quota = share.max_backup_mb > 0 ? share.max_backup_mb * 1048576 : 0;
  if (quota > 0 && quota < m.source_bytes) {
    Logf("[server] {} on {:?} refused: source {} exceeds backup quota {}", verb_log, share.name,
         FormatSize(m.source_bytes), FormatSize(quota));
    Response r = Response::Err("quota_exceeded");
    r.quota_bytes = quota;
    return r;
  }
  const std::string snapshot = ValidSnapshotName(m.snapshot_name) ? m.snapshot_name : NewRunSnapshot(share_dir, work.meta);
  // This run archives into it: no pruning may take it while the run lasts.
  work.SetRunSnapshot(snapshot);

  SenderSet sender(m.paths.begin(), m.paths.end());
  Walk w{share, work, sender, share_dir, share_dir + "/" + snapshot, HistoryConfigured(share)};
  WalkFolder(w, share_dir, "");
  w.index.Sort();
  work.SetUsage(w.mirrored);
  if (w.archived > 0) Logf("[history] Snapshot {} created ({} item(s) archived)", snapshot, w.archived);
  if (w.deleted > 0) Logf("[server] Mirror: {} item(s) deleted", w.deleted);

  if (w.history && w.examined > 0) {
    std::map<std::string, std::set<std::string>> added;
    for (std::string_view p : m.paths) {
      if (!PlainRelative(p) || w.index.Contains(p)) continue;
      size_t slash = p.rfind('/');
      std::string parent = slash == std::string_view::npos ? "" : std::string(p.substr(0, slash));
      std::string base(slash == std::string_view::npos ? p : p.substr(slash + 1));
      added[parent].insert(std::move(base));
    }
    if (!added.empty()) {
      if (auto r = WriteToBeDeleted(w.snap_dir, added); !r)
        Logf("[history] Error _nv_tobedeleted.json: {}", r.error().message());
    }
  }
  if (!m.defer_last_sync) WriteLastSyncTime(share_dir, work.meta, 0);
  work.Prune(share, snapshot);

  Response ok = Response::Ok();
  ok.file_name = snapshot;
  ok.file_size = static_cast<int64_t>(w.index.Size());
  if (!c.stream) return ok;
  if (!p2p::WriteJSON(*c.stream, ToJson(ok))) return std::nullopt;
  if (w.index.Count() > 0) (void)w.index.WriteTo(*c.stream);
  return std::nullopt;
}

}  // namespace

bool ShareInternalName(std::string_view name) {
  return name == kLegacyLastSync || name == kMetaFile || name == kToBeDeletedFile || name == "_nv_crypto.json" ||
         EndsWith(name, ".nv-partial") || name.starts_with(kSnapshotPrefix);
}

int64_t MirrorBytes(const std::string& share_dir) {
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(share_dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (st.type() == fs::file_type::directory) {
      if (name.starts_with(kSnapshotPrefix)) it.disable_recursion_pending();
      continue;
    }
    if (st.type() != fs::file_type::regular || ShareInternalName(name)) continue;
    auto size = it->file_size(sec);
    if (!sec) total += static_cast<int64_t>(size);
  }
  return total;
}

Timestamp ReadLastSyncTime(const std::string& share_dir, MetaCache& meta) {
  Timestamp last;
  (void)meta.Read(share_dir, [&](const MetaDoc& root) { last = root.last_sync; });
  if (last.set) return last;
  if (auto text = platform::ReadFile(share_dir + "/" + std::string(kLegacyLastSync))) {
    std::string_view s = *text;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (auto t = ParseSnapshotStamp(s)) return *t;
  }
  Timestamp now = Timestamp::Now();
  return Timestamp::FromUnixLocal(now.unix_sec - 1, now.nsec);
}

void WriteLastSyncTime(const std::string& share_dir, MetaCache& meta, int64_t bytes) {
  (void)meta.Update(share_dir, [&](MetaDoc& d) {
    d.last_sync = Timestamp::Now();
    if (bytes > 0) d.mirror_bytes = bytes;
    return true;
  });
  ::unlink((share_dir + "/" + std::string(kLegacyLastSync)).c_str());
}

std::optional<Response> HandlePutManifest(const VerbCall& c) {
  auto adm = AdmitWrite(c);
  if (!adm) return adm.error();
  Manifest m{.source_bytes = c.req.source_bytes,
             .snapshot_name = c.req.snapshot_name,
             .defer_last_sync = c.req.defer_last_sync};
  m.paths.assign(c.req.source_files.begin(), c.req.source_files.end());
  return RunManifest(c, *adm, m, "PUT_MANIFEST");
}

std::optional<Response> HandlePutManifestStream(const VerbCall& c) {
  auto refuse = [&](Response r) -> std::optional<Response> {
    // Whatever of the listing is still on its way is not wanted.
    if (c.stream) c.stream->CancelRead(0);
    return r;
  };
  if (!c.stream) return Response::Err("internal_error");
  auto adm = AdmitWrite(c);
  if (!adm) return refuse(adm.error());
  const int64_t size = c.req.file_size;
  if (size < 0 || size > kMaxListingBytes) {
    Logf("[server] PUT_MANIFEST_STREAM on {:?} refused: listing of {} bytes (at most {})", adm->share.name, size,
         kMaxListingBytes);
    return refuse(Response::Err("listing_too_large"));
  }
  // The listing: paths, each ended by a NUL byte. Read in pieces into one
  // buffer of the announced size; nothing else grows with it.
  std::string body(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < body.size()) {
    auto n = c.stream->Read({reinterpret_cast<uint8_t*>(body.data()) + got, body.size() - got});
    if (!n || *n == 0) {
      Logf("[server] PUT_MANIFEST_STREAM on {:?}: listing cut short after {} of {} bytes", adm->share.name, got, size);
      return refuse(Response::Err("internal_error"));
    }
    got += *n;
  }
  if (!body.empty() && body.back() != '\0') {
    Logf("[server] PUT_MANIFEST_STREAM on {:?} refused: listing does not end with a NUL byte", adm->share.name);
    return Response::Err("internal_error");
  }
  Manifest m{.source_bytes = c.req.source_bytes,
             .snapshot_name = c.req.snapshot_name,
             .defer_last_sync = c.req.defer_last_sync};
  std::string_view rest = body;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    if (nul > 0) m.paths.push_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  return RunManifest(c, *adm, m, "PUT_MANIFEST_STREAM");
}

std::optional<Response> HandleSyncDone(const VerbCall& c) {
  auto adm = AdmitWrite(c);
  if (!adm) return adm.error();
  const ShareConfig& share = adm->share;
  ShareWork& work = *adm->lease;
  std::lock_guard run(work.run_mu);
  auto [usage, known] = work.Usage();
  if (!known) usage = 0;
  WriteLastSyncTime(CleanPath(share.path), work.meta, usage);
  // The run's end is the point of durability: every document and every
  // rename of the run is on disk before the sender hears "ok".
  if (auto r = work.meta.Flush(); !r) Logf("[meta] Error writing metadata: {}", r.error().message());
  work.SyncFolders();
  work.SetRunSnapshot("");
  Logf("[server] Sync completed for share {:?} ({} used)", share.name, FormatSize(usage));
  Response ok = Response::Ok();
  ok.used_bytes = usage;
  ok.quota_bytes = share.max_backup_mb > 0 ? share.max_backup_mb * 1048576 : 0;
  return ok;
}

}  // namespace nv
