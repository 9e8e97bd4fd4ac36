#include "host/share_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <climits>
#include <cerrno>

#include <fmt/format.h>

#include "base/json.h"
#include "crypto/primitives.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace nv {

namespace {

std::string MetaPath(const std::string& folder) { return folder + "/" + std::string(kMetaFile); }

// One decoding attempt; any type mismatch fails it, as a strict decoder
// would, so that the caller can try the other form.
Result<Timestamp> TimeField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Timestamp{};
  if (!it->is_string()) return Fail(Errorf("field {} is not a time", key));
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return Timestamp{};
  return ParseRFC3339(s);
}

Result<FileMeta> FileMetaFrom(const Json& j) {
  FileMeta m;
  if (j.is_null()) return m;
  if (!j.is_object()) return Fail(Error("entry is not an object"));
  m.mode = TRY(json::GetString(j, "mode"));
  m.source_os = TRY(json::GetString(j, "source_os"));
  m.mod_time = TRY(TimeField(j, "mod_time"));
  m.enc_name = TRY(json::GetString(j, "enc_name"));
  return m;
}

// The current form; `accepted` tells whether it carries anything that
// makes it this form rather than the flat one.
Result<MetaDoc> CurrentForm(const Json& j, bool* accepted) {
  if (!j.is_object()) return Fail(Error("not an object"));
  MetaDoc d;
  bool has_entries = false;
  if (auto it = j.find("entries"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Error("entries is not an object"));
    has_entries = true;
    for (const auto& [name, v] : it->items()) d.entries[name] = TRY(FileMetaFrom(v));
  }
  d.last_sync = TRY(TimeField(j, "last_sync"));
  d.owner = TRY(json::GetString(j, "owner"));
  d.owner_instance = TRY(json::GetString(j, "owner_instance"));
  d.owner_label = TRY(json::GetString(j, "owner_label"));
  d.mirror_bytes = TRY(json::GetInt(j, "mirror_bytes"));
  d.format = TRY(json::GetInt(j, "format"));
  d.min_reader = TRY(json::GetInt(j, "min_reader"));
  *accepted = has_entries || d.last_sync.set || !d.owner.empty() || !d.owner_instance.empty() || d.format != 0;
  return d;
}

Result<MetaDoc> FlatForm(const Json& j) {
  if (!j.is_object()) return Fail(Error("not an object"));
  MetaDoc d;
  for (const auto& [name, v] : j.items()) {
    FileMeta m = TRY(FileMetaFrom(v));
    if (name == "_nv_last_sync") {
      d.last_sync = m.mod_time;
      continue;
    }
    d.entries[name] = std::move(m);
  }
  return d;
}

Json FileMetaJson(const FileMeta& m) {
  Json j = Json::object();
  j["mode"] = m.mode;
  j["source_os"] = m.source_os;
  if (m.mod_time.set) j["mod_time"] = FormatRFC3339(m.mod_time);
  if (!m.enc_name.empty()) j["enc_name"] = m.enc_name;
  return j;
}

}  // namespace

Result<MetaDoc> ParseMeta(std::string_view bytes) {
  if (bytes.empty()) return MetaDoc{};
  auto j = json::Parse(bytes);
  if (!j) return Fail(Error::Wrap(kMetaUnreadable, "share metadata unreadable: " + j.error().message(), j.error()));
  bool accepted = false;
  if (auto d = CurrentForm(*j, &accepted); d && accepted) return std::move(*d);
  if (auto d = FlatForm(*j)) return std::move(*d);
  return Fail(Error::OfKind(kMetaUnreadable, "share metadata unreadable: neither form"));
}

std::string EncodeMeta(const MetaDoc& d) {
  Json entries = Json::object();
  for (const auto& [name, m] : d.entries) entries[name] = FileMetaJson(m);
  Json j = Json::object();
  j["entries"] = std::move(entries);
  if (d.last_sync.set) j["last_sync"] = FormatRFC3339(d.last_sync);
  if (!d.owner.empty()) j["owner"] = d.owner;
  if (!d.owner_instance.empty()) j["owner_instance"] = d.owner_instance;
  if (!d.owner_label.empty()) j["owner_label"] = d.owner_label;
  if (d.mirror_bytes != 0) j["mirror_bytes"] = d.mirror_bytes;
  if (d.format != 0) j["format"] = d.format;
  if (d.min_reader != 0) j["min_reader"] = d.min_reader;
  return json::DumpPretty(j, 2);
}

MetaDoc ReadMetaDoc(const std::string& folder) {
  auto text = platform::ReadFile(MetaPath(folder));
  if (!text) return MetaDoc{};
  auto d = ParseMeta(*text);
  return d ? std::move(*d) : MetaDoc{};
}

