/*
 * Keeps accounts, machine bindings and a single release row in SQLite through one connection. Open
 * sets the connection up and brings the schema to version 1 before a Store exists, so the other
 * methods can rely on the tables. They take the mutex, prepare a statement, bind any parameters
 * left to right, step it and copy the columns out before the statement is finalized. Enroll spans
 * several statements that must hold together, so it runs them in one transaction.
 */
#include "store.h"

#include <sqlite3.h>

#include <mutex>

namespace nv::registrar {
namespace {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// One prepared statement with its parameters bound by position.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  // SQLite numbers parameters from 1, hence the increment first; calls must follow the order of
  // the question marks. SQLITE_TRANSIENT has SQLite copy the text, so `v` need not live until
  // Step.
  Stmt& Bind(const std::string& v) {
    sqlite3_bind_text(s_.get(), ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int64_t v) {
    sqlite3_bind_int64(s_.get(), ++n_, v);
    return *this;
  }
  // SQLITE_ROW: true; SQLITE_DONE: false.
  Result<bool> Step() {
    int rc = sqlite3_step(s_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(Errorf("sqlite: {}", sqlite3_errmsg(db_)));
  }
  Result<void> Run() {
    TRY(Step());
    return {};
  }
  // NULL reads as an empty string. The text is fetched before its byte count, since the fetch may
  // convert the value, and copied because SQLite's pointer does not outlast the next step.
  std::string Text(int col) {
    auto* p = sqlite3_column_text(s_.get(), col);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s_.get(), col)) : std::string();
  }
  int64_t Int(int col) { return sqlite3_column_int64(s_.get(), col); }

 private:
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StmtFinalize> s_;
  int n_ = 0;
};

std::string Now() {
  return Rfc3339Nano(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// MachineRow reads these by index, so the two must change together; a query using them must alias
// the tables as m and a.
constexpr const char* kMachineColumns =
    "m.id, m.key_pin, m.account_id, a.email, m.agent_id, m.revoked, m.created, IFNULL(m.last_seen, '')";

Machine MachineRow(Stmt& s) {
  return Machine{s.Int(0), s.Text(1), s.Int(2), s.Text(3), s.Text(4), s.Int(5) != 0, s.Text(6), s.Text(7)};
}

}  // namespace

// The methods here do not lock: the caller holds `mu` or, as in Open, has not shared the store
// yet. `mu` is not recursive, so a method holding it must not call another that locks.
struct Store::Impl {
  std::unique_ptr<sqlite3, DbClose> db;
  std::mutex mu;

  // Compiles the first statement in `sql` only. SQLite keeps its own copy of the text, so the
  // c_str() of a temporary will do.
  Result<Stmt> Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &s, nullptr) != SQLITE_OK)
      return Fail(Errorf("sqlite: {}", sqlite3_errmsg(db.get())));
    return Stmt(db.get(), s);
  }
  Result<void> Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db.get());
      sqlite3_free(err);
      return Fail(Errorf("sqlite: {}", msg));
    }
    return {};
  }
  // A new file reads version 0, gets the tables and becomes 1; the next open reads 1 and changes
  // nothing; a 2 is refused.
  Result<void> Migrate() {
    auto v = TRY(Prepare("PRAGMA user_version"));
    TRY(v.Step());
    int64_t version = v.Int(0);
    if (version < 1) {
      // The tables and the version number commit together, so a failure midway leaves the file at
      // version 0.
      TRY(Exec("BEGIN IMMEDIATE"));
      // `key_pin` is unique across accounts, but the agent index is not unique: a revoked row may
      // keep an agent id that a live one now holds. Enroll, not the schema, keeps two live
      // machines from sharing one.
      auto r = Exec(R"(
        CREATE TABLE accounts(
          id INTEGER PRIMARY KEY,
          email TEXT NOT NULL UNIQUE,
          password_hash TEXT NOT NULL,
          created TEXT NOT NULL);
        CREATE TABLE machines(
          id INTEGER PRIMARY KEY,
          key_pin TEXT NOT NULL UNIQUE,
          account_id INTEGER NOT NULL REFERENCES accounts(id),
          agent_id TEXT NOT NULL,
          revoked INTEGER NOT NULL DEFAULT 0,
          created TEXT NOT NULL,
          last_seen TEXT);
        CREATE INDEX machines_agent ON machines(account_id, agent_id);
        CREATE TABLE release(
          id INTEGER PRIMARY KEY CHECK (id = 1),
          latest TEXT NOT NULL, url TEXT NOT NULL, size INTEGER NOT NULL,
          sha256 TEXT NOT NULL, min_supported TEXT NOT NULL);
        PRAGMA user_version = 1;
      )");
      if (!r) {
        (void)Exec("ROLLBACK");
        return Fail(Wrapf(r.error(), "creating schema: {}"));
      }
      TRY(Exec("COMMIT"));
    } else if (version > 1) {
      return Fail(Errorf("database schema version {} is newer than this program", version));
    }
    return {};
  }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // Owned before `rc` is checked: a failed open can still return a handle, which holds the error
  // text and must be closed.
  impl->db.reset(db);
  if (rc != SQLITE_OK) return Fail(Errorf("opening {}: {}", path, db ? sqlite3_errmsg(db) : "out of memory"));
  sqlite3_busy_timeout(db, 5000);
  // synchronous and foreign_keys last only as long as the connection, so they are set at each open
  // and not in Migrate's one-time step.
  TRY_CTX(impl->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"),
          "opening {}: {}", path);
  TRY_CTX(impl->Migrate(), "opening {}: {}", path);
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Result<void> Store::AddAccount(const std::string& email, const std::string& password_hash) {
  std::lock_guard lk(impl_->mu);
  // The lookup gives a clear message; the UNIQUE constraint still stops a duplicate that another
  // process adds in between.
  auto find = TRY(impl_->Prepare("SELECT 1 FROM accounts WHERE email = ?"));
  if (TRY(find.Bind(email).Step())) return Fail(Errorf("account {} already exists", email));
  auto ins = TRY(impl_->Prepare("INSERT INTO accounts(email, password_hash, created) VALUES(?, ?, ?)"));
  return ins.Bind(email).Bind(password_hash).Bind(Now()).Run();
}

