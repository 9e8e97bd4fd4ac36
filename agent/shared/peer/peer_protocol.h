// Records of the peer request protocol: one `Request` header opens every
// stream, one `Response` header answers it (see agent/nv-agentd/host/README.md
// for the exchange). JSON keys are written in the order below; keys marked
// "omitted when empty" are left out when empty, timestamps are always written
// (the unset time as 0001-01-01T00:00:00Z). Readers ignore unknown keys.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "peer/peer_info.h"
#include "rendezvous/protocol.h"  // NormalizeEmail, AgentKey
#include "base/timestamp.h"

namespace nv {

// This agent's own record: its version, system, processor, protocol 1.
PeerInfo ThisPeer();
// "0.9.7 linux/amd64, proto 1", or the older-agent text when version is empty.
std::string PeerInfoText(const PeerInfo& p);

// One file of a "put_files" request: its data follows the header in the
// order of the list, file_size bytes each (see kPutFilesVerb).
struct BatchFile {
  std::string path;
  std::string file_name;
  int64_t file_size = 0;
  Timestamp mod_time;
  uint32_t file_mode = 0;
  std::string enc_name;
};

// Many small files in one exchange: the request lists them in "files", their
// bytes follow the header back to back and the sender's direction ends;
// the host stores each as "put" would, flushes them together and answers
// once, with one word per file in "results" ("ok", "skip" or the error code
// "put" would have given). A host that does not know the verb answers
// "unknown_verb", and the files go one "put" each.
inline constexpr std::string_view kPutFilesVerb = "put_files";
// What one "put_files" request may carry; a host refuses more.
inline constexpr size_t kPutFilesMaxFiles = 256;
inline constexpr int64_t kPutFilesMaxFileBytes = 1 << 20;

struct Request {
  std::string verb;
  std::optional<PeerInfo> peer;
  std::string path;
  std::string file_name;
  int64_t file_size = 0;
  Timestamp mod_time;
  int64_t offset = 0;
  std::vector<std::string> source_files;
  std::string snapshot_name;
  uint32_t file_mode = 0;
  std::string source_os;
  bool encrypted = false;
  bool is_dir = false;
  std::string enc_name;
  bool abort = false;
  std::string instance_id;
  std::string label;
  bool force_claim = false;
  int64_t source_bytes = 0;
  bool defer_last_sync = false;
  std::vector<BatchFile> files;  // "put_files" only
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
  int64_t size = 0;
  Timestamp mod_time;
};

struct SnapshotEntry {
  std::string name;
  Timestamp date;
  int64_t file_count = 0;
  int64_t size_bytes = 0;
};

struct Response {
  std::optional<PeerInfo> peer;
  std::string status;  // "ok", "error", "skip"
  std::string error;
  std::vector<DirEntry> entries;
  std::vector<SnapshotEntry> snapshots;
  int64_t file_size = 0;
  std::string file_name;
  int64_t offset = 0;
  Timestamp mod_time;
  std::string owner_id;
  std::string owner_label;
  int64_t quota_bytes = 0;
  int64_t used_bytes = 0;
  int64_t deleted = 0;
  std::vector<std::string> results;  // "put_files": one per file

  static Response Ok() { return Response{.status = "ok"}; }
  static Response Err(std::string code) { return Response{.status = "error", .error = std::move(code)}; }
};

struct IndexEntry {
  int64_t size = 0;
  Timestamp mod_time;
  bool is_dir = false;
  std::string mode;
  std::string enc_name;
};

struct ManifestIndex {
  std::map<std::string, IndexEntry> files;  // "/"-separated relative path → entry
};

Json ToJson(const PeerInfo& p);
Json ToJson(const Request& r);
Json ToJson(const Response& r);
Json ToJson(const DirEntry& e);
Json ToJson(const SnapshotEntry& e);
Json ToJson(const IndexEntry& e);
Json ToJson(const ManifestIndex& m);

Result<PeerInfo> PeerInfoFromJson(const Json& j);
Result<Request> RequestFromJson(const Json& j);
Result<Response> ResponseFromJson(const Json& j);
Result<DirEntry> DirEntryFromJson(const Json& j);
Result<SnapshotEntry> SnapshotEntryFromJson(const Json& j);
Result<ManifestIndex> ManifestIndexFromJson(const Json& j);

// The index as JSON text and back, without a document tree in between: an
// index of a million entries would need several times its size as a tree.
// The text is the one json::Dump(ToJson(m)) gives.
std::string EncodeManifestIndex(const ManifestIndex& m);
// The index's text is kManifestIndexHead, the entries in the order of their
// paths' bytes separated by commas, then kManifestIndexTail; one entry is
// EncodeManifestIndexEntry. A writer that cannot hold a ManifestIndex (a
// million paths) builds the same text from these.
inline constexpr std::string_view kManifestIndexHead = "{\"files\":{";
inline constexpr std::string_view kManifestIndexTail = "}}";
std::string EncodeManifestIndexEntry(std::string_view path, const IndexEntry& e);
Result<ManifestIndex> DecodeManifestIndex(std::string_view text);
// The same index read as it arrives: each entry goes to `sink` (path, entry)
// once it is complete, and nothing of the index is kept here, so that the
// index of a million paths never sits in memory twice. A sink that returns
// false ends the reading with an error.
using IndexSink = std::function<bool(std::string&& path, IndexEntry&& entry)>;
Result<void> DecodeManifestIndex(std::istream& in, const IndexSink& sink);

}  // namespace nv
