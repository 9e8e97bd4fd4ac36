/*
 * Keeps recent log lines in a bounded ring and turns them into an answer that fits a byte budget.
 * Write stamps, classifies and shortens a line before storing it; GetLogs copies the newest
 * entries out under the lock and does the JSON work on that copy, so logging is not held up
 * meanwhile.
 */
#include "control/logring.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"

namespace nv {
namespace {

std::string EntryTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm counts years from 1900 and months from 0, so 124 and 4 print as 2024-05.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The longest prefix of `s` no longer than `n` bytes that does not end inside
// a UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view s, size_t n) {
  // This return also keeps s[n] below in range. Cutting the two-byte "é" at n = 1 lands on a
  // continuation byte and backs up to 0.
  if (n >= s.size()) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// `e` with its message cut so that its JSON takes at most `budget` bytes, or
// nullopt when not even an empty message fits.
std::optional<Json> ShortenedEntry(const LogEntry& e, size_t budget) {
  auto with = [&](size_t keep) {
    LogEntry cut = e;
    cut.message = std::string(Utf8Prefix(e.message, keep)) + "…";
    return cut.ToJson();
  };
  if (json::Dump(with(0)).size() > budget) return std::nullopt;
  // Sizes are measured on the written JSON, since escaping can make a message longer than its raw
  // bytes.
  size_t lo = 0, hi = e.message.size();  // with(lo) fits; find the largest that does
  while (lo < hi) {
    // Rounds up so the loop ends: with lo = 3 and hi = 4, rounding down would pick 3 again and
    // again.
    size_t mid = lo + (hi - lo + 1) / 2;
    if (json::Dump(with(mid)).size() <= budget)
      lo = mid;
    else
      hi = mid - 1;
  }
  return with(lo);
}

}  // namespace

Json LogEntry::ToJson() const {
  Json j = Json::object();
  j["time"] = time;
  j["level"] = level;
  j["message"] = message;
  return j;
}

std::string LogLevelOf(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("error") != std::string::npos || lower.find("fatal") != std::string::npos) return "error";
  return "info";
}

void LogRing::Write(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.empty()) return;
  // Built before taking the lock, which then covers only the deque.
  LogEntry e{EntryTime(std::chrono::system_clock::now()), LogLevelOf(line), TextPrefix(line, kMaxMessage)};
  std::lock_guard lk(mu_);
  entries_.push_back(std::move(e));
  while (entries_.size() > kCapacity) entries_.pop_front();
}

std::vector<LogEntry> LogRing::Last(long long n) const {
  std::lock_guard lk(mu_);
  size_t count = entries_.size();
  // The sign is tested before the cast, so a negative n cannot turn into a huge count.
  if (n > 0 && static_cast<unsigned long long>(n) < count) count = static_cast<size_t>(n);
  return std::vector<LogEntry>(entries_.end() - static_cast<std::ptrdiff_t>(count), entries_.end());
}

void LogRing::Clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

LogOutput FilterBufferWarnings(LogOutput next) {
  return [next = std::move(next)](std::string_view line) {
    if (line.find("receive buffer size") != std::string_view::npos ||
        line.find("send buffer size") != std::string_view::npos)
      return;
    if (next) next(line);
  };
}

Json LogEntriesJson(const std::vector<LogEntry>& entries, size_t budget) {
  // "[" and "]", then one comma between entries.
  size_t used = 2;
  std::vector<Json> kept;  // newest first
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    Json j = it->ToJson();
    // With a budget of 100 and entries of 40, 50 and 20 bytes, newest first, the total goes 2, 42,
    // 93; the third would need 114 and is dropped.
    size_t size = json::Dump(j).size() + (kept.empty() ? 0 : 1);
    if (used + size > budget) {
      // Only the newest entry may be cut. The second test keeps `budget - used` from wrapping
      // below zero.
      if (!kept.empty() || budget < used) break;
      auto cut = ShortenedEntry(*it, budget - used);
      if (!cut) break;
      j = std::move(*cut);
      size = json::Dump(j).size();
    }
    used += size;
    kept.push_back(std::move(j));
  }
  Json arr = Json::array();
  // `kept` runs newest first, so walking it backwards restores oldest first.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) arr.push_back(std::move(*it));
  return arr;
}

IPCResponse GetLogs(const std::optional<Json>& payload, const LogRing& ring) {
  long long n = 100;
  if (payload && payload->is_object()) {
    auto v = json::GetInt(*payload, "n");
    if (v && *v >= 1) n = *v;
  }
  return IPCOk(LogEntriesJson(ring.Last(n), kLogAnswerBudget));
}

IPCResponse ClearLogs(LogRing& ring) {
  ring.Clear();
  return IPCOk();
}

}  // namespace nv