Result<std::optional<Account>> Store::FindAccount(const std::string& email) {
  std::lock_guard lk(impl_->mu);
  auto s = TRY(impl_->Prepare("SELECT id, email, password_hash, created FROM accounts WHERE email = ?"));
  if (!TRY(s.Bind(email).Step())) return std::optional<Account>();
  return std::optional<Account>(Account{s.Int(0), s.Text(1), s.Text(2), s.Text(3)});
}

Result<std::vector<Account>> Store::ListAccounts() {
  std::lock_guard lk(impl_->mu);
  // The hash is not read; the literal in its place keeps `created` at column 3.
  auto s = TRY(impl_->Prepare("SELECT id, email, '', created FROM accounts ORDER BY email"));
  std::vector<Account> out;
  while (TRY(s.Step())) out.push_back(Account{s.Int(0), s.Text(1), {}, s.Text(3)});
  return out;
}

// A revoked machine is returned too, so the caller must look at `revoked`.
Result<std::optional<Machine>> Store::FindMachine(const std::string& key_pin) {
  std::lock_guard lk(impl_->mu);
  auto s = TRY(impl_->Prepare(
      fmt::format("SELECT {} FROM machines m JOIN accounts a ON a.id = m.account_id WHERE m.key_pin = ?",
                  kMachineColumns)
          .c_str()));
  if (!TRY(s.Bind(key_pin).Step())) return std::optional<Machine>();
  return std::optional<Machine>(MachineRow(s));
}

Result<std::vector<Machine>> Store::ListMachines() {
  std::lock_guard lk(impl_->mu);
  auto s = TRY(impl_->Prepare(
      fmt::format("SELECT {} FROM machines m JOIN accounts a ON a.id = m.account_id ORDER BY a.email, m.agent_id, m.id",
                  kMachineColumns)
          .c_str()));
  std::vector<Machine> out;
  while (TRY(s.Step())) out.push_back(MachineRow(s));
  return out;
}

