// Where a folder really is, and whether one folder lies within another.
//
// Share folders are compared after their links are resolved, so that a share
// reached through a symbolic link (or through "link/..") cannot slip past the
// checks that keep shares apart from each other and away from the agent's own
// files. The share server reuses these helpers when it resolves paths inside
// a share.
//
//   if (PathWithin("/srv/backups/pc1", "/srv/backups")) ...   // true
//   for (const auto& f : ProtectedFolders(SystemPaths(), platform::HomeDir())) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/paths.h"

namespace nv {

// The lexical form of a path: repeated slashes, "." elements and trailing
// slashes removed, ".." elements folded into their parent ("/.." is "/").
// An empty path is ".".
std::string CleanPath(std::string_view path);

// The path as the system would reach it: the longest leading part that
// exists is resolved through symbolic links (and "..", the way the system
// walks it), the part that does not exist yet is appended again, cleaned.
// A relative path is only cleaned.
std::string ResolvePath(const std::string& path);

// True when `path` is `root` or lies below it, both taken through
// ResolvePath. Relative paths lie within nothing.
bool PathWithin(const std::string& path, const std::string& root);

// True when one of two folders is, or lies within, the other, once both
// are made absolute (against the working folder) and their links resolved;
// a path whose absolute form cannot be had conflicts with everything. A
// restore must not write where a backup reads, nor a backup read where a
// restore writes.
bool PathsConflict(const std::string& a, const std::string& b);

// The folders a share must neither be nor contain: the agent folder, the log
// folder, and the user's home folder when it is known and is not "/".
std::vector<std::string> ProtectedFolders(const Paths& paths, const std::string& home);

}  // namespace nv
