// The migration runner: an ordered registry of reversible migrations, a
// ledger of the applied ones in groups, and a lock that lets one run at a
// time and never outlives the process holding it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "sqldb/sqldb.h"

namespace orvo::sqldb {

struct Migration {
    std::string name;     // 14 digits; migrations apply in ascending order
    std::string comment;  // a short lower-case word
    // Each step runs on the database itself, never inside a transaction.
    std::function<Error(const Context&, DB&)> up;
    std::function<Error(const Context&, DB&)> down;
    // Reverts a migration whose up step did not finish, skipping what that
    // step never made. Empty: down serves for it too.
    std::function<Error(const Context&, DB&)> downUnfinished = {};
};

// One row of the ledger.
struct AppliedMigration {
    std::string name;
    int64_t group = 0;
    Time migratedAt;
    bool complete = false;  // false: entered, but its up step did not finish
};

// The ledger and lock tables.
inline constexpr std::string_view kLedgerTable = "orvo_migrations";
inline constexpr std::string_view kLockTable = "orvo_migration_locks";

// "migrate: migrations table is already locked (%w)" wraps this sentinel
// (among the database's own error when there is one).
extern const Error ErrLocked;

class Migrator {
public:
    // now stamps ledger rows (the wall clock when empty).
    Migrator(std::shared_ptr<DB> db, std::vector<Migration> migrations, std::function<Time()> now = {});
    ~Migrator();

    // Creates the ledger and lock tables when missing.
    Error Init(const Context& ctx);
    // Takes the lock without waiting; fails with "migrate: migrations table
    // is already locked (%w)" while another run holds it.
    Error Lock(const Context& ctx);
    Error Unlock(const Context& ctx);

    // Applies every pending migration as one new group. Refuses to run while
    // the ledger holds a migration whose up step did not finish.
    Error Migrate(const Context& ctx);
    // Reverts the migrations of the latest group, last first. A migration
    // leaves the ledger only once its down step succeeded; one whose down
    // step failed stays, marked unfinished, so that the next Rollback can
    // finish the job and Migrate refuses until then.
    Error Rollback(const Context& ctx);

    Result<std::vector<AppliedMigration>> Applied(const Context& ctx);

private:
    Error lockSQLite(const Context& ctx);
    Error unlockSQLite(const Context& ctx);

    std::shared_ptr<DB> db_;
    std::vector<Migration> migrations_;
    std::function<Time()> now_;
    std::unique_ptr<Conn> lockConn_;  // the servers' session lock lives here
    bool sqliteLocked_ = false;
    std::string holder_;
};

// The text that names this process as the SQLite lock holder, and whether a
// holder text names a process that still runs. Exposed for tests.
std::string LockHolderSelf();
bool LockHolderAlive(const std::string& holder);

}  // namespace orvo::sqldb
