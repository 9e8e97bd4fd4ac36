// "list-snapshots" and "browse-remote".
#include <set>

#include "base/json.h"
#include "restore/resolved.h"
#include "restore/restore.h"

namespace nv {
namespace {

// Turns a JSON payload into a source and answers with a JSON array, either of the source's
// snapshots or of one folder's direct children. The payload is parsed first, so a malformed one
// fails before a source is built. Browsing takes one of two routes: a named snapshot is listed
// from its virtual manifest, otherwise the current tree is listed through its stored names,
// resolved with the key.
constexpr std::chrono::seconds kBrowseTimeout{30};

Json EntryJson(const std::string& name, bool is_dir, int64_t size, const std::string& mod_time) {
  Json j = Json::object();
  j["name"] = name;
  j["is_dir"] = is_dir;
  j["size"] = size;
  j["mod_time"] = mod_time;
  return j;
}

// RFC 3339 with whole seconds and the time's own offset.
std::string WholeSeconds(Timestamp t) {
  if (!t.set) return "";
  // The argument is a copy, so the caller's time keeps its fraction.
  t.nsec = 0;
  return FormatRFC3339(t);
}

}  // namespace

Result<std::unique_ptr<RestoreSource>> Restores::Source(const SourceSpec& spec, std::chrono::seconds timeout) {
  auto cfg = parts_.store.Get();
  SourceContext ctx{.stop = parts_.stop,
                    .deadline = std::chrono::steady_clock::now() + timeout,
                    .cfg = *cfg,
                    .sessions = parts_.sessions};
  return BuildSource(ctx, spec);
}

Result<Json> Restores::ListSnapshots(const std::optional<Json>& payload) {
  if (!payload) return Fail(Error("invalid payload: no payload"));
  SourceSpec spec = TRY_CTX(SourceSpecFromJson(*payload), "invalid payload: {}");
  auto src = TRY(Source(spec, kBrowseTimeout));
  std::vector<SnapshotEntry> snaps = TRY(src->Snapshots());
  Json out = Json::array();
  for (const auto& s : snaps) out.push_back(ToJson(s));
  return out;
}

Result<Json> Restores::BrowseRemote(const std::optional<Json>& payload) {
  if (!payload) return Fail(Error("invalid payload: no payload"));
  SourceSpec spec = TRY_CTX(SourceSpecFromJson(*payload), "invalid payload: {}");
  std::string path = TRY_CTX(PayloadText(*payload, "path"), "invalid payload: {}");
  std::string snapshot = TRY_CTX(PayloadText(*payload, "snapshot_name"), "invalid payload: {}");
  std::string passphrase = TRY_CTX(PayloadText(*payload, "passphrase"), "invalid payload: {}");
  while (path.ends_with('/')) path.pop_back();
  while (path.starts_with('/')) path.erase(0, 1);

  auto src = TRY(Source(spec, kBrowseTimeout));
  auto key = TRY(DeriveKeyForSource(*src, passphrase));
  // Null when the source yields no key.
  const crypto::SecretBytes* k = key ? &*key : nullptr;

  Json out = Json::array();
  if (!snapshot.empty()) {
    VirtualManifest m = TRY_CTX(BuildVirtualManifest(*src, snapshot, k), "building manifest: {}");
    // The closing slash keeps "doc" from matching "docs/a.txt"; an empty path matches every entry.
    const std::string prefix = path.empty() ? "" : path + "/";
    std::set<std::string> emitted;
    for (const auto& [p, v] : m) {
      if (!p.starts_with(prefix)) continue;
      std::string rest = p.substr(prefix.size());
      const size_t slash = rest.find('/');
      // For path "a", "a/b/c.txt" leaves "b/c.txt" and gives the name "b"; "a/d.txt" has no
      // further slash, so the whole "d.txt" is taken.
      std::string name = rest.substr(0, slash);
      // Many files below one subfolder give the same name, which is listed once.
      if (name.empty() || !emitted.insert(name).second) continue;
      // A deeper path is enough to show a folder, even if the manifest has no entry for the folder
      // itself.
      if (slash != std::string::npos || v.is_dir)
        out.push_back(EntryJson(name, true, 0, ""));
      else
        out.push_back(EntryJson(name, false, v.size, WholeSeconds(v.mod_time)));
    }
    return out;
  }
  // The root stays empty; any other path is translated to its stored form with the key.
  const std::string stored = path.empty() ? path : BuildServerRelPath(path, k);
  ResolvedListing l = TRY(ListResolved(*src, "", stored, k));
  for (const auto& e : l.entries) out.push_back(EntryJson(e.local_name, e.is_dir, e.size, WholeSeconds(e.mod_time)));
  return out;
}

}  // namespace nv
