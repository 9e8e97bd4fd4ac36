// nvctl as a user runs it, for the tests: the real program against the
// agent of a private home, fed on standard input or on a terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/agent_fixture.h"

namespace nv::nvctltest {

using testing::AgentHome;
using testing::RunResult;

inline RunResult Nvctl(const AgentHome& home, std::vector<std::string> args, std::string stdin_data = {},
                       std::map<std::string, std::string> env = {}) {
  auto opts = home.Opts(std::move(args));
  opts.stdin_data = std::move(stdin_data);
  for (auto& [k, v] : env) opts.env[k] = v;
  return testing::Run(testing::BinPath("nvctl"), opts);
}

inline std::string Show(const RunResult& r) {
  return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "err:\n" + r.err;
}

// Runs nvctl on a pseudo-terminal of its own, `cols` wide (0: the
// terminal says nothing of its size), typing `typed` once it has asked for
// something; returns (exit status, everything the terminal showed).
inline std::pair<int, std::string> NvctlOnTerminal(const AgentHome& home, const std::vector<std::string>& args,
                                                   const std::string& typed, unsigned short cols = 0) {
  std::string bin = testing::BinPath("nvctl");
  std::vector<std::string> env_s;
  for (const auto& [k, v] : home.Opts().env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv{bin.data()}, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  int master = -1, slave = -1;
  struct winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = cols;
  if (::openpty(&master, &slave, nullptr, nullptr, cols ? &ws : nullptr) != 0) return {-1, "openpty failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    ::close(master);
    ::close(slave);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  std::string shown;
  bool typed_yet = false;
  // Ample: the loop ends when the child does.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child is gone
    shown.append(buf, static_cast<size_t>(n));
    if (!typed_yet && shown.find(": ") != std::string::npos) {
      (void)!::write(master, typed.data(), typed.size());
      typed_yet = true;
    }
  }
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), shown};
}

}  // namespace nv::nvctltest
