#include "peer/peer_protocol.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/platform.h"
#include "base/version.h"

namespace nv {
namespace {

// Helpers that leave a key out when its value is empty.
void PutStr(Json& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}
void PutInt(Json& j, const char* k, int64_t v) {
  if (v != 0) j[k] = v;
}
void PutBool(Json& j, const char* k, bool v) {
  if (v) j[k] = true;
}

Result<Timestamp> GetTime(const Json& j, const char* k) {
  auto s = TRY(json::GetString(j, k));
  if (s.empty()) return Timestamp{};
  return ParseRFC3339(s);
}

// Permission bits: a number that fits 32 bits.
Result<uint32_t> GetMode(const Json& j, const char* k) {
  const int64_t mode = TRY(json::GetInt(j, k));
  if (mode < 0 || mode > UINT32_MAX) return Fail(Errorf("json: field \"{}\" out of range", k));
  return static_cast<uint32_t>(mode);
}

Result<void> RequireObject(const Json& j, const char* what) {
  if (!j.is_object()) return Fail(Errorf("json: cannot decode {} into {}", j.type_name(), what));
  return {};
}

}  // namespace

PeerInfo ThisPeer() { return PeerInfo{Version(), platform::OsName(), platform::ArchName(), 1}; }

std::string PeerInfoText(const PeerInfo& p) {
  if (p.version.empty()) return "version unknown (older than version exchange)";
  return fmt::format("{} {}/{}, proto {}", p.version, p.os, p.arch, p.proto);
}

Json ToJson(const PeerInfo& p) {
  Json j = Json::object();
  PutStr(j, "version", p.version);
  PutStr(j, "os", p.os);
  PutStr(j, "arch", p.arch);
  j["proto"] = p.proto;
  return j;
}

Json ToJson(const Request& r) {
  Json j = Json::object();
  j["verb"] = r.verb;
  if (r.peer) j["peer"] = ToJson(*r.peer);
  PutStr(j, "path", r.path);
  PutStr(j, "file_name", r.file_name);
  PutInt(j, "file_size", r.file_size);
  j["mod_time"] = FormatRFC3339(r.mod_time);
  PutInt(j, "offset", r.offset);
  if (!r.source_files.empty()) j["source_files"] = r.source_files;
  PutStr(j, "snapshot_name", r.snapshot_name);
  PutInt(j, "file_mode", r.file_mode);
  PutStr(j, "source_os", r.source_os);
  PutBool(j, "encrypted", r.encrypted);
  PutBool(j, "is_dir", r.is_dir);
  PutStr(j, "enc_name", r.enc_name);
  PutBool(j, "abort", r.abort);
  PutStr(j, "instance_id", r.instance_id);
  PutStr(j, "label", r.label);
  PutBool(j, "force_claim", r.force_claim);
  PutInt(j, "source_bytes", r.source_bytes);
  PutBool(j, "defer_last_sync", r.defer_last_sync);
  if (!r.files.empty()) {
    Json a = Json::array();
    for (const auto& f : r.files) {
      Json e = Json::object();
      e["path"] = f.path;
      e["file_name"] = f.file_name;
      e["file_size"] = f.file_size;
      e["mod_time"] = FormatRFC3339(f.mod_time);
      PutInt(e, "file_mode", f.file_mode);
      PutStr(e, "enc_name", f.enc_name);
      a.push_back(std::move(e));
    }
    j["files"] = std::move(a);
  }
  return j;
}

Json ToJson(const DirEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["is_dir"] = e.is_dir;
  PutInt(j, "size", e.size);
  j["mod_time"] = FormatRFC3339(e.mod_time);
  return j;
}

Json ToJson(const SnapshotEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["date"] = FormatRFC3339(e.date);
  j["file_count"] = e.file_count;
  j["size_bytes"] = e.size_bytes;
  return j;
}

Json ToJson(const Response& r) {
  Json j = Json::object();
  if (r.peer) j["peer"] = ToJson(*r.peer);
  j["status"] = r.status;
  PutStr(j, "error", r.error);
  if (!r.entries.empty()) {
    Json a = Json::array();
    for (const auto& e : r.entries) a.push_back(ToJson(e));
    j["entries"] = std::move(a);
  }
  if (!r.snapshots.empty()) {
    Json a = Json::array();
    for (const auto& e : r.snapshots) a.push_back(ToJson(e));
    j["snapshots"] = std::move(a);
  }
  PutInt(j, "file_size", r.file_size);
  PutStr(j, "file_name", r.file_name);
  PutInt(j, "offset", r.offset);
  j["mod_time"] = FormatRFC3339(r.mod_time);
  PutStr(j, "owner_id", r.owner_id);
  PutStr(j, "owner_label", r.owner_label);
  PutInt(j, "quota_bytes", r.quota_bytes);
  PutInt(j, "used_bytes", r.used_bytes);
  PutInt(j, "deleted", r.deleted);
  if (!r.results.empty()) j["results"] = r.results;
  return j;
}

Json ToJson(const IndexEntry& e) {
  Json j = Json::object();
  PutInt(j, "size", e.size);
  j["mod_time"] = FormatRFC3339(e.mod_time);
  PutBool(j, "is_dir", e.is_dir);
  PutStr(j, "mode", e.mode);
  PutStr(j, "enc_name", e.enc_name);
  return j;
}

Json ToJson(const ManifestIndex& m) {
  Json files = Json::object();
  for (const auto& [k, v] : m.files) files[k] = ToJson(v);
  Json j = Json::object();
  j["files"] = std::move(files);
  return j;
}

Result<PeerInfo> PeerInfoFromJson(const Json& j) {
  TRY(RequireObject(j, "a peer record"));
  PeerInfo p;
  p.version = TRY(json::GetString(j, "version"));
  p.os = TRY(json::GetString(j, "os"));
  p.arch = TRY(json::GetString(j, "arch"));
  int64_t proto = TRY(json::GetInt(j, "proto"));
  if (proto < INT32_MIN || proto > INT32_MAX) return Fail(Error("json: field \"proto\" out of range"));
  p.proto = static_cast<int>(proto);
  return p;
}

Result<Request> RequestFromJson(const Json& j) {
  TRY(RequireObject(j, "a request"));
  Request r;
  r.verb = TRY(json::GetString(j, "verb"));
  if (auto it = j.find("peer"); it != j.end() && !it->is_null()) r.peer = TRY(PeerInfoFromJson(*it));
  r.path = TRY(json::GetString(j, "path"));
  r.file_name = TRY(json::GetString(j, "file_name"));
  r.file_size = TRY(json::GetInt(j, "file_size"));
  r.mod_time = TRY(GetTime(j, "mod_time"));
  r.offset = TRY(json::GetInt(j, "offset"));
  r.source_files = TRY(json::GetStrings(j, "source_files"));
  r.snapshot_name = TRY(json::GetString(j, "snapshot_name"));
  r.file_mode = TRY(GetMode(j, "file_mode"));
  r.source_os = TRY(json::GetString(j, "source_os"));
  r.encrypted = TRY(json::GetBool(j, "encrypted"));
  r.is_dir = TRY(json::GetBool(j, "is_dir"));
  r.enc_name = TRY(json::GetString(j, "enc_name"));
  r.abort = TRY(json::GetBool(j, "abort"));
  r.instance_id = TRY(json::GetString(j, "instance_id"));
  r.label = TRY(json::GetString(j, "label"));
  r.force_claim = TRY(json::GetBool(j, "force_claim"));
  r.source_bytes = TRY(json::GetInt(j, "source_bytes"));
  r.defer_last_sync = TRY(json::GetBool(j, "defer_last_sync"));
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("json: field \"files\" must be an array"));
    if (it->size() > kPutFilesMaxFiles)
      return Fail(Errorf("json: {} files in one request, at most {}", it->size(), kPutFilesMaxFiles));
    for (const auto& e : *it) {
      TRY(RequireObject(e, "a file of a request"));
      BatchFile f;
      f.path = TRY(json::GetString(e, "path"));
      f.file_name = TRY(json::GetString(e, "file_name"));
      f.file_size = TRY(json::GetInt(e, "file_size"));
      f.mod_time = TRY(GetTime(e, "mod_time"));
      f.file_mode = TRY(GetMode(e, "file_mode"));
      f.enc_name = TRY(json::GetString(e, "enc_name"));
      r.files.push_back(std::move(f));
    }
  }
  return r;
}

