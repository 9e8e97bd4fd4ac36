#include "host/wipe.h"

#include <dirent.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/log.h"
#include "host/share_access.h"

namespace nv {

namespace fs = std::filesystem;

Wiped WipeShareDir(const std::string& dir) {
  Wiped w;
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno != ENOENT) w.error = Error::FromErrno(errno, "list " + dir);
    return w;
  }
  // The whole listing first: removing while reading may skip entries.
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) w.error = Error::FromErrno(errno, "list " + dir);
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  if (w.error) return w;
  for (const auto& n : names) {
    std::error_code ec;
    fs::remove_all(fs::path(dir) / n, ec);  // removes links, never follows them
    if (!ec) {
      ++w.deleted;
    } else if (!w.error) {
      w.error = Errorf("remove {}: {}", (fs::path(dir) / n).string(), ec.message());
    }
  }
  return w;
}

std::optional<Response> HandleWipeShare(const VerbCall& c) {
  if (!IsBareShareName(c.req.path)) {
    Logf("[server] WIPE_SHARE refused: {:?} is not a bare share name", c.req.path);
    return Response::Err("permission_denied");
  }
  auto admitted = AdmitWrite(c);
  if (!admitted) return admitted.error();
  const ShareConfig& share = admitted->share;
  ShareWork& work = *admitted->lease;
  // A pruning pass of this writer's would delete under the wipe's feet.
  work.WaitPruned();
  // The documents held in memory, the claim just made among them, are
  // forgotten unwritten before their folders go (the claim would otherwise
  // be the one entry an empty share loses), and again after: nothing of the
  // old share is written back into the empty one.
  work.meta.Discard(share.path);
  Wiped w = WipeShareDir(share.path);
  work.meta.Discard(share.path);
  if (w.error) {
    Logf("[server] Share {:?} wipe requested by {} INCOMPLETE: {} entrie(s) deleted, {}", share.name, c.peer_key,
         w.deleted, w.error->message());
    Response r = Response::Err("internal_error");
    r.deleted = w.deleted;
    return r;
  }
  work.SetUsage(0);
  Logf("[server] Share {:?} wiped by {}: {} entrie(s) deleted", share.name, c.peer_key, w.deleted);
  Response r = Response::Ok();
  r.deleted = w.deleted;
  return r;
}

}  // namespace nv
