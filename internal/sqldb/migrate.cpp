/*
 * Applies named migrations in name order and reverts them group by group, recording each in a
 * ledger table. A run takes Lock, which also makes the runner's tables, then calls Migrate or
 * Rollback, then Unlock; those two read the ledger through Applied, refuse names they do not know,
 * and hand one migration at a time to runStep. Where DDL is transactional, step and ledger change
 * commit together; on MySQL the row carries an unfinished mark while its step runs. The lock is a
 * session lock on a pinned connection for the servers and a row naming the process for SQLite.
 */
#include "sqldb/migrate.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "sqldb/schema.h"

namespace orvo::sqldb {

const Error ErrLocked = New("sqldb: the migration lock is held by another run");
const Error ErrDropsRows = New("sqldb: the rollback would drop tables that hold rows");

namespace {

Table ledgerTable() {
    Table t;
    t.name = std::string(kLedgerTable);
    t.columns = {{"id", Type::Serial, true},
                 {"name", Type::Text, true},
                 {"group_id", Type::Integer, true},
                 {"migrated_at", Type::Timestamp, true},
                 {"complete", Type::Bool, true}};
    t.primaryKey = {"id"};
    t.unique = {"name"};
    return t;
}

// Made on all dialects, but rows are written just on SQLite, where the fixed id 1 and the primary
// key allow a single holder.
Table lockTable() {
    Table t;
    t.name = std::string(kLockTable);
    t.columns = {{"id", Type::Integer, true}, {"holder", Type::Text, true}, {"locked_at", Type::Timestamp, true}};
    t.primaryKey = {"id"};
    return t;
}

std::string readFirstLine(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks
// since boot. With the pid it names one process for the life of the boot.
std::string startTime(const std::string& pid) {
    std::string stat = readFirstLine("/proc/" + pid + "/stat");
    // The command name in parentheses may itself hold spaces and ')', so the last ')' counts. In
    // "77 (a) b) S 1" the text after it starts with S, which is field 3.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && (in >> field); ++i) {
        if (i == 22) return field;
    }
    return {};
}

std::string hostName() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

std::map<std::string, std::string> fields(const std::string& holder) {
    std::map<std::string, std::string> m;
    std::istringstream in(holder);
    std::string kv;
    while (in >> kv) {
        auto eq = kv.find('=');
        if (eq != std::string::npos) m[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return m;
}

// SQLite's answer while another connection holds the database lock.
bool busy(const Error& e) {
    auto* d = As<DBError>(e);
    if (!d || d->dialect != Dialect::SQLite) return false;
    int primary = d->sqliteCode & 0xff;
    return primary == 5 || primary == 6;  // SQLITE_BUSY, SQLITE_LOCKED
}

Error lockedError(const Error& cause) {
    return Wrap(fmt::format("migrate: migrations table is already locked ({})", cause.message()), {cause, ErrLocked});
}

// The table name is compared as a value, so it is bound and not quoted. On the servers the search
// stays in the current schema, so a table of the same name elsewhere does not count.
Result<bool> tableExists(const Context& ctx, Querier& q, const std::string& table) {
    std::string query;
    switch (q.dialect()) {
    case Dialect::SQLite: query = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?"; break;
    case Dialect::Postgres:
        query =
            "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = ?";
        break;
    case Dialect::MySQL:
        query = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?";
        break;
    }
    auto row = q.QueryRow(ctx, query, {table});
    if (!row) return row.error();
    auto n = row->Get<int64_t>(0);
    if (!n) return n.error();
    return *n > 0;
}

// A migration this program does not know, named as its ledger row names
// it: one that did not finish keeps its mark, so that this program tells
// what programs before the mark tell.
std::string asStored(const AppliedMigration& a) { return a.complete ? a.name : a.name + std::string(kUnfinishedMark); }

}  // namespace

// LockHolderAlive reads these keys back, so both must change together. The start time tells a
// reused pid apart, the boot id a restarted machine, and the host whether the check can be made
// here at all.
std::string LockHolderSelf() {
    std::string pid = std::to_string(getpid());
    return "pid=" + pid + " start=" + startTime(pid) + " boot=" + readFirstLine("/proc/sys/kernel/random/boot_id") +
           " host=" + hostName();
}

bool LockHolderAlive(const std::string& holder) {
    auto f = fields(holder);
    // Another machine's process cannot be checked from here.
    if (f["host"] != hostName()) return true;
    // Pids and start ticks begin anew at each boot, so they are compared only within the same one.
    if (f["boot"] != readFirstLine("/proc/sys/kernel/random/boot_id")) return false;
    const std::string& pid = f["pid"];
    // The pid becomes part of a /proc path, so just digits go on; a holder without a usable pid
    // counts as gone.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
    std::string st = startTime(pid);
    // Example: a row with pid=77 start=900 is stale once /proc shows 77 started at 1500, or shows
    // no such process.
    return !st.empty() && st == f["start"];
}

Migrator::Migrator(std::shared_ptr<DB> db, std::vector<Migration> migrations, std::function<Time()> now)
    : db_(std::move(db)), migrations_(std::move(migrations)), now_(std::move(now)) {
    if (!now_) now_ = [] { return WallNow().UTC(); };
    // The order is by bytes, so "10" sorts before "9": names need numbers of equal width to run in
    // sequence.
    std::sort(migrations_.begin(), migrations_.end(),
              [](const Migration& a, const Migration& b) { return a.name < b.name; });
}

Migrator::~Migrator() {
    if (lockConn_ || sqliteLocked_) (void)Unlock(Context::Background());  // no one to tell
}

Error Migrator::Init(const Context& ctx) { return createTables(ctx, *db_); }

// Takes a Querier so that SQLite can run it inside the locking transaction. Lock repeats it on
// later runs, so the statements must accept tables that already exist.
Error Migrator::createTables(const Context& ctx, Querier& q) {
    for (const Table& t : {ledgerTable(), lockTable()}) {
        if (auto r = q.Exec(ctx, CreateTableSQL(q.dialect(), t, true)); !r) return r.error();
    }
    return {};
}

Error Migrator::Lock(const Context& ctx) {
    // Locks are not counted: one Unlock gives the lock up, so a second Lock is refused.
    if (lockConn_ || sqliteLocked_) return lockedError(New("this runner holds it already"));
    if (db_->dialect() == Dialect::SQLite) return lockSQLite(ctx);
    // A session lock on a connection of its own: it ends with the session,
    // so a run that dies never leaves it behind.
    auto c = db_->Pin(ctx);
    if (!c) return c.error();
    // Both forms return at once when another session holds the lock. The schema or database name
    // is part of the key, so that runs on different ones can go side by side.
    std::string q = db_->dialect() == Dialect::Postgres
                        ? "SELECT pg_try_advisory_lock(1869771375, hashtext(current_schema()))"
                        : "SELECT GET_LOCK(CONCAT('orvo_migrate.', DATABASE()), 0)";
    auto row = (*c)->QueryRow(ctx, q);
    if (!row) return row.error();
    // GET_LOCK gives 1, 0, or NULL on an error; the optional takes the NULL, which then counts as
    // not locked.
    std::optional<bool> got;
    if (auto e = row->Scan(&got)) return e;
    if (!got.value_or(false)) return lockedError(ErrLocked);
    // Keeping the pinned connection keeps the lock. Statements of the run go through db_, so the
    // pool needs room for a second connection.
    lockConn_ = std::move(*c);
    // The runner's tables are made under the lock: concurrent first runs
    // would otherwise race in the catalogue.
    if (auto e = createTables(ctx, *db_)) {
        (void)Unlock(Context::Background());
        return e;
    }
    return {};
}

Error Migrator::Unlock(const Context& ctx) {
    if (db_->dialect() == Dialect::SQLite) return unlockSQLite(ctx);
    if (!lockConn_) return {};
    std::string q = db_->dialect() == Dialect::Postgres
                        ? "SELECT pg_advisory_unlock(1869771375, hashtext(current_schema()))"
                        : "SELECT RELEASE_LOCK(CONCAT('orvo_migrate.', DATABASE()))";
    // The statement has to run on the session that took the lock. If it fails, the connection is
    // discarded, since back in the pool it could hold the lock on.
    auto r = lockConn_->Query(ctx, q);
    // Ending the session releases the lock whatever the statement did.
    lockConn_->Close(!r.ok());
    lockConn_.reset();
    return r.error();
}

// SQLite has no session lock: the lock is a row naming its holder, taken
// inside a write transaction (SQLite's own database lock) that also makes
// the runner's tables, so concurrent first runs queue on the database lock
// and the later ones find the row.
Error Migrator::lockSQLite(const Context& ctx) {
    holder_ = LockHolderSelf();
    const std::string table = QuoteIdent(Dialect::SQLite, kLockTable);
    auto tx = db_->Begin(ctx);
    if (!tx) {
        if (busy(tx.error())) return lockedError(tx.error());
        return tx.error();
    }
    Tx& t = **tx;
    // Rolls back first, which also undoes tables made in this transaction, and turns a busy
    // database into ErrLocked.
    auto fail = [&](Error e) {
        (void)t.Rollback();
        return busy(e) ? lockedError(e) : e;
    };
    if (auto e = createTables(ctx, t)) return fail(e);
    // Looking and inserting share one transaction, so no other run can get in between. A living
    // holder ends the attempt, a dead one's row is replaced, and no row goes straight to the
    // insert.
    auto row = t.QueryRow(ctx, "SELECT \"holder\" FROM " + table + " WHERE \"id\" = 1");
    if (row) {
        std::string other;
        if (auto e = row->Scan(&other)) return fail(e);
        if (LockHolderAlive(other)) {
            (void)t.Rollback();
            return lockedError(New(fmt::format("held by {}", other)));
        }
        // The holder is gone (its process ended or the machine restarted):
        // its row is stale.
        if (auto del = t.Exec(ctx, "DELETE FROM " + table + " WHERE \"id\" = 1"); !del) return fail(del.error());
    } else if (!Is(row.error(), ErrNoRows)) {
        return fail(row.error());
    }
    auto ins = t.Exec(ctx, "INSERT INTO " + table + " (\"id\", \"holder\", \"locked_at\") VALUES (1, ?, ?)",
                      {holder_, now_()});
    if (!ins) return fail(ins.error());
    if (auto e = t.Commit()) return busy(e) ? lockedError(e) : e;
    sqliteLocked_ = true;
    return {};
}

Error Migrator::unlockSQLite(const Context& ctx) {
    if (!sqliteLocked_) return {};
    // Cleared before the delete, so the destructor does not try again after a failure; a row left
    // behind goes stale when this process ends.
    sqliteLocked_ = false;
    auto r = db_->Exec(ctx,
                       "DELETE FROM " + QuoteIdent(Dialect::SQLite, kLockTable) + " WHERE \"id\" = 1 AND \"holder\" = ?",
                       {holder_});
    return r.error();
}

// Fails when the ledger does not exist yet, so Init or Lock has to come first. Rows come in the
// order they were applied.
Result<std::vector<AppliedMigration>> Migrator::Applied(const Context& ctx) {
    const Dialect d = db_->dialect();
    auto rows = db_->Query(ctx, "SELECT " + QuoteIdent(d, "name") + ", " + QuoteIdent(d, "group_id") + ", " +
                                    QuoteIdent(d, "migrated_at") + ", " + QuoteIdent(d, "complete") + " FROM " +
                                    QuoteIdent(d, kLedgerTable) + " ORDER BY " + QuoteIdent(d, "id"));
    if (!rows) return rows.error();
    std::vector<AppliedMigration> out;
    for (const auto& row : *rows) {
        AppliedMigration a;
        if (auto e = row.Scan(&a.name, &a.group, &a.migratedAt, &a.complete)) return e;
        // The mark alone is enough to make a row unfinished, whatever its column says; callers see
        // the bare name and the flag.
        if (a.name.ends_with(kUnfinishedMark)) {
            a.name.resize(a.name.size() - kUnfinishedMark.size());
            a.complete = false;
        }
        out.push_back(std::move(a));
    }
    return out;
}

// MySQL commits implicitly around DDL statements, so a rollback there would not undo a step.
bool Migrator::transactional() const { return db_->dialect() != Dialect::MySQL; }

// Returns null for an unknown name. Migrate and Rollback reject such names first, so their later
// uses can dereference the result.
const Migration* Migrator::find(const std::string& name) const {
    for (const auto& m : migrations_)
        if (m.name == name) return &m;
    return nullptr;
}

// Runs one step with its ledger change. Where DDL is transactional both go
// in one transaction, so that a crash or a failure leaves the schema as it
// was before the step. Elsewhere the ledger is changed before the step
// (marked unfinished) and after it. The step runs to its end once begun:
// the caller's cancellation is seen between steps, never half way.
Error Migrator::runStep(const Context& ctx, const std::string& before, const Args& beforeArgs,
                        const std::function<Error(const Context&, Querier&)>& step, const std::string& after,
                        const Args& afterArgs, const std::string& what) {
    if (auto e = ctx.Err()) return e;
    const Context run = Context::Background();
    if (transactional()) {
        auto tx = db_->Begin(run);
        if (!tx) return tx.error();
        Tx& t = **tx;
        Error e;
        if (auto r = t.Exec(run, before, beforeArgs); !r) e = r.error();
        if (!e) {
            if (auto se = step(run, t)) e = Errorf("{}: {}", what, se);
        }
        if (!e && !after.empty()) {
            if (auto r = t.Exec(run, after, afterArgs); !r) e = r.error();
        }
        if (e) {
            (void)t.Rollback();
            return e;
        }
        return t.Commit();
    }
    // These statements commit one by one. A failure after this one leaves the marked row, which
    // Migrate refuses and Rollback knows how to revert.
    if (auto r = db_->Exec(run, before, beforeArgs); !r) return r.error();
    if (auto se = step(run, *db_)) return Errorf("{}: {}", what, se);
    if (!after.empty()) {
        if (auto r = db_->Exec(run, after, afterArgs); !r) return r.error();
    }
    return {};
}

Error Migrator::Migrate(const Context& ctx, const RunOptions& o) {
    if (migrations_.empty()) return New("migrate: there are no migrations");
    auto applied = Applied(ctx);
    if (!applied) return applied.error();
    int64_t group = 0;
    for (const auto& a : *applied) {
        group = std::max(group, a.group);
        if (!find(a.name))
            return New(
                fmt::format("migrate: the inventory holds migration {}, which this program does not know: a "
                            "newer orvo has migrated it; run that version instead",
                            asStored(a)));
    }
    for (const auto& a : *applied) {
        if (!a.complete) {
            return New(
                fmt::format("migrate: migration {}_{} did not finish and the schema may be half-built; run "
                            "\"orvo migrate down\" to roll it back before migrating again",
                            a.name, find(a.name)->comment));
        }
    }
    // Pending is what the ledger lacks, wherever it sorts: with 1 and 3 applied and 1, 2, 3 known,
    // 2 runs now.
    std::vector<const Migration*> pending;
    for (const auto& m : migrations_) {
        bool done = std::any_of(applied->begin(), applied->end(), [&](auto& a) { return a.name == m.name; });
        if (!done) pending.push_back(&m);
    }
    if (pending.empty()) return {};
    if (o.begin) {
        std::vector<std::string> names;
        for (const Migration* m : pending) names.push_back(m->name + "_" + m->comment);
        o.begin(names, applied->size());
    }
    // One run forms one group, which Rollback later reverts as a whole: after a highest group of 4
    // these rows get 5, and on an empty ledger 1.
    ++group;
    const Dialect d = db_->dialect();
    const std::string ledger = QuoteIdent(d, kLedgerTable);
    const std::string name = QuoteIdent(d, "name");
    const std::string insert = "INSERT INTO " + ledger + " (" + name + ", " + QuoteIdent(d, "group_id") + ", " +
                               QuoteIdent(d, "migrated_at") + ", " + QuoteIdent(d, "complete") +
                               ") VALUES (?, ?, ?, ?)";
    const std::string complete = "UPDATE " + ledger + " SET " + name + " = ?, " + QuoteIdent(d, "complete") +
                                 " = ? WHERE " + name + " = ?";
    // A failure keeps the migrations before it. If two of three succeed in group 5, the next run
    // gives the third group 6.
    for (const Migration* m : pending) {
        if (auto e = ctx.Err()) return e;
        // Before the ledger row: a program that does not know this
        // migration refuses an inventory whose ledger names it.
        if (m->check) {
            if (auto e = m->check(ctx, *db_)) return Errorf("{}: up: {}", m->name, e);
        }
        const std::string marked = m->name + std::string(kUnfinishedMark);
        const int64_t began = MonoNow();
        // The transactional form writes the final row at once, since it commits with the step. The
        // other inserts the marked name and, after the step, renames it and sets complete.
        Error e = transactional()
                      ? runStep(ctx, insert, {m->name, group, now_(), true}, m->up, {}, {}, m->name + ": up")
                      : runStep(ctx, insert, {marked, group, now_(), false}, m->up, complete, {m->name, true, marked},
                                m->name + ": up");
        if (e) return e;
        if (o.done) o.done(m->name + "_" + m->comment, Duration(MonoNow() - began));
    }
    return {};
}

Result<std::vector<std::string>> Migrator::heldTables(const Context& ctx, const std::vector<AppliedMigration>& latest) {
    std::vector<std::string> held;
    for (const auto& a : latest) {
        for (const auto& t : find(a.name)->dropsTables) {
            auto there = tableExists(ctx, *db_, t);
            if (!there) return there.error();
            // An unfinished migration may not have made its table yet, and counting a missing one
            // would fail.
            if (!*there) continue;
            auto row = db_->QueryRow(ctx, "SELECT COUNT(*) FROM " + QuoteIdent(db_->dialect(), t));
            if (!row) return row.error();
            auto n = row->Get<int64_t>(0);
            if (!n) return n.error();
            if (*n > 0) held.push_back(fmt::format("{} ({} row{})", t, *n, *n == 1 ? "" : "s"));
        }
    }
    return held;
}

// Reverts the highest group and no more: with groups 1, 1, 2 the first call undoes the 2 and the
// next call both 1s.
Error Migrator::Rollback(const Context& ctx, const RunOptions& o) {
    if (migrations_.empty()) return New("migrate: there are no migrations");
    auto applied = Applied(ctx);
    if (!applied) return applied.error();
    if (applied->empty()) return {};
    int64_t group = 0;
    for (const auto& a : *applied) group = std::max(group, a.group);
    std::vector<AppliedMigration> latest;
    for (const auto& a : *applied)
        if (a.group == group) latest.push_back(a);
    // Newest first, because a later migration may build on an earlier one.
    std::sort(latest.begin(), latest.end(), [](auto& a, auto& b) { return a.name > b.name; });
    for (const auto& a : latest)
        if (!find(a.name))
            return New(
                fmt::format("migrate: migration {} is not known to this program: a newer orvo has migrated "
                            "the inventory; roll it back with that version",
                            asStored(a)));
    std::vector<std::string> names;
    for (const auto& a : latest) names.push_back(a.name + "_" + find(a.name)->comment);
    // Checked before any step runs, so a refusal leaves schema and ledger untouched.
    if (!o.dropData) {
        auto held = heldTables(ctx, latest);
        if (!held) return held.error();
        if (!held->empty()) {
            std::string span = names.size() == 1 ? names.front() : names.back() + " to " + names.front();
            return Wrap(fmt::format("migrate: reverting the latest migration group ({}) would drop tables that "
                                    "hold rows: {}; nothing was reverted",
                                    span, fmt::join(*held, ", ")),
                        {ErrDropsRows});
        }
    }
    if (o.begin) o.begin(names, applied->size());
    const Dialect d = db_->dialect();
    const std::string ledger = QuoteIdent(d, kLedgerTable);
    const std::string name = QuoteIdent(d, "name");
    // Applied has stripped the mark, so the stored name can be either form; both are bound.
    const std::string where = " WHERE " + name + " = ? OR " + name + " = ?";
    const std::string remove = "DELETE FROM " + ledger + where;
    const std::string unfinished = "UPDATE " + ledger + " SET " + name + " = ?, " + QuoteIdent(d, "complete") + " = ?" +
                                   where;
    for (const auto& a : latest) {
        const Migration* m = find(a.name);
        const auto& down = !a.complete && m->downUnfinished ? m->downUnfinished : m->down;
        const std::string marked = a.name + std::string(kUnfinishedMark);
        const int64_t began = MonoNow();
        // Without transactional DDL the row is marked unfinished before the
        // step: a step cut short is then reverted leniently next time, and
        // nothing migrates over the half-reverted schema meanwhile.
        Error e = transactional() ? runStep(ctx, remove, {a.name, marked}, down, {}, {}, a.name + ": down")
                                  : runStep(ctx, unfinished, {marked, false, a.name, marked}, down, remove,
                                            {a.name, marked}, a.name + ": down");
        // Migrations reverted so far have lost their rows, so another call goes on with the rest
        // of this group.
        if (e) return e;
        if (o.done) o.done(a.name + "_" + m->comment, Duration(MonoNow() - began));
    }
    return {};
}

}  // namespace orvo::sqldb
