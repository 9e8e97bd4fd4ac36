/*
 * Keeps folder metadata documents in memory, keyed by folder path, so that many record changes
 * cost one write per document. Reads and changes load a document on first use and work on it under
 * mu_; Update marks it dirty, and Flush or Release hands the dirty ones to WriteOut. File writing
 * is serialized by write_mu_, always taken before mu_, and Flush lets go of mu_ while it writes so
 * that readers and updates go on. The free functions at the end build record-level operations on
 * Get, Read and Update.
 */
#include "host/meta_cache.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/log.h"
#include "platform/files.h"

namespace nv {

namespace {

// Documents kept in memory beyond those with unwritten changes: enough for
// the folders a run works in at one time, small enough for any share.
constexpr size_t kMaxCachedDocs = 256;

// Spellings of one folder must share one key, or two documents would compete for the same file:
// "/srv/a//" becomes "/srv/a", while "/" stays.
std::string Key(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The character after the prefix decides: "/s/ab" starts with "/s/a" but is not below it, because
// 'b' follows and not '/'.
bool Below(const std::string& key, const std::string& folder) {
  return key == folder || (key.size() > folder.size() && key.compare(0, folder.size(), folder) == 0 &&
                           (folder == "/" || key[folder.size()] == '/'));
}

// A sync time or an owner keeps a document alive even with no entries left.
bool EmptyDoc(const MetaDoc& d) { return d.entries.empty() && !d.last_sync.set && d.owner.empty(); }

}  // namespace

Result<MetaCache::Doc*> MetaCache::LoadLocked(const std::string& folder) {
  auto it = docs_.find(folder);
  if (it != docs_.end()) return &it->second;
  // Trimming comes before the insertion, so the document about to be returned cannot be evicted.
  // The pointer is good only while mu_ is held.
  TrimLocked();
  // A failed load caches nothing, so the next call tries the file again.
  MetaDoc d = TRY(LoadMetaDoc(folder));
  return &docs_.emplace(folder, Doc{std::move(d)}).first->second;
}

// At the limit every clean document goes, not just one. Dirty ones, and those being written, stay
// even if that exceeds the limit, since the file on disk is behind them.
void MetaCache::TrimLocked() {
  if (docs_.size() < kMaxCachedDocs) return;
  for (auto it = docs_.begin(); it != docs_.end();) {
    if (!it->second.dirty && !it->second.writing)
      it = docs_.erase(it);
    else
      ++it;
  }
}

Result<MetaDoc> MetaCache::Get(const std::string& folder) {
  std::lock_guard lk(mu_);
  Doc* d = TRY(LoadLocked(Key(folder)));
  return d->doc;
}

Result<void> MetaCache::Read(const std::string& folder, const std::function<void(const MetaDoc&)>& look) {
  std::lock_guard lk(mu_);
  Doc* d = TRY(LoadLocked(Key(folder)));
  look(d->doc);
  return {};
}

Result<void> MetaCache::Update(const std::string& folder, const std::function<bool(MetaDoc&)>& change,
                               bool drop_when_empty) {
  std::lock_guard lk(mu_);
  Doc* d = TRY(LoadLocked(Key(folder)));
  // A callback that returns false must have left the document untouched: an unmarked change is not
  // written and can vanish at the next trim.
  if (!change(d->doc)) return {};
  if (!d->dirty && oldest_dirty_ == Clock::time_point{}) oldest_dirty_ = Clock::now();
  d->dirty = true;
  // Decided anew by each change, so an entry added after the last one was removed cancels the
  // pending removal.
  d->drop = drop_when_empty && EmptyDoc(d->doc);
  return {};
}

Result<void> MetaCache::WriteOut(std::map<std::string, Doc> batch, std::map<std::string, Doc>* failed) {
  // The documents go out together: one flush for all of them, not two
  // each (a run that changed a thousand folders has a thousand).
  std::vector<std::string> texts;
  std::vector<AtomicWrite> writes;
  // With the room reserved, later additions do not move earlier strings, so whatever refers to
  // them in `writes` stays valid.
  texts.reserve(batch.size());
  for (auto& [folder, d] : batch) {
    if (d.drop) continue;
    texts.push_back(EncodeMeta(d.doc));
    writes.push_back(AtomicWrite{.path = MetaPath(folder), .data = texts.back()});
  }
  std::vector<Result<void>> written = WriteFilesAtomic(writes);
  size_t next = 0;
  Result<void> first;
  for (auto& [folder, d] : batch) {
    Result<void> r;
    if (d.drop) {
      const std::string path = MetaPath(folder);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) r = Fail(Error::FromErrno(errno, "remove " + path));
    } else {
      // Dropped documents have no result, so `next` advances only for written ones: with a
      // written, b dropped and c written, c takes written[1].
      r = std::move(written[next++]);
    }
    if (r) continue;
    if (r.error().errnum() == ENOENT || r.error().errnum() == ENOTDIR) {
      // The folder went away (pruned, wiped): nothing left to describe.
      Logf("[meta] Dropped changes for vanished folder {}", folder);
      continue;
    }
    // A Result is true on success, so this stores only the first failure.
    if (first) first = r;
    if (failed) failed->emplace(folder, std::move(d));
  }
  return first;
}

Result<void> MetaCache::Flush() {
  std::lock_guard wl(write_mu_);
  std::map<std::string, Doc> batch;
  {
    std::lock_guard lk(mu_);
    for (auto& [folder, d] : docs_) {
      if (!d.dirty) continue;
      batch.emplace(folder, d);
      // Cleared before the write, so a change made meanwhile marks the document dirty again and
      // goes out with the next flush.
      d.dirty = false;
      d.writing = true;
    }
    oldest_dirty_ = {};
  }
  if (batch.empty()) return {};
  std::vector<std::string> written;
  written.reserve(batch.size());
  for (const auto& [folder, d] : batch) written.push_back(folder);
  std::map<std::string, Doc> failed;
  auto r = WriteOut(std::move(batch), &failed);
  {
    std::lock_guard lk(mu_);
    for (const auto& folder : written)
      if (auto it = docs_.find(folder); it != docs_.end()) it->second.writing = false;
  }
  if (!failed.empty()) {
    std::lock_guard lk(mu_);
    for (auto& [folder, d] : failed) {
      auto it = docs_.find(folder);
      // Once `writing` is cleared a trim may evict the document. The failed copy was taken while
      // dirty was still set, so it goes back marked for writing.
      if (it == docs_.end()) {
        docs_.emplace(folder, std::move(d));
      } else if (!it->second.dirty) {
        it->second.dirty = true;
      } else {
        continue;  // changed again since: the newer copy goes out next time
      }
      if (oldest_dirty_ == Clock::time_point{}) oldest_dirty_ = Clock::now();
    }
  }
  return r;
}

Result<void> MetaCache::FlushIfOlder(std::chrono::milliseconds age) {
  {
    std::lock_guard lk(mu_);
    // The lock ends with this block because Flush takes mu_ itself.
    if (oldest_dirty_ == Clock::time_point{} || Clock::now() - oldest_dirty_ < age) return {};
  }
  return Flush();
}

Result<void> MetaCache::Release(const std::string& folder) {
  const std::string k = Key(folder);
  std::lock_guard wl(write_mu_);
  std::map<std::string, Doc> batch;
  {
    std::lock_guard lk(mu_);
    for (auto it = docs_.lower_bound(k); it != docs_.end() && Below(it->first, k);) {
      if (it->second.dirty) batch.emplace(it->first, std::move(it->second));
      it = docs_.erase(it);
    }
  }
  // With no `failed` map, a document that could not be written is not put back; the returned error
  // is the only trace.
  return WriteOut(std::move(batch), nullptr);
}

void MetaCache::Discard(const std::string& folder) {
  const std::string k = Key(folder);
  // After a write in progress: a copy taken before cannot land afterwards.
  std::lock_guard wl(write_mu_);
  std::lock_guard lk(mu_);
  for (auto it = docs_.lower_bound(k); it != docs_.end() && Below(it->first, k);) it = docs_.erase(it);
}

size_t MetaCache::Pending() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [f, d] : docs_) n += d.dirty ? 1 : 0;
  return n;
}

