#include "host/read_verbs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The share's target of a reading verb, or the refusal.
std::expected<std::pair<ShareConfig, std::string>, Response> Target(const VerbCall& c, bool folder) {
  const SharePath sp = ParsePath(c.req.path);
  auto share = ResolveShare(c.cfg, sp.share);
  if (!share) return std::unexpected(Response::Err("share_not_found"));
  if (c.req.path.find('\0') != std::string::npos) return std::unexpected(Response::Err("permission_denied"));
  std::string target = sp.inner.empty() ? share->path : share->path + "/" + sp.inner;
  if (auto in = Sandbox(share->path, folder ? target + "/" : target); !in) {
    Logf("[server] {} refused: {}", c.req.verb, LogSafe(in.error().message()));
    return std::unexpected(Response::Err("permission_denied"));
  }
  return std::make_pair(std::move(*share), CleanPath(target));
}

Timestamp MTime(const struct stat& st) {
  return Timestamp::FromUnixLocal(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

}  // namespace

std::optional<Response> HandleLs(const VerbCall& c) {
  auto t = Target(c, /*folder=*/true);
  if (!t) return t.error();
  if (!ShareReadable(ReadMetaDoc(t->first.path))) {
    Logf("[server] {} {} refused: share written by a newer version of Nuvela", c.req.verb, LogSafe(c.req.path));
    return Response::Err("share_too_new");
  }
  const std::string& dir = t->second;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Response::Err("path_not_found");
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  Response r = Response::Ok();
  for (const auto& n : names) {
    struct stat st;
    const bool known = ::lstat((dir + "/" + n).c_str(), &st) == 0;
    const bool is_dir = known && S_ISDIR(st.st_mode);
    // Snapshot folders are hidden, files that only look like them are not.
    if (n.starts_with(kSnapshotPrefix) ? is_dir : ShareInternalName(n)) continue;
    DirEntry e{.name = n, .is_dir = is_dir};
    if (known) {
      e.size = is_dir ? 0 : static_cast<int64_t>(st.st_size);
      e.mod_time = MTime(st);
    }
    r.entries.push_back(std::move(e));
  }
  return r;
}

std::optional<Response> HandleGet(const VerbCall& c) {
  auto t = Target(c, /*folder=*/false);
  if (!t) return t.error();
  const std::string& path = t->second;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Response::Err("path_not_found");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Response::Err("internal_error");
  const int64_t start = std::max<int64_t>(c.req.offset, 0);
  if (start >= st.st_size) return Response{.status = "skip"};
  if (start > 0 && ::lseek(fd.get(), start, SEEK_SET) != start) return Response::Err("internal_error");
  if (!c.stream) return Response::Err("internal_error");
  Response ok = Response::Ok();
  ok.file_name = path.substr(path.rfind('/') + 1);
  ok.file_size = st.st_size;
  ok.offset = start;
  ok.mod_time = MTime(st);
  if (!p2p::WriteJSON(*c.stream, ToJson(ok))) return std::nullopt;
  // What is there, never padded: a file that shrank meanwhile shows as a
  // short count to the reader.
  std::vector<uint8_t> buf(256 * 1024);
  int64_t left = st.st_size - start, sent = 0;
  while (left > 0) {
    ssize_t n = ::read(fd.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) Logf("[server] GET {}: error after {} bytes: {}", LogSafe(c.req.path), sent, LastErrno().message());
      break;
    }
    if (auto w = c.stream->Write({buf.data(), static_cast<size_t>(n)}); !w) {
      Logf("[server] GET {}: error after {} bytes: {}", LogSafe(c.req.path), sent, w.error().message());
      break;
    }
    sent += n;
    left -= n;
  }
  return std::nullopt;
}

}  // namespace nv
