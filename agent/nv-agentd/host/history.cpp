/*
 * Keeps earlier versions of a share's files in dated snapshot folders, at the same relative path
 * they had in the share. Files are copied or moved there and whole folders moved or merged, with
 * their metadata carried along through the MetaCache; where a snapshot already holds an entry,
 * that first version stays. The cache has to follow the disk, so documents are released before a
 * folder moves and discarded for paths whose content is replaced. Snapshots are recognised by name
 * alone, which is what listing and pruning rely on.
 */
#include "host/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace nv {

namespace {

namespace fs = std::filesystem;

// Compares text only, so root must come without a trailing slash. For root "/s/docs",
// "/s/docs/a/b" gives "a/b", while "/s/docs2/a" fails on the character after the root, and the
// root itself fails too.
Result<std::string> RelativeTo(const std::string& root, const std::string& path) {
  if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return Fail(Errorf("{} is not inside {}", path, root));
}

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only, checked by IsDigits beforehand; the stamp's fields have at most four, so
// the int cannot overflow.
int Num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Files (everything that is not a folder) below `dir` and their total
// size; unreadable entries are skipped.
void CountFiles(const std::string& dir, int64_t* files, int64_t* bytes) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  // Adds to the caller's counters without clearing them. An error while advancing ends the walk,
  // and the totals reached so far stand.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || st.type() == fs::file_type::directory) continue;
    ++*files;
    // Links and special files count as files but add no bytes.
    if (st.type() == fs::file_type::regular) {
      auto size = it->file_size(sec);
      if (!sec) *bytes += static_cast<int64_t>(size);
    }
  }
}

}  // namespace

// Writes local time in fixed-width fields, 18 characters for a four-digit year. ParseSnapshotStamp
// reads the fields by position, so the two must change together.
std::string SnapshotStamp(const Timestamp& t) {
  time_t sec = static_cast<time_t>(t.unix_sec);
  struct tm tm {};
  ::localtime_r(&sec, &tm);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}h{:02d}m{:02d}s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<Timestamp> ParseSnapshotStamp(std::string_view s) {
  // 20240131-14h05m09s
  if (s.size() != 18 || s[8] != '-' || s[11] != 'h' || s[14] != 'm' || s[17] != 's') return std::nullopt;
  std::string_view y = s.substr(0, 4), mo = s.substr(4, 2), d = s.substr(6, 2), h = s.substr(9, 2),
                   mi = s.substr(12, 2), se = s.substr(15, 2);
  for (auto part : {y, mo, d, h, mi, se})
    if (!IsDigits(part)) return std::nullopt;
  struct tm tm {};
  tm.tm_year = Num(y) - 1900;
  tm.tm_mon = Num(mo) - 1;
  tm.tm_mday = Num(d);
  tm.tm_hour = Num(h);
  tm.tm_min = Num(mi);
  tm.tm_sec = Num(se);
  // Lets mktime decide whether summer time applied at that local time.
  tm.tm_isdst = -1;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59)
    return std::nullopt;
  // mktime silently normalises impossible dates: 20230229 becomes 1 March, so the day turns from
  // 29 into 1 and the stamp is refused.
  const int want_mday = tm.tm_mday;
  time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1) || tm.tm_mday != want_mday) return std::nullopt;  // 31 February
  return Timestamp::FromUnixLocal(static_cast<int64_t>(t), 0);
}

std::string SnapshotNameFor(const Timestamp& t) { return std::string(kSnapshotPrefix) + SnapshotStamp(t); }

// The stamp must fill the rest of the name exactly, so a snapshot name with anything appended is
// not recognised.
bool ValidSnapshotName(std::string_view name) {
  if (!name.starts_with(kSnapshotPrefix)) return false;
  return ParseSnapshotStamp(name.substr(kSnapshotPrefix.size())).has_value();
}

// Both limits must be positive; PruneHistory applies the same condition before it counts anything.
bool HistoryConfigured(const ShareConfig& share) { return share.max_history_versions > 0 && share.max_history_mb > 0; }

