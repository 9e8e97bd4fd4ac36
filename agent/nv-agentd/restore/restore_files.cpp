// "restore-files": checks, the plan of what to write, the downloads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/strings.h"
#include "base/log.h"
#include "config/pathcheck.h"
#include "host/share_meta.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "restore/resolved.h"
#include "restore/restore.h"

namespace nv {
namespace {

constexpr std::chrono::hours kRestoreTimeout{2};

struct RestoreRequest {
  SourceSpec source;
  std::vector<std::string> paths;
  std::vector<std::string> dirs;
  std::string snapshot_name;
  std::string local_dest;
  std::string passphrase;
  bool overwrite = false;
};

Result<RestoreRequest> DecodeRequest(const Json& p) {
  RestoreRequest r;
  r.source = TRY(SourceSpecFromJson(p));
  r.paths = TRY(PayloadTexts(p, "paths"));
  r.dirs = TRY(PayloadTexts(p, "dirs"));
  r.snapshot_name = TRY(PayloadText(p, "snapshot_name"));
  r.local_dest = TRY(PayloadText(p, "local_dest"));
  r.passphrase = TRY(PayloadText(p, "passphrase"));
  r.overwrite = TRY(PayloadFlag(p, "overwrite"));
  return r;
}

// A path the user selected, in the share's "/" form: names only, no way
// out of the destination.
Result<std::string> CleanSelection(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.ends_with('/')) p.pop_back();
  while (p.starts_with('/')) p.erase(0, 1);
  size_t start = 0;
  for (;;) {
    const size_t slash = p.find('/', start);
    std::string_view n = std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!ValidEntryName(n)) return Fail(Errorf("invalid path {:?}", p));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return p;
}

bool DestHasFiles(const std::string& dest) {
  DIR* d = ::opendir(dest.c_str());
  if (!d) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || n == ".DS_Store" || n == "Thumbs.db" || n == "desktop.ini") continue;
    any = true;
    break;
  }
  ::closedir(d);
  return any;
}

// One file to put in place.
struct PlanFile {
  std::string rel;    // plain path under the destination
  std::string layer;  // "" current state, else the snapshot
  std::string stored;
  bool keyed = false;
  int64_t size = 0;
  Timestamp mod_time;
  std::optional<FileMeta> meta;
};
// One folder the restore creates or restores whole.
struct PlanDir {
  std::string rel;
  std::optional<FileMeta> meta;  // applied once its contents are in place
};
struct Plan {
  std::vector<PlanDir> dirs;  // parents first
  std::vector<PlanFile> files;
  int64_t total = 0;
};

void AddFile(Plan& plan, PlanFile f) {
  plan.total += f.size;
  plan.files.push_back(std::move(f));
}

// Every folder of the current state below `top`, listed several at a time:
// a tree of a thousand folders would otherwise wait for two round trips
// per folder, one after the other. Stored folder path → its listing.
Result<std::map<std::string, ResolvedListing>> ListTree(RestoreSource& src, const crypto::SecretBytes* key,
                                                        const std::string& top) {
  std::map<std::string, ResolvedListing> out;
  std::vector<std::string> todo{top};
  size_t busy = 0;
  std::optional<Error> failed;
  std::mutex mu;
  std::condition_variable cv;
  auto work = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return failed || !todo.empty() || busy == 0; });
      if (failed || todo.empty()) return;
      std::string folder = std::move(todo.back());
      todo.pop_back();
      ++busy;
      lock.unlock();
      auto l = ListResolved(src, "", folder, key);
      lock.lock();
      --busy;
      if (!l) {
        if (!failed) failed = Wrapf(l.error(), "ls {} : {}", folder);
      } else {
        for (const auto& e : l->entries) {
          const std::string child = JoinRel(folder, e.server_name);
          if (child.size() > kMaxRelPath) {
            if (!failed) failed = Errorf("{}: path too long", child);
          } else if (e.is_dir) {
            todo.push_back(child);
          }
        }
        out.emplace(folder, std::move(*l));
      }
      cv.notify_all();
    }
  };
  {
    std::vector<std::jthread> workers;
    for (int i = 1; i < kRestoreInflight; ++i) workers.emplace_back(work);
    work();
  }
  if (failed) return Fail(*failed);
  return out;
}

