#include "sqldb/migrate.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "sqldb/schema.h"

namespace orvo::sqldb {

const Error ErrLocked = New("sqldb: the migration lock is held by another run");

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

bool uniqueViolation(const Error& e) {
    auto* d = As<DBError>(e);
    if (!d) return false;
    switch (d->dialect) {
    case Dialect::SQLite: return (d->sqliteCode & 0xff) == 19;  // SQLITE_CONSTRAINT
    case Dialect::Postgres: return d->sqlstate == "23505";
    case Dialect::MySQL: return d->mysqlErrno == 1062;
    }
    return false;
}

Error lockedError(const Error& cause) {
    return Wrap(fmt::format("migrate: migrations table is already locked ({})", cause.message()), {cause, ErrLocked});
}

}  // namespace

std::string LockHolderSelf() {
    std::string pid = std::to_string(getpid());
    return "pid=" + pid + " start=" + startTime(pid) + " boot=" + readFirstLine("/proc/sys/kernel/random/boot_id") +
           " host=" + hostName();
}

bool LockHolderAlive(const std::string& holder) {
    auto f = fields(holder);
    // Another machine's process cannot be checked from here.
    if (f["host"] != hostName()) return true;
    if (f["boot"] != readFirstLine("/proc/sys/kernel/random/boot_id")) return false;
    const std::string& pid = f["pid"];
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
    std::string st = startTime(pid);
    return !st.empty() && st == f["start"];
}

Migrator::Migrator(std::shared_ptr<DB> db, std::vector<Migration> migrations, std::function<Time()> now)
    : db_(std::move(db)), migrations_(std::move(migrations)), now_(std::move(now)) {
    if (!now_) now_ = [] { return WallNow().UTC(); };
    std::sort(migrations_.begin(), migrations_.end(),
              [](const Migration& a, const Migration& b) { return a.name < b.name; });
}

Migrator::~Migrator() {
    if (lockConn_ || sqliteLocked_) Unlock(Context::Background());
}

Error Migrator::Init(const Context& ctx) {
    for (const Table& t : {ledgerTable(), lockTable()}) {
        if (auto r = db_->Exec(ctx, CreateTableSQL(db_->dialect(), t, true)); !r) return r.error();
    }
    return {};
}

Error Migrator::Lock(const Context& ctx) {
    if (lockConn_ || sqliteLocked_) return lockedError(New("this runner holds it already"));
    if (db_->dialect() == Dialect::SQLite) return lockSQLite(ctx);
    // A session lock on a connection of its own: it ends with the session,
    // so a run that dies never leaves it behind.
    auto c = db_->Pin(ctx);
    if (!c) return c.error();
    std::string q = db_->dialect() == Dialect::Postgres
                        ? "SELECT pg_try_advisory_lock(1869771375, hashtext(current_schema()))"
                        : "SELECT GET_LOCK(CONCAT('orvo_migrate.', DATABASE()), 0)";
    auto row = (*c)->QueryRow(ctx, q);
    if (!row) return row.error();
    std::optional<bool> got;
    if (auto e = row->Scan(&got)) return e;
    if (!got.value_or(false)) return lockedError(ErrLocked);
    lockConn_ = std::move(*c);
    return {};
}

Error Migrator::Unlock(const Context& ctx) {
    if (db_->dialect() == Dialect::SQLite) return unlockSQLite(ctx);
    if (!lockConn_) return {};
    std::string q = db_->dialect() == Dialect::Postgres
                        ? "SELECT pg_advisory_unlock(1869771375, hashtext(current_schema()))"
                        : "SELECT RELEASE_LOCK(CONCAT('orvo_migrate.', DATABASE()))";
    auto r = lockConn_->Query(ctx, q);
    // Ending the session releases the lock whatever the statement did.
    lockConn_->Close(!r.ok());
    lockConn_.reset();
    return r.error();
}

Error Migrator::lockSQLite(const Context& ctx) {
    holder_ = LockHolderSelf();
    std::string ins = "INSERT INTO " + QuoteIdent(Dialect::SQLite, kLockTable) +
                      " (\"id\", \"holder\", \"locked_at\") VALUES (1, ?, ?)";
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = db_->Exec(ctx, ins, {holder_, now_()});
        if (r) {
            sqliteLocked_ = true;
            return {};
        }
        if (!uniqueViolation(r.error())) return r.error();
        auto row = db_->QueryRow(ctx, "SELECT \"holder\" FROM " + QuoteIdent(Dialect::SQLite, kLockTable) +
                                          " WHERE \"id\" = 1");
        if (!row) {
            if (Is(row.error(), ErrNoRows)) continue;  // released meanwhile
            return row.error();
        }
        std::string other;
        if (auto e = row->Scan(&other)) return e;
        if (attempt > 0 || LockHolderAlive(other)) return lockedError(r.error());
        // The holder is gone (its process ended or the machine restarted):
        // its row is stale.
        auto del = db_->Exec(ctx, "DELETE FROM " + QuoteIdent(Dialect::SQLite, kLockTable) +
                                      " WHERE \"id\" = 1 AND \"holder\" = ?",
                             {other});
        if (!del) return del.error();
    }
    return lockedError(ErrLocked);
}

