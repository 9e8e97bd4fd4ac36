#include "host/read_verbs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/log.h"
#include "config/pathcheck.h"
#include "host/history.h"
#include "host/mirror.h"
#include "host/share_access.h"
#include "host/share_meta.h"
#include "p2p/framing.h"
#include "platform/fd.h"

namespace nv {

namespace {

// File contents are read this much at a time, whatever the file's size.
constexpr size_t kCopyBuffer = 256 * 1024;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The share a reading verb names; with `admit`, only when this agent reads
// its format.
std::expected<ShareConfig, Response> ShareToRead(const VerbCall& c, bool admit) {
  auto share = ResolveShare(c.cfg, ParsePath(c.req.path).share);
  if (!share) return std::unexpected(Response::Err("share_not_found"));
  if (admit && !ShareReadable(ReadMetaDoc(share->path))) {
    Logf("[server] {} {} refused: share written by a newer version of Nuvela", c.req.verb, LogSafe(c.req.path));
    return std::unexpected(Response::Err("share_too_new"));
  }
  return std::move(*share);
}

// The mirror target of "ls" (`folder`: the folder itself is confined) or
// "get", by its cleaned path.
std::expected<std::string, Response> MirrorTarget(const VerbCall& c, const ShareConfig& share, bool folder) {
  const std::string inner = ParsePath(c.req.path).inner;
  if (inner.find('\0') != std::string::npos) return std::unexpected(Response::Err("permission_denied"));
  std::string target = inner.empty() ? share.path : share.path + "/" + inner;
  if (auto in = Sandbox(share.path, folder ? target + "/" : target); !in) {
    Logf("[server] {} refused: {}", c.req.verb, LogSafe(in.error().message()));
    return std::unexpected(Response::Err("permission_denied"));
  }
  return CleanPath(target);
}

// One entry of a folder as lstat sees it (a link is not what it points to).
struct Listed {
  std::string name;
  bool known = false;  // its information could be read
  struct stat st {};
};

// The entries of an open folder, in ascending name order.
Result<std::vector<Listed>> ReadFolder(DIR* d) {
  std::vector<Listed> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return Fail(LastErrno());
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    Listed l{.name = std::string(n)};
    l.known = ::fstatat(::dirfd(d), e->d_name, &l.st, AT_SYMLINK_NOFOLLOW) == 0;
    out.push_back(std::move(l));
  }
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

// Unreadable information: size 0 and the unset time.
DirEntry EntryOf(const Listed& l) {
  DirEntry e{.name = l.name, .is_dir = l.known && S_ISDIR(l.st.st_mode)};
  if (l.known) {
    e.size = e.is_dir ? 0 : static_cast<int64_t>(l.st.st_size);
    e.mod_time = Timestamp::FromFileTime(l.st.st_mtim);
  }
  return e;
}

struct Copied {
  int64_t sent = 0;
  std::optional<Error> error;  // why fewer than asked were sent
};

// Sends `size` bytes of `fd` from where it stands, and never more.
Copied CopyOut(int fd, int64_t size, p2p::Stream& out) {
  // Sized to the file and left uninitialised: a restore of a hundred
  // thousand small files would otherwise clear 256 KiB for each.
  const size_t cap = static_cast<size_t>(std::clamp<int64_t>(size, 1, kCopyBuffer));
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(cap);
  Copied c;
  while (c.sent < size) {
    const ssize_t n = ::read(fd, buf.get(), static_cast<size_t>(std::min<int64_t>(size - c.sent, cap)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      c.error = LastErrno();
      break;
    }
    if (n == 0) {
      c.error = Error("the file shrank while it was being sent");
      break;
    }
    if (auto w = out.Write({buf.get(), static_cast<size_t>(n)}); !w) {
      c.error = w.error();
      break;
    }
    c.sent += n;
  }
  return c;
}

// Why a path below a folder could not be opened.
enum class Blocked { kMissing, kLink, kFailed };
struct OpenError {
  Blocked why;
  Error err;
};

// Opens `rel` ("a/b/c": no empty, "." or ".." element) below the open folder
// `at`, one element at a time, never through a symbolic link: a link on the
// way blocks the path wherever it points, so that no link placed in a share
// can lead a reader out of it. With `folder`, the last element must be a
// folder too.
std::expected<UniqueFd, OpenError> OpenBeneath(int at, std::string_view rel, bool folder) {
  UniqueFd cur;
  int dir = at;
  for (size_t i = 0;;) {
    const size_t slash = rel.find('/', i);
    const bool last = slash == std::string_view::npos;
    const std::string name(rel.substr(i, last ? std::string_view::npos : slash - i));
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (!last || folder ? O_DIRECTORY : 0);
    const int fd = ::openat(dir, name.c_str(), flags);
    if (fd < 0) {
      const int err = errno;
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(OpenError{Blocked::kLink, Errorf("{:?} is a symbolic link", name)});
      if (err == ENOENT || err == ENOTDIR) return std::unexpected(OpenError{Blocked::kMissing, Error::FromErrno(err)});
      return std::unexpected(OpenError{Blocked::kFailed, Error::FromErrno(err, "open " + name)});
    }
    cur.reset(fd);
    dir = fd;
    if (last) return cur;
    i = slash + 1;
  }
}

// A snapshot is named by one folder name of the snapshots' prefix; ".", "..",
// separators and NUL cannot be part of one.
bool SnapshotFolderName(std::string_view name) {
  return name.starts_with(kSnapshotPrefix) && IsBareShareName(name) && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<Response> HandleLs(const VerbCall& c) {
  auto share = ShareToRead(c, /*admit=*/true);
  if (!share) return share.error();
  auto dir = MirrorTarget(c, *share, /*folder=*/true);
  if (!dir) return dir.error();
  Dir d(::opendir(dir->c_str()));
  if (!d) return Response::Err("path_not_found");
  auto listed = ReadFolder(d.get());
  if (!listed) return Response::Err("path_not_found");
  Response r = Response::Ok();
  for (const auto& l : *listed) {
    const bool is_dir = l.known && S_ISDIR(l.st.st_mode);
    // Snapshot folders are hidden, files that only look like them are not.
    if (l.name.starts_with(kSnapshotPrefix) ? is_dir : ShareInternalName(l.name)) continue;
    r.entries.push_back(EntryOf(l));
  }
  return r;
}

std::optional<Response> HandleGet(const VerbCall& c) {
  auto share = ShareToRead(c, /*admit=*/false);
  if (!share) return share.error();
  auto target = MirrorTarget(c, *share, /*folder=*/false);
  if (!target) return target.error();
  const std::string& path = *target;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Response::Err("path_not_found");
  // The sandbox confines the folder that holds the target; the target
  // itself may be a link, and must not lead out of the share either.
  if (!PathWithin(path, share->path)) {
    Logf("[server] {} refused: {} leads out of share {:?}", c.req.verb, LogSafe(c.req.path), share->name);
    return Response::Err("permission_denied");
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Response::Err("internal_error");
  // A negative offset reads from the start; one at or past the end leaves
  // nothing to send.
  const int64_t start = std::max<int64_t>(c.req.offset, 0);
  if (start >= st.st_size) return Response{.status = "skip"};
  if (start > 0 && ::lseek(fd.get(), start, SEEK_SET) != start) return Response::Err("internal_error");
  if (!c.stream) return Response::Err("internal_error");
  Response ok = Response::Ok();
  ok.file_name = path.substr(path.rfind('/') + 1);
  ok.file_size = st.st_size;
  ok.offset = start;
  ok.mod_time = Timestamp::FromFileTime(st.st_mtim);
  if (!p2p::WriteJSON(*c.stream, ToJson(ok))) return std::nullopt;
  Copied sent = CopyOut(fd.get(), st.st_size - start, *c.stream);
  if (sent.error)
    Logf("[server] GET {}: error after {} bytes: {}", LogSafe(c.req.path), sent.sent, sent.error->message());
  return std::nullopt;
}

std::optional<Response> HandleHistory(const VerbCall& c) {
  auto share = ShareToRead(c, /*admit=*/true);
  if (!share) return share.error();
  auto snaps = ListSnapshotsAt(share->path);
  if (!snaps) {
    Logf("[server] {} on {:?}: {}", c.req.verb, share->name, snaps.error().message());
    return Response::Err("internal_error");
  }
  Response r = Response::Ok();
  r.snapshots = std::move(*snaps);
  return r;
}

std::optional<Response> HandleHistoryGet(const VerbCall& c) {
  auto share = ShareToRead(c, /*admit=*/true);
  if (!share) return share.error();
  const std::string& snap = c.req.snapshot_name;
  if (snap.empty()) return Response::Err("snapshot_name required");
  if (!SnapshotFolderName(snap)) {
    Logf("[server] {} refused: {:?} is not a snapshot folder", c.req.verb, snap);
    return Response::Err("permission_denied");
  }
  // The target as a path from the share folder, its ".." folded: whatever
  // climbs out of the snapshot is refused before anything is opened.
  const std::string inner = ParsePath(c.req.path).inner;
  const std::string rel = CleanPath(snap + "/" + inner);
  if (inner.find('\0') != std::string::npos || (rel != snap && !rel.starts_with(snap + "/"))) {
    Logf("[server] {} refused: {} leads out of snapshot {:?}", c.req.verb, LogSafe(c.req.path), snap);
    return Response::Err("permission_denied");
  }

  UniqueFd share_dir(::open(share->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!share_dir) return Response::Err(errno == ENOENT ? "path_not_found" : "internal_error");
  auto snap_dir = OpenBeneath(share_dir.get(), snap, /*folder=*/true);
  auto target = snap_dir && rel != snap ? OpenBeneath(snap_dir->get(), std::string_view(rel).substr(snap.size() + 1),
                                                      /*folder=*/false)
                                        : std::move(snap_dir);
  if (!target) {
    switch (target.error().why) {
      case Blocked::kMissing:
        return Response::Err("path_not_found");
      case Blocked::kLink:
        Logf("[server] {} refused: {} in {:?}: {}", c.req.verb, LogSafe(c.req.path), snap,
             target.error().err.message());
        return Response::Err("permission_denied");
      case Blocked::kFailed:
        Logf("[server] {} {} in {:?}: {}", c.req.verb, LogSafe(c.req.path), snap, target.error().err.message());
        return Response::Err("internal_error");
    }
  }
  UniqueFd fd = std::move(*target);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Response::Err("internal_error");

  if (S_ISDIR(st.st_mode)) {
    Dir d(::fdopendir(fd.get()));
    if (!d) return Response::Err("internal_error");
    (void)fd.release();  // the folder stream closes it
    auto listed = ReadFolder(d.get());
    if (!listed) return Response::Err("internal_error");
    Response r = Response::Ok();
    for (const auto& l : *listed) r.entries.push_back(EntryOf(l));
    return r;
  }
  if (!S_ISREG(st.st_mode) || !c.stream) return Response::Err("internal_error");
  Response ok = Response::Ok();
  ok.file_name = rel.substr(rel.rfind('/') + 1);
  ok.file_size = st.st_size;
  ok.mod_time = Timestamp::FromFileTime(st.st_mtim);
  if (!p2p::WriteJSON(*c.stream, ToJson(ok))) return std::nullopt;
  Copied sent = CopyOut(fd.get(), st.st_size, *c.stream);
  if (sent.error)
    Logf("[server] HISTORY_GET {}/{}: error after {} bytes: {}", LogSafe(snap), LogSafe(c.req.path), sent.sent,
         sent.error->message());
  return std::nullopt;
}

}  // namespace nv
