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
    // Where DDL is transactional (SQLite, PostgreSQL) a step runs inside
    // the transaction that also changes its ledger row; on MySQL it runs on
    // the database itself.
    std::function<Error(const Context&, Querier&)> up;
    std::function<Error(const Context&, Querier&)> down;
    // Reverts a migration whose up or down step did not finish (MySQL
    // only), skipping what is not there. Empty: down serves for it too.
    std::function<Error(const Context&, Querier&)> downUnfinished = {};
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

// Used by one thread at a time; it holds no lock of its own.
class Migrator {
public:
    // now stamps ledger rows (the wall clock when empty).
    Migrator(std::shared_ptr<DB> db, std::vector<Migration> migrations, std::function<Time()> now = {});
    ~Migrator();

    // Creates the ledger and lock tables when missing, without the lock
    // (Lock does it under the lock).
    Error Init(const Context& ctx);
    // Takes the lock without waiting and then makes the ledger and lock
    // tables when missing; fails with "migrate: migrations table is already
    // locked (%w)" while another run holds it (on SQLite also while another
    // connection keeps the database locked beyond the busy time-out).
    Error Lock(const Context& ctx);
    Error Unlock(const Context& ctx);

    // Applies every pending migration as one new group. Refuses to run while
    // the ledger holds a migration this program does not know (a newer
    // program migrated the database) or, on MySQL, one whose step did not
    // finish. A cancelled ctx stops the run between steps; a step once
    // begun runs to its end. done (when given) receives each migration
    // applied, as "name_comment", in order, also when a later one fails.
    Error Migrate(const Context& ctx, std::vector<std::string>* done = nullptr);
    // Reverts the migrations of the latest group, last first. On SQLite and
    // PostgreSQL a step and its ledger change commit together, so a failed
    // or interrupted step leaves the migration applied and whole. On MySQL
    // the ledger row is marked unfinished before the down step and removed
    // after it, so that a step cut short is finished by the next Rollback
    // and Migrate refuses until then. Cancellation as for Migrate. done as
    // for Migrate, with the migrations reverted; it stays empty when the
    // ledger holds none.
    Error Rollback(const Context& ctx, std::vector<std::string>* done = nullptr);

    Result<std::vector<AppliedMigration>> Applied(const Context& ctx);

private:
    Error createTables(const Context& ctx, Querier& q);
    bool transactional() const;
    const Migration* find(const std::string& name) const;
    Error runStep(const Context& ctx, const std::string& before, const Args& beforeArgs,
                  const std::function<Error(const Context&, Querier&)>& step, const std::string& after,
                  const Args& afterArgs, const std::string& what);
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
