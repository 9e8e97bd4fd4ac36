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

// A text someone else sent (a peer, a client of the registrar) made safe for
// one log line: control characters, C0 and C1 alike, and DEL are written as
// "\xNN" escapes of their bytes, so that the text can neither split a line,
// forge one nor drive a terminal that shows the log. Everything else,
// multi-byte UTF-8 included, is kept. Only the first `max` bytes are kept
// ("…" marks a cut), so that a sender cannot fill the log either.
inline constexpr size_t kLogTextMax = 256;
std::string LogSafe(std::string_view s, size_t max = kLogTextMax);

// `s` cut to at most `max` bytes, never inside a UTF-8 sequence, with "…"
// appended when cut: how text that someone else sent is echoed or kept.
std::string TextPrefix(std::string_view s, size_t max);

}  // namespace nv
