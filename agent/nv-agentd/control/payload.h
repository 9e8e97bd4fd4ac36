// Decoding a command's JSON payload. Every failure reads "invalid payload:
// ..." and carries no issue code: a malformed payload is the client's bug,
// not something the user interfaces translate.
//
//   const Json& p = *TRY(PayloadObject(payload, "a share"));
//   std::string name = DECODE(json::GetString(p, "name"));
//   auto path = TRY(OptString(p, "path"));   // nullopt when left out or null
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace nv {

// The payload as an object; `record` names what was expected in the message
// ("json: cannot decode string into a share").
Result<const Json*> PayloadObject(const std::optional<Json>& payload, std::string_view record);

// Propagates a decoding failure as "invalid payload: <cause>".
#define DECODE(expr) TRY_CTX(expr, "invalid payload: {}")

// A key left out or null reads as "not given".
bool Given(const Json& obj, std::string_view key);
// The value of `key`, or nullopt when not given; a value of another type
// fails.
Result<std::optional<std::string>> OptString(const Json& obj, std::string_view key);
Result<std::optional<int64_t>> OptInt(const Json& obj, std::string_view key);
Result<std::optional<bool>> OptBool(const Json& obj, std::string_view key);

}  // namespace nv