Result<EnrollOutcome> Store::Enroll(int64_t account_id, const std::string& key_pin, const std::string& agent_id,
                                    bool replace) {
  std::lock_guard lk(impl_->mu);
  TRY(impl_->Exec("BEGIN IMMEDIATE"));
  // A lambda, so that early returns and failed TRYs still reach the COMMIT or ROLLBACK below, with
  // the statements already finalized.
  auto body = [&]() -> Result<EnrollOutcome> {
    auto by_key = TRY(impl_->Prepare("SELECT id, account_id, revoked FROM machines WHERE key_pin = ?"));
    std::optional<int64_t> mine;
    if (TRY(by_key.Bind(key_pin).Step())) {
      if (by_key.Int(1) != account_id || by_key.Int(2) != 0) return EnrollOutcome::kKeyRejected;
      mine = by_key.Int(0);
    }
    // The key's own row is left out, so enrolling again under the same agent id is no conflict.
    auto holder = TRY(impl_->Prepare(
        "SELECT id FROM machines WHERE account_id = ? AND agent_id = ? AND revoked = 0 AND key_pin <> ?"));
    // Ids are collected first so that the deletes do not change the table under the running query.
    std::vector<int64_t> holders;
    holder.Bind(account_id).Bind(agent_id).Bind(key_pin);
    while (TRY(holder.Step())) holders.push_back(holder.Int(0));
    if (!holders.empty()) {
      if (!replace) return EnrollOutcome::kAgentIDTaken;
      // Deleted, not revoked: the replaced key is unknown afterwards and can enroll again, while a
      // revoked one stays rejected.
      for (int64_t id : holders) {
        auto del = TRY(impl_->Prepare("DELETE FROM machines WHERE id = ?"));
        TRY(del.Bind(id).Run());
      }
    }
    // A known key keeps its row, id and creation time; enrolled as "a" and then as "b", it leaves
    // "a" free.
    if (mine) {
      auto up = TRY(impl_->Prepare("UPDATE machines SET agent_id = ?, last_seen = ? WHERE id = ?"));
      TRY(up.Bind(agent_id).Bind(Now()).Bind(*mine).Run());
    } else {
      auto ins = TRY(impl_->Prepare(
          "INSERT INTO machines(key_pin, account_id, agent_id, created, last_seen) VALUES(?, ?, ?, ?, ?)"));
      std::string now = Now();
      TRY(ins.Bind(key_pin).Bind(account_id).Bind(agent_id).Bind(now).Bind(now).Run());
    }
    return EnrollOutcome::kEnrolled;
  };
  auto r = body();
  if (r && *r == EnrollOutcome::kEnrolled) {
    TRY(impl_->Exec("COMMIT"));
  } else {
    (void)impl_->Exec("ROLLBACK");
  }
  return r;
}

// An unknown id changes no row and still succeeds.
Result<void> Store::Touch(int64_t machine_id) {
  std::lock_guard lk(impl_->mu);
  auto s = TRY(impl_->Prepare("UPDATE machines SET last_seen = ? WHERE id = ?"));
  return s.Bind(Now()).Bind(machine_id).Run();
}

Result<bool> Store::HasAgent(int64_t account_id, const std::string& agent_id) {
  std::lock_guard lk(impl_->mu);
  auto s = TRY(impl_->Prepare("SELECT 1 FROM machines WHERE account_id = ? AND agent_id = ? AND revoked = 0"));
  return s.Bind(account_id).Bind(agent_id).Step();
}

Result<bool> Store::Revoke(const std::string& email, const std::string& agent_id) {
  std::lock_guard lk(impl_->mu);
  // An unknown email makes the subquery NULL, which equals nothing, so no row changes.
  auto s = TRY(impl_->Prepare(
      "UPDATE machines SET revoked = 1 WHERE revoked = 0 AND agent_id = ? AND "
      "account_id = (SELECT id FROM accounts WHERE email = ?)"));
  TRY(s.Bind(agent_id).Bind(email).Run());
  // The count belongs to the connection's last change, so it is read under the same lock.
  return sqlite3_changes(impl_->db.get()) > 0;
}

Result<std::optional<ReleaseInfo>> Store::GetRelease() {
  std::lock_guard lk(impl_->mu);
  auto s = TRY(impl_->Prepare("SELECT latest, url, size, sha256, min_supported FROM release WHERE id = 1"));
  if (!TRY(s.Step())) return std::optional<ReleaseInfo>();
  return std::optional<ReleaseInfo>(ReleaseInfo{s.Text(0), s.Text(1), s.Int(2), s.Text(3), s.Text(4)});
}

Result<void> Store::SetRelease(const ReleaseInfo& r) {
  std::lock_guard lk(impl_->mu);
  // The fixed id 1 makes a second call replace the whole row.
  auto s = TRY(impl_->Prepare(
      "INSERT OR REPLACE INTO release(id, latest, url, size, sha256, min_supported) VALUES(1, ?, ?, ?, ?, ?)"));
  return s.Bind(r.latest).Bind(r.url).Bind(r.size).Bind(r.sha256).Bind(r.min_supported).Run();
}

Result<void> Store::ClearRelease() {
  std::lock_guard lk(impl_->mu);
  auto s = TRY(impl_->Prepare("DELETE FROM release"));
  return s.Run();
}

}  // namespace nv::registrar
