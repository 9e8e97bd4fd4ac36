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


// A time as the documents write it: empty is none.
Result<Timestamp> TimeText(std::string_view s) {
  if (s.empty()) return Timestamp{};
  return ParseRFC3339(s);
}

// One decoding attempt; any type mismatch fails it, as a strict decoder
// would, so that the caller can try the other form.
Result<Timestamp> TimeField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Timestamp{};
  if (!it->is_string()) return Fail(Errorf("field {} is not a time", key));
  return TimeText(it->get_ref<const std::string&>());
}

// Whether a document read as the current form carries anything that makes
// it that form rather than the flat one.
bool MarksCurrentForm(const MetaDoc& d, bool has_entries) {
  return has_entries || d.last_sync.set || !d.owner.empty() || !d.owner_instance.empty() || d.format != 0;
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
  *accepted = MarksCurrentForm(d, has_entries);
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

// Feeds `sax` the events of `text` when the text keeps to the plain JSON
// this system writes: ASCII strings without escapes, integers, true,
// false, null. The general lexer checks UTF-8 and escapes a byte at a
// time and was most of a large share's walk; anything beyond the plain
// subset (an escape, a byte above 0x7F, a fraction, a syntax error) is
// left to it: returns nothing then, and nothing was fed that it would not
// have fed. Otherwise returns what the events returned.
template <typename Sax>
std::optional<bool> PlainSaxParse(std::string_view text, Sax& sax) {
  size_t i = 0;
  const size_t n = text.size();
  auto skip_ws = [&] {
    while (i < n && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
  };
  // A string token at i (after its quote), or nothing outside the subset.
  auto read_string = [&]() -> std::optional<std::string> {
    const size_t start = i;
    while (i < n) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"') {
        std::string out(text.substr(start, i - start));
        ++i;
        return out;
      }
      if (c == '\\' || c < 0x20 || c > 0x7E) return std::nullopt;
      ++i;
    }
    return std::nullopt;
  };
  // What each open container is: '{' or '['; whether a value or key is
  // expected next is tracked by `expect`.
  std::string stack;
  enum { kValue, kKeyOrEnd, kKey, kColon, kCommaOrEnd } expect = kValue;
  bool first_in_array = false;
  for (;;) {
    skip_ws();
    if (i >= n) return std::nullopt;
    const char c = text[i];
    if (expect == kColon) {
      if (c != ':') return std::nullopt;
      ++i;
      expect = kValue;
      continue;
    }
    if (expect == kCommaOrEnd || expect == kKeyOrEnd || (expect == kValue && first_in_array && c == ']')) {
      const char close = stack.empty() ? 0 : (stack.back() == '{' ? '}' : ']');
      if (c == close) {
        ++i;
        stack.pop_back();
        if (!(close == '}' ? sax.end_object() : sax.end_array())) return false;
        first_in_array = false;
        if (stack.empty()) {
          skip_ws();
          if (i != n) return std::nullopt;
          return true;
        }
        expect = kCommaOrEnd;
        continue;
      }
      if (expect == kCommaOrEnd) {
        if (c != ',') return std::nullopt;
        ++i;
        expect = stack.back() == '{' ? kKey : kValue;
        first_in_array = false;
        continue;
      }
      if (expect == kKeyOrEnd) expect = kKey;
    }
    first_in_array = false;
    if (expect == kKey) {
      if (c != '"') return std::nullopt;
      ++i;
      auto k = read_string();
      if (!k) return std::nullopt;
      if (!sax.key(*k)) return false;
      expect = kColon;
      continue;
    }
    // A value.
    bool ok = true;
    if (c == '{' || c == '[') {
      ++i;
      stack.push_back(c);
      ok = c == '{' ? sax.start_object(static_cast<std::size_t>(-1)) : sax.start_array(static_cast<std::size_t>(-1));
      if (!ok) return false;
      expect = c == '{' ? kKeyOrEnd : kValue;
      first_in_array = c == '[';
      continue;
    }
    if (c == '"') {
      ++i;
      auto v = read_string();
      if (!v) return std::nullopt;
      ok = sax.string(*v);
    } else if (text.substr(i, 4) == "true") {
      i += 4;
      ok = sax.boolean(true);
    } else if (text.substr(i, 5) == "false") {
      i += 5;
      ok = sax.boolean(false);
    } else if (text.substr(i, 4) == "null") {
      i += 4;
      ok = sax.null();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const bool neg = c == '-';
      size_t j = neg ? i + 1 : i;
      const size_t digits_at = j;
      uint64_t v = 0;
      while (j < n && text[j] >= '0' && text[j] <= '9') v = v * 10 + static_cast<uint64_t>(text[j++] - '0');
      const size_t digits = j - digits_at;
      // Leading zeros, fractions, exponents and numbers that may not fit
      // are the general lexer's.
      if (digits == 0 || digits > 18 || (digits > 1 && text[digits_at] == '0')) return std::nullopt;
      if (j < n && (text[j] == '.' || text[j] == 'e' || text[j] == 'E')) return std::nullopt;
      i = j;
      ok = neg ? sax.number_integer(-static_cast<int64_t>(v)) : sax.number_unsigned(v);
    } else {
      return std::nullopt;
    }
    if (!ok) return false;
    if (stack.empty()) {  // a lone scalar is the whole document
      skip_ws();
      if (i != n) return std::nullopt;
      return true;
    }
    expect = kCommaOrEnd;
  }
}

