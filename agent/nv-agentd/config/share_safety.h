// Whether a folder may hold a share: the rule both the "share-add" and
// "share-set" commands and every writing peer request apply, so that no share
// ever lies over the agent's own files or the user's home folder.
//
//   TRY(SharePathSafe(share.path, ProtectedFolders(paths, platform::HomeDir())));
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace nv {

// Nothing when `p` is neither one of `protected_folders` nor contains one of
// them (links resolved, see PathWithin); otherwise an error carrying the
// issue "share_unsafe" {path}.
Result<void> SharePathSafe(const std::string& p, const std::vector<std::string>& protected_folders);

}  // namespace nv
