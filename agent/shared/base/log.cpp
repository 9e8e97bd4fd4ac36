/*
 * Stamps each message with local time and hands it whole to one output under a mutex, while the
 * debug switch is a separate atomic read without that lock.
 */
#include "base/log.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace nv {
namespace {

std::mutex g_mu;
LogOutput g_out;
// Tells an output never set, which means standard error, from one set to an empty function, which
// discards lines.
bool g_out_set = false;
std::atomic<bool> g_debug{false};

}  // namespace

std::string LogTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm counts years from 1900 and months from 0: 124 and 4 print as 2024/05.
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void SetDebugLogging(bool on) { g_debug.store(on, std::memory_order_relaxed); }
bool DebugLogging() { return g_debug.load(std::memory_order_relaxed); }

void SetLogOutput(LogOutput out) {
  std::lock_guard lk(g_mu);
  g_out = std::move(out);
  g_out_set = true;
}

void LogLine(std::string_view message) {
  std::string line = LogTimestamp(std::chrono::system_clock::now());
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(g_mu);
  if (!g_out_set) {
    // Best effort: nothing to report a failed write to.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    return;
  }
  if (g_out) g_out(line);
}

}  // namespace nv