// Reads a document of the current form straight into a MetaDoc, without
// building the tree first: a manifest walk reads one document per folder of
// the share, and the tree of a folder of many files cost more than the
// folder's listing from disk. It gives up on anything it would have to
// judge the way ParseMetaGeneral does (not an object, the flat form, a
// field of another type, a known field twice, an unreadable time), and the
// caller then decodes the text the general way; so it only ever returns
// what that would have returned.
class CurrentFormReader final : public nlohmann::json_sax<Json> {
 public:
  // The document, or nothing when the general decoder must decide.
  static std::optional<MetaDoc> Read(std::string_view text) {
    CurrentFormReader r;
    bool ok = false;
    if (auto plain = PlainSaxParse(text, r)) {
      ok = *plain;
    } else {
      r = CurrentFormReader();
      try {
        ok = Json::sax_parse(text.begin(), text.end(), &r);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    if (!ok || r.gave_up_ || r.depth_ != 0 || !r.top_object_) return std::nullopt;
    if (!MarksCurrentForm(r.doc_, r.has_entries_)) return std::nullopt;
    return std::move(r.doc_);
  }

  bool null() override {
    if (depth_ == 2 && in_entries_) {
      doc_.entries[entry_name_] = FileMeta{};  // a null entry is an empty one
    } else if (depth_ == 3 && entry_) {
      switch (entry_field_) {
        case kMode: entry_->mode.clear(); break;
        case kSourceOs: entry_->source_os.clear(); break;
        case kModTime: entry_->mod_time = {}; break;
        case kEncName: entry_->enc_name.clear(); break;
        default: break;
      }
    }
    // A null top-level field keeps its default; "entries": null is none.
    return true;
  }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t v) override { return Integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return Scalar();
    return Integer(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool string(string_t& v) override {
    if (depth_ == 1) {
      switch (top_field_) {
        case kOwner: doc_.owner = std::move(v); return true;
        case kOwnerInstance: doc_.owner_instance = std::move(v); return true;
        case kOwnerLabel: doc_.owner_label = std::move(v); return true;
        case kLastSync: return Time(v, doc_.last_sync);
        default: return Scalar();
      }
    }
    if (depth_ == 3 && entry_) {
      switch (entry_field_) {
        case kMode: entry_->mode = std::move(v); return true;
        case kSourceOs: entry_->source_os = std::move(v); return true;
        case kEncName: entry_->enc_name = std::move(v); return true;
        case kModTime: return Time(v, entry_->mod_time);
        default: return true;
      }
    }
    return Scalar();
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      top_object_ = true;
    } else if (depth_ == 1) {
      if (top_field_ == kEntries) {
        in_entries_ = has_entries_ = true;
      } else if (top_field_ != kOther) {
        return GiveUp();
      }
    } else if (depth_ == 2 && in_entries_) {
      entry_ = &(doc_.entries[entry_name_] = FileMeta{});
    } else if (depth_ == 3 && entry_ && entry_field_ != kOther) {
      return GiveUp();
    }
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || (depth_ == 1 && top_field_ != kOther) || (depth_ == 2 && in_entries_) ||
        (depth_ == 3 && entry_ && entry_field_ != kOther))
      return GiveUp();
    ++depth_;
    return true;
  }
  bool end_object() override { return End(); }
  bool end_array() override { return End(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      top_field_ = TopField(k);
      if (top_field_ != kOther) {
        // The tree keeps only the last of a key given twice: let it judge.
        const unsigned bit = 1u << top_field_;
        if (seen_ & bit) return GiveUp();
        seen_ |= bit;
      }
    } else if (depth_ == 2 && in_entries_) {
      entry_name_ = std::move(k);
    } else if (depth_ == 3 && entry_) {
      entry_field_ = EntryField(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum Field : unsigned {
    kEntries, kLastSync, kOwner, kOwnerInstance, kOwnerLabel, kMirrorBytes, kFormat, kMinReader,
    kMode, kSourceOs, kModTime, kEncName, kOther
  };
  static Field TopField(std::string_view k) {
    if (k == "entries") return kEntries;
    if (k == "last_sync") return kLastSync;
    if (k == "owner") return kOwner;
    if (k == "owner_instance") return kOwnerInstance;
    if (k == "owner_label") return kOwnerLabel;
    if (k == "mirror_bytes") return kMirrorBytes;
    if (k == "format") return kFormat;
    if (k == "min_reader") return kMinReader;
    return kOther;
  }
  static Field EntryField(std::string_view k) {
    if (k == "mode") return kMode;
    if (k == "source_os") return kSourceOs;
    if (k == "mod_time") return kModTime;
    if (k == "enc_name") return kEncName;
    return kOther;
  }
  bool GiveUp() {
    gave_up_ = true;
    return false;
  }
  // A value the reader does not keep: fine where nothing is expected.
  bool Scalar() {
    if (depth_ == 1 && top_field_ != kOther) return GiveUp();
    if (depth_ == 2 && in_entries_) return GiveUp();
    if (depth_ == 3 && entry_ && entry_field_ != kOther) return GiveUp();
    return true;
  }
  bool Integer(int64_t v) {
    if (depth_ == 1) {
      switch (top_field_) {
        case kMirrorBytes: doc_.mirror_bytes = v; return true;
        case kFormat: doc_.format = v; return true;
        case kMinReader: doc_.min_reader = v; return true;
        default: break;
      }
    }
    return Scalar();
  }
  bool Time(const std::string& text, Timestamp& out) {
    auto t = TimeText(text);
    if (!t) return GiveUp();
    out = *t;
    return true;
  }
  bool End() {
    --depth_;
    if (depth_ == 2 && entry_) entry_ = nullptr;
    if (depth_ == 1 && in_entries_) in_entries_ = false;
    return true;
  }

  MetaDoc doc_;
  int depth_ = 0;  // 1: the document, 2: "entries" (or another value), 3: an entry
  bool top_object_ = false, has_entries_ = false, in_entries_ = false, gave_up_ = false;
  unsigned seen_ = 0;
  Field top_field_ = kOther, entry_field_ = kOther;
  std::string entry_name_;
  FileMeta* entry_ = nullptr;
};

}  // namespace

Result<MetaDoc> ParseMeta(std::string_view bytes) {
  if (bytes.empty()) return MetaDoc{};
  if (auto d = CurrentFormReader::Read(bytes)) return std::move(*d);
  return ParseMetaGeneral(bytes);
}

Result<MetaDoc> ParseMetaGeneral(std::string_view bytes) {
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

std::string MetaPath(const std::string& folder) { return folder + "/" + std::string(kMetaFile); }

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
