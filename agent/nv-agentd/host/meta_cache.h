// The metadata documents of one share while a session writes into it.
//
// Storing a file changes one entry of its folder's document. Writing the
// whole document back for every file would cost a folder of n files O(n²)
// bytes and n durable writes, so the share's writer keeps the documents it
// changes here and writes each one atomically later: when Flush is called
// (the end of a run, the end of the session, and every few seconds), and
// before a folder is moved or deleted. A crash can lose at most the entries
// changed since the last flush, never file data: the next run finds the
// entries missing and records them again.
//
//   MetaCache meta;                                 // one per share being written
//   TRY(UpdateMeta(meta, folder, "a.txt", entry));  // in memory
//   TRY(meta.Flush());                              // on disk
//
// Safe for concurrent use by the handlers of one session.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "host/share_meta.h"

namespace nv {

class MetaCache {
 public:
  MetaCache() = default;
  MetaCache(const MetaCache&) = delete;
  MetaCache& operator=(const MetaCache&) = delete;

  // The folder's document as it stands (changes not yet written included).
  // A document that exists but cannot be read fails (kMetaUnreadable).
  Result<MetaDoc> Get(const std::string& folder);
  // Runs `look` on the folder's document as it stands, without copying it
  // (a folder of many files has a large one). `look` must not call back
  // into the cache.
  Result<void> Read(const std::string& folder, const std::function<void(const MetaDoc&)>& look);
  // Changes the folder's document in memory: `change` returns true when it
  // changed anything. The file is written by the next Flush; when the
  // document ends up empty and `drop_when_empty`, the file is removed then.
  Result<void> Update(const std::string& folder, const std::function<bool(MetaDoc&)>& change,
                      bool drop_when_empty = false);
  // Writes every changed document. The first failure is returned; the
  // documents that failed stay changed for the next flush, except those
  // whose folder no longer exists.
  Result<void> Flush();
  // Flushes when the oldest unwritten change is older than `age`.
  Result<void> FlushIfOlder(std::chrono::milliseconds age);
  // Writes the changed documents of `folder` and below, and forgets them
  // all: the folder is about to be moved or deleted.
  Result<void> Release(const std::string& folder);
  // Forgets `folder` and below without writing (it was deleted, or is
  // about to be). A flush in progress ends first, so that nothing of them
  // is written once this returns.
  void Discard(const std::string& folder);
  // Number of documents with unwritten changes.
  size_t Pending();

 private:
  struct Doc {
    MetaDoc doc;
    bool dirty = false;
    bool drop = false;  // remove the file instead of writing it
    // A copy is being written: until it is on disk the file there is
    // older than this, and the document must not be read from it again.
    bool writing = false;
  };
  using Clock = std::chrono::steady_clock;

  Result<Doc*> LoadLocked(const std::string& folder);
  Result<void> WriteOut(std::map<std::string, Doc> batch, std::map<std::string, Doc>* failed);
  void TrimLocked();

  std::mutex mu_;
  std::map<std::string, Doc> docs_;
  Clock::time_point oldest_dirty_{};
  // One writer of files at a time, so an older copy of a document never
  // lands after a newer one.
  std::mutex write_mu_;
};

// The operations on records that the share server needs, on a cache.
//
// Records `entry` under `name` in `folder`'s document.
Result<void> UpdateMeta(MetaCache& meta, const std::string& folder, const std::string& name, const FileMeta& entry);
// Removes `name`'s record; a document left with nothing in it (no entries,
// no sync time, no owner) is removed. Errors are ignored.
void RemoveMeta(MetaCache& meta, const std::string& folder, const std::string& name);
// Copies `name`'s record from one folder's document to another's, when
// there is one. Errors are ignored.
void CopyMetaEntry(MetaCache& meta, const std::string& from_folder, const std::string& to_folder,
                   const std::string& name);
// Copies the records of every component of `rel` ("a/b/c"), walking the
// two trees in step: "a" from `from_root` to `to_root`, "b" from
// `from_root`/a to `to_root`/a, and so on.
void CopyMetaPath(MetaCache& meta, const std::string& from_root, const std::string& to_root, const std::string& rel);
// Adds to `to_folder`'s document every record of `from_folder`'s that it
// lacks (existing records win).
Result<void> MergeMetaInto(MetaCache& meta, const std::string& from_folder, const std::string& to_folder);

}  // namespace nv
