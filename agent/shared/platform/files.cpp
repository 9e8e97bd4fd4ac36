/*
 * Replaces files by filling a temporary file beside the target, flushing it, renaming it over the
 * target and flushing the folder. The batch form runs these steps in phases over all its files, so
 * that they share the flushes. Both name their temporary files with the same suffix, by which the
 * cleanup finds what an interrupted write left behind.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/byteio.h"
#include "platform/platform.h"

namespace nv {

// "a" gives "." and "/a" gives "/", so the result can always be opened as a folder.
std::string DirOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned perm) {
  // It lies in the target's folder because rename cannot cross file systems. An old leftover is
  // unlinked first, since open applies perm only to a file it creates.
  std::string tmp = path + std::string(kAtomicTempSuffix);
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + tmp));
  if (auto w = FdWriter(fd).Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()}); !w) {
    ::close(fd);
    return Fail(Error::FromErrno(w.error().errnum(), "write " + tmp));
  }
  if (::fsync(fd) != 0) {
    // Saved because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "sync " + tmp));
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close " + tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return Fail(Error::FromErrno(errno, "rename " + tmp + " " + path));
  // Until the folder is flushed, a crash can undo the rename.
  platform::SyncDir(DirOf(path));
  return {};
}

std::vector<Result<void>> WriteFilesAtomic(const std::vector<AtomicWrite>& files) {
  std::vector<Result<void>> out(files.size());
  // A single file takes the fsync path, which spares flushing the whole file system.
  if (files.size() == 1) {
    out[0] = WriteFileAtomic(files[0].path, files[0].data, files[0].perm);
    return out;
  }
  // -1 marks a file that already failed; the second loop skips it and keeps its error.
  std::vector<int> fds(files.size(), -1);
  int any = -1;  // an open file of the batch: the file system to flush
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string tmp = files[i].path + std::string(kAtomicTempSuffix);
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, files[i].perm);
    if (fd < 0) {
      out[i] = Fail(Error::FromErrno(errno, "open " + tmp));
      continue;
    }
    const std::string_view data = files[i].data;
    if (auto w = FdWriter(fd).Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()}); !w) {
      out[i] = Fail(Error::FromErrno(w.error().errnum(), "write " + tmp));
      ::close(fd);
      ::unlink(tmp.c_str());
      continue;
    }
    fds[i] = fd;
    any = fd;
  }
  // Data first: a rename must never reach the disk before its file's data.
  const bool synced = any < 0 || ::syncfs(any) == 0;
  // Kept now because the closes and renames below may change errno.
  const int sync_errno = errno;
  std::vector<std::string> dirs;
  for (size_t i = 0; i < files.size(); ++i) {
    if (fds[i] < 0) continue;
    const std::string tmp = files[i].path + std::string(kAtomicTempSuffix);
    const bool closed = ::close(fds[i]) == 0;
    // One flush covers the batch, so its failure fails each file still open, and none of them is
    // renamed.
    if (!synced || !closed) {
      out[i] = synced ? Fail(Error::FromErrno(errno, "close " + tmp)) : Fail(Error::FromErrno(sync_errno, "sync " + tmp));
      ::unlink(tmp.c_str());
      continue;
    }
    if (::rename(tmp.c_str(), files[i].path.c_str()) != 0) {
      out[i] = Fail(Error::FromErrno(errno, "rename " + tmp + " " + files[i].path));
      ::unlink(tmp.c_str());
      continue;
    }
    dirs.push_back(DirOf(files[i].path));
  }
  // Then the renames, in one flush as well.
  std::sort(dirs.begin(), dirs.end());
  // unique drops only adjacent duplicates, hence the sort before it.
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  platform::SyncDirs(dirs);
  return out;
}

std::vector<std::string> RemoveAtomicLeftovers(const std::string& dir) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return removed;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // A name that is only the suffix has no target name in front and is left alone.
    if (!name.ends_with(kAtomicTempSuffix) || name.size() == kAtomicTempSuffix.size()) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st;
    // Folders are not ours to remove; a link is removed, never followed.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // A file that cannot be removed is left out of the result and does not stop the scan.
    if (::unlink(path.c_str()) == 0) removed.emplace_back(name);
  }
  ::closedir(d);
  return removed;
}

}  // namespace nv
