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
    // The tables whose rows the down step drops with them (not those it
    // rebuilds from others, such as an index kept in a table).
    std::vector<std::string> dropsTables = {};
    // Reads the rows before the up step changes anything, and fails when
    // the step could not take them: the run then stops with nothing of this
    // migration written, not even its ledger row. Empty: nothing to check.
    std::function<Error(const Context&, Querier&)> check = {};
};

// What a run tells as it goes, and what a rollback may do.
struct RunOptions {
    // Rollback only: revert also when a down step drops tables that hold
    // rows. Otherwise such a rollback fails with ErrDropsRows, changing
    // nothing.
    bool dropData = false;
    // Called once before the first step: the migrations about to run, as
    // "name_comment" in the order they run, and how many the ledger held.
    std::function<void(const std::vector<std::string>& names, size_t inLedger)> begin = {};
    // Called after each step that succeeded, with its "name_comment" and the
    // time it took, also when a later one then fails.
    std::function<void(const std::string& name, Duration took)> done = {};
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
// A rollback refused because it would drop tables that hold rows; the
// error names each with its row count.
extern const Error ErrDropsRows;

// What the ledger row of a migration whose step is under way carries after
// the name, where DDL commits statement by statement (MySQL): a program
// that does not know the migration prints the name as it stands, and so
// tells its operator that it did not finish and the way back.
inline constexpr std::string_view kUnfinishedMark =
    " (did not finish; revert it with orvo migrate down of the newer orvo)";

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
    // finish. A migration's check runs before its ledger row is written. A
    // cancelled ctx stops the run between steps; a step once begun runs to
    // its end. On MySQL the row of a step under way is marked unfinished
    // (kUnfinishedMark) until the step has ended.
    Error Migrate(const Context& ctx, const RunOptions& o = {});
    // Reverts the migrations of the latest group, last first. Unless
    // o.dropData, fails first with ErrDropsRows when a down step would drop
    // tables that hold rows. On SQLite and PostgreSQL a step and its ledger
    // change commit together, so a failed or interrupted step leaves the
    // migration applied and whole. On MySQL the ledger row is marked
    // unfinished before the down step and removed after it, so that a step
    // cut short is finished by the next Rollback and Migrate refuses until
    // then. Cancellation as for Migrate. With an empty ledger it does
    // nothing (o.begin is not called).
    Error Rollback(const Context& ctx, const RunOptions& o = {});

    Result<std::vector<AppliedMigration>> Applied(const Context& ctx);

private:
    Error createTables(const Context& ctx, Querier& q);
    bool transactional() const;
    const Migration* find(const std::string& name) const;
    Error runStep(const Context& ctx, const std::string& before, const Args& beforeArgs,
                  const std::function<Error(const Context&, Querier&)>& step, const std::string& after,
                  const Args& afterArgs, const std::string& what);
    // The tables of these migrations' down steps that hold rows, each as
    // "table (N rows)", in the order the steps drop them.
    Result<std::vector<std::string>> heldTables(const Context& ctx, const std::vector<AppliedMigration>& latest);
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
