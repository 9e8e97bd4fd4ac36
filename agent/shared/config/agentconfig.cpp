/*
 * Moves the agent's configuration between its TOML file, the AgentConfig struct and JSON. Reading
 * parses the file, checks types while decoding and unprotects job passphrases, so the struct holds
 * them in plain form; writing protects them in a copy and then encodes that. The key directory for
 * both is the one the config file is in. Optional sections keep the difference between absent and
 * empty. A new field has to be added to the decoder, the encoder and both JSON directions, or it
 * is lost on the way.
 */
#include "config/agentconfig.h"

#include "config/secrets.h"

#include <sys/stat.h>

#include <toml++/toml.h>

#include "config/paths.h"
#include "platform/platform.h"

namespace nv {

// Remote administration counts only with a key set; a section with an empty key does not make the
// agent listen.
bool AgentConfig::Listening() const {
  return (server && server->enabled) || (remote_admin && !remote_admin->key.empty());
}

namespace {

// ---- TOML reading ------------------------------------------------------------

Error TomlType(std::string_view where, std::string_view want) {
  return Errorf("toml: {}: expected {}", where, want);
}

// The Toml getters share one rule: an absent key gives the empty, zero or false value, and a
// present key of another type is an error. where is the prefix that makes the error name the full
// key, as in "server.shares.path".
Result<std::string> TomlString(const toml::table& t, std::string_view key, std::string_view where) {
  const toml::node* n = t.get(key);
  if (!n) return std::string();
  if (auto v = n->value<std::string>(); v && n->is_string()) return *v;
  return Fail(TomlType(fmt::format("{}{}", where, key), "a string"));
}

Result<int64_t> TomlInt(const toml::table& t, std::string_view key, std::string_view where) {
  const toml::node* n = t.get(key);
  if (!n) return int64_t{0};
  // No conversion: a float such as 5.0 or a quoted "5" is refused.
  if (n->is_integer()) return n->as_integer()->get();
  return Fail(TomlType(fmt::format("{}{}", where, key), "an integer"));
}

Result<bool> TomlBool(const toml::table& t, std::string_view key, std::string_view where) {
  const toml::node* n = t.get(key);
  if (!n) return false;
  if (n->is_boolean()) return n->as_boolean()->get();
  return Fail(TomlType(fmt::format("{}{}", where, key), "a boolean"));
}

// Calls fn for each table of an array of tables (absent: none).
template <typename Fn>
Result<void> ForEachTable(const toml::table& t, std::string_view key, std::string_view where, Fn fn) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  const toml::array* arr = n->as_array();
  if (!arr) return Fail(TomlType(fmt::format("{}{}", where, key), "an array of tables"));
  for (const toml::node& e : *arr) {
    const toml::table* et = e.as_table();
    if (!et) return Fail(TomlType(fmt::format("{}{}", where, key), "an array of tables"));
    // The first error from fn ends the loop and becomes the result, so later tables are not
    // visited.
    TRY(fn(*et));
  }
  return {};
}

// Keys that are not asked for here are ignored without an error. ScrubLegacyPassword relies on
// that to drop one.
Result<AgentConfig> DecodeToml(const toml::table& root, const std::string& key_dir) {
  AgentConfig c;
  c.email = TRY(TomlString(root, "email", ""));
  c.agent_id = TRY(TomlString(root, "agent_id", ""));
  // Without a [server] table c.server stays unset, and the encoder then writes no such section.
  if (const toml::node* sn = root.get("server")) {
    const toml::table* st = sn->as_table();
    if (!st) return Fail(TomlType("server", "a table"));
    ServerConfig s;
    s.enabled = TRY(TomlBool(*st, "enabled", "server."));
    // TRY inside the lambda returns from the lambda only; ForEachTable hands the error on and the
    // outer TRY ends the decoding.
    TRY(ForEachTable(*st, "shares", "server.", [&](const toml::table& t) -> Result<void> {
      ShareConfig sh;
      sh.name = TRY(TomlString(t, "name", "server.shares."));
      sh.path = TRY(TomlString(t, "path", "server.shares."));
      sh.max_history_versions = TRY(TomlInt(t, "max_history_versions", "server.shares."));
      sh.max_history_mb = TRY(TomlInt(t, "max_history_mb", "server.shares."));
      sh.max_backup_mb = TRY(TomlInt(t, "max_backup_mb", "server.shares."));
      s.shares.push_back(std::move(sh));
      return {};
    }));
    c.server = std::move(s);
  }
  TRY(ForEachTable(root, "jobs", "", [&](const toml::table& t) -> Result<void> {
    JobConfig j;
    j.name = TRY(TomlString(t, "name", "jobs."));
    j.source = TRY(TomlString(t, "source", "jobs."));
    j.destination = TRY(TomlString(t, "destination", "jobs."));
    j.schedule = TRY(TomlString(t, "schedule", "jobs."));
    j.enabled = TRY(TomlBool(t, "enabled", "jobs."));
    std::string stored = TRY(TomlString(t, "passphrase", "jobs."));
    if (IsProtected(stored)) {
      // The name is decoded before this point, so the error can say which job's passphrase could
      // not be read.
      j.passphrase = TRY_CTX(UnprotectSecret(key_dir, stored), "job {:?}: passphrase: {}", j.name);
    } else {
      j.passphrase = std::move(stored);  // an older file's plain value
    }
    c.jobs.push_back(std::move(j));
    return {};
  }));
  if (const toml::node* rn = root.get("remote_admin")) {
    const toml::table* rt = rn->as_table();
    if (!rt) return Fail(TomlType("remote_admin", "a table"));
    RemoteAdminConfig r;
    r.key = TRY(TomlString(*rt, "key", "remote_admin."));
    if (const toml::node* an = rt->get("allowed_roots")) {
      const toml::array* arr = an->as_array();
      if (!arr) return Fail(TomlType("remote_admin.allowed_roots", "an array of strings"));
      for (const toml::node& e : *arr) {
        // One element of another type fails the whole list instead of being skipped.
        if (!e.is_string()) return Fail(TomlType("remote_admin.allowed_roots", "an array of strings"));
        r.allowed_roots.push_back(*e.value<std::string>());
      }
    }
    c.remote_admin = std::move(r);
  }
  return c;
}

// Tells a file that does not exist from one that is there but empty; both have an empty root.
struct Parsed {
  bool missing = false;
  toml::table root;
};

Result<Parsed> ParseFile(const std::string& path) {
  auto content = platform::ReadFile(path);
  if (!content) {
    // Only ENOENT counts as missing. Any other failure, such as a lack of permission, must stay an
    // error, or an existing config would be taken for an empty one.
    if (content.error().errnum() == ENOENT) return Parsed{true, {}};
    return Fail(content.error());
  }
  // The TOML parser throws on bad syntax; the exception is turned into a failed result here so
  // that it does not reach callers.
  try {
    return Parsed{false, toml::parse(*content, path)};
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return Fail(Errorf("toml: line {} column {}: {}", b.line, b.column, e.description()));
  }
}

// ---- TOML writing --------------------------------------------------------------

std::string TomlQuote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that the bytes of UTF-8 characters are 0x80 and above. As negative values they
  // would pass the c < 0x20 test and be escaped one by one.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// Passphrases are written just as the struct holds them. WriteAgentConfig therefore passes a copy
// in which they are already protected.
std::string EncodeAgentConfigToml(const AgentConfig& c) {
  std::string out;
  // value must already be TOML text, so strings go through str first. The empty argument padded to
  // depth * 2 makes the indent: depth 2 gives four spaces.
  auto kv = [&](int depth, std::string_view key, const std::string& value) {
    out += fmt::format("{:{}}{} = {}\n", "", depth * 2, key, value);
  };
  auto str = [](const std::string& s) { return TomlQuote(s); };
  auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
  auto integer = [](int64_t v) { return std::to_string(v); };

  // The top-level keys must come before any table header, since in TOML a key belongs to the
  // header above it. For the same reason enabled is written before the first share.
  kv(0, "email", str(c.email));
  kv(0, "agent_id", str(c.agent_id));
  if (c.server) {
    out += "\n[server]\n";
    kv(1, "enabled", boolean(c.server->enabled));
    for (const auto& s : c.server->shares) {
      out += "\n  [[server.shares]]\n";
      kv(2, "name", str(s.name));
      kv(2, "path", str(s.path));
      kv(2, "max_history_versions", integer(s.max_history_versions));
      kv(2, "max_history_mb", integer(s.max_history_mb));
      kv(2, "max_backup_mb", integer(s.max_backup_mb));
    }
  }
  for (const auto& j : c.jobs) {
    out += "\n[[jobs]]\n";
    kv(1, "name", str(j.name));
    kv(1, "source", str(j.source));
    kv(1, "destination", str(j.destination));
    kv(1, "schedule", str(j.schedule));
    kv(1, "enabled", boolean(j.enabled));
    kv(1, "passphrase", str(j.passphrase));
  }
  if (c.remote_admin) {
    out += "\n[remote_admin]\n";
    kv(1, "key", str(c.remote_admin->key));
    // Builds an inline array: the roots /a and /b give ["/a", "/b"], and no roots give [].
    std::string roots = "[";
    for (size_t i = 0; i < c.remote_admin->allowed_roots.size(); ++i) {
      if (i) roots += ", ";
      roots += str(c.remote_admin->allowed_roots[i]);
    }
    kv(1, "allowed_roots", roots + "]");
  }
  return out;
}

Result<AgentConfig> ReadAgentConfig(const std::string& path) {
  auto parsed = TRY_CTX(ParseFile(path), "reading config {}: {}", path);
  // A missing file is not an error; it reads as a default configuration.
  if (parsed.missing) return AgentConfig{};
  // Must be the same directory that WriteAgentConfig protects with.
  return TRY_CTX(DecodeToml(parsed.root, DirOf(path)), "reading config {}: {}", path);
}

Result<void> WriteAgentConfig(const std::string& path, const AgentConfig& config) {
  std::string dir = DirOf(path);
  // A copy, so the caller's config keeps its plain passphrases.
  AgentConfig stored = config;
  for (auto& j : stored.jobs) {
    // An empty passphrase stays empty in the file, which keeps "none set" recognisable.
    if (j.passphrase.empty()) continue;
    j.passphrase = TRY_CTX(ProtectSecret(dir, j.passphrase), "encoding config: {}");
  }
  // Encodes stored, not config; the latter would put plain passphrases on disk. The text is
  // complete before the file is touched, so a failure to protect a passphrase leaves the old file
  // as it was.
  std::string bytes = EncodeAgentConfigToml(stored);
  // Modes 0700 and 0600 give access to the owner alone.
  TRY_CTX(platform::MakeDirs(dir, 0700), "creating config directory: {}");
  TRY_CTX(WriteFileAtomic(path, bytes, 0600), "writing config {}: {}", path);
  return {};
}

// Returns true only when the file was rewritten. A missing file and one without the password key
// both give false.
Result<bool> ScrubLegacyPassword(const std::string& path) {
  auto parsed = TRY_CTX(ParseFile(path), "reading config {}: {}", path);
  if (parsed.missing) return false;
  if (!parsed.root.contains("password")) return false;
  // Decoding and writing back drops the key, because the struct has no place for it. Passphrases
  // that were still plain in the file become protected in the same step.
  auto config = TRY_CTX(DecodeToml(parsed.root, DirOf(path)), "reading config {}: {}", path);
  TRY(WriteAgentConfig(path, config));
  return true;
}

// ---- JSON form ---------------------------------------------------------------------

Json JobConfigToJson(const JobConfig& jb) {
  Json o = Json::object();
  o["name"] = jb.name;
  o["source"] = jb.source;
  o["destination"] = jb.destination;
  o["schedule"] = jb.schedule;
  o["enabled"] = jb.enabled;
  // Left out when empty, so a reader can tell from the key alone whether one is set.
  if (!jb.passphrase.empty()) o["passphrase"] = jb.passphrase;
  return o;
}

Json AgentConfigToJson(const AgentConfig& c) {
  Json j = Json::object();
  j["email"] = c.email;
  j["agent_id"] = c.agent_id;
  if (c.server) {
    Json s = Json::object();
    s["enabled"] = c.server->enabled;
    Json shares = Json::array();
    for (const auto& sh : c.server->shares) {
      Json o = Json::object();
      o["name"] = sh.name;
      o["path"] = sh.path;
      o["max_history_versions"] = sh.max_history_versions;
      o["max_history_mb"] = sh.max_history_mb;
      o["max_backup_mb"] = sh.max_backup_mb;
      shares.push_back(std::move(o));
    }
    // An empty list is left out, as jobs is below, while server itself is written whenever it is
    // set.
    if (!shares.empty()) s["shares"] = std::move(shares);
    j["server"] = std::move(s);
  }
  if (!c.jobs.empty()) {
    Json jobs = Json::array();
    for (const auto& jb : c.jobs) jobs.push_back(JobConfigToJson(jb));
    j["jobs"] = std::move(jobs);
  }
  if (c.remote_admin) {
    Json r = Json::object();
    // The key is kept out of the JSON; only the roots are given.
    r["allowed_roots"] = c.remote_admin->allowed_roots;
    j["remote_admin"] = std::move(r);
  }
  return j;
}

// Expects an object; AgentConfigFromJson checks that before each call.
Result<ShareConfig> ShareConfigFromJson(const Json& o) {
  ShareConfig x;
  x.name = TRY(json::GetString(o, "name"));
  x.path = TRY(json::GetString(o, "path"));
  x.max_history_versions = TRY(json::GetInt(o, "max_history_versions"));
  x.max_history_mb = TRY(json::GetInt(o, "max_history_mb"));
  x.max_backup_mb = TRY(json::GetInt(o, "max_backup_mb"));
  return x;
}

Result<JobConfig> JobConfigFromJson(const Json& o) {
  JobConfig x;
  x.name = TRY(json::GetString(o, "name"));
  x.source = TRY(json::GetString(o, "source"));
  x.destination = TRY(json::GetString(o, "destination"));
  x.schedule = TRY(json::GetString(o, "schedule"));
  x.enabled = TRY(json::GetBool(o, "enabled"));
  x.passphrase = TRY(json::GetString(o, "passphrase"));
  return x;
}

Result<AgentConfig> AgentConfigFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Errorf("json: cannot decode {} into the configuration", j.type_name()));
  AgentConfig c;
  c.email = TRY(json::GetString(j, "email"));
  c.agent_id = TRY(json::GetString(j, "agent_id"));
  // A null section is treated like an absent one and leaves the field unset.
  if (auto it = j.find("server"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Error("json: field \"server\" must be an object"));
    ServerConfig s;
    s.enabled = TRY(json::GetBool(*it, "enabled"));
    if (auto sh = it->find("shares"); sh != it->end() && !sh->is_null()) {
      if (!sh->is_array()) return Fail(Error("json: field \"shares\" must be an array"));
      for (const auto& o : *sh) {
        if (!o.is_object()) return Fail(Error("json: field \"shares\" must hold objects"));
        s.shares.push_back(TRY(ShareConfigFromJson(o)));
      }
    }
    c.server = std::move(s);
  }
  if (auto it = j.find("jobs"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("json: field \"jobs\" must be an array"));
    // The first bad job fails the whole conversion; no partly filled configuration is returned.
    for (const auto& o : *it) {
      if (!o.is_object()) return Fail(Error("json: field \"jobs\" must hold objects"));
      c.jobs.push_back(TRY(JobConfigFromJson(o)));
    }
  }
  if (auto it = j.find("remote_admin"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Error("json: field \"remote_admin\" must be an object"));
    // r.key stays empty because the JSON form does not carry it. Writing such a config with
    // WriteAgentConfig stores an empty key unless the caller fills it in first.
    RemoteAdminConfig r;
    r.allowed_roots = TRY(json::GetStrings(*it, "allowed_roots"));
    c.remote_admin = std::move(r);
  }
  return c;
}

}  // namespace nv
