/*
 * Appends to a log file and moves it aside to ".1" when the cap would be crossed. Open and Write
 * take the mutex and then call the Locked helpers, which rely on it being held. The tracked size
 * is read from the file at each open and advanced by each write.
 */
#include "config/rotlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nv {

Result<std::unique_ptr<RotatingLog>> RotatingLog::Open(std::string path, int64_t max) {
  std::unique_ptr<RotatingLog> log(new RotatingLog(std::move(path), max));
  std::lock_guard lk(log->mu_);
  struct stat st;
  if (::stat(log->path_.c_str(), &st) == 0 && st.st_size >= max) log->RotateLocked();
  TRY(log->OpenLocked());
  return log;
}

Result<void> RotatingLog::OpenLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path_));
  f_.reset(fd);
  struct stat st;
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  return {};
}

void RotatingLog::RotateLocked() {
  f_.reset();
  std::string old = path_ + ".1";
  ::unlink(old.c_str());
  ::rename(path_.c_str(), old.c_str());
}

Result<size_t> RotatingLog::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  // With a cap of 100 and 95 bytes present, 5 more still fit but 6 rotate first. An empty file is
  // never rotated, so an oversized line is written whole.
  if (size_ + static_cast<int64_t>(bytes.size()) > max_ && size_ > 0) {
    RotateLocked();
    TRY(OpenLocked());
    // The rename failed and we reopened the same full file: don't rotate on
    // every line from now on.
    if (size_ >= max_) size_ = 0;
  }
  if (!f_) TRY(OpenLocked());
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(f_.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      size_ += static_cast<int64_t>(off);
      return Fail(Error::FromErrno(errno, "write " + path_));
    }
    off += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(off);
  return off;
}

Result<void> RotatingLog::Close() {
  std::lock_guard lk(mu_);
  if (!f_) return {};
  // Ownership is given up before closing, so the descriptor cannot be closed a second time later.
  int fd = f_.release();
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close " + path_));
  return {};
}

}  // namespace nv
