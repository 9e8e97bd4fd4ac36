#include "backup/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/log.h"
#include "host/mirror.h"
#include "platform/fd.h"

namespace nv {

namespace {

// A child of a folder as the folder was read.
struct Child {
  std::string name;
  struct stat st;
};

// The children of `dir`, names in order, each looked at through the folder
// just read rather than by its whole path again (the same answer for a
// fraction of the path lookups). The folder is closed on return, so that a
// deep tree holds no descriptor per level.
Result<std::vector<Child>> ReadFolder(const std::string& dir) {
  auto unreadable = [&](const std::string& what, const Error& err) {
    return Fail(Error::Wrap(kSourceUnreadable, fmt::format("cannot {} {}: {}", what, dir, err.message()), err));
  };
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return unreadable("list", LastErrno());
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (errno != 0) return unreadable("list", LastErrno());
  std::sort(names.begin(), names.end());
  std::vector<Child> children;
  children.reserve(names.size());
  for (auto& name : names) {
    if (NeverBackedUp(name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the folder was read
      const Error err = LastErrno();
      return Fail(Error::Wrap(kSourceUnreadable, fmt::format("cannot read {}: {}", dir + "/" + name, err.message()),
                              err));
    }
    children.push_back(Child{std::move(name), st});
  }
  return children;
}

Result<void> ListFolder(const std::string& root, const std::string& rel, SourceListing& out) {
  const std::vector<Child> children = TRY(ReadFolder(rel.empty() ? root : root + "/" + rel));
  for (const Child& c : children) {
    const struct stat& st = c.st;
    const std::string child = rel.empty() ? c.name : rel + "/" + c.name;
    SourceEntry e{.rel = child,
                  .is_dir = S_ISDIR(st.st_mode),
                  .size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0,
                  .mtime = Timestamp::FromFileTime(st.st_mtim),
                  .mode = static_cast<uint32_t>(st.st_mode & 0777)};
    if (!e.is_dir && !S_ISREG(st.st_mode)) {
      Logf("[transfer] Skipped {}: not a regular file or folder", root + "/" + child);
      ++out.skipped;
      continue;
    }
    out.bytes += e.size;
    const bool dir_entry = e.is_dir;
    out.entries.push_back(std::move(e));
    if (dir_entry) TRY(ListFolder(root, child, out));
  }
  return {};
}

}  // namespace

bool NeverBackedUp(std::string_view name) { return ShareInternalName(name); }

Result<SourceListing> ListSource(const std::string& source) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0)
    return Fail(Error::Wrap(kSourceUnreadable, fmt::format("source folder {}: {}", source, LastErrno().message()),
                            LastErrno()));
  if (!S_ISDIR(st.st_mode))
    return Fail(Error::OfKind(kSourceUnreadable, fmt::format("source folder {} is not a folder", source)));
  SourceListing out;
  TRY(ListFolder(source, "", out));
  return out;
}

}  // namespace nv
