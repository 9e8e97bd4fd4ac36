/*
 * Notices when the executable on disk stops being the one running, and clears away copies left by
 * earlier swaps. A watch records the file's state when it is made; each check compares the current
 * state with that and runs the file only when the state is new. Two remembered states steer later
 * checks: the one already settled, and the one that failed to answer and is still being counted.
 * The clean-up shares none of this and goes by file name alone.
 */
#include "config/exewatch.h"

#include "base/strings.h"

#include <dirent.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "base/task.h"
#include "base/version.h"

namespace nv {

std::optional<ExeWatch> ExeWatch::ForSelf(std::string program) {
  auto path = platform::ExecutablePath();
  if (!path) return std::nullopt;
  return At(std::move(program), *path);
}

std::optional<ExeWatch> ExeWatch::At(std::string program, std::string path) {
  char buf[4096];
  if (::realpath(path.c_str(), buf)) path = buf;
  auto st = platform::StatFile(path);
  if (!st) return std::nullopt;
  return ExeWatch(std::move(program), std::move(path), *st);
}

namespace {
std::string Quote(std::string_view s) { return fmt::format("{:?}", s); }
}  // namespace

ExeWatch::Check ExeWatch::Replaced() {
  auto st = platform::StatFile(path_);
  if (!st || *st == running_ || (checked_ && *st == *checked_)) return {};
  // Failures are counted per file state, so a newly copied file gets its own five tries.
  if (!failed_ || *st != *failed_) {
    failed_ = *st;
    failures_ = 0;
  }
  std::string partial;
  auto run = platform::RunCapture(path_, {"--version"}, std::chrono::seconds(10), &partial);
  if (!run) {
    ++failures_;
    std::string msg = fmt::format("{} --version: {} (output {})", path_, run.error().message(), Quote(Trim(partial)));
    if (failures_ >= kMaxFailures) {
      checked_ = *st;
      msg += " — given up until the file changes again";
    } else {
      msg = fmt::format("{} — will retry ({}/{})", msg, failures_, kMaxFailures);
    }
    return {msg, false};
  }
  checked_ = *st;
  failed_.reset();
  std::string line = Trim(run->out);
  // The added space stops "nv-agentd2 1.0" from passing for "nv-agentd"; our own version line
  // means the same version was put back, so nothing was replaced.
  bool replaced = line.starts_with(program_ + " ") && line != VersionLine(program_);
  return {line, replaced};
}

void RemoveReplacedExesAt(const std::string& exe_path, std::chrono::milliseconds window,
                          std::chrono::milliseconds interval, std::stop_token stop) {
  auto slash = exe_path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : exe_path.substr(0, slash == 0 ? 1 : slash);
  // "/opt/nv/agentd" gives folder "/opt/nv" and prefix "agentd.old-"; for "/agentd" the folder
  // stays "/".
  std::string prefix = (slash == std::string::npos ? exe_path : exe_path.substr(slash + 1)) + ".old-";
  auto start = std::chrono::steady_clock::now();
  while (true) {
    int failed = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!name.starts_with(prefix)) continue;
        std::string full = dir + "/" + std::string(name);
        if (::unlink(full.c_str()) != 0 && errno != ENOENT) ++failed;
      }
      ::closedir(d);
    }
    if (failed == 0) return;
    if (std::chrono::steady_clock::now() - start >= window) return;
    if (!SleepFor(interval, stop)) return;
  }
}

std::jthread RemoveReplacedExes() {
  auto path = platform::ExecutablePath();
  if (!path) return {};
  return std::jthread([p = *path](std::stop_token stop) {
    RemoveReplacedExesAt(p, std::chrono::seconds(30), std::chrono::seconds(2), stop);
  });
}

}  // namespace nv