Result<void> ArchiveFile(MetaCache& meta, const std::string& share_dir, const std::string& target,
                         const Timestamp& new_mtime, int64_t new_size, const std::string& snap_dir) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    // A target that does not exist yet has no earlier version to keep, which is a success.
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno(errno, "stat " + target));
  }
  // Same size and same modification time means the file is taken as unchanged, without reading its
  // content.
  if (st.st_size == new_size && SameModTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, new_mtime)) return {};
  return CopyToSnapshot(meta, share_dir, target, snap_dir);
}

Result<void> CopyToSnapshot(MetaCache& meta, const std::string& share_dir, const std::string& src,
                            const std::string& snap_dir) {
  const std::string rel = TRY(RelativeTo(share_dir, src));
  const std::string dst = snap_dir + "/" + rel;
  if (Exists(dst)) return {};  // the first version archived in a snapshot is the one it keeps
  TRY(platform::MakeDirs(DirOf(dst), 0755));
  // Comes before the file copy: once dst exists, a repeated call returns at the check above and
  // would never reach the metadata.
  CopyMetaPath(meta, share_dir, snap_dir, rel);
  return CopyFileDurably(src, dst);
}

// Makes the copy appear under its final name only when complete: data, times, fsync, close, then
// rename. The source's permission bits are not carried over; the new file gets 0666 less the
// umask.
Result<void> CopyFileDurably(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(Error::FromErrno(errno, "open " + src));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + src));
  // Copied under a temporary name, so that a copy cut short by a crash is
  // never taken for the archived version.
  const std::string tmp = SideFile(dst, ".nv-partial");
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return Fail(Error::FromErrno(errno, "create " + tmp));
  auto fail = [&](const char* what) {
    // Saved first, because closing and unlinking may overwrite errno.
    int e = errno;
    out.reset();
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(e, std::string(what) + " " + tmp));
  };
  // The length is fixed at the fstat above, so data appended to the source during the copy is left
  // out.
  off_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<size_t>(left), 0);
    // Falls back where copy_file_range is not supported, for example across file systems. With
    // null offsets both calls advance the descriptors' own positions, so sendfile continues
    // exactly where the last chunk ended.
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
      n = ::sendfile(out.get(), in.get(), nullptr, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("copy to");
    }
    if (n == 0) break;  // the source shrank meanwhile: what is there is the version
    left -= n;
  }
  // Set after the last write, which would otherwise replace the modification time. ArchiveFile
  // compares such times, and the access time gets the same value.
  timespec ts[2] = {st.st_mtim, st.st_mtim};
  if (::futimens(out.get(), ts) != 0) return fail("set times of");
  if (::fsync(out.get()) != 0) return fail("sync");
  // release() gives up ownership, so the descriptor is not closed a second time. A write error
  // that surfaces only at close still stops the rename.
  if (::close(out.release()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(e, "close " + tmp));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(e, "rename " + tmp));
  }
  // The fsync above covers the file, not its entry in the folder, so the folder is synced after
  // the rename.
  platform::SyncDir(DirOf(dst));
  return {};
}

