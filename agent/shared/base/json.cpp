/*
 * Writes JSON text in one escaped form, and parses text and reads typed fields with failures
 * returned as values. Both dump functions pass the library's output through the same escaping. The
 * Get readers share one pattern: a non-object, a missing key or a null gives the default or an
 * empty container, and a value of another type gives an error naming the key.
 */
#include "base/json.h"

namespace nv::json {
namespace {

// <, > and & never occur in JSON's structure, only inside strings, so a pass
// over the dumped text escapes exactly the string content.
std::string EscapeHtmlChars(std::string s) {
  // Each escape turns one byte into six, so it adds five: "a<b" needs 3 + 5 = 8 bytes.
  size_t extra = 0;
  for (char c : s)
    if (c == '<' || c == '>' || c == '&') extra += 5;
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Error TypeError(std::string_view key, std::string_view want, const Json& got) {
  return Errorf("json: field {:?} must be {}, not {}", std::string(key), want, got.type_name());
}

}  // namespace

std::string Dump(const Json& j) {
  // Indent -1 asks for a single line, false leaves non-ASCII characters as UTF-8, and the replace
  // handler puts U+FFFD for invalid bytes where the default handler would throw.
  return EscapeHtmlChars(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string DumpPretty(const Json& j, int indent) {
  return EscapeHtmlChars(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // The text of e belongs to the exception, so Error takes its own copy before the handler ends.
    return Fail(Error(e.what()));
  }
}

Result<std::string> GetString(const Json& obj, std::string_view key, std::string def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if (!it->is_string()) return Fail(TypeError(key, "a string", *it));
  return it->get<std::string>();
}

Result<bool> GetBool(const Json& obj, std::string_view key, bool def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if (!it->is_boolean()) return Fail(TypeError(key, "a boolean", *it));
  return it->get<bool>();
}

Result<int64_t> GetInt(const Json& obj, std::string_view key, int64_t def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  // The parser keeps a number above INT64_MAX as unsigned, and an unsigned
  // value also counts as an integer: look at it first, or 2^63 would read
  // as INT64_MIN and 2^64-1 as -1.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Fail(TypeError(key, "a signed 64-bit integer", *it));
    return static_cast<int64_t>(u);
  }
  // Numbers parsed with a minus sign get here. 1.0 is a float to the parser, so it is refused even
  // though its value is whole.
  if (it->is_number_integer()) return it->get<int64_t>();
  return Fail(TypeError(key, "an integer", *it));
}

Result<std::vector<std::string>> GetStrings(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(TypeError(key, "an array of strings", *it));
  for (const auto& v : *it) {
    // One wrong element, null included, fails the whole field; no partial list comes back.
    if (!v.is_string()) return Fail(TypeError(key, "an array of strings", *it));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<std::map<std::string, std::string>> GetStringMap(const Json& obj, std::string_view key) {
  std::map<std::string, std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_object()) return Fail(TypeError(key, "an object of strings", *it));
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return Fail(TypeError(key, "an object of strings", *it));
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

Json FromMap(const std::map<std::string, std::string>& m) {
  // Starting from an object makes an empty map dump as {}; a default Json would dump as null.
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace nv::json
