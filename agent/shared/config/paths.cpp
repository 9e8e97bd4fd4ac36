#include "config/paths.h"

#include "base/strings.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "crypto/primitives.h"
#include "platform/platform.h"

namespace nv {


std::string Paths::AgentDir() const { return DirOf(Config); }
std::string Paths::MachineKey() const { return AgentDir() + "/machine.key"; }

Paths SystemPaths() {
  std::string dir = platform::AgentFolder();
  Paths p;
  p.Config = dir + "/agentd.toml";
  p.Socket = platform::ControlSocketPath(platform::UserId());
  p.LogDir = dir + "/logs";
  p.PIDFile = dir + "/agentd.pid";
  p.StateFile = dir + "/jobstate.json";
  return p;
}

Result<void> EnsureDirs(const Paths& paths) {
  // The agent's files hold its keys, the job passphrases (sealed) and what
  // it logs of the user's folders: other users have no business there.
  TRY(platform::MakeDirs(DirOf(paths.Config), 0700));
  TRY(platform::EnsureSocketFolder(paths.Socket));
  TRY(platform::MakeDirs(paths.LogDir, 0700));
  return {};
}

namespace {
}  // namespace

std::string LoadOrCreateInstanceID(const std::string& agent_dir) {
  std::string file = agent_dir + "/instance";
  if (auto content = platform::ReadFile(file)) {
    std::string id = Trim(*content);
    if (!id.empty()) return id;
  }
  auto bytes = crypto::RandomBytes(16);
  if (!bytes) return {};
  std::string id = crypto::HexEncode(*bytes);
  // Failing to store it only means the next process draws another one.
  if (platform::MakeDirs(agent_dir, 0700)) (void)WriteFileAtomic(file, id, 0600);
  return id;
}

std::string InstanceID() {
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] { id = LoadOrCreateInstanceID(SystemPaths().AgentDir()); });
  return id;
}

std::string ClientLabel() {
  std::string host = platform::HostName();
  if (host.empty()) host = "unknown";
  return host + " (" + platform::OsName() + ")";
}

}  // namespace nv
