// Reading a share for browsing and restores, whether another agent hosts it
// (read over a peer session with the read verbs) or its folder is on this
// machine (read from the disk, no network): one interface, two kinds.
//
// Paths are relative to the share root with "/" between names, "" for the
// root, and are the names the share stores (tokens for encrypted entries):
// a source never encrypts or decrypts. A snapshot name is "" for the
// current state or a "_nv_history_..." folder name.
//
//   auto src = TRY(BuildSource(ctx, {.agent_id = "office", .share = "docs"}));
//   for (const DirEntry& e : TRY(src->List("", "photos"))) ...
//   OpenedFile f = TRY(src->Open("", "photos/a.jpg"));   // f.body: at most f.size bytes
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/byteio.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"
#include "config/agentconfig.h"
#include "peer/peer_protocol.h"
#include "restore/session_pool.h"
#include "sharecrypto/share_crypto.h"

namespace nv {

// The host has nothing to send for a file (an empty file of the current
// state): the caller writes nothing for it.
inline const ErrorKind kErrSourceSkip{"source: skip"};
// The file or folder is not in the share ("path_not_found" from a host).
inline const ErrorKind kErrPathNotFound{"path_not_found"};
// A host broke the protocol: a name that is no name, a size out of range,
// a stream that ends early. The request fails and the session is not
// reused.
inline const ErrorKind kErrHostAnswer{"the hosting agent sent an invalid answer"};

// One folder entry's name: not empty, not "." or "..", no "/" or NUL.
// Every name a host lists or a key decrypts must be one.
bool ValidEntryName(std::string_view name);

// Upper bounds on what a host may announce.
inline constexpr int64_t kMaxSmallFile = 64 << 20;  // bookkeeping files read whole
inline constexpr size_t kMaxSnapshots = 100000;

struct OpenedFile {
  std::unique_ptr<ByteReader> body;  // exactly `size` bytes, or an error
  int64_t size = 0;
  Timestamp mod_time;
};

class RestoreSource {
 public:
  virtual ~RestoreSource() = default;
  // The entries of a folder, in the source's order.
  virtual Result<std::vector<DirEntry>> List(const std::string& snapshot, const std::string& rel) = 0;
  // A file to read. kErrSourceSkip: nothing to read.
  virtual Result<OpenedFile> Open(const std::string& snapshot, const std::string& rel) = 0;
  // The share's snapshots, newest first.
  virtual Result<std::vector<SnapshotEntry>> Snapshots() = 0;
  // What the user calls this share in messages.
  virtual std::string Describe() const = 0;
};

// Which share: a folder on this machine when `local_path` is set, else
// `share` on the agent `agent_id`.
struct SourceSpec {
  std::string agent_id;
  std::string share;
  std::string local_path;
};
// Fields of a command's payload: an absent key or null is empty (false);
// another type fails with "<key> must be a text" ("... true or false",
// "... a list of texts").
Result<std::string> PayloadText(const Json& p, const char* key);
Result<bool> PayloadFlag(const Json& p, const char* key);
Result<std::vector<std::string>> PayloadTexts(const Json& p, const char* key);

// The `agent_id`, `share` and `local_path` keys of a payload (absent keys
// are empty; other types fail).
Result<SourceSpec> SourceSpecFromJson(const Json& payload);

// What building a source needs from the agent.
struct SourceContext {
  std::stop_token stop;                            // the request's and the agent's
  std::chrono::steady_clock::time_point deadline;  // bounds connecting and opening streams
  const AgentConfig& cfg;
  PeerSessions& sessions;
};

// A local folder written by a newer version: "data_too_new". A remote agent
// that cannot be reached: "peer_unreachable" ("destination agent
// unreachable (ID): cause"), except refused credentials, returned as they
// are. The source gives its session back when destroyed.
Result<std::unique_ptr<RestoreSource>> BuildSource(const SourceContext& ctx, const SourceSpec& spec);

// A host's error code as an error: "share_not_found" and "share_too_new"
// with their issues, "path_not_found" as kErrPathNotFound, anything else a
// plain error reading the code.
Error RemoteError(const std::string& peer_version, const std::string& code);

// Reads a small file of the source whole (at most kMaxSmallFile bytes).
Result<std::string> ReadWhole(RestoreSource& src, const std::string& snapshot, const std::string& rel);

// The share's encryption parameters; nothing when the share has none (the
// file is absent from a share that exists). Any other failure is an error:
// taking a failure for "not encrypted" would store a passphrase without
// re-wrapping, or restore ciphertext under token names.
Result<std::optional<crypto::CryptoConfig>> FetchCryptoConfigFromSource(RestoreSource& src);

// The content key for `passphrase`; nothing for an empty passphrase.
// "passphrase_not_needed" for a plain share, "wrong_passphrase",
// "data_too_new".
Result<std::optional<crypto::SecretBytes>> DeriveKeyForSource(RestoreSource& src, const std::string& passphrase);

}  // namespace nv
