// A size-capped log file that keeps one previous file ("<path>.1").
//
//   auto log = TRY(RotatingLog::Open(dir + "/nv-agentd.log", 5 * 1024 * 1024));
//   log->Write(line);
//
// A write that would cross the cap starts a new file first; one write is
// never split, so a line larger than the cap goes whole into a fresh file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace nv {

class RotatingLog {
 public:
  static Result<std::unique_ptr<RotatingLog>> Open(std::string path, int64_t max);

  // Appends; returns the count written.
  Result<size_t> Write(std::string_view bytes);
  // Closes the file; a later Write reopens it.
  Result<void> Close();

  const std::string& path() const { return path_; }

 private:
  RotatingLog(std::string path, int64_t max) : path_(std::move(path)), max_(max) {}
  Result<void> OpenLocked();
  void RotateLocked();

  std::mutex mu_;
  std::string path_;
  int64_t max_;
  UniqueFd f_;
  int64_t size_ = 0;
};

// Cap of the agent's log, "nv-agentd.log".
inline constexpr int64_t kAgentLogMax = 5 * 1024 * 1024;
// Cap of the tray's log, "nv-tray.log".
inline constexpr int64_t kTrayLogMax = 1024 * 1024;

}  // namespace nv