// The current state below a folder.
Result<void> WalkCurrent(RestoreSource& src, const crypto::SecretBytes* key, const std::string& top,
                         const std::string& top_plain, Plan& plan) {
  const auto tree = TRY(ListTree(src, key, top));
  // Parents first, names in the listing's order.
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& stored,
                                                                         const std::string& plain) {
    auto it = tree.find(stored);
    if (it == tree.end()) return;
    for (const auto& e : it->second.entries) {
      const std::string s = JoinRel(stored, e.server_name);
      const std::string p = JoinRel(plain, e.local_name);
      if (e.is_dir) {
        plan.dirs.push_back({p, e.meta});
        walk(s, p);
      } else {
        AddFile(plan, {p, "", s, e.keyed, e.size, e.mod_time, e.meta});
      }
    }
  };
  walk(top, top_plain);
  return {};
}

Result<Plan> PlanCurrent(RestoreSource& src, LsCache& cache, const crypto::SecretBytes* key,
                         const RestoreRequest& r) {
  Plan plan;
  if (r.paths.empty() && r.dirs.empty()) {
    TRY(WalkCurrent(src, key, "", "", plan));
    return plan;
  }
  // A selected entry, found in its folder's listing (which holds its
  // record too).
  auto find = [&](const std::string& plain, const std::string& stored, bool is_dir) -> Result<const ResolvedEntry*> {
    auto l = cache.List(src, "", ParentOf(stored), key);
    if (!l) return Fail(Wrapf(l.error(), "{} : {}", plain));
    auto it = std::ranges::find_if((*l)->entries, [&](const ResolvedEntry& e) {
      return e.server_name == BaseName(stored) && e.is_dir == is_dir;
    });
    if (it == (*l)->entries.end()) return Fail(Errorf("{} not found: {}", is_dir ? "folder" : "file", plain));
    return &*it;
  };
  for (const auto& p : r.paths) {
    const std::string stored = BuildServerRelPath(p, key);
    const ResolvedEntry* e = TRY(find(p, stored, false));
    AddFile(plan, {p, "", stored, e->keyed, e->size, e->mod_time, e->meta});
  }
  for (const auto& d : r.dirs) {
    const std::string stored = BuildServerRelPath(d, key);
    const ResolvedEntry* it = TRY(find(d, stored, true));
    plan.dirs.push_back({d, it->meta});
    if (auto w = WalkCurrent(src, key, stored, d, plan); !w) return Fail(Wrapf(w.error(), "{} : {}", d));
  }
  return plan;
}

Result<Plan> PlanSnapshot(RestoreSource& src, const crypto::SecretBytes* key, const RestoreRequest& r) {
  VirtualManifest m = TRY(BuildVirtualManifest(src, r.snapshot_name, key));
  Plan plan;
  auto add = [&](const std::string& p, const VirtualEntry& v) {
    if (v.is_dir)
      plan.dirs.push_back({p, v.meta});
    else
      AddFile(plan, {p, v.layer, v.stored, v.keyed, v.size, v.mod_time, v.meta});
  };
  if (r.paths.empty() && r.dirs.empty()) {
    for (const auto& [p, v] : m) add(p, v);
    return plan;
  }
  for (const auto& p : r.paths) {
    auto it = m.find(p);
    if (it == m.end() || it->second.is_dir) return Fail(Errorf("file not found: {}", p));
    add(p, it->second);
  }
  for (const auto& d : r.dirs) {
    auto it = m.find(d);
    if (it == m.end() || !it->second.is_dir) return Fail(Errorf("folder not found: {}", d));
    const std::string below = d + "/";
    for (; it != m.end() && (it->first == d || it->first.starts_with(d)); ++it)
      if (it->first == d || it->first.starts_with(below)) add(it->first, it->second);
  }
  return plan;
}

// ---- writing under the destination ----------------------------------------

