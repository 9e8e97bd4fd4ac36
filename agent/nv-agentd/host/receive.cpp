#include "host/receive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "config/pathcheck.h"
#include "host/history.h"
#include "host/mirror.h"
#include "host/share_access.h"
#include "host/share_meta.h"
#include "p2p/framing.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace nv {

namespace {

namespace fs = std::filesystem;

// The data phase's buffer: large enough to keep the stream busy.
constexpr size_t kReceiveChunk = 256 * 1024;

constexpr int64_t kEncHeader = 12;
constexpr int64_t kEncChunk = 65552;

// Where one request's file or folder goes.
struct PutPaths {
  std::string share_dir;  // the share folder, cleaned
  std::string target;     // the file or folder to create
  std::string folder;     // the folder that holds it
  std::string name;       // its name in that folder
  std::string rel;        // its path inside the share
  std::string partial;    // "<target>.nv-partial"
  std::string state;      // "<target>.nv-state.nv-partial"
  std::string snap_dir;   // the run snapshot folder, or empty
};

Response Err(const char* code) { return Response::Err(code); }

// Too long for the host, or a missing folder on the way.
const char* CreateFailureCode(int err) {
  return (err == ENAMETOOLONG || err == ENOENT) ? "path_too_long" : "internal_error";
}

// The request's paths, or the refusal when it names anything outside the
// share, the share folder itself, or one of the share's own files.
std::expected<PutPaths, Response> ComputePaths(const ShareConfig& share, const Request& req) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (req.file_name.empty() || has_nul(req.file_name) || has_nul(req.path) || has_nul(req.snapshot_name)) {
    Logf("[server] PUT refused: bad name {:?}", LogSafe(req.file_name));
    return std::unexpected(Err("permission_denied"));
  }
  PutPaths p;
  p.share_dir = CleanPath(share.path);
  const SharePath sp = ParsePath(req.path);
  p.target = CleanPath(p.share_dir + "/" + sp.inner + "/" + req.file_name);
  if (p.target.size() <= p.share_dir.size() + 1 || p.target.compare(0, p.share_dir.size(), p.share_dir) != 0 ||
      p.target[p.share_dir.size()] != '/') {
    Logf("[server] PUT refused: access denied: {:?} outside share {:?}", LogSafe(p.target), share.path);
    return std::unexpected(Err("permission_denied"));
  }
  p.rel = p.target.substr(p.share_dir.size() + 1);
  if (auto in = Sandbox(share.path, p.target); !in) {
    Logf("[server] PUT refused: {}", LogSafe(in.error().message()));
    return std::unexpected(Err("permission_denied"));
  }
  // The share's own files are written by the host only; the encryption
  // parameters are the one exception, a file at the root.
  const bool crypto_file = p.rel == "_nv_crypto.json" && !req.is_dir;
  for (size_t start = 0; start <= p.rel.size();) {
    size_t end = p.rel.find('/', start);
    if (end == std::string::npos) end = p.rel.size();
    if (!crypto_file && ShareInternalName(std::string_view(p.rel).substr(start, end - start))) {
      Logf("[server] PUT refused: {:?} is a name the share keeps for itself", LogSafe(p.rel));
      return std::unexpected(Err("permission_denied"));
    }
    start = end + 1;
  }
  if (!req.snapshot_name.empty() && !ValidSnapshotName(req.snapshot_name)) {
    Logf("[server] PUT refused: invalid snapshot name {:?}", LogSafe(req.snapshot_name));
    return std::unexpected(Err("permission_denied"));
  }
  p.folder = DirOf(p.target);
  p.name = p.target.substr(p.folder.size() + 1);
  p.partial = SideFile(p.target, ".nv-partial");
  p.state = SideFile(p.target, ".nv-state.nv-partial");
  return p;
}

bool HasAttributes(const Request& r) { return r.file_mode != 0 && !r.source_os.empty(); }

