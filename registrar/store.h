// The registrar's persistent state in one SQLite file: accounts, machines and
// the announced release. Created and migrated by `Open`. Every statement is
// prepared with bound parameters. Safe to share between threads (one mutex).
//
//   auto store = TRY(Store::Open("/var/lib/nuvela/registrar.db"));
//   TRY(store->AddAccount("a@example.org", hash));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rendezvous/protocol.h"

namespace nv::registrar {

struct Account {
  int64_t id = 0;
  std::string email;  // normalized
  std::string password_hash;  // Argon2id, encoded form
  std::string created;
};

struct Machine {
  int64_t id = 0;
  std::string key_pin;  // SHA-256 of the machine key's SubjectPublicKeyInfo: its identity
  int64_t account_id = 0;
  std::string email;
  std::string agent_id;
  bool revoked = false;
  std::string created;
  std::string last_seen;
};

enum class EnrollOutcome { kEnrolled, kKeyRejected, kAgentIDTaken };

class Store {
 public:
  ~Store();
  static Result<std::unique_ptr<Store>> Open(const std::string& path);

  // Fails when the account exists.
  Result<void> AddAccount(const std::string& email, const std::string& password_hash);
  Result<std::optional<Account>> FindAccount(const std::string& email);
  Result<std::vector<Account>> ListAccounts();

  Result<std::optional<Machine>> FindMachine(const std::string& key_pin);
  Result<std::vector<Machine>> ListMachines();
  // Binds `key_pin` to the account and agent id, in one transaction. A key
  // bound to another account, or revoked, is rejected (the client then makes
  // a fresh one). An agent id held by another live machine of the account is
  // taken over only with `replace`: that machine loses its binding.
  Result<EnrollOutcome> Enroll(int64_t account_id, const std::string& key_pin, const std::string& agent_id,
                               bool replace);
  Result<void> Touch(int64_t machine_id);
  // Whether a live (not revoked) machine of the account holds `agent_id`.
  Result<bool> HasAgent(int64_t account_id, const std::string& agent_id);
  // Marks the live machine holding `agent_id` in the account revoked. False
  // when there is none.
  Result<bool> Revoke(const std::string& email, const std::string& agent_id);

  Result<std::optional<ReleaseInfo>> GetRelease();
  Result<void> SetRelease(const ReleaseInfo& r);
  Result<void> ClearRelease();

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nv::registrar
