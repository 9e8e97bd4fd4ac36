// Helpers for tests: temporary folders, our own programs as child processes,
// waiting for a condition. Tests use real files, sockets and processes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace nv::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with its content on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Full path of one of our programs in the build (NV_BIN_DIR, set by CTest).
std::string BinPath(std::string_view program);

std::string ReadFileOr(const std::string& path, std::string def = {});
void WriteFile(const std::string& path, std::string_view data);
bool Exists(const std::string& path);

// Polls `pred` every 20 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A child process with its own environment. Standard output and error go to
// files (`stdout_path()`, `stderr_path()`) so a test can read them at any
// time. The destructor kills (SIGKILL) and reaps a child still running.
class Child {
 public:
  struct Options {
    std::vector<std::string> args;                 // argv[1..]
    std::map<std::string, std::string> env;        // replaces these variables
    std::vector<std::string> unset_env;            // removes these
    std::string output_dir;                        // where stdout/stderr files go; temp when empty
    std::optional<uid_t> uid;                      // run as this uid (tests run as root)
    std::string stdin_data;                        // written to the child's standard input
  };
  static Child Start(const std::string& program, Options opts);
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Sends a signal.
  void Signal(int sig);
  // Waits for the exit; returns the exit status (128+signal when killed), or
  // nullopt when `timeout` passed first.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  Child() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_, own_dir_;
};

// Runs a command to completion and returns (exit status, stdout).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult Run(const std::string& program, Child::Options opts,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// How many descriptors this process has open now (a leak check's count).
size_t OpenFds();

// False in a build with AddressSanitizer: it keeps freed memory in
// quarantine (256 MiB by default), so a process's resident size says
// nothing there and bounds on it are not checked.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryBoundsHold = false;
#else
inline constexpr bool kMemoryBoundsHold = true;
#endif

}  // namespace nv::testing
