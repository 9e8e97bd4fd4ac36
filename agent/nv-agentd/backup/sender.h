// Sending a listed source into a share: one "put" per folder and per file
// the host does not already hold, several files in flight at once; files
// up to 64 KiB go many to one "put_files" exchange.
//
//   SendContext c{session, "docs", st.snap_name, key, index ? &*index : nullptr, st, me, stop};
//   std::vector<std::string> modified = TRY(SendTree(c, job.source, listing));
//
// Order that matters is kept: a folder exists on the host before anything
// is put into it, and its second exchange (which sets its time) goes only
// after everything inside it has been confirmed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "backup/exchanges.h"
#include "backup/listing.h"
#include "backup/transfer_state.h"
#include "connect/peer_session.h"
#include "peer/peer_protocol.h"

namespace nv {

// What the host's index says of one entry of the listing.
enum class HostHas : uint8_t {
  kNothing,  // not in the index
  kOther,    // there, another version (or another kind)
  kSame,     // there, as it is here: nothing to send
};

// The index's entry `e` is the entry here: a file of this wire size, or a
// folder, with this modification time, mode and encrypted name (a folder
// so held needs neither of its exchanges).
bool UpToDate(const IndexEntry& e, bool is_dir, int64_t wire_size, const Timestamp& mtime, uint32_t mode,
              const std::string& enc_name);

// What the index's entry `ie` says of the listed entry `e`, whose names and
// content are sealed with `key` when there is one. Never kNothing.
HostHas HostHasOf(const IndexEntry& ie, const SourceEntry& e, std::optional<std::span<const uint8_t>> key);

// "put" exchanges in flight at once, by default. From bench/backup: a
// gigabyte of mixed files goes fastest with 4 to 8, a hundred thousand small
// files with 16 to 32; 16 costs either at most a few percent.
inline constexpr int kDefaultInflight = 16;

// The number of exchanges in flight this agent uses: NV_BACKUP_INFLIGHT
// (1 to 256) when set, for a slow host disk or a benchmark; otherwise the
// default.
int BackupInflight();

struct SendContext {
  PeerSession& session;
  std::string share;
  std::string snap_name;
  std::optional<std::span<const uint8_t>> key;  // the share's content key; none: plain
  // What the host holds of each entry of the listing, from its index;
  // none: the host sent no index, every entry is offered.
  const std::vector<HostHas>* known = nullptr;
  TransferState& st;
  Sender me;
  std::stop_token stop;
  int inflight = kDefaultInflight;
};

// Sends everything the host lacks. Returns the plain relative paths of the
// files that changed while they were sent (not stored: their previous
// version stays on the host). An entry that fails alone is logged and left
// out; a failure the run cannot go on after ends it (FatalForJob, a path
// too long for the host).
Result<std::vector<std::string>> SendTree(SendContext& c, const std::string& source, const SourceListing& listing);

}  // namespace nv
