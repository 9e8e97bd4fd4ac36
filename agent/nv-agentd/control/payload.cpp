/*
 * Turns a command's optional JSON payload into typed values: PayloadObject vets the whole, then
 * the Opt functions read single keys, asking Given first so that a missing key never reaches the
 * type check.
 */
#include "control/payload.h"

namespace nv {

Result<const Json*> PayloadObject(const std::optional<Json>& payload, std::string_view record) {
  if (!payload) return Fail(Error("invalid payload: no payload"));
  if (!payload->is_object())
    return Fail(Errorf("invalid payload: json: cannot decode {} into {}", payload->type_name(), record));
  // Points into the caller's optional, which must outlive the use of the object.
  return &*payload;
}

bool Given(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

Result<std::optional<std::string>> OptString(const Json& obj, std::string_view key) {
  if (!Given(obj, key)) return std::nullopt;
  return DECODE(json::GetString(obj, key));
}

Result<std::optional<int64_t>> OptInt(const Json& obj, std::string_view key) {
  if (!Given(obj, key)) return std::nullopt;
  return DECODE(json::GetInt(obj, key));
}

Result<std::optional<bool>> OptBool(const Json& obj, std::string_view key) {
  if (!Given(obj, key)) return std::nullopt;
  return DECODE(json::GetBool(obj, key));
}

}  // namespace nv
