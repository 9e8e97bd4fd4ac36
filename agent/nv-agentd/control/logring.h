// The agent's recent log lines in memory, for the user interfaces ("get-logs",
// "clear-logs"), and the filter that keeps the QUIC transport's buffer-size
// warnings out of every log output.
//
//   auto ring = std::make_shared<LogRing>();
//   SetLogOutput(FilterBufferWarnings([ring, file](std::string_view line) {
//     ring->Write(line);
//     file->Write(line);
//   }));
//   ...
//   Json answer = LogEntriesJson(ring->Last(n), kLogAnswerBudget);
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/ipc.h"
#include "base/json.h"
#include "base/log.h"

namespace nv {

struct LogEntry {
  std::string time;     // local time of the write, "2024-05-01T14:05:09"
  std::string level;    // "error" or "info"
  std::string message;  // the line as logged, without its trailing line feeds

  bool operator==(const LogEntry&) const = default;
  Json ToJson() const;  // keys in the order time, level, message
};

// "error" when the text, lower-cased, holds "error" or "fatal"; else "info".
std::string LogLevelOf(std::string_view text);

// The last kCapacity log lines, oldest first. Every method is safe from any
// thread.
class LogRing {
 public:
  static constexpr size_t kCapacity = 500;
  // A line's message is kept up to this many bytes ("…" marks a cut), so
  // that the ring's memory has a bound whatever was logged.
  static constexpr size_t kMaxMessage = 2048;

  // Records one line (trailing line feeds dropped, cut to kMaxMessage; an
  // empty line is ignored).
  // Never fails, so the outputs after the ring still get the line.
  void Write(std::string_view line);
  // The last `n` entries, oldest first; all of them when `n` is 0 or below or
  // above the count. A copy, consistent even while others log.
  std::vector<LogEntry> Last(long long n) const;
  // Forgets every entry.
  void Clear();

 private:
  mutable std::mutex mu_;
  std::deque<LogEntry> entries_;
};

// Wraps a log output so that the transport's "receive buffer size" and "send
// buffer size" warnings reach none of the outputs behind it.
LogOutput FilterBufferWarnings(LogOutput next);

// How many bytes the "get-logs" data may take so that the whole answer
// ({"ok":true,"data":[...]}) fits one control-channel line.
inline constexpr size_t kLogAnswerBudget = kIPCMaxLine - sizeof(R"({"ok":true,"data":})") + 1;

// The entries as a JSON array that, once written, takes at most `budget`
// bytes: the newest entries are kept, older ones dropped when they would not
// fit. A single entry too long by itself is kept with its message cut short
// (ending in "…") rather than hiding every line behind it.
Json LogEntriesJson(const std::vector<LogEntry>& entries, size_t budget);

// "get-logs": {"n": N}; a payload that does not decode, or N below 1, means
// 100. "clear-logs": no payload, answers null.
IPCResponse GetLogs(const std::optional<Json>& payload, const LogRing& ring);
IPCResponse ClearLogs(LogRing& ring);

}  // namespace nv
