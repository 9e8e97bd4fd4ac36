// Which share a peer request names, and keeping its targets inside the share
// folder.
#pragma once

#include <string>
#include <string_view>

#include "config/agentconfig.h"
#include "base/error.h"

namespace nv {

// "docs/a/b" → {"docs", "a/b"}; "docs" and "docs/" → {"docs", ""}.
struct SharePath {
  std::string share;
  std::string inner;
};
SharePath ParsePath(std::string_view request_path);

// A share name and nothing else: not empty, not "." or "..", no slash or
// backslash. "wipe_share" takes no path, so that a slip of the sender's
// never empties a folder inside the share, or beside it.
bool IsBareShareName(std::string_view path);

// The share of that name (exact, case-sensitive) in `cfg`. Without a server
// section: "server disabled"; unknown name: "share_not_found".
Result<ShareConfig> ResolveShare(const AgentConfig& cfg, std::string_view name);

// Accepts `target` only when the folder holding it lies inside `share_dir`,
// after resolving symbolic links of both (a part of the path that does not
// exist yet is taken as written, below its deepest existing folder, which
// is resolved). Pass a folder with a trailing "/" to confine the folder
// itself. Refusal: "access denied: "<target>" outside share "<share_dir>"".
Result<void> Sandbox(const std::string& share_dir, const std::string& target);

}  // namespace nv