Result<DirEntry> DirEntryFromJson(const Json& j) {
  TRY(RequireObject(j, "a folder entry"));
  DirEntry e;
  e.name = TRY(json::GetString(j, "name"));
  e.is_dir = TRY(json::GetBool(j, "is_dir"));
  e.size = TRY(json::GetInt(j, "size"));
  e.mod_time = TRY(GetTime(j, "mod_time"));
  return e;
}

Result<SnapshotEntry> SnapshotEntryFromJson(const Json& j) {
  TRY(RequireObject(j, "a snapshot entry"));
  SnapshotEntry e;
  e.name = TRY(json::GetString(j, "name"));
  e.date = TRY(GetTime(j, "date"));
  e.file_count = TRY(json::GetInt(j, "file_count"));
  e.size_bytes = TRY(json::GetInt(j, "size_bytes"));
  return e;
}

Result<Response> ResponseFromJson(const Json& j) {
  TRY(RequireObject(j, "a response"));
  Response r;
  if (auto it = j.find("peer"); it != j.end() && !it->is_null()) r.peer = TRY(PeerInfoFromJson(*it));
  r.status = TRY(json::GetString(j, "status"));
  r.error = TRY(json::GetString(j, "error"));
  if (auto it = j.find("entries"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("json: field \"entries\" must be an array"));
    for (const auto& e : *it) r.entries.push_back(TRY(DirEntryFromJson(e)));
  }
  if (auto it = j.find("snapshots"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("json: field \"snapshots\" must be an array"));
    for (const auto& e : *it) r.snapshots.push_back(TRY(SnapshotEntryFromJson(e)));
  }
  r.file_size = TRY(json::GetInt(j, "file_size"));
  r.file_name = TRY(json::GetString(j, "file_name"));
  r.offset = TRY(json::GetInt(j, "offset"));
  r.mod_time = TRY(GetTime(j, "mod_time"));
  r.owner_id = TRY(json::GetString(j, "owner_id"));
  r.owner_label = TRY(json::GetString(j, "owner_label"));
  r.quota_bytes = TRY(json::GetInt(j, "quota_bytes"));
  r.used_bytes = TRY(json::GetInt(j, "used_bytes"));
  r.deleted = TRY(json::GetInt(j, "deleted"));
  r.results = TRY(json::GetStrings(j, "results"));
  return r;
}

