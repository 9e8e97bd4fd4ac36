// JSON conventions of the system.
//
// Everything the system writes (files and wire) goes through `Dump`: compact,
// with <, > and & inside strings escaped as \u003c, \u003e and \u0026. Records
// are built as `Json` (an insertion-ordered object) in the key order their
// format gives; map-like objects come from std::map and so are written with
// their keys in ascending byte order. Readers ignore unknown keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace nv {

using Json = nlohmann::ordered_json;

namespace json {

// Compact text with <, >, & escaped; invalid UTF-8 is replaced, never thrown.
std::string Dump(const Json& j);
// Same, indented by `indent` spaces (for files people read).
std::string DumpPretty(const Json& j, int indent = 2);

// Parses one JSON text. The error message is the parser's.
Result<Json> Parse(std::string_view text);

// Typed field readers for decoding records. A missing key or null yields the
// default; a present value of the wrong type is an error naming the key.
Result<std::string> GetString(const Json& obj, std::string_view key, std::string def = {});
Result<bool> GetBool(const Json& obj, std::string_view key, bool def = false);
Result<int64_t> GetInt(const Json& obj, std::string_view key, int64_t def = 0);
Result<std::vector<std::string>> GetStrings(const Json& obj, std::string_view key);
Result<std::map<std::string, std::string>> GetStringMap(const Json& obj, std::string_view key);

// A map-like object from a std::map (keys come out sorted).
Json FromMap(const std::map<std::string, std::string>& m);

}  // namespace json
}  // namespace nv