// Moves (history) or deletes an entry of the other kind that stands where
// the request's file or folder goes.
Result<void> ClearOtherKind(ShareWork& work, const PutPaths& p, bool history, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    if (history) {
      TRY(MoveDirToSnapshot(work.meta, p.share_dir, p.target, p.snap_dir, p.rel));
    } else {
      work.meta.Discard(p.target);
      std::error_code ec;
      fs::remove_all(p.target, ec);
      if (ec) return Fail(Errorf("remove {}: {}", p.target, ec.message()));
    }
    work.ForgetUsage();  // what the folder held is gone from the mirror
  } else {
    if (history) {
      TRY(MoveToSnapshot(work.meta, p.share_dir, p.target, p.snap_dir));
    } else if (::unlink(p.target.c_str()) != 0) {
      return Fail(Error::FromErrno(errno, "remove " + p.target));
    }
    if (S_ISREG(st.st_mode)) work.AddUsage(-static_cast<int64_t>(st.st_size));
  }
  RemoveMeta(work.meta, p.folder, p.name);
  return {};
}

Response PutFolder(const VerbCall& c, const ShareConfig& share, ShareWork& work, const PutPaths& p) {
  const Request& req = c.req;
  const bool attrs = HasAttributes(req);
  const bool history = HistoryConfigured(share) && !p.snap_dir.empty();
  ShareWork::TargetLock target_lock(work, p.target);

  struct stat st;
  if (::lstat(p.target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (auto r = ClearOtherKind(work, p, history, st); !r) {
      Logf("[history] Error archiving {}: {}", p.target, r.error().message());
      return Err("internal_error");
    }
  }
  if (auto r = platform::MakeDirs(p.target, 0755); !r) {
    Logf("[server] PUT {}: mkdir: {}", LogSafe(p.target), r.error().message());
    return Err(CreateFailureCode(r.error().errnum()));
  }
  if (attrs && history) {
    std::optional<FileMeta> own;
    (void)work.meta.Read(p.target, [&](const MetaDoc& d) {
      if (auto it = d.entries.find("."); it != d.entries.end()) own = it->second;
    });
    if (own && !own->mode.empty() && own->mode != FormatMode(req.file_mode)) {
      ArchiveDirMeta(work.meta, p.share_dir, p.snap_dir, p.rel, *own);
      work.Prune(share, req.snapshot_name);
    }
  }
  if (!req.enc_name.empty() || attrs) {
    FileMeta m{.mode = attrs ? FormatMode(req.file_mode) : "",
               .source_os = attrs ? req.source_os : "",
               .mod_time = req.mod_time,
               .enc_name = req.enc_name};
    if (auto r = UpdateMeta(work.meta, p.folder, p.name, m); !r)
      Logf("[meta] Error updating {}: {}", p.target, r.error().message());
  }
  if (attrs) {
    FileMeta own{.mode = FormatMode(req.file_mode), .source_os = req.source_os, .mod_time = req.mod_time};
    if (auto r = UpdateMeta(work.meta, p.target, ".", own); !r)
      Logf("[meta] Error updating {}: {}", p.target, r.error().message());
    (void)ApplyMeta(p.target, own, /*with_times=*/false);
  }
  if (req.mod_time.set) (void)ApplyMeta(p.target, FileMeta{.mod_time = req.mod_time}, /*with_times=*/true);
  return Response::Ok();
}

// The stored file is already the version offered: same size, same time.
bool UpToDate(const struct stat& st, const Request& req) {
  return S_ISREG(st.st_mode) && st.st_size == req.file_size &&
         SameModTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, req.mod_time);
}

