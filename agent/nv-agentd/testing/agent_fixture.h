// Runs the real nv-agentd in a private home (its own XDG folders) and talks
// to it over its control socket.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "control/ipc.h"
#include "testing/testing.h"

namespace nv::testing {

// How many times `needle` occurs in `text` (log lines, mostly).
inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class AgentHome {
 public:
  // `uid`: run the agent as this user (the home is handed over to it).
  explicit AgentHome(std::optional<uid_t> uid = std::nullopt) : uid_(uid) {
    ::mkdir((home_ / "config").c_str(), 0755);
    ::mkdir((home_ / "run").c_str(), 0700);
    if (uid_) {
      ::chmod(home_.path().c_str(), 0755);
      for (const char* d : {"", "/config", "/run"}) ::chown((home_.path() + d).c_str(), *uid_, *uid_);
    }
  }

  std::string Dir() const { return home_ / "config/Nuvela"; }
  std::string ConfigFile() const { return Dir() + "/agentd.toml"; }
  std::string LogFile() const { return Dir() + "/logs/nv-agentd.log"; }
  std::string Socket() const {
    return home_ / ("run/nuvela-agentd-" + std::to_string(uid_ ? *uid_ : ::getuid()) + ".sock");
  }
  const std::string& Root() const { return home_.path(); }

  // Without arguments the agent logs at debug level: tests follow its
  // steps in the log.
  Child::Options Opts(std::vector<std::string> args = {}) const {
    Child::Options o;
    o.args = args.empty() ? std::vector<std::string>{"--debug"} : std::move(args);
    o.env = {{"HOME", home_.path()},
             {"XDG_CONFIG_HOME", home_ / "config"},
             {"XDG_RUNTIME_DIR", home_ / "run"},
             {"XDG_CACHE_HOME", home_ / "cache"},
             {"XDG_DATA_HOME", home_ / "data"}};
    o.output_dir = out_.path();
    o.uid = uid_;
    return o;
  }

  Child Start(std::vector<std::string> args = {}) const { return Child::Start(BinPath("nv-agentd"), Opts(args)); }

  // Starts the agent and waits until it answers "status"; `launch`, when
  // given, starts it instead (in a network namespace, another build).
  Child StartReady(const std::function<Child(const Child::Options&)>& launch = {}) const {
    Child c = launch ? launch(Opts()) : Start();
    bool ready = WaitUntil([&] { return Call("status").has_value(); }, std::chrono::seconds(15));
    EXPECT_TRUE(ready) << "agent did not answer; stderr:\n" << c.Stderr();
    return c;
  }

  std::optional<IPCResponse> Call(const std::string& cmd, const std::optional<Json>& payload = std::nullopt) const {
    auto c = IPCClient::Dial(Socket());
    if (!c) return std::nullopt;
    auto r = c->Call(cmd, payload);
    if (!r) return std::nullopt;
    return *r;
  }

  std::string Log() const { return ReadFileOr(LogFile()); }

 private:
  std::optional<uid_t> uid_;
  TempDir home_;
  TempDir out_;
};

}  // namespace nv::testing
