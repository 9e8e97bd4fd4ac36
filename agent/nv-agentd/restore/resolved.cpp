/*
 * Turns a share's raw folder listings into entries with plain names and records, and rebuilds the
 * whole tree as of a snapshot. A listing reads the folder's records first, because they hold the
 * encrypted names that ResolveEntry opens. The rebuild walks the current state and then one
 * snapshot after another, laying each over a map keyed by stored path. Only at the end is that map
 * keyed anew by plain path.
 */
#include "restore/resolved.h"

#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "host/history.h"

namespace nv {
bool SkipArtifact(std::string_view n) {
  return n == "_nv_meta.json" || n == "_nv_tobedeleted.json" || n == "_nv_last_sync.txt" ||
         n == "_nv_crypto.json" || n.starts_with(kSnapshotPrefix) || n.ends_with(".nv-partial");
}

std::string JoinRel(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::optional<MetaMap> FetchMeta(RestoreSource& src, const std::string& snapshot, const std::string& folder) {
  auto text = ReadWhole(src, snapshot, JoinRel(folder, std::string(kMetaFile)));
  if (!text || text->empty()) return std::nullopt;
  auto doc = ParseMeta(*text);
  if (!doc || doc->entries.empty()) return std::nullopt;
  return std::move(doc->entries);
}

std::optional<Resolved> ResolveEntry(const std::string& stored, const std::optional<MetaMap>& meta,
                                     const crypto::SecretBytes* key) {
  // The entry counts as keyed only when there is a key and its record holds an encrypted name;
  // otherwise the stored name is used as it is.
  if (key && meta) {
    auto it = meta->find(stored);
    if (it != meta->end() && !it->second.enc_name.empty()) {
      auto plain = crypto::DecryptName(key->span(), it->second.enc_name);
      // The decrypted name becomes a part of a path, so it must pass the same check as a name from
      // a selection or a list.
      if (!plain || !ValidEntryName(*plain)) return std::nullopt;
      return Resolved{std::move(*plain), true};
    }
  }
  return Resolved{stored, false};
}

Result<ResolvedListing> ListResolved(RestoreSource& src, const std::string& snapshot, const std::string& folder,
                                     const crypto::SecretBytes* key) {
  std::vector<DirEntry> listed = TRY(src.List(snapshot, folder));
  ResolvedListing out;
  out.meta = FetchMeta(src, snapshot, folder);
  for (auto& e : listed) {
    if (SkipArtifact(e.name)) continue;
    auto r = ResolveEntry(e.name, out.meta, key);
    if (!r) continue;
    ResolvedEntry re{.server_name = std::move(e.name),
                     .local_name = std::move(r->name),
                     .keyed = r->keyed,
                     .is_dir = e.is_dir,
                     .size = e.size,
                     .mod_time = e.mod_time};
    // The lookup uses re.server_name, as e.name was moved from above; records are filed under
    // stored names, not plain ones.
    if (out.meta)
      if (auto it = out.meta->find(re.server_name); it != out.meta->end()) re.meta = it->second;
    out.entries.push_back(std::move(re));
  }
  return out;
}

Result<const ResolvedListing*> LsCache::List(RestoreSource& src, const std::string& snapshot,
                                             const std::string& folder, const crypto::SecretBytes* key) {
  // The NUL keeps the two parts apart: without it, snapshot "s1" with folder "a" and snapshot
  // "s1a" with folder "" would share a listing. The source and the key are not part of it, so one
  // cache must serve a single source and key.
  std::string k = snapshot;
  k += '\0';
  k += folder;
  if (auto it = listings_.find(k); it != listings_.end()) return &it->second;
  ResolvedListing l = TRY(ListResolved(src, snapshot, folder, key));
  // Map nodes do not move, so pointers handed out stay valid as more folders are added, for as
  // long as the cache lives. A failed listing is not kept, and the next call asks again.
  return &listings_.emplace(std::move(k), std::move(l)).first->second;
}

std::string BuildServerRelPath(const std::string& plain, const crypto::SecretBytes* key) {
  if (!key) return plain;
  return crypto::RelPathToken(key->span(), plain);
}

namespace {

struct Layering {
  RestoreSource& src;
  const crypto::SecretBytes* key;
  std::map<std::string, VirtualEntry> by_stored;  // stored path → entry
  std::map<std::string, std::string> names;       // stored path → plain path

  // Lays one layer's folder over the manifest. In the current state a
  // folder that cannot be listed fails the rebuild; in a snapshot it is
  // simply not there. Names of added entries are gathered in `added`.
  Result<void> Collect(const std::string& layer, const std::string& stored, const std::string& plain,
                       std::vector<std::string>* added) {
    auto listed = src.List(layer, stored);
    if (!listed) {
      if (layer.empty()) return Fail(Wrapf(listed.error(), "ls {} : {}", stored));
      return {};
    }
    std::optional<MetaMap> meta = FetchMeta(src, layer, stored);
    for (auto& e : *listed) {
      // This list names what the snapshot's run added to the folder. One that cannot be read or
      // parsed adds nothing, and entries that are not valid names are passed over.
      if (added && e.name == kToBeDeletedFile && !e.is_dir) {
        auto text = ReadWhole(src, layer, JoinRel(stored, e.name));
        auto list = text ? json::Parse(*text) : Result<Json>(Fail(text.error()));
        if (list && list->is_array())
          for (const auto& n : *list)
            if (n.is_string() && ValidEntryName(n.get<std::string>()))
              added->push_back(JoinRel(stored, n.get<std::string>()));
        continue;
      }
      if (SkipArtifact(e.name)) continue;
      auto r = ResolveEntry(e.name, meta, key);
      if (!r) continue;
      const std::string child = JoinRel(stored, e.name);
      // This limit also ends the recursion on a host that nests folders without end.
      if (child.size() > kMaxRelPath) return Fail(Errorf("{}: path longer than {} bytes", child, kMaxRelPath));
      // A name known from a newer layer keeps its plain path: a version
      // stored before the name was known decrypts the same anyway.
      const std::string child_plain = JoinRel(plain, r->name);
      names.try_emplace(child, child_plain);
      VirtualEntry v{.stored = child, .layer = layer, .is_dir = e.is_dir, .keyed = r->keyed,
                     .size = e.is_dir ? 0 : e.size, .mod_time = e.mod_time};
      if (meta)
        if (auto it = meta->find(e.name); it != meta->end()) v.meta = it->second;
      auto [it, fresh] = by_stored.try_emplace(child, v);
      // Layers come newest first, so a later one is older and its version replaces the one found
      // so far.
      if (!fresh) {
        // A folder stays a folder and keeps the newer record when this
        // layer only holds it as the path to something archived.
        if (!(v.is_dir && it->second.is_dir && !v.meta)) it->second = v;
      }
      // Passes the plain path kept in names, not child_plain, so that everything below follows the
      // name the newer layer gave the folder.
      if (e.is_dir) TRY(Collect(layer, child, names[child], added));
    }
    return {};
  }

  // An added entry goes with everything below it.
  void Remove(const std::string& stored) {
    const std::string below = stored + "/";
    // Paths sharing the prefix are contiguous, but not all lie below the entry: for "docs" the
    // order is "docs", "docs-old", "docs/a", since '-' sorts before '/'. The loop therefore steps
    // over "docs-old" instead of stopping there.
    for (auto it = by_stored.lower_bound(stored); it != by_stored.end() && it->first.starts_with(stored);) {
      if (it->first == stored || it->first.starts_with(below))
        it = by_stored.erase(it);
      else
        ++it;
    }
  }
};

}  // namespace

Result<VirtualManifest> BuildVirtualManifest(RestoreSource& src, const std::string& target,
                                             const crypto::SecretBytes* key) {
  Layering l{src, key, {}, {}};
  TRY_CTX(l.Collect("", "", "", nullptr), "listing last : {}");
  std::vector<SnapshotEntry> snaps;
  if (!target.empty()) snaps = TRY(src.Snapshots());
  // Checked before any layer is laid: with an unknown target the loop below would never break and
  // would go back through every snapshot.
  if (!target.empty() && std::ranges::none_of(snaps, [&](const SnapshotEntry& s) { return s.name == target; }))
    return Fail(WithIssue("snapshot_not_found", {{"snapshot", target}}, Errorf("snapshot not found: {}", target)));
  for (const auto& s : snaps) {
    std::vector<std::string> added;
    TRY(l.Collect(s.name, "", "", &added));
    // Removal follows the snapshot's own layer and precedes the next older one: what its run added
    // goes, yet an older snapshot can still bring the same path back.
    for (const auto& a : added) l.Remove(a);
    if (s.name == target) break;
  }
  VirtualManifest out;
  for (auto& [stored, v] : l.by_stored) {
    auto it = l.names.find(stored);
    // Should two stored paths share a plain path, emplace keeps the one whose stored path sorts
    // first.
    out.emplace(it != l.names.end() ? it->second : stored, std::move(v));
  }
  return out;
}

}  // namespace nv
