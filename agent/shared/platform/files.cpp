#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace nv {

std::string DirOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned perm) {
  std::string tmp = path + std::string(kAtomicTempSuffix);
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + tmp));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "write " + tmp));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "sync " + tmp));
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close " + tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return Fail(Error::FromErrno(errno, "rename " + tmp + " " + path));
  platform::SyncDir(DirOf(path));
  return {};
}

std::vector<std::string> RemoveAtomicLeftovers(const std::string& dir) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return removed;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(kAtomicTempSuffix) || name.size() == kAtomicTempSuffix.size()) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st;
    // Folders are not ours to remove; a link is removed, never followed.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) removed.emplace_back(name);
  }
  ::closedir(d);
  return removed;
}

}  // namespace nv
