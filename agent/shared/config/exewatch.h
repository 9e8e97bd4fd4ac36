// Noticing that a program's executable file was replaced by another version.
//
//   auto watch = ExeWatch::ForSelf("nv-agentd");
//   auto [message, replaced] = watch->Replaced();   // from one thread only
//
// The new file is asked for its version line ("--version", 10 s limit); a
// file that fails to answer is retried at each check up to five times for the
// same file state, then left alone until it changes again.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace nv {

class ExeWatch {
 public:
  // The watch of the running program's own executable; nullopt when its path
  // or state cannot be read.
  static std::optional<ExeWatch> ForSelf(std::string program);
  static std::optional<ExeWatch> At(std::string program, std::string path);

  struct Check {
    std::string message;  // to log when not empty
    bool replaced = false;
  };
  Check Replaced();
  const std::string& Path() const { return path_; }

  static constexpr int kMaxFailures = 5;

 private:
  ExeWatch(std::string program, std::string path, platform::FileState running)
      : program_(std::move(program)), path_(std::move(path)), running_(running) {}
  std::string program_;
  std::string path_;
  platform::FileState running_;
  std::optional<platform::FileState> checked_;
  std::optional<platform::FileState> failed_;
  int failures_ = 0;
};

// Starts the clean-up of "<own executable>.old-*" files left by earlier
// replacements on a task the caller owns: retried every 2 s for at most 30 s
// while some cannot be removed. Returns at once; destroying the task stops
// the retries and waits for the task. An empty task when the executable's
// path is unknown.
//
//   std::jthread cleanup = RemoveReplacedExes();   // lives as long as main
[[nodiscard]] std::jthread RemoveReplacedExes();
// The same for a given executable path, with adjustable timing, on the
// calling thread: returns once nothing is left, the window has passed, or
// `stop` fired.
void RemoveReplacedExesAt(const std::string& exe_path, std::chrono::milliseconds window,
                          std::chrono::milliseconds interval, std::stop_token stop = {});

}  // namespace nv