Result<MetaDoc> LoadMetaDoc(const std::string& folder) {
  const std::string path = MetaPath(folder);
  auto text = platform::ReadFile(path);
  if (!text) {
    if (text.error().errnum() == ENOENT || text.error().errnum() == ENOTDIR) return MetaDoc{};
    return Fail(Error::Wrap(kMetaUnreadable, "share metadata unreadable: " + text.error().message(), text.error()));
  }
  auto d = ParseMeta(*text);
  if (!d) return Fail(Wrapf(d.error(), "{}: {}", path));
  return std::move(*d);
}

Result<void> WriteMetaDoc(const std::string& folder, const MetaDoc& d) {
  return WriteFileAtomic(MetaPath(folder), EncodeMeta(d), 0644);
}

std::string SideFile(const std::string& path, std::string_view suffix) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (name.size() + suffix.size() <= NAME_MAX) return path + std::string(suffix);
  const auto digest = crypto::Sha256({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  std::string hex;
  for (size_t i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  return path.substr(0, slash + 1) + "_nv_long_" + hex + std::string(suffix);
}

std::string FormatMode(uint32_t mode) { return fmt::format("0{:o}", mode & 0777); }

bool MakeFileMeta(const std::string& enc_name, uint32_t mode, const std::string& source_os, const Timestamp& mod_time,
                  FileMeta* out) {
  if (enc_name.empty() && (mode == 0 || source_os.empty())) return false;
  *out = FileMeta{.mode = mode != 0 ? FormatMode(mode) : "",
                  .source_os = source_os,
                  .mod_time = mod_time.set ? mod_time : Timestamp{},
                  .enc_name = enc_name};
  return true;
}

Result<void> ApplyMeta(const std::string& path, const FileMeta& entry, bool with_times) {
  if (with_times && entry.mod_time.set) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = entry.mod_time.unix_sec;
    ts[0].tv_nsec = ts[1].tv_nsec = entry.mod_time.nsec;
    if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return Fail(Error::FromErrno(errno, "set times " + path));
  }
  auto bits = RecordedMode(entry);
  if (!bits) return {};
  if (::chmod(path.c_str(), *bits & 07777) != 0) return Fail(Error::FromErrno(errno, "chmod " + path));
  return {};
}

std::optional<uint32_t> RecordedMode(const FileMeta& entry) {
  if (entry.mode.empty() || entry.source_os.empty() || entry.source_os != platform::OsName()) return std::nullopt;
  std::string_view digits = entry.mode;
  if (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  uint32_t bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '7' || bits > 07777) return std::nullopt;  // not a mode we understand: leave the bits alone
    bits = bits * 8 + static_cast<uint32_t>(c - '0');
  }
  if (digits.empty()) return std::nullopt;
  return bits;
}

bool SameModTime(int64_t stored_sec, int64_t stored_nsec, const Timestamp& t) {
  if (!t.set) return false;
  if (stored_sec == t.unix_sec && stored_nsec == t.nsec) return true;
  if (stored_nsec != 0) return false;
  const int64_t diff_ns = (stored_sec - t.unix_sec) * 1000000000LL - t.nsec;
  return diff_ns > -2000000000LL && diff_ns < 2000000000LL;
}

bool ShareReadable(const MetaDoc& root) { return (root.min_reader == 0 ? 1 : root.min_reader) <= kShareFormat; }

bool ShareWritable(const MetaDoc& root) { return (root.format == 0 ? 1 : root.format) <= kShareFormat; }

bool NeedsFormatStamp(const MetaDoc& root) { return root.format != kShareFormat || root.min_reader != kShareFormat; }

OwnerCheck CheckAndClaimOwner(MetaDoc& root, const std::string& peer_key, const std::string& instance_id,
                              const std::string& label, bool force) {
  if (root.owner.empty()) {
    root.owner = peer_key;
    root.owner_instance = instance_id;
    root.owner_label = label;
    return {OwnerVerdict::kAccepted, peer_key, label, true};
  }
  if (root.owner != peer_key) return {OwnerVerdict::kOwnedByOther, root.owner, root.owner_label, false};
  if (!root.owner_instance.empty() && !instance_id.empty() && instance_id != root.owner_instance) {
    if (!force) return {OwnerVerdict::kOtherInstance, root.owner, root.owner_label, false};
    root.owner_instance = instance_id;
    root.owner_label = label;
    return {OwnerVerdict::kAccepted, peer_key, label, true};
  }
  if (root.owner_instance.empty() && !instance_id.empty()) {
    root.owner_instance = instance_id;
    root.owner_label = label;
    return {OwnerVerdict::kAccepted, peer_key, label, true};
  }
  return {OwnerVerdict::kAccepted, peer_key, root.owner_label, false};
}

}  // namespace nv