Error Migrator::unlockSQLite(const Context& ctx) {
    if (!sqliteLocked_) return {};
    sqliteLocked_ = false;
    auto r = db_->Exec(ctx, "DELETE FROM " + QuoteIdent(Dialect::SQLite, kLockTable) +
                                " WHERE \"id\" = 1 AND \"holder\" = ?",
                       {holder_});
    return r.error();
}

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
        out.push_back(std::move(a));
    }
    return out;
}

Error Migrator::Migrate(const Context& ctx) {
    if (migrations_.empty()) return New("migrate: there are no migrations");
    auto applied = Applied(ctx);
    if (!applied) return applied.error();
    int64_t group = 0;
    for (const auto& a : *applied) {
        group = std::max(group, a.group);
        if (!a.complete) {
            std::string name = a.name;
            for (const auto& m : migrations_)
                if (m.name == a.name) name += "_" + m.comment;
            return New(fmt::format("migrate: migration {} did not finish and the schema may be half-built; run "
                                   "\"orvo migrate down\" to roll it back before migrating again",
                                   name));
        }
    }
    std::vector<const Migration*> pending;
    for (const auto& m : migrations_) {
        bool done = std::any_of(applied->begin(), applied->end(), [&](auto& a) { return a.name == m.name; });
        if (!done) pending.push_back(&m);
    }
    if (pending.empty()) return {};
    ++group;
    const Dialect d = db_->dialect();
    const std::string ledger = QuoteIdent(d, kLedgerTable);
    for (const Migration* m : pending) {
        // Entered before its up step, so that Rollback can revert a step
        // that failed half-way; complete marks a finished one.
        auto ins = db_->Exec(ctx,
                             "INSERT INTO " + ledger + " (" + QuoteIdent(d, "name") + ", " + QuoteIdent(d, "group_id") +
                                 ", " + QuoteIdent(d, "migrated_at") + ", " + QuoteIdent(d, "complete") +
                                 ") VALUES (?, ?, ?, ?)",
                             {m->name, group, now_(), false});
        if (!ins) return ins.error();
        if (auto e = m->up(ctx, *db_)) return Errorf("{}: up: {}", m->name, e);
        auto done = db_->Exec(ctx, "UPDATE " + ledger + " SET " + QuoteIdent(d, "complete") + " = ? WHERE " +
                                       QuoteIdent(d, "name") + " = ?",
                              {true, m->name});
        if (!done) return done.error();
    }
    return {};
}

Error Migrator::Rollback(const Context& ctx) {
    if (migrations_.empty()) return New("migrate: there are no migrations");
    auto applied = Applied(ctx);
    if (!applied) return applied.error();
    if (applied->empty()) return {};
    int64_t group = 0;
    for (const auto& a : *applied) group = std::max(group, a.group);
    std::vector<AppliedMigration> latest;
    for (const auto& a : *applied)
        if (a.group == group) latest.push_back(a);
    std::sort(latest.begin(), latest.end(), [](auto& a, auto& b) { return a.name > b.name; });
    const Dialect d = db_->dialect();
    const std::string ledger = QuoteIdent(d, kLedgerTable);
    const std::string where = " WHERE " + QuoteIdent(d, "name") + " = ?";
    for (const auto& a : latest) {
        auto it = std::find_if(migrations_.begin(), migrations_.end(), [&](auto& m) { return m.name == a.name; });
        if (it == migrations_.end())
            return New(fmt::format("migrate: migration {} is not known to this program", a.name));
        const auto& down = !a.complete && it->downUnfinished ? it->downUnfinished : it->down;
        if (auto e = down(ctx, *db_)) {
            // Half reverted: kept, and reverted as unfinished next time.
            auto mark = db_->Exec(ctx, "UPDATE " + ledger + " SET " + QuoteIdent(d, "complete") + " = ?" + where,
                                  {false, a.name});
            return Join({Errorf("{}: down: {}", a.name, e), mark.error()});
        }
        auto del = db_->Exec(ctx, "DELETE FROM " + ledger + where, {a.name});
        if (!del) return del.error();
    }
    return {};
}

}  // namespace orvo::sqldb