// Only the metadata of an up-to-date file may need work: its mode changed,
// or its record lacks the encrypted name.
Response Skip(const ShareConfig& share, ShareWork& work, const PutPaths& p, const Request& req) {
  const bool attrs = HasAttributes(req);
  std::optional<FileMeta> entry;
  (void)work.meta.Read(p.folder, [&](const MetaDoc& d) {
    if (auto it = d.entries.find(p.name); it != d.entries.end()) entry = it->second;
  });
  const bool mode_changed = attrs && (!entry || entry->mode != FormatMode(req.file_mode));
  const bool stale = !req.enc_name.empty() && (!entry || entry->enc_name != req.enc_name);
  if (mode_changed || stale) {
    if (mode_changed && HistoryConfigured(share) && !p.snap_dir.empty()) {
      if (auto r = CopyToSnapshot(work.meta, p.share_dir, p.target, p.snap_dir); !r)
        Logf("[history] Error archiving permissions {}: {}", p.target, r.error().message());
      else
        work.Prune(share, req.snapshot_name);
    }
    FileMeta m;
    if (MakeFileMeta(req.enc_name, req.file_mode, req.source_os, req.mod_time, &m)) {
      if (auto r = UpdateMeta(work.meta, p.folder, p.name, m); !r)
        Logf("[meta] Error updating {}: {}", p.target, r.error().message());
      if (attrs) (void)ApplyMeta(p.target, m, /*with_times=*/false);
    }
    if (mode_changed)
      Logf("[server] PUT {}: permissions updated → {}", LogSafe(p.target), FormatMode(req.file_mode));
    else
      Logf("[server] PUT {}: metadata entry repaired", LogSafe(p.target));
  }
  return Response{.status = "skip"};
}

// The resume state of a large file's partial transfer.
struct PartialState {
  int64_t size = 0;
  Timestamp mod_time;
  bool encrypted = false;
};

std::optional<PartialState> ReadPartialState(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return std::nullopt;
  auto j = json::Parse(*text);
  if (!j || !j->is_object()) return std::nullopt;
  auto size = json::GetInt(*j, "size");
  auto enc = json::GetBool(*j, "encrypted");
  auto mt = json::GetString(*j, "mod_time");
  if (!size || !enc || !mt) return std::nullopt;
  auto t = ParseRFC3339(*mt);
  if (!t) return std::nullopt;
  return PartialState{*size, *t, *enc};
}

void WritePartialState(const std::string& path, const Request& req) {
  Json j = Json::object();
  j["size"] = req.file_size;
  j["mod_time"] = FormatRFC3339(req.mod_time);
  j["encrypted"] = req.encrypted;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return;
  std::string text = json::Dump(j);
  (void)!::write(fd.get(), text.data(), text.size());
}

// Removes a partial transfer (`st` is its status) and its resume state.
void DropPartial(const PutPaths& p, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(p.partial, ec);
  } else {
    ::unlink(p.partial.c_str());
  }
  ::unlink(p.state.c_str());
}

