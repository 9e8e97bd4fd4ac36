// The source of a backup as one run sees it: every folder and regular file
// below the source folder, depth first, each folder's entries in name order.
//
//   SourceListing l = TRY(ListSource(job.source));
//
// A source that cannot be read whole is not listed at all: a missing
// source folder (an unplugged disk) or a folder that cannot be listed would
// otherwise look like deletions, and the host would delete or archive the
// share's copy of everything it lacks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/errors.h"
#include "base/timestamp.h"

namespace nv {

struct SourceEntry {
  std::string rel;  // "/"-separated, relative to the source folder
  bool is_dir = false;
  int64_t size = 0;  // files
  Timestamp mtime;
  uint32_t mode = 0;  // permission bits
};

struct SourceListing {
  std::vector<SourceEntry> entries;  // parents before their contents
  int64_t bytes = 0;                 // sizes of the files
  int64_t skipped = 0;               // entries neither file nor folder (links, pipes, sockets, devices)
};

// The names the host keeps for itself, never backed up at any depth: its
// metadata, lists and encryption parameters, the legacy sync file, partial
// files, snapshot folders.
bool NeverBackedUp(std::string_view name);

// Lists `source`. Fails (kSourceUnreadable) when the source folder is
// missing or is not a folder, or when any folder below it cannot be listed.
// Symbolic links, pipes, sockets and devices are left out, one log line
// each.
Result<SourceListing> ListSource(const std::string& source);

}  // namespace nv