Result<ManifestIndex> ManifestIndexFromJson(const Json& j) {
  TRY(RequireObject(j, "a manifest index"));
  ManifestIndex m;
  auto it = j.find("files");
  if (it == j.end() || it->is_null()) return m;
  if (!it->is_object()) return Fail(Error("json: field \"files\" must be an object"));
  for (const auto& [k, v] : it->items()) {
    TRY(RequireObject(v, "an index entry"));
    IndexEntry e;
    e.size = TRY(json::GetInt(v, "size"));
    e.mod_time = TRY(GetTime(v, "mod_time"));
    e.is_dir = TRY(json::GetBool(v, "is_dir"));
    e.mode = TRY(json::GetString(v, "mode"));
    e.enc_name = TRY(json::GetString(v, "enc_name"));
    m.files.emplace(k, std::move(e));
  }
  return m;
}

namespace {

// A JSON string as json::Dump writes it. Most names need no escaping at
// all, and those are quoted as they are.
void AppendQuoted(std::string& out, std::string_view s) {
  const bool plain = std::ranges::all_of(s, [](unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (!plain) {
    out += json::Dump(Json(s));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

}  // namespace

std::string EncodeManifestIndexEntry(std::string_view path, const IndexEntry& e) {
  // Written field by field, in ToJson's order and with its omissions: a host
  // writes one entry per path of the share, and building a document for
  // each cost more than the walk's reading of the disk.
  std::string out;
  out.reserve(path.size() + e.mode.size() + e.enc_name.size() + 64);
  AppendQuoted(out, path);
  out += ":{";
  if (e.size != 0) fmt::format_to(std::back_inserter(out), "\"size\":{},", e.size);
  out += "\"mod_time\":";
  AppendQuoted(out, FormatRFC3339(e.mod_time));
  if (e.is_dir) out += ",\"is_dir\":true";
  if (!e.mode.empty()) {
    out += ",\"mode\":";
    AppendQuoted(out, e.mode);
  }
  if (!e.enc_name.empty()) {
    out += ",\"enc_name\":";
    AppendQuoted(out, e.enc_name);
  }
  out += '}';
  return out;
}

std::string EncodeManifestIndex(const ManifestIndex& m) {
  std::string out(kManifestIndexHead);
  bool first = true;
  for (const auto& [k, v] : m.files) {
    if (!first) out += ',';
    first = false;
    out += EncodeManifestIndexEntry(k, v);
  }
  out += kManifestIndexTail;
  return out;
}

namespace {

// Hands the index over entry by entry as the parser reads it. Depth 1 is
// the top object, 2 the "files" object, 3 one entry; anything else is
// skipped.
class IndexReader final : public nlohmann::json_sax<Json> {
 public:
  explicit IndexReader(const IndexSink& sink) : sink_(sink) {}

  bool null() override { return Value(); }
  bool boolean(bool v) override {
    if (InEntry() && key_ == "is_dir") cur_->is_dir = v;
    return Value();
  }
  bool number_integer(number_integer_t v) override {
    if (InEntry() && key_ == "size") cur_->size = v;
    return Value();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (InEntry() && key_ == "size") {
      if (v > static_cast<number_unsigned_t>(INT64_MAX)) return Bad("size out of range");
      cur_->size = static_cast<int64_t>(v);
    }
    return Value();
  }
  bool number_float(number_float_t, const string_t&) override {
    if (InEntry() && key_ == "size") return Bad("size is not a whole number");
    return Value();
  }
  bool string(string_t& v) override {
    if (InEntry()) {
      if (key_ == "mod_time") {
        if (v.empty()) {
          cur_->mod_time = {};
        } else {
          auto t = ParseRFC3339(v);
          if (!t) return Bad("bad mod_time");
          cur_->mod_time = *t;
        }
      } else if (key_ == "mode") {
        cur_->mode = std::move(v);
      } else if (key_ == "enc_name") {
        cur_->enc_name = std::move(v);
      }
    }
    return Value();
  }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_object_ = true;
    ++depth_;
    if (depth_ == 2 && !(parent_key_ok_)) skip_files_ = true;
    if (depth_ == 3 && !skip_files_) {
      entry_ = IndexEntry{};
      cur_ = &entry_;
    }
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) parent_key_ok_ = k == "files";
    if (depth_ == 2) entry_key_ = k;
    key_ = k;
    return true;
  }
  bool end_object() override {
    if (depth_ == 3 && cur_) {
      cur_ = nullptr;
      if (!sink_(std::move(entry_key_), std::move(entry_))) return Bad("index refused by its reader");
    }
    if (depth_ == 2) skip_files_ = false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return Bad("not an object");
    if (depth_ == 2 && !skip_files_ && parent_key_ok_) return Bad("an index entry is not an object");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = e.what();
    return false;
  }
  const std::string& error() const { return error_; }
  bool top_object() const { return top_object_; }

 private:
  bool InEntry() const { return depth_ == 3 && cur_ != nullptr; }
  bool Value() {
    // A value directly in "files" must be an entry object.
    if (depth_ == 2 && !skip_files_ && parent_key_ok_) return Bad("an index entry is not an object");
    return true;
  }
  bool Bad(const char* what) {
    if (error_.empty()) error_ = what;
    return false;
  }

  const IndexSink& sink_;
  IndexEntry entry_;
  int depth_ = 0;
  bool parent_key_ok_ = false;
  bool skip_files_ = false;
  bool top_object_ = false;
  std::string key_, entry_key_;
  IndexEntry* cur_ = nullptr;
  std::string error_;
};

}  // namespace

namespace {

template <typename Input>
Result<void> DecodeIndex(Input&& in, const IndexSink& sink) {
  IndexReader reader(sink);
  bool ok = false;
  try {
    ok = Json::sax_parse(std::forward<Input>(in), &reader);
  } catch (const std::exception& e) {
    return Fail(Errorf("manifest index: {}", e.what()));
  }
  if (!ok || !reader.top_object())
    return Fail(Errorf("manifest index: {}", reader.error().empty() ? "not an index" : reader.error()));
  return {};
}

}  // namespace

Result<ManifestIndex> DecodeManifestIndex(std::string_view text) {
  ManifestIndex m;
  TRY(DecodeIndex(text, [&m](std::string&& path, IndexEntry&& e) {
    m.files.insert_or_assign(std::move(path), std::move(e));
    return true;
  }));
  return m;
}

Result<void> DecodeManifestIndex(std::istream& in, const IndexSink& sink) { return DecodeIndex(in, sink); }

}  // namespace nv