// Opens (creating when asked) the folder `rel` under the destination,
// following no link on the way: a link in the destination cannot send a
// restored file elsewhere.
Result<UniqueFd> OpenUnder(int dest_fd, const std::string& rel, bool create) {
  UniqueFd cur(::fcntl(dest_fd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return Fail(LastErrno());
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    const std::string name = rel.substr(start, slash - start);
    if (create && ::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(Error::FromErrno(errno, "create folder " + rel.substr(0, slash)));
    UniqueFd next(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fail(Error::FromErrno(errno, "open folder " + rel.substr(0, slash)));
    cur = std::move(next);
    start = slash + 1;
  }
  return cur;
}

// Times and permission bits of a record, on an open file or folder. Bits
// beyond the permissions (set-id, sticky) are never taken from a share.
void ApplyRecord(int fd, const std::optional<FileMeta>& meta, const Timestamp& fallback) {
  Timestamp t = meta && meta->mod_time.set ? meta->mod_time : fallback;
  if (auto bits = meta ? RecordedMode(*meta) : std::nullopt) (void)::fchmod(fd, *bits & 0777);
  if (t.set) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = t.unix_sec;
    ts[0].tv_nsec = ts[1].tv_nsec = t.nsec;
    (void)::futimens(fd, ts);
  }
}

// The local file is the backed-up version already.
bool SameAsBackup(int dir_fd, const std::string& name, const PlanFile& f) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!f.mod_time.set) return false;
  const int64_t local = st.st_size;
  const int64_t expected = f.keyed && local != 0 ? crypto::EncryptedFileSize(local) : local;
  if (expected != f.size) return false;
  if (f.meta && f.meta->mod_time.set) {
    const Timestamp& s = f.meta->mod_time;
    return st.st_mtim.tv_sec == s.unix_sec && st.st_mtim.tv_nsec == s.nsec && s.unix_sec == f.mod_time.unix_sec;
  }
  return st.st_mtim.tv_sec == f.mod_time.unix_sec;
}

// The plaintext size of an encrypted file of `wire` bytes; nothing when no
// encrypted file has that size.
std::optional<int64_t> PlainSize(int64_t wire) {
  if (wire == 0) return 0;
  if (wire <= 12) return std::nullopt;
  const int64_t chunks = (wire - 12 + 65551) / 65552;
  const int64_t plain = wire - 12 - 16 * chunks;
  if (plain <= 0 || crypto::EncryptedFileSize(plain) != wire) return std::nullopt;
  return plain;
}

class CountingReader final : public ByteReader {
 public:
  CountingReader(ByteReader& in, RestoreProgress& p) : in_(in), p_(p) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = TRY(in_.Read(buf));
    read_ += static_cast<int64_t>(n);
    p_.AddInflight(static_cast<int64_t>(n));
    return n;
  }
  int64_t read() const { return read_; }

 private:
  ByteReader& in_;
  RestoreProgress& p_;
  int64_t read_ = 0;
};

// Keeps the first bytes that pass: an encrypted file's nonce.
class HeadReader final : public ByteReader {
 public:
  explicit HeadReader(ByteReader& in) : in_(in) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = TRY(in_.Read(buf));
    for (size_t i = 0; i < n && head_.size() < 12; ++i) head_.push_back(buf[i]);
    return n;
  }
  const std::vector<uint8_t>& head() const { return head_; }

 private:
  ByteReader& in_;
  std::vector<uint8_t> head_;
};

class CountingFdWriter final : public ByteWriter {
 public:
  explicit CountingFdWriter(int fd) : w_(fd) {}
  Result<void> Write(std::span<const uint8_t> data) override {
    TRY(w_.Write(data));
    n_ += static_cast<int64_t>(data.size());
    return {};
  }
  int64_t written() const { return n_; }

 private:
  FdWriter w_;
  int64_t n_ = 0;
};

struct Download {
  RestoreSource& src;
  const crypto::SecretBytes* key;
  RestoreProgress& progress;
  int dest_fd;
};

// Puts one file in place: an existing local file is replaced only by a
// completely written and checked copy.
// One worker's open folder: files come in folder order, so most files
// find their folder open already.
struct OpenFolder {
  std::string rel;
  UniqueFd fd;
};