int64_t ResumeOffsetFor(const PutPaths& p, const Request& req) {
  struct stat st;
  if (::lstat(p.partial.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) {
    auto s = ReadPartialState(p.state);
    if (s && s->size == req.file_size && s->encrypted == req.encrypted && req.mod_time.set &&
        s->mod_time.SameInstant(req.mod_time)) {
      int64_t off = req.encrypted ? EncryptedResumeOffset(st.st_size) : st.st_size;
      if (req.file_size >= off) return off;
    }
  }
  DropPartial(p, st);
  return 0;
}

Result<void> WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(LastErrno());
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Holds an admitted file's quota reservation until it is settled.
class QuotaHold {
 public:
  QuotaHold(ShareWork& w) : w_(w) {}
  ~QuotaHold() { w_.Settle(reserved_, stored_); }
  int64_t reserved_ = 0;
  int64_t stored_ = 0;

 private:
  ShareWork& w_;
};

// Reserves `delta` more bytes of the share's quota for the file at `p`;
// the refusal to answer when they do not fit.
std::optional<Response> ReserveQuota(const ShareConfig& share, ShareWork& work, const PutPaths& p, int64_t delta,
                                     QuotaHold& hold) {
  const int64_t quota = share.max_backup_mb > 0 ? share.max_backup_mb * 1048576 : 0;
  if (quota <= 0) return std::nullopt;
  int64_t used = 0;
  if (!work.Reserve(delta, quota, [&] { return MirrorBytes(share.path); }, &used)) {
    Logf("[server] PUT {} refused: backup quota {} exceeded ({} used)", LogSafe(p.target), FormatSize(quota),
         FormatSize(used));
    Response r = Err("quota_exceeded");
    r.quota_bytes = quota;
    r.used_bytes = used;
    return r;
  }
  hold.reserved_ = delta;
  return std::nullopt;
}

// What stood at a file's target when its request began.
struct Stored {
  bool exists = false;
  bool other_kind = false;  // a folder or anything but a regular file
  int64_t size = 0;         // of the regular file it replaces
  struct stat st {};
};

Stored StoredAt(const std::string& target) {
  Stored s;
  s.exists = ::lstat(target.c_str(), &s.st) == 0;
  s.other_kind = s.exists && !S_ISREG(s.st.st_mode);
  s.size = s.exists && S_ISREG(s.st.st_mode) ? s.st.st_size : 0;
  return s;
}

// Announced sizes are the peer's word: never start on more than the disk
// holding `dir` can take. The refusal names `what` in the log.
std::optional<Response> BeyondFreeSpace(const std::string& dir, int64_t bytes, const std::string& what) {
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
  const auto avail = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  if (static_cast<unsigned __int128>(bytes) <= avail) return std::nullopt;
  Logf("[server] PUT {} refused: {} to receive, {} free on the disk", what, FormatSize(bytes),
       FormatSize(static_cast<int64_t>(std::min<unsigned __int128>(avail, INT64_MAX))));
  return Err("internal_error");
}

// Whether the share holds encryption parameters.
bool ShareEncrypted(const std::string& share_dir) {
  struct stat st;
  return ::lstat((share_dir + "/_nv_crypto.json").c_str(), &st) == 0;
}

// Plain entries stay out of encrypted shares and the reverse: the refusal
// code for an entry that would break that, or null.
const char* EncryptionMismatch(bool share_encrypted, bool entry_encrypted) {
  if (share_encrypted == entry_encrypted) return nullptr;
  return share_encrypted ? "share_encrypted" : "share_not_encrypted";
}

// Gives the file the source's modification time, when the request has one.
bool SetModTime(int fd, const Timestamp& t) {
  if (!t.set) return true;
  const timespec ts[2] = {{t.unix_sec, t.nsec}, {t.unix_sec, t.nsec}};
  return ::futimens(fd, ts) == 0;
}

// Puts a received file (flushed and closed in its partial) in place of
// whatever stood at its target. The version being replaced goes into the
// run snapshot first; when that fails nothing is replaced.
Response Commit(ShareWork& work, const PutPaths& p, const Request& req, const Stored& old, bool history,
                QuotaHold& hold, bool* archived) {
  const bool attrs = HasAttributes(req);
  if (old.other_kind) {
    if (auto r = ClearOtherKind(work, p, history, old.st); !r) {
      Logf("[history] Error archiving {}: {}", p.target, r.error().message());
      return Err("internal_error");
    }
    *archived = history;
  } else if (history && old.exists) {
    if (auto r = ArchiveFile(work.meta, p.share_dir, p.target, req.mod_time, req.file_size, p.snap_dir); !r) {
      Logf("[history] Error archiving {}: {}", p.target, r.error().message());
      return Err("internal_error");
    }
    *archived = true;
  }
  if (attrs) (void)ApplyMeta(p.partial, FileMeta{.mode = FormatMode(req.file_mode), .source_os = req.source_os}, false);
  if (::rename(p.partial.c_str(), p.target.c_str()) != 0) {
    Logf("[server] PUT {}: rename: {}", LogSafe(p.target), LastErrno().message());
    return Err("internal_error");
  }
  work.NoteRename(p.folder);
  hold.stored_ = req.file_size - old.size;
  if (!req.enc_name.empty() || attrs) {
    FileMeta m;
    if (MakeFileMeta(req.enc_name, req.file_mode, req.source_os, req.mod_time, &m)) {
      if (auto r = UpdateMeta(work.meta, p.folder, p.name, m); !r)
        Logf("[meta] Error _nv_meta.json for {}: {}", p.target, r.error().message());
    }
  }
  return Response::Ok();
}

Response PutFile(const VerbCall& c, const ShareConfig& share, ShareWork& work, const PutPaths& p) {
  const Request& req = c.req;
  p2p::Stream& stream = *c.stream;
  if (req.file_size < 0 || req.file_size > kMaxFileSize) {
    Logf("[server] PUT {} refused: file size {} out of range", LogSafe(p.target), req.file_size);
    return Err("internal_error");
  }
  ShareWork::TargetLock target_lock(work, p.target);
  const bool history = HistoryConfigured(share) && !p.snap_dir.empty();

  const Stored old = StoredAt(p.target);
  if (old.exists && UpToDate(old.st, req)) return Skip(share, work, p, req);

  QuotaHold hold(work);
  if (auto refusal = ReserveQuota(share, work, p, req.file_size - old.size, hold)) return *refusal;

  const int64_t offset = ResumeOffsetFor(p, req);
  if (auto r = platform::MakeDirs(p.folder, 0755); !r) {
    Logf("[server] PUT {}: mkdir: {}", LogSafe(p.target), r.error().message());
    return Err(CreateFailureCode(r.error().errnum()));
  }
  if (auto refusal = BeyondFreeSpace(p.folder, req.file_size - offset, LogSafe(p.target))) return *refusal;
  UniqueFd fd;
  if (offset == 0) {
    fd.reset(::open(p.partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  } else {
    fd.reset(::open(p.partial.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd && (::ftruncate(fd.get(), offset) != 0 || ::lseek(fd.get(), offset, SEEK_SET) != offset)) {
      int e = errno;
      fd.reset();
      errno = e;
    }
  }
  if (!fd) {
    int e = errno;
    Logf("[server] PUT {}: open partial: {}", LogSafe(p.target), Error::FromErrno(e).message());
    return Err(CreateFailureCode(e));
  }
  if (req.file_size >= kResumeMinSize) WritePartialState(p.state, req);

  Response ok = Response::Ok();
  ok.offset = offset;
  if (!p2p::WriteJSON(stream, ToJson(ok))) return Response{};  // the sender is gone
  Logf("[server] ▶ Receive start {} ({}, offset={})", LogSafe(p.target), FormatSize(req.file_size), FormatSize(offset));

  // The data phase: exactly file_size - offset bytes.
  const int64_t want = req.file_size - offset;
  // Sized to the file and left uninitialized: most files are small, and
  // clearing (and mapping) a whole chunk for each costs more than storing it.
  const size_t buf_size = static_cast<size_t>(std::clamp<int64_t>(want, 1, kReceiveChunk));
  std::unique_ptr<uint8_t[]> buf_mem(new uint8_t[buf_size]);
  std::span<uint8_t> buf(buf_mem.get(), buf_size);
  int64_t got = 0;
  std::optional<Error> failed;
  bool write_failed = false;
  while (got < want) {
    size_t n = static_cast<size_t>(std::min<int64_t>(want - got, static_cast<int64_t>(buf.size())));
    auto r = stream.Read({buf.data(), n});
    if (!r) {
      failed = r.error();
      break;
    }
    if (*r == 0) {
      // The sender's direction ended short of the announced size: never a
      // version to commit.
      failed = Error(p2p::kUnexpectedEnd);
      break;
    }
    if (auto w = WriteAll(fd.get(), buf.data(), *r); !w) {
      failed = w.error();
      write_failed = true;
      break;
    }
    got += static_cast<int64_t>(*r);
  }
  if (failed) {
    ::fdatasync(fd.get());
    fd.reset();
    Logf("[server] PUT {}: error after {} bytes: {}", LogSafe(req.path), got, failed->message());
    if (write_failed) {
      // The sender would otherwise wait for an answer that never comes.
      stream.CancelRead(0);
      return Err("internal_error");
    }
    return Response{};  // no second answer: the partial file stays for the next attempt
  }
  // What is committed must be on disk when the sender hears "ok".
  if (::fdatasync(fd.get()) != 0 || !SetModTime(fd.get(), req.mod_time)) {
    Logf("[server] PUT {}: sync: {}", LogSafe(req.path), LastErrno().message());
    return Err("internal_error");
  }
  if (::close(fd.release()) != 0) {
    Logf("[server] PUT {}: close: {}", LogSafe(req.path), LastErrno().message());
    return Err("internal_error");
  }

  // The trailer: the sender's direction ends (no trailer), or a trailer
  // says whether the source changed while it was sent. Anything else (a
  // reset, a lost connection, an unreadable trailer) is not a clean end.
  bool abort = false;
  if (auto t = p2p::ReadJSON(stream); t) {
    auto trailer = RequestFromJson(*t);
    if (!trailer) {
      Logf("[server] PUT {}: unreadable trailer, partial kept: {}", LogSafe(req.path), trailer.error().message());
      return Err("internal_error");
    }
    abort = trailer->abort;
  } else if (!t.error().is(p2p::kEof)) {
    Logf("[server] PUT {}: no clean end after the data, partial kept: {}", LogSafe(req.path), t.error().message());
    return Response{};
  }
  if (abort) {
    ::unlink(p.partial.c_str());
    ::unlink(p.state.c_str());
    Logf("[server] ⚠ Receive end {} — SKIPPED: source modified during transfer, previous version kept",
         LogSafe(p.target));
    return Err("source_changed");
  }

  bool archived = false;
  if (Response r = Commit(work, p, req, old, history, hold, &archived); r.status != "ok")
    return r;
  ::unlink(p.state.c_str());
  Logf("[server] ✓ Receive end {} ({}, offset={})", LogSafe(p.target), FormatSize(got), FormatSize(offset));
  if (archived) work.Prune(share, req.snapshot_name);
  return Response::Ok();
}

// Reads and drops `n` bytes of the stream: the data of a file a batch
// does not store. False when the stream fails or ends first.
bool DiscardBytes(p2p::Stream& stream, int64_t n, std::span<uint8_t> buf) {
  while (n > 0) {
    auto r = stream.Read(buf.first(static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())))));
    if (!r || *r == 0) return false;
    n -= static_cast<int64_t>(*r);
  }
  return true;
}

// One file of a "put_files" request on its way to the share.
struct BatchItem {
  Request req;  // the file as a "put" of its own
  std::optional<PutPaths> paths;
  std::string result;  // its word in the answer; empty while it is on its way
  Stored old;
  std::unique_ptr<QuotaHold> hold;
  UniqueFd fd;  // the partial, once it is being written
};

Response PutFiles(const VerbCall& c, const ShareConfig& share, ShareWork& work) {
  const Request& req = c.req;
  p2p::Stream& stream = *c.stream;
  const std::string share_dir = CleanPath(share.path);
  const std::string share_name = ParsePath(req.path).share;
  const bool history = HistoryConfigured(share) && !req.snapshot_name.empty();
  const bool share_encrypted = ShareEncrypted(share_dir);

  // Every file is checked as "put" checks it before any byte is read: the
  // ones refused still have their bytes in the stream, to be skipped.
  std::vector<BatchItem> items(req.files.size());
  std::set<std::string> targets;
  int64_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const BatchFile& f = req.files[i];
    BatchItem& it = items[i];
    total += f.file_size;
    it.req = Request{.verb = "put",
                     .path = f.path,
                     .file_name = f.file_name,
                     .file_size = f.file_size,
                     .mod_time = f.mod_time,
                     .snapshot_name = req.snapshot_name,
                     .file_mode = f.file_mode,
                     .source_os = req.source_os,
                     .encrypted = req.encrypted,
                     .enc_name = f.enc_name};
    if (ParsePath(f.path).share != share_name) {
      Logf("[server] PUT refused: {:?} is not in share {:?}", LogSafe(f.path), share_name);
      it.result = "permission_denied";
      continue;
    }
    auto p = ComputePaths(share, it.req);
    if (!p) {
      it.result = p.error().error;
      continue;
    }
    if (p->rel == "_nv_crypto.json") {  // the parameters come alone, with "put"
      Logf("[server] PUT refused: {:?} in a request of many files", LogSafe(p->rel));
      it.result = "permission_denied";
      continue;
    }
    if (const char* code = EncryptionMismatch(share_encrypted, req.encrypted)) {
      it.result = code;
      Logf("[server] PUT {} refused: {}", LogSafe(p->target), it.result);
      continue;
    }
    if (!targets.insert(p->target).second) {
      Logf("[server] PUT {} refused: named twice in one request", LogSafe(p->target));
      it.result = "internal_error";
      continue;
    }
    if (!req.snapshot_name.empty()) p->snap_dir = p->share_dir + "/" + req.snapshot_name;
    it.paths = std::move(*p);
  }
  // Taken in the order of their paths, so that two requests never wait on
  // each other.
  std::vector<std::unique_ptr<ShareWork::TargetLock>> locks;
  for (const auto& t : targets) locks.push_back(std::make_unique<ShareWork::TargetLock>(work, t));

  if (auto refusal = BeyondFreeSpace(share_dir, total, fmt::format("of {} files", items.size()))) {
    stream.CancelRead(0);
    return *refusal;
  }

  // Whatever was written goes when the request cannot end cleanly.
  auto drop_partials = [&] {
    for (auto& it : items) {
      if (!it.fd) continue;
      it.fd.reset();
      ::unlink(it.paths->partial.c_str());
    }
  };
  int64_t biggest = 1;
  for (const auto& f : req.files) biggest = std::max(biggest, f.file_size);
  const size_t buf_size = static_cast<size_t>(std::min<int64_t>(biggest, kReceiveChunk));
  std::unique_ptr<uint8_t[]> buf_mem(new uint8_t[buf_size]);
  std::span<uint8_t> buf(buf_mem.get(), buf_size);
  Response answer = Response::Ok();
  std::string made_folder;
  for (auto& it : items) {
    const int64_t want = it.req.file_size;
    if (it.result.empty()) {
      const PutPaths& p = *it.paths;
      it.old = StoredAt(p.target);
      if (it.old.exists && UpToDate(it.old.st, it.req)) {
        it.result = Skip(share, work, p, it.req).status;
      } else {
        it.hold = std::make_unique<QuotaHold>(work);
        if (auto refusal = ReserveQuota(share, work, p, want - it.old.size, *it.hold)) {
          it.result = refusal->error;
          answer.quota_bytes = refusal->quota_bytes;
          answer.used_bytes = refusal->used_bytes;
        }
      }
      if (it.result.empty()) {
        if (struct stat pst; ::lstat(p.partial.c_str(), &pst) == 0) DropPartial(p, pst);
        if (p.folder != made_folder) {
          if (auto r = platform::MakeDirs(p.folder, 0755); !r) {
            Logf("[server] PUT {}: mkdir: {}", LogSafe(p.target), r.error().message());
            it.result = CreateFailureCode(r.error().errnum());
          } else {
            made_folder = p.folder;
          }
        }
      }
      if (it.result.empty()) {
        it.fd.reset(::open(p.partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!it.fd) {
          const int e = errno;
          Logf("[server] PUT {}: open partial: {}", LogSafe(p.target), Error::FromErrno(e).message());
          it.result = CreateFailureCode(e);
        }
      }
    }
    if (!it.result.empty()) {
      if (!DiscardBytes(stream, want, buf)) {
        drop_partials();
        Logf("[server] PUT of {} files: the sender's data ended early, nothing stored", items.size());
        return Response{};
      }
      continue;
    }
    int64_t got = 0;
    bool write_failed = false;
    while (got < want) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(want - got, static_cast<int64_t>(buf.size())));
      auto r = stream.Read(buf.first(n));
      if (!r || *r == 0) {
        drop_partials();
        Logf("[server] PUT of {} files: the sender's data ended early, nothing stored", items.size());
        return Response{};
      }
      if (!write_failed) {
        if (auto w = WriteAll(it.fd.get(), buf.data(), *r); !w) {
          Logf("[server] PUT {}: write: {}", LogSafe(it.paths->target), w.error().message());
          write_failed = true;
        }
      }
      got += static_cast<int64_t>(*r);
    }
    if (write_failed) {
      it.fd.reset();
      ::unlink(it.paths->partial.c_str());
      it.result = "internal_error";
      continue;
    }
    (void)SetModTime(it.fd.get(), it.req.mod_time);
  }
  // The files end the sender's direction: anything more is a request out of
  // step, and nothing of it is stored.
  if (auto more = stream.Read(buf.first(1)); !more || *more != 0) {
    drop_partials();
    Logf("[server] PUT of {} files: {} after the last file, nothing stored", items.size(),
         more ? "more data" : more.error().message());
    if (more) stream.CancelRead(0);
    return more ? Err("internal_error") : Response{};
  }

  // What is committed must be on disk when the sender hears "ok". Files
  // written together share one flush of the file system: a flush each
  // would cost a round to the device per file.
  std::vector<BatchItem*> written;
  for (auto& it : items)
    if (it.fd) written.push_back(&it);
  if (!written.empty()) {
    const int fd = written.front()->fd.get();
    if ((written.size() == 1 ? ::fdatasync(fd) : ::syncfs(fd)) != 0) {
      Logf("[server] PUT of {} files: sync: {}", written.size(), LastErrno().message());
      drop_partials();
      for (auto* it : written) it->result = "internal_error";
      written.clear();
    }
  }
  bool archived_any = false;
  int64_t stored_bytes = 0;
  size_t stored = 0;
  for (auto* it : written) {
    if (::close(it->fd.release()) != 0) {
      Logf("[server] PUT {}: close: {}", LogSafe(it->paths->target), LastErrno().message());
      ::unlink(it->paths->partial.c_str());
      it->result = "internal_error";
      continue;
    }
    bool archived = false;
    it->result = Commit(work, *it->paths, it->req, it->old, history, *it->hold, &archived).error;
    if (it->result.empty()) {
      it->result = "ok";
      ++stored;
      stored_bytes += it->req.file_size;
    }
    archived_any = archived_any || archived;
  }
  if (archived_any) work.Prune(share, req.snapshot_name);
  const size_t skipped = static_cast<size_t>(std::ranges::count(items, std::string("skip"), &BatchItem::result));
  Logf("[server] ✓ Receive end {} files of one request ({}): {} stored, {} up to date, {} refused", items.size(),
       FormatSize(stored_bytes), stored, skipped, items.size() - stored - skipped);
  for (auto& it : items) answer.results.push_back(std::move(it.result));
  return answer;
}

}  // namespace

