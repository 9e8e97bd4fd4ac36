// The single owner of the live configuration.
//
// Readers take an immutable snapshot (`Get`); writers go through `Update` or
// `Set`, which write the file first and swap the new record in only once the
// file is on disk, so the file and the memory never disagree and two
// commands never lose each other's change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/agentconfig.h"
#include "base/error.h"

namespace nv {

class ConfigStore {
 public:
  // A missing file starts an empty configuration (and logs it); an
  // unreadable one is the reader's error.
  static Result<std::unique_ptr<ConfigStore>> Open(std::string path);

  // The current record; never changed in place, safe to keep.
  std::shared_ptr<const AgentConfig> Get() const;
  // Replaces the whole record.
  Result<void> Set(AgentConfig config);
  // Runs `fn` on a copy of the current record; when it succeeds the copy is
  // written and swapped in. A failure of `fn` or of the write changes nothing.
  Result<void> Update(const std::function<Result<void>(AgentConfig&)>& fn);
  // Re-reads the file.
  Result<void> Load();

  const std::string& path() const { return path_; }

 private:
  explicit ConfigStore(std::string path) : path_(std::move(path)), cfg_(std::make_shared<AgentConfig>()) {}
  Result<void> WriteLocked(AgentConfig config);

  std::string path_;
  mutable std::shared_mutex mu_;  // guards cfg_
  std::mutex wmu_;                // serialises writers
  std::shared_ptr<const AgentConfig> cfg_;
};

}  // namespace nv
