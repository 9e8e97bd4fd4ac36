/*
 * Asks whether each protected folder lies within the share, not the reverse: with only "/h"
 * protected, "/h/x" passes while "/h" and "/" are refused.
 */
#include "config/share_safety.h"

#include <fmt/format.h>

#include "config/pathcheck.h"

namespace nv {

Result<void> SharePathSafe(const std::string& p, const std::vector<std::string>& protected_folders) {
  for (const auto& f : protected_folders) {
    if (PathWithin(f, p))
      return Fail(WithIssue("share_unsafe", {{"path", p}},
                            Errorf("{:?} cannot be a share: it contains {} — use a dedicated subfolder", p, f)));
  }
  return {};
}

}  // namespace nv