Result<void> PutFile(const Download& d, const PlanFile& f, OpenFolder& folder) {
  const std::string parent = ParentOf(f.rel);
  if (!folder.fd || folder.rel != parent) {
    folder.fd = TRY(OpenUnder(d.dest_fd, parent, /*create=*/true));
    folder.rel = parent;
  }
  const int at = folder.fd.get();
  const std::string name = BaseName(f.rel);
  if (SameAsBackup(at, name, f)) {
    UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) ApplyRecord(fd.get(), f.meta, f.mod_time);
    d.progress.Commit(f.rel, f.size, 0);
    return {};
  }
  if (f.keyed && !d.key) return Fail(Error("the file is encrypted and no key is known"));
  auto opened = d.src.Open(f.layer, f.stored);
  const bool skip = !opened && opened.error().is(kErrSourceSkip);
  if (!opened && !skip) return Fail(opened.error());
  // The version listed is the version to write: a host that announces
  // another size (a file replaced meanwhile, or a host that would stream
  // without end) is not read.
  if (opened && opened->size != f.size)
    return Fail(Errorf("the hosting agent announced {} bytes for a file listed with {} (changed meanwhile? try again)",
                       opened->size, f.size));
  if (skip && f.size != 0) return Fail(Errorf("the hosting agent has nothing to send for a file listed with {} bytes", f.size));
  d.progress.OpenFile(name);

  const std::string tmp_name = BaseName(SideFile(f.rel, ".nv-partial"));
  UniqueFd out(::openat(at, tmp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return Fail(Error::FromErrno(errno, "create " + tmp_name));
  int64_t read = 0;
  auto fail = [&](Error e) -> Result<void> {
    out.reset();
    ::unlinkat(at, tmp_name.c_str(), 0);
    d.progress.AbortFile(read);
    return Fail(std::move(e));
  };
  int64_t wire = 0;
  Timestamp stored_time = f.mod_time;
  if (!skip) {
    wire = opened->size;
    if (opened->mod_time.set) stored_time = opened->mod_time;
    CountingReader in(*opened->body, d.progress);
    CountingFdWriter w(out.get());
    if (f.keyed) {
      auto plain = PlainSize(wire);
      if (!plain) return fail(Errorf("{} stored bytes cannot be an encrypted file", wire));
      HeadReader head(in);
      auto dec = crypto::DecryptFile(d.key->span(), head, w);
      read = in.read();
      if (!dec) return fail(Wrapf(dec.error(), "decryption: {}"));
      if (w.written() != *plain)
        return fail(Errorf("decrypted {} bytes, the stored file holds {}", w.written(), *plain));
      // A file cut at a chunk border decrypts without error to a shorter
      // file. Its nonce still tells: it was made from the path, size and
      // time of the version that was sent, which the folder's record keeps.
      if (*plain > 0 && f.meta && f.meta->mod_time.set) {
        const auto want = crypto::FileNonce(
            d.key->span(), f.rel, crypto::SourceVersion(*plain, f.meta->mod_time.unix_sec, f.meta->mod_time.nsec));
        if (!std::ranges::equal(head.head(), want))
          return fail(Errorf("the stored file is not the version of {} bytes its record describes (cut short?)",
                             *plain));
      }
    } else {
      uint8_t buf[256 * 1024];
      for (;;) {
        auto n = in.Read(buf);
        read = in.read();
        if (!n) return fail(n.error());
        if (*n == 0) break;
        if (auto wr = w.Write({buf, *n}); !wr) return fail(wr.error());
      }
    }
    read = in.read();
    if (read != wire) return fail(Errorf("received {} of {} bytes", read, wire));
    opened->body.reset();
  }
  ApplyRecord(out.get(), f.meta, stored_time);
  // A copy that replaces a local file must be on disk before the rename, or
  // a crash could leave neither version. A new file costs no flush: a crash
  // ends the restore, which is then run again.
  struct stat existing;
  const bool replaces = ::fstatat(at, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (replaces && ::fsync(out.get()) != 0) return fail(Error::FromErrno(errno, "sync " + tmp_name));
  if (::close(out.release()) != 0) return fail(Error::FromErrno(errno, "close " + tmp_name));
  if (::renameat(at, tmp_name.c_str(), at, name.c_str()) != 0)
    return fail(Error::FromErrno(errno, "rename to " + name));
  d.progress.Commit(f.rel, wire, read);
  return {};
}

// The files, several at a time; the first failure stops new ones and is the
// result once those under way have ended.
Result<void> PutFiles(const Download& d, const std::vector<PlanFile>& files, int inflight, std::stop_token stop) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<Error> first;
  std::atomic<bool> failed{false};
  auto work = [&] {
    OpenFolder folder;
    for (;;) {
      if (failed.load() || stop.stop_requested()) return;
      const size_t i = next.fetch_add(1);
      if (i >= files.size()) return;
      if (auto r = PutFile(d, files[i], folder); !r) {
        std::lock_guard lock(mu);
        if (!first) first = Wrapf(r.error(), "{} : {}", files[i].rel);
        failed = true;
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    const int n = std::max(1, std::min<int>(inflight, static_cast<int>(files.size())));
    for (int i = 1; i < n; ++i) workers.emplace_back(work);
    work();
  }
  if (first) return Fail(*first);
  if (stop.stop_requested()) return Fail(kCanceled);
  return {};
}

}  // namespace

Result<Json> Restores::RestoreFiles(const std::optional<Json>& payload) {
  if (!payload) return Fail(Error("invalid payload: no payload"));
  RestoreRequest r = TRY_CTX(DecodeRequest(*payload), "invalid payload: {}");
  if (r.local_dest.empty()) return Fail(Error("local_dest required"));
  if (r.local_dest.front() != '/') return Fail(Errorf("local_dest must be an absolute path: {:?}", r.local_dest));
  for (auto& p : r.paths) p = TRY_CTX(CleanSelection(p), "invalid payload: {}");
  for (auto& p : r.dirs) p = TRY_CTX(CleanSelection(p), "invalid payload: {}");
  const std::string dest = CleanPath(r.local_dest);
  if (!r.source.local_path.empty() && PathsConflict(r.source.local_path, dest))
    return Fail(WithIssue("restore_into_source", {},
                          Error("the destination cannot be the source folder (nor nested within it)")));
  auto cfg = parts_.store.Get();
  if (cfg->server)
    for (const auto& s : cfg->server->shares)
      if (!s.path.empty() && PathsConflict(s.path, dest))
        return Fail(WithIssue("restore_into_share", {{"share", s.name}},
                              Errorf("the destination overlaps the folder of share {:?}", s.name)));
  for (const auto& own : parts_.own_folders)
    if (PathsConflict(own, dest))
      return Fail(WithIssue("restore_into_agent", {},
                            Errorf("the destination overlaps this agent's own folder {:?}", own)));
  RestoreLease lease = TRY(parts_.scheduler.BeginRestore(dest));
  if (!r.overwrite && DestHasFiles(dest))
    return Fail(WithIssue("restore_dest_not_empty", {}, Error("the destination folder is not empty")));
  TRY_CTX(platform::MakeDirs(dest, 0755), "creating destination directory: {}");

  const auto started = std::chrono::steady_clock::now();
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  };
  auto src = TRY(Source(r.source, kRestoreTimeout));
  const int64_t connect_ms = since(started);
  auto key = TRY(DeriveKeyForSource(*src, r.passphrase));
  const crypto::SecretBytes* k = key ? &*key : nullptr;
  if (!k) {
    // Without the key an encrypted share would restore as ciphertext under
    // token names.
    auto crypto_cfg = TRY_CTX(FetchCryptoConfigFromSource(*src), "encryption config: {}");
    if (crypto_cfg)
      return Fail(WithIssue("passphrase_required", {},
                            Error("the share is encrypted: a passphrase is needed to restore it")));
  }

  progress_.Begin(0);
  struct Ender {
    RestoreProgress& p;
    ~Ender() { p.End(); }
  } ender{progress_};

  LsCache cache;
  Plan plan = r.snapshot_name.empty()
                  ? TRY(PlanCurrent(*src, cache, k, r))
                  : TRY_CTX(PlanSnapshot(*src, k, r), "{}");
  // A host that lists a name twice must not have two downloads race for
  // one file.
  {
    std::set<std::string> seen;
    std::erase_if(plan.files, [&](const PlanFile& f) {
      if (seen.insert(f.rel).second) return false;
      plan.total -= f.size;
      return true;
    });
  }
  progress_.SetTotal(plan.total);
  Logf("[restore] {} ({}) into {}: {} file(s), {} folder(s), {} bytes", src->Describe(),
       r.snapshot_name.empty() ? "last" : r.snapshot_name, dest, plan.files.size(), plan.dirs.size(), plan.total);

  UniqueFd dest_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest_fd) return Fail(Error::FromErrno(errno, "open " + dest));
  for (const auto& dir : plan.dirs) TRY_CTX(OpenUnder(dest_fd.get(), dir.rel, true), "{} : {}", dir.rel);
  Download d{*src, k, progress_, dest_fd.get()};
  TRY(PutFiles(d, plan.files, kRestoreInflight, parts_.stop));
  // Folders last, deepest first: writing their contents changed their times.
  for (auto it = plan.dirs.rbegin(); it != plan.dirs.rend(); ++it) {
    if (!it->meta) continue;
    if (auto fd = OpenUnder(dest_fd.get(), it->rel, false)) ApplyRecord(fd->get(), it->meta, {});
  }
  Logf("[restore] {} into {}: done: {} file(s), {} bytes in {} ms, connection {} ms", src->Describe(), dest,
       plan.files.size(), plan.total, since(started), connect_ms);
  Json out = Json::object();
  out["status"] = "ok";
  return out;
}

}  // namespace nv
