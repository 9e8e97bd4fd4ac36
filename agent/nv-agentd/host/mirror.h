// A backup run as the host sees it: the manifest that opens it (the
// sender's listing; the share loses what the listing lacks, into the run
// snapshot when it keeps history; the host answers with an index of what it
// holds), and "sync_done" that closes it.
//
// Two forms of the manifest: "put_manifest" carries the listing in its
// header (so at most what fits one 1 MiB frame), "put_manifest_stream"
// sends it after the header as a body of announced length (see
// docs/peer-protocol.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timestamp.h"
#include "host/verb_call.h"

namespace nv {

inline constexpr std::string_view kPutManifestStreamVerb = "put_manifest_stream";
// The longest streamed listing a host accepts, in bytes.
inline constexpr int64_t kMaxListingBytes = int64_t{256} << 20;

std::optional<Response> HandlePutManifest(const VerbCall& c);
std::optional<Response> HandlePutManifestStream(const VerbCall& c);
std::optional<Response> HandleSyncDone(const VerbCall& c);

// True for the names the share keeps for itself, never mirrored, listed
// or counted: metadata, lists, encryption parameters, the legacy sync file,
// partial files and resume states, snapshot folders.
bool ShareInternalName(std::string_view name);

// Bytes of the share's mirrored files (share-internal files and snapshot
// folders left out; unreadable entries skipped).
int64_t MirrorBytes(const std::string& share_dir);

// The end of the share's last completed run: the root document's
// `last_sync`, else the legacy "_nv_last_sync.txt", else now minus 1 s.
Timestamp ReadLastSyncTime(const std::string& share_dir, MetaCache& meta);
// Records a completed run now (and the mirrored size when above 0).
void WriteLastSyncTime(const std::string& share_dir, MetaCache& meta, int64_t bytes);

}  // namespace nv