// On success src is gone from the share either way: renamed into the snapshot, or removed when the
// snapshot already holds that path. The rename requires both to be on one file system.
Result<void> MoveToSnapshot(MetaCache& meta, const std::string& share_dir, const std::string& src,
                            const std::string& snap_dir) {
  const std::string rel = TRY(RelativeTo(share_dir, src));
  const std::string dst = snap_dir + "/" + rel;
  TRY(platform::MakeDirs(DirOf(dst), 0755));
  CopyMetaPath(meta, share_dir, snap_dir, rel);
  if (!Exists(dst)) {
    if (::rename(src.c_str(), dst.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename " + src));
    return {};
  }
  if (::unlink(src.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove " + src));
  return {};
}

Result<void> MoveDirToSnapshot(MetaCache& meta, const std::string& share_dir, const std::string& src_dir,
                               const std::string& snap_dir, const std::string& rel) {
  const std::string dst = snap_dir + "/" + rel;
  TRY(platform::MakeDirs(DirOf(dst), 0755));
  // The folder's documents travel with it: write them out first.
  TRY(meta.Release(src_dir));
  struct stat st;
  // Three cases follow: nothing at dst, so the folder is renamed whole; a folder there, so the two
  // are merged; anything else there, so the source folder is deleted.
  if (::lstat(dst.c_str(), &st) != 0) {
    meta.Discard(dst);
    if (::rename(src_dir.c_str(), dst.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename " + src_dir));
  } else if (S_ISDIR(st.st_mode)) {
    TRY(MergeDirInto(meta, src_dir, dst));
  } else {
    // The snapshot already holds a file of that name, archived first: it
    // is the version the snapshot keeps.
    meta.Discard(src_dir);
    std::error_code ec;
    fs::remove_all(src_dir, ec);
    if (ec) return Fail(Errorf("remove {}: {}", src_dir, ec.message()));
  }
  CopyMetaPath(meta, share_dir, snap_dir, rel);
  return {};
}

// Empties src into dst and removes it, with dst winning each conflict. If src holds a.txt and
// b.txt and dst holds a.txt, b.txt moves over, src's a.txt is deleted and dst's stays. A failure
// part way leaves the entries already handled where they are.
Result<void> MergeDirInto(MetaCache& meta, const std::string& src, const std::string& dst) {
  TRY(MergeMetaInto(meta, src, dst));
  meta.Discard(src);
  std::vector<std::string> names;
  {
    // Names are collected before anything is moved, since renaming and deleting while readdir runs
    // could make it miss entries.
    DIR* d = ::opendir(src.c_str());
    if (!d) return Fail(Error::FromErrno(errno, "open folder " + src));
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  for (const auto& n : names) {
    const std::string from = src + "/" + n, to = dst + "/" + n;
    // Its content was merged by MergeMetaInto at the top, so the source's own file is only in the
    // way of the final rmdir.
    if (n == kMetaFile) {
      if (::unlink(from.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove " + from));
      continue;
    }
    struct stat fst, tst;
    if (::lstat(from.c_str(), &fst) != 0) return Fail(Error::FromErrno(errno, "stat " + from));
    if (::lstat(to.c_str(), &tst) != 0) {
      meta.Discard(to);
      if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename " + from));
      continue;
    }
    if (S_ISDIR(fst.st_mode) && S_ISDIR(tst.st_mode)) {
      TRY(MergeDirInto(meta, from, to));
      continue;
    }
    // The snapshot's version stays. A folder where the snapshot holds a
    // file (or the reverse) goes whole: nothing of it may stay behind.
    std::error_code ec;
    fs::remove_all(from, ec);
    if (ec) return Fail(Errorf("remove {}: {}", from, ec.message()));
  }
  // Works only on an empty folder, so an entry that appeared after the listing makes this fail
  // instead of being lost.
  if (::rmdir(src.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove folder " + src));
  return {};
}

// Best effort: nothing is returned, so a failure here does not stop the caller. The previous
// metadata is recorded under "." after CopyMetaPath has run.
void ArchiveDirMeta(MetaCache& meta, const std::string& share_dir, const std::string& snap_dir, const std::string& rel,
                    const FileMeta& previous) {
  const std::string dir = snap_dir + "/" + rel;
  if (auto r = platform::MakeDirs(dir, 0755); !r) {
    Logf("[history] Error archiving directory meta {}: {}", rel, r.error().message());
    return;
  }
  CopyMetaPath(meta, share_dir, snap_dir, rel);
  (void)UpdateMeta(meta, dir, ".", previous);
}

// Keys are folders relative to the snapshot, with "" for the snapshot itself. New names are united
// with those already on disk: ["a"] plus {"b"} gives ["a","b"], and repeating the call changes
// nothing.
Result<void> WriteToBeDeleted(const std::string& snap_dir, const std::map<std::string, std::set<std::string>>& names) {
  for (const auto& [rel, add] : names) {
    if (add.empty()) continue;
    const std::string dir = rel.empty() ? snap_dir : snap_dir + "/" + rel;
    TRY(platform::MakeDirs(dir, 0755));
    const std::string path = dir + "/" + std::string(kToBeDeletedFile);
    std::set<std::string> all = add;
    if (auto text = platform::ReadFile(path)) {
      if (auto j = json::Parse(*text); j && j->is_array()) {
        // A list is taken over only if it is wholly strings; otherwise, as with an unreadable or
        // unparsable file, the new names alone replace it.
        bool strings = std::all_of(j->begin(), j->end(), [](const Json& v) { return v.is_string(); });
        if (strings)
          for (const auto& v : *j) all.insert(v.get<std::string>());
      }
    }
    Json out = Json::array();
    for (const auto& n : all) out.push_back(n);
    TRY(WriteFileAtomic(path, json::Dump(out), 0644));
    Logf("[history] {}: {} ({} file(s))", kToBeDeletedFile, rel, all.size());
  }
  return {};
}

// Returns snapshots newest first, and walks each one in full to count its files and bytes, so the
// cost grows with the history.
Result<std::vector<SnapshotEntry>> ListSnapshotsAt(const std::string& share_dir) {
  DIR* d = ::opendir(share_dir.c_str());
  if (!d) return Fail(Error::FromErrno(errno, "open folder " + share_dir));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (ValidSnapshotName(n)) names.emplace_back(n);
  }
  ::closedir(d);
  std::vector<SnapshotEntry> out;
  for (const auto& n : names) {
    const std::string path = share_dir + "/" + n;
    struct stat st;
    // Skips entries that vanished since the listing, and files or links that merely bear a
    // snapshot's name.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The dereference relies on ValidSnapshotName having parsed the same stamp above.
    SnapshotEntry e{.name = n, .date = *ParseSnapshotStamp(std::string_view(n).substr(kSnapshotPrefix.size()))};
    CountFiles(path, &e.file_count, &e.size_bytes);
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const SnapshotEntry& a, const SnapshotEntry& b) {
    return a.date.unix_sec > b.date.unix_sec;
  });
  return out;
}

void PruneHistory(const ShareConfig& share, const std::set<std::string>& keep, std::stop_token st) {
  auto snaps = ListSnapshotsAt(share.path);
  if (!snaps) {
    Logf("[history] pruneHistory : {}", snaps.error().message());
    return;
  }
  auto remove = [&](const SnapshotEntry& s) {
    std::error_code ec;
    fs::remove_all(share.path + "/" + s.name, ec);
    if (ec) Logf("[history] Error deleting {}: {}", share.path + "/" + s.name, ec.message());
    return !ec;
  };
  // History is off, so the listed snapshots are all deleted. A failed deletion is logged and the
  // loop goes on, unlike below.
  if (share.max_history_versions <= 0 || share.max_history_mb <= 0) {
    for (const auto& s : *snaps) {
      if (st.stop_requested()) return;
      remove(s);
    }
    return;
  }
  int64_t count = static_cast<int64_t>(snaps->size());
  int64_t total = 0;
  for (const auto& s : *snaps) total += s.size_bytes;
  const int64_t limit = share.max_history_mb * 1048576;
  for (auto it = snaps->rbegin(); it != snaps->rend(); ++it) {  // oldest first
    // Both limits must hold to stop. With 3 versions and 100 MB allowed, and sizes of 50, 40, 30
    // and 20 MB from the oldest, deleting the first leaves 3 versions and 90 MB, and the loop
    // ends.
    if (count <= share.max_history_versions && total <= limit) break;
    if (st.stop_requested()) return;
    // A kept snapshot still counts towards both limits, so newer ones may be deleted in its place.
    if (keep.contains(it->name)) continue;
    Logf("[history] Deleting snapshot {} ({} files, {})", it->name, it->file_count, FormatHistorySize(it->size_bytes));
    // Stops at a failed deletion rather than moving on to newer snapshots to make up for it.
    if (!remove(*it)) return;
    --count;
    total -= it->size_bytes;
  }
}

// Units are powers of 1024: 1023 gives "1023 o" and 1536 gives "1.5 Ko". Rounding follows the
// choice of unit, so 1048575 shows as "1024.0 Ko".
std::string FormatHistorySize(int64_t b) {
  if (b < 1024) return fmt::format("{} o", b);
  if (b < 1048576) return fmt::format("{:.1f} Ko", static_cast<double>(b) / 1024);
  if (b < 1073741824) return fmt::format("{:.1f} Mo", static_cast<double>(b) / 1048576);
  return fmt::format("{:.1f} Go", static_cast<double>(b) / 1073741824);
}

}  // namespace nv
