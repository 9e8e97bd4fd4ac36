/*
 * Adds, changes and removes shares in the stored configuration. The payload is decoded in full
 * before the store is touched; lookup, rules and edit then run inside one Update callback, so they
 * judge the same configuration they change. A failure in the callback returns through TRY before
 * anything is logged.
 */
#include "control/share_cmds.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "config/share_safety.h"
#include "control/payload.h"
#include "control/rules.h"

namespace nv {
namespace {

Error NoShare(const AgentConfig& cfg, const std::string& name) {
  return Coded("share_not_found", {{"agent", cfg.agent_id}, {"share", name}}, "no share named " + Quote(name));
}
ShareConfig* FindShare(AgentConfig& cfg, const std::string& name) {
  // The pointer leads into the shares vector and is void once a share is added or erased.
  if (!cfg.server) return nullptr;
  for (auto& sh : cfg.server->shares)
    if (sh.name == name) return &sh;
  return nullptr;
}

}  // namespace

Result<Json> ShareAdd(const std::optional<Json>& payload, ConfigStore& store,
                      const std::vector<std::string>& protected_folders) {
  const Json& p = *TRY(PayloadObject(payload, "a share"));
  ShareConfig sh = DECODE(ShareConfigFromJson(p));
  bool create_dir = DECODE(json::GetBool(p, "create_dir"));

  TRY(store.Update([&](AgentConfig& cfg) -> Result<void> {
    bool needs_creating = TRY(ShareRules(cfg, sh, create_dir, protected_folders));
    // Comes after the last rule, so a share that a rule refuses leaves no new folder behind.
    if (needs_creating) TRY(MakeShareDir(sh.path));
    if (!cfg.server) cfg.server = ServerConfig{};
    cfg.server->shares.push_back(sh);
    return {};
  }));
  Logf("[agentd] Share {} added: {}", Quote(sh.name), sh.path);
  return Json(nullptr);
}

Result<Json> ShareSet(const std::optional<Json>& payload, ConfigStore& store,
                      const std::vector<std::string>& protected_folders) {
  const Json& p = *TRY(PayloadObject(payload, "a share change"));
  std::string name = DECODE(json::GetString(p, "name"));
  auto path = TRY(OptString(p, "path"));
  auto backup = TRY(OptInt(p, "max_backup_mb"));
  auto versions = TRY(OptInt(p, "max_history_versions"));
  auto history = TRY(OptInt(p, "max_history_mb"));
  bool create_dir = DECODE(json::GetBool(p, "create_dir"));

  // Declared outside the callback because the log line needs the final path.
  ShareConfig sh;
  TRY(store.Update([&](AgentConfig& cfg) -> Result<void> {
    ShareConfig* current = FindShare(cfg, name);
    if (!current) return Fail(NoShare(cfg, name));
    sh = *current;
    bool needs_creating = false;
    // Sending the path unchanged skips the folder rules, so limits can be edited while the share's
    // disk is not mounted.
    if (path && *path != sh.path) {
      TRY(SharePathSafe(*path, protected_folders));
      // Passing the share's own name lets it move into or around its present folder.
      TRY(SharePathFree(cfg, *path, name));
      needs_creating = TRY(ShareDir(*path, create_dir));
      sh.path = *path;
    }
    if (backup) sh.max_backup_mb = *backup;
    if (versions) sh.max_history_versions = *versions;
    if (history) sh.max_history_mb = *history;
    // Judges the merged result, not the payload alone. With 5 versions and 100 MB stored, sending
    // versions 0 by itself is refused; both limits must go to 0 together.
    TRY(ShareLimits(sh));
    if (needs_creating) TRY(MakeShareDir(sh.path));
    *FindShare(cfg, name) = sh;
    return {};
  }));
  Logf("[agentd] Share {} changed: {}", Quote(name), sh.path);
  return Json(nullptr);
}

Result<Json> ShareRemove(const std::optional<Json>& payload, ConfigStore& store) {
  const Json& p = *TRY(PayloadObject(payload, "a share name"));
  std::string name = DECODE(json::GetString(p, "name"));
  TRY(store.Update([&](AgentConfig& cfg) -> Result<void> {
    if (!FindShare(cfg, name)) return Fail(NoShare(cfg, name));
    // FindShare answers null without a server section, so the section exists here and the search
    // below finds its share; erasing at end() would be undefined.
    auto& shares = cfg.server->shares;
    shares.erase(std::find_if(shares.begin(), shares.end(), [&](const ShareConfig& sh) { return sh.name == name; }));
    return {};
  }));
  Logf("[agentd] Share {} removed; its folder is left as it is", Quote(name));
  return Json(nullptr);
}

}  // namespace nv
