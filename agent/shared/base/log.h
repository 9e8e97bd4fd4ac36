// The process log.
//
// A log line is "YYYY/MM/DD HH:MM:SS " + message + "\n" in local time; the
// message starts with the component's bracketed tag ("[agentd] ..."). Each
// line reaches every sink whole, in one call, under one mutex, so lines of
// concurrent threads never interleave and every sink sees the same order.
//
//   nv::Logf("[agentd] Config : {}", path);
//
// Until `SetLogOutput` is called, lines go to standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nv {

// Receives one whole line (with its trailing line feed). Called with the
// logger's mutex held, from whichever thread logs: keep it short and never
// log from inside it.
using LogOutput = std::function<void(std::string_view line)>;

// Replaces the process's log output. An empty function discards lines.
void SetLogOutput(LogOutput out);

// Logs one message (a trailing line feed is added when missing).
void LogLine(std::string_view message);

template <typename... A>
void Logf(fmt::format_string<A...> f, A&&... a) {
  LogLine(fmt::format(f, std::forward<A>(a)...));
}

// Detail for whoever chases a fault (a line per datagram, each step of a
// connection), dropped unless debug logging is on. Off by default.
void SetDebugLogging(bool on);
bool DebugLogging();

template <typename... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  if (DebugLogging()) LogLine(fmt::format(f, std::forward<A>(a)...));
}

// "2024/05/01 14:05:09 " for the given time, in local time.
std::string LogTimestamp(std::chrono::system_clock::time_point t);

}  // namespace nv
