// Small text helpers used across the system.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nv {

// `s` without leading and trailing ASCII white space (space, \t, \n, \v,
// \f, \r).
std::string Trim(std::string_view s);

// A duration the way the logs write it: "0s", "300ms", "1.5s", "20s",
// "2m5s", "1h0m0s".
std::string ShortDuration(std::chrono::milliseconds d);

// Parts of a relative path with "/" between names: "a/b/c" → "a/b" and
// "c"; "c" → "" and "c".
std::string ParentOf(std::string_view rel);
std::string BaseName(std::string_view rel);

// `s` cut to at most `max` bytes, never inside a UTF-8 sequence, with "…"
// appended when cut: how text that someone else sent is echoed or kept.
std::string TextPrefix(std::string_view s, size_t max);

}  // namespace nv
