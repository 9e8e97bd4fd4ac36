// Whole-file writes that a reader never sees half done.
#pragma once

#include <string>
#include <vector>
#include <string_view>

#include "base/error.h"

namespace nv {

// Writes `data` to `path` through "<path>.nv-partial", flushed, then renamed
// over `path`, so a reader sees the old or the new content, never a mix.
// Errors are returned as the system reports them.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned perm);

// One file of WriteFilesAtomic.
struct AtomicWrite {
  std::string path;
  std::string_view data;
  unsigned perm = 0644;
};

// WriteFileAtomic for many files at once, each whole or not at all as
// there, with one flush of the file system for all the data and one for
// all the renames instead of two per file. Returns each file's outcome, in
// order; a file that failed leaves the others written.
std::vector<Result<void>> WriteFilesAtomic(const std::vector<AtomicWrite>& files);

// The name a file being written atomically has until its rename.
inline constexpr std::string_view kAtomicTempSuffix = ".nv-partial";

// Removes what atomic writes cut short (a crash between the write and the
// rename) left in `dir`: the files directly in it whose names end with
// kAtomicTempSuffix. Returns the names removed. Only for a folder that no
// other process writes in at that moment (the agent folder, under the
// instance lock).
std::vector<std::string> RemoveAtomicLeftovers(const std::string& dir);

// Folder part of a path ("/a/b" → "/a").
std::string DirOf(const std::string& path);

}  // namespace nv
