#include "host/share_access.h"

#include <fmt/format.h>

#include "config/pathcheck.h"

namespace nv {

SharePath ParsePath(std::string_view p) {
  auto slash = p.find('/');
  if (slash == std::string_view::npos) return {std::string(p), ""};
  return {std::string(p.substr(0, slash)), std::string(p.substr(slash + 1))};
}

bool IsBareShareName(std::string_view p) {
  return !p.empty() && p != "." && p != ".." && p.find_first_of("/\\") == std::string_view::npos;
}

Result<ShareConfig> ResolveShare(const AgentConfig& cfg, std::string_view name) {
  if (!cfg.server) return Fail(Error("server disabled"));
  for (const auto& s : cfg.server->shares)
    if (s.name == name) return s;
  return Fail(Error("share_not_found"));
}

Result<void> Sandbox(const std::string& share_dir, const std::string& target) {
  // The target is opened by its cleaned path, so that is the one to check;
  // the folder holding it ("dir/" holds itself) and the share are compared
  // as the system reaches them, links resolved.
  std::string parent = CleanPath(target);
  if (target.empty() || target.back() != '/') {
    auto slash = parent.find_last_of('/');
    parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
  }
  if (!PathWithin(parent, share_dir))
    return Fail(Errorf("access denied: {:?} outside share {:?}", target, share_dir));
  return {};
}

}  // namespace nv