Result<void> UpdateMeta(MetaCache& meta, const std::string& folder, const std::string& name, const FileMeta& entry) {
  return meta.Update(folder, [&](MetaDoc& d) {
    auto it = d.entries.find(name);
    // The offset is compared separately, so a record that differs only there still counts as
    // changed. An identical one leaves the document clean and costs no write.
    if (it != d.entries.end() && it->second == entry && it->second.mod_time.offset_sec == entry.mod_time.offset_sec)
      return false;
    d.entries[name] = entry;
    return true;
  });
}

void RemoveMeta(MetaCache& meta, const std::string& folder, const std::string& name) {
  (void)meta.Update(
      folder, [&](MetaDoc& d) { return d.entries.erase(name) > 0; }, /*drop_when_empty=*/true);
}

void CopyMetaEntry(MetaCache& meta, const std::string& from_folder, const std::string& to_folder,
                   const std::string& name) {
  // Copied out first: UpdateMeta locks mu_, which Read still holds while its callback runs.
  std::optional<FileMeta> entry;
  (void)meta.Read(from_folder, [&](const MetaDoc& d) {
    if (auto it = d.entries.find(name); it != d.entries.end()) entry = it->second;
  });
  if (entry) (void)UpdateMeta(meta, to_folder, name, *entry);
}

void CopyMetaPath(MetaCache& meta, const std::string& from_root, const std::string& to_root, const std::string& rel) {
  std::string from = Key(from_root), to = Key(to_root);
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find_first_of("/\\", start);
    if (end == std::string::npos) end = rel.size();
    std::string part = rel.substr(start, end - start);
    // Empty parts, as in "a//b" or after a trailing slash, are skipped. Unlike MergeMetaInto, this
    // replaces records already in the target.
    if (!part.empty()) {
      CopyMetaEntry(meta, from, to, part);
      from += "/" + part;
      to += "/" + part;
    }
    start = end + 1;
  }
}

Result<void> MergeMetaInto(MetaCache& meta, const std::string& from_folder, const std::string& to_folder) {
  MetaDoc from = TRY(meta.Get(from_folder));
  if (from.entries.empty()) return {};
  return meta.Update(to_folder, [&](MetaDoc& d) {
    bool added = false;
    // emplace leaves an existing record alone and reports whether it inserted, so a merge that
    // adds nothing causes no write. Only entries are carried over, not the sync time or owner.
    for (const auto& [name, m] : from.entries) added |= d.entries.emplace(name, m).second;
    return added;
  });
}

}  // namespace nv