std::optional<Response> HandlePutFiles(const VerbCall& c) {
  if (!c.stream) return Err("internal_error");
  const Request& req = c.req;
  if (req.files.empty() || req.files.size() > kPutFilesMaxFiles) {
    Logf("[server] PUT refused: {} files in one request", req.files.size());
    return Err("internal_error");
  }
  for (const auto& f : req.files) {
    if (f.file_size < 0 || f.file_size > kPutFilesMaxFileBytes) {
      Logf("[server] PUT {} refused: file size {} out of range for a request of many files", LogSafe(f.file_name),
           f.file_size);
      return Err("internal_error");
    }
  }
  auto adm = AdmitWrite(c);
  if (!adm) return adm.error();
  Response r = PutFiles(c, adm->share, *adm->lease);
  if (r.status.empty()) return std::nullopt;  // nothing (more) to say
  return r;
}

int64_t EncryptedResumeOffset(int64_t size) {
  if (size <= kEncHeader) return 0;
  int64_t chunks = (size - kEncHeader) / kEncChunk;
  return chunks == 0 ? 0 : chunks * kEncChunk + kEncHeader;
}

std::optional<Response> HandlePut(const VerbCall& c) {
  if (!c.stream) return Err("internal_error");
  auto adm = AdmitWrite(c);
  if (!adm) return adm.error();
  const ShareConfig& share = adm->share;
  ShareWork& work = *adm->lease;
  auto paths = ComputePaths(share, c.req);
  if (!paths) return paths.error();
  if (!c.req.snapshot_name.empty()) paths->snap_dir = paths->share_dir + "/" + c.req.snapshot_name;

  // The encryption parameters themselves pass.
  if (c.req.file_name != "_nv_crypto.json") {
    const bool entry_encrypted = c.req.is_dir ? !c.req.enc_name.empty() : c.req.encrypted;
    if (const char* code = EncryptionMismatch(ShareEncrypted(paths->share_dir), entry_encrypted)) {
      Logf("[server] PUT {} refused: {}", LogSafe(paths->target), code);
      return Err(code);
    }
  }
  Response r = c.req.is_dir ? PutFolder(c, share, work, *paths) : PutFile(c, share, work, *paths);
  if (r.status.empty()) return std::nullopt;  // nothing (more) to say
  return r;
}

}  // namespace nv
