// Whole-file writes that a reader never sees half done.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nv {

// Writes `data` to `path` through "<path>.nv-partial", flushed, then renamed
// over `path`, so a reader sees the old or the new content, never a mix.
// Errors are returned as the system reports them.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned perm);

// Folder part of a path ("/a/b" → "/a").
std::string DirOf(const std::string& path);

}  // namespace nv
