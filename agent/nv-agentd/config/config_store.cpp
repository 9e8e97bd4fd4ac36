/*
 * Keeps the live configuration behind a shared pointer that is swapped whole. Set and Update queue
 * on wmu_, while mu_ is held just for reading or swapping the pointer, so a reader never waits for
 * a writer's disk work.
 */
#include "config/config_store.h"

#include <sys/stat.h>

#include "base/log.h"

namespace nv {

Result<std::unique_ptr<ConfigStore>> ConfigStore::Open(std::string path) {
  std::unique_ptr<ConfigStore> s(new ConfigStore(std::move(path)));
  struct stat st;
  // Only a missing file counts as empty; other stat failures go on to Load.
  if (::stat(s->path_.c_str(), &st) != 0 && errno == ENOENT) {
    Logf("[agentd] No config found in {} — starting with empty config", s->path_);
    return s;
  }
  TRY(s->Load());
  return s;
}

std::shared_ptr<const AgentConfig> ConfigStore::Get() const {
  std::shared_lock lk(mu_);
  return cfg_;
}

Result<void> ConfigStore::Load() {
  auto cfg = TRY(ReadAgentConfig(path_));
  std::unique_lock lk(mu_);
  cfg_ = std::make_shared<const AgentConfig>(std::move(cfg));
  return {};
}

// The caller must hold wmu_.
Result<void> ConfigStore::WriteLocked(AgentConfig config) {
  TRY(WriteAgentConfig(path_, config));
  std::unique_lock lk(mu_);
  cfg_ = std::make_shared<const AgentConfig>(std::move(config));
  return {};
}

Result<void> ConfigStore::Set(AgentConfig config) {
  std::lock_guard w(wmu_);
  return WriteLocked(std::move(config));
}

// `fn` runs under wmu_, so calling Set or Update on this store from it would deadlock.
Result<void> ConfigStore::Update(const std::function<Result<void>(AgentConfig&)>& fn) {
  std::lock_guard w(wmu_);
  AgentConfig copy = *Get();  // a deep copy: the record holds values only
  TRY(fn(copy));
  return WriteLocked(std::move(copy));
}

}  // namespace nv
