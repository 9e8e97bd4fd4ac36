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
// multi-byte UTF-8 included, is kept.
std::string LogSafe(std::string_view s);

}  // namespace nv
