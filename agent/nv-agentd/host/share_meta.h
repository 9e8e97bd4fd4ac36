// The per-folder document "_nv_meta.json" of a share: what the host's file
// system cannot keep (the source's permission bits and system, its
// modification time, an encrypted entry's encrypted name), and at the share
// root the share's owner, format stamp, last sync time and mirrored size.
//
//   MetaDoc d = ReadMetaDoc(folder);                    // readers: never fails
//   MetaDoc d = TRY(LoadMetaDoc(folder));               // writers: only a missing file is empty
//   d.entries["a.txt"] = FileMeta{.mode = FormatMode(0644), .source_os = "linux"};
//   TRY(WriteMetaDoc(folder, d));
//
// Writers never start from a document they could not read: an unreadable or
// unparsable file would otherwise be replaced by an empty one, losing the
// owner, the format stamp and every encrypted name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timestamp.h"

namespace nv {

inline constexpr std::string_view kMetaFile = "_nv_meta.json";

// This agent writes share format 1 and reads formats up to 1.
inline constexpr int64_t kShareFormat = 1;

struct FileMeta {
  std::string mode;       // "0644"; empty when unknown
  std::string source_os;  // "linux"; empty when unknown
  Timestamp mod_time;     // unset: absent
  std::string enc_name;   // the plain name in encrypted form
  bool operator==(const FileMeta& o) const {
    return mode == o.mode && source_os == o.source_os && mod_time.SameInstant(o.mod_time) && enc_name == o.enc_name;
  }
};

struct MetaDoc {
  std::map<std::string, FileMeta> entries;  // "." is the folder itself
  Timestamp last_sync;                      // root only
  std::string owner;                        // root only: peer key
  std::string owner_instance;
  std::string owner_label;
  int64_t mirror_bytes = 0;
  int64_t format = 0;
  int64_t min_reader = 0;
};

// A document that exists but cannot be read or understood.
inline const ErrorKind kMetaUnreadable{"share metadata unreadable"};

// Decodes a document in the current or the older flat form. Anything that
// is neither fails with kMetaUnreadable; empty input is an empty document.
Result<MetaDoc> ParseMeta(std::string_view bytes);
// The same through the whole JSON tree: ParseMeta reads the usual document
// without it and leaves the rest (the flat form, odd or broken documents)
// to this one.
Result<MetaDoc> ParseMetaGeneral(std::string_view bytes);
// The file's text: two-space indentation, entries in ascending byte order.
std::string EncodeMeta(const MetaDoc& d);

// The folder's document for reading: missing, unreadable or unparsable all
// give an empty document.
MetaDoc ReadMetaDoc(const std::string& folder);
// The folder's document for changing it: missing gives an empty document,
// anything else that cannot be read fails (kMetaUnreadable).
Result<MetaDoc> LoadMetaDoc(const std::string& folder);
// The path of the folder's document.
std::string MetaPath(const std::string& folder);
// Replaces the folder's document atomically (permission 0644).
Result<void> WriteMetaDoc(const std::string& folder, const MetaDoc& d);

// The name of a file kept beside `path` while it is being written:
// `path` + `suffix`, or, when that name would be longer than a folder entry
// may be (a 255-byte source name), a name derived from a hash of the entry's
// name, with the same suffix. Either way a share-internal name.
std::string SideFile(const std::string& path, std::string_view suffix);

// "0" and the octal digits of the low 9 bits: 0644 → "0644", 0 → "0".
std::string FormatMode(uint32_t mode);
// The entry's record as a "put" describes it; nothing to record (returns
// false) when there is no encrypted name and the mode or system is unknown.
bool MakeFileMeta(const std::string& enc_name, uint32_t mode, const std::string& source_os, const Timestamp& mod_time,
                  FileMeta* out);

// The permission bits a record holds, when its mode and system are both
// known and the system is this one; nothing otherwise (or for a mode that
// is not octal digits).
std::optional<uint32_t> RecordedMode(const FileMeta& entry);

// Applies a record to a file or folder: its times (when `with_times` and the
// record has a modification time), and its permission bits when mode and
// system are both known and the system is this one.
Result<void> ApplyMeta(const std::string& path, const FileMeta& entry, bool with_times);

// True when a stored file's modification time is the source's `t`: equal
// to the nanosecond, or, when the stored time has whole seconds only (a file
// system that keeps no more), within 2 s of it. "Not earlier" would never
// back up an older version of the same size restored into the source.
bool SameModTime(int64_t stored_sec, int64_t stored_nsec, const Timestamp& t);

// Format admission of a share, from its root document.
bool ShareReadable(const MetaDoc& root);
// False when the share is written in a newer format than this agent writes.
bool ShareWritable(const MetaDoc& root);
// True when admission must stamp the current format into the root document.
bool NeedsFormatStamp(const MetaDoc& root);

// Outcome of the ownership check.
enum class OwnerVerdict { kAccepted = 0, kOwnedByOther = 1, kOtherInstance = 2 };
struct OwnerCheck {
  OwnerVerdict verdict = OwnerVerdict::kAccepted;
  std::string owner_key;
  std::string owner_label;
  bool changed = false;  // `root` was updated and must be written
};
// Decides on the root document and claims the share in it when the claim
// succeeds (the caller writes it when `changed`).
OwnerCheck CheckAndClaimOwner(MetaDoc& root, const std::string& peer_key, const std::string& instance_id,
                              const std::string& label, bool force);

}  // namespace nv
