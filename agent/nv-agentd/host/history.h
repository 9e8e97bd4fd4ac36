// Dated snapshot folders of a share with history: what each backup run
// replaced or removed, so that a restore can rebuild the share as it was.
//
// A snapshot folder "_nv_history_20240131-14h05m09s" (local time) sits in
// the share folder and holds, at their paths in the share: the versions a
// run replaced or removed, copies of the metadata records along those
// paths, and in any folder "_nv_tobedeleted.json", the sorted names of the
// entries the run added there.
//
//   std::string snap = share_dir + "/" + SnapshotNameFor(last_sync);
//   TRY(ArchiveFile(meta, share_dir, target, new_mtime, new_size, snap));
//   Pruner ...                                   // see share_work.h
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timestamp.h"
#include "config/agentconfig.h"
#include "host/meta_cache.h"
#include "peer/peer_protocol.h"

namespace nv {

inline constexpr std::string_view kSnapshotPrefix = "_nv_history_";
inline constexpr std::string_view kToBeDeletedFile = "_nv_tobedeleted.json";

// "20240131-14h05m09s" in local time, and back (nothing when malformed).
std::string SnapshotStamp(const Timestamp& t);
std::optional<Timestamp> ParseSnapshotStamp(std::string_view s);
// "_nv_history_" and a stamp.
std::string SnapshotNameFor(const Timestamp& t);
bool ValidSnapshotName(std::string_view name);

// Both limits above zero.
bool HistoryConfigured(const ShareConfig& share);

// Before a file is replaced: copies it into the snapshot unless it is
// missing or already the incoming version (same size and time).
Result<void> ArchiveFile(MetaCache& meta, const std::string& share_dir, const std::string& target,
                         const Timestamp& new_mtime, int64_t new_size, const std::string& snap_dir);
// Copies a file into the snapshot at its share path, with the records along
// that path; a version already in the snapshot is kept. The copy is on disk
// when this returns.
Result<void> CopyToSnapshot(MetaCache& meta, const std::string& share_dir, const std::string& src,
                            const std::string& snap_dir);
// Copies a file with its modification time, and flushes the copy.
Result<void> CopyFileDurably(const std::string& src, const std::string& dst);
// A file the source no longer has: moved into the snapshot (or deleted when
// the snapshot already holds a version of it).
Result<void> MoveToSnapshot(MetaCache& meta, const std::string& share_dir, const std::string& src,
                            const std::string& snap_dir);
// A folder the source no longer has: moved (or merged) into the snapshot at
// `rel`.
Result<void> MoveDirToSnapshot(MetaCache& meta, const std::string& share_dir, const std::string& src_dir,
                               const std::string& snap_dir, const std::string& rel);
// Moves what `dst` lacks from `src` into it (versions in `dst` win), then
// removes `src`.
Result<void> MergeDirInto(MetaCache& meta, const std::string& src, const std::string& dst);
// A folder's recorded mode changes: its previous own record goes into the
// snapshot. Failures are logged.
void ArchiveDirMeta(MetaCache& meta, const std::string& share_dir, const std::string& snap_dir, const std::string& rel,
                    const FileMeta& previous);

// Adds `names` (by folder path relative to the share, "" for the root) to
// the snapshot's lists of entries a restore must remove.
Result<void> WriteToBeDeleted(const std::string& snap_dir, const std::map<std::string, std::set<std::string>>& names);

// The share's snapshots, newest first. Fails only when the share folder
// cannot be listed.
Result<std::vector<SnapshotEntry>> ListSnapshotsAt(const std::string& share_dir);

// One pruning pass over a share: by count, then size, oldest first, never
// deleting a snapshot named in `keep`. With history switched off (a limit
// at 0) every snapshot goes. Stops between deletions when `st` fires.
void PruneHistory(const ShareConfig& share, const std::set<std::string>& keep, std::stop_token st = {});

// "12 o", "1.5 Ko", "3.0 Mo", "1.1 Go".
std::string FormatHistorySize(int64_t bytes);

}  // namespace nv
