// A share's folders as a browse or a restore sees them: bookkeeping files
// left out, names decrypted with the share's key, each folder's records,
// and the share rebuilt as it was at a snapshot.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timestamp.h"
#include "host/share_meta.h"
#include "restore/source.h"

namespace nv {

using MetaMap = std::map<std::string, FileMeta>;

// No share path is longer (a host that nests folders without end is cut
// off here).
inline constexpr size_t kMaxRelPath = 4096;

struct ResolvedEntry {
  std::string server_name;  // as the share stores it
  std::string local_name;   // decrypted, or the stored name
  bool keyed = false;       // content sealed with the share's key
  bool is_dir = false;
  int64_t size = 0;          // of the stored copy
  Timestamp mod_time;        // of the stored copy
  std::optional<FileMeta> meta;  // the folder's record for it
};

struct ResolvedListing {
  std::vector<ResolvedEntry> entries;
  std::optional<MetaMap> meta;  // the folder's records, when it has any
};

// Share bookkeeping a listing leaves out.
bool SkipArtifact(std::string_view name);

// The records of a folder; nothing when it has none or they cannot be read.
std::optional<MetaMap> FetchMeta(RestoreSource& src, const std::string& snapshot, const std::string& folder);

// The plain name for a stored name; nothing when the entry must be left
// out (its encrypted name does not open with the key, or is no name).
struct Resolved {
  std::string name;
  bool keyed = false;
};
std::optional<Resolved> ResolveEntry(const std::string& stored, const std::optional<MetaMap>& meta,
                                     const crypto::SecretBytes* key);

Result<ResolvedListing> ListResolved(RestoreSource& src, const std::string& snapshot, const std::string& folder,
                                     const crypto::SecretBytes* key);

// Listings of one request, each folder listed once.
class LsCache {
 public:
  Result<const ResolvedListing*> List(RestoreSource& src, const std::string& snapshot, const std::string& folder,
                                      const crypto::SecretBytes* key);

 private:
  std::map<std::string, ResolvedListing> listings_;  // snapshot, NUL, folder
};

// The stored form of a plain path ("a/b" → its tokens with a key).
std::string BuildServerRelPath(const std::string& plain, const crypto::SecretBytes* key);

// "a/b" + "c" → "a/b/c"; "" + "c" → "c".
std::string JoinRel(const std::string& folder, const std::string& name);

// One path of the share as it was at a snapshot, and where its version is.
struct VirtualEntry {
  std::string stored;  // stored path
  std::string layer;   // "" the current state, else the snapshot holding the version
  bool is_dir = false;
  bool keyed = false;
  int64_t size = 0;
  Timestamp mod_time;
  std::optional<FileMeta> meta;
};
// Plain path → entry. Parents sort before their contents.
using VirtualManifest = std::map<std::string, VirtualEntry>;

// The share as it was at `target`: the current state, with each snapshot's
// versions laid over it from the newest down to `target` and the entries
// each of those runs added taken away. A `target` the share does not have
// (pruned meanwhile) is "snapshot not found". The snapshots are listed
// after the current state is read, so that a run archiving in between
// cannot hide a version from the rebuild.
Result<VirtualManifest> BuildVirtualManifest(RestoreSource& src, const std::string& target,
                                             const crypto::SecretBytes* key);

}  // namespace nv
