#include "store/sql_store.h"

#include <cctype>
#include <random>

#include "base/quote.h"
#include "sqldb/dsn.h"

namespace orvo::store {

SQLStore::SQLStore(std::shared_ptr<sqldb::DB> root, sqldb::Tx* tx, std::shared_ptr<const secrets::Keyring> kr,
                   std::shared_ptr<clock::Clock> clk)
    : root_(std::move(root)), tx_(tx), kr_(std::move(kr)), clk_(clock::Or(clk)) {}

Time SQLStore::now() const { return clk_->Now().UTC(); }

namespace {

constexpr int kSQLiteReaders = 8;

// A transaction ended for a conflict runs again this often at most, each
// time after a pause that doubles and is jittered, so that the two that
// met do not meet again at once.
constexpr int kTxRetries = 3;
constexpr Duration kTxBackoff = std::chrono::milliseconds(10);

Duration txBackoff(int retry) {
    thread_local std::minstd_rand rnd(std::random_device{}());
    const int64_t d = kTxBackoff.count() << retry;
    return Duration(d / 2 + static_cast<int64_t>(rnd() % static_cast<uint64_t>(d / 2 + 1)));
}

// Read-only connections beside SQLite's one writer, so that reads wait
// neither for each other nor for the poller's writes. Only a database in
// WAL mode lets readers run beside a writer; any other (a memory
// database, a DSN naming another journal) has none, and so has a DSN that
// a read-only connection cannot open: the writer then serves the reads.
std::shared_ptr<sqldb::DB> sqliteReaders(const Context& ctx, sqldb::DB& writer, const std::string& dsn) {
    auto row = writer.QueryRow(ctx, "PRAGMA journal_mode");
    if (!row) return nullptr;
    auto mode = row->Get<std::string>(0);
    if (!mode || *mode != "wal") return nullptr;
    sqldb::Options o;
    o.MaxOpen = kSQLiteReaders;
    o.SQLitePragmas = {"busy_timeout(5000)"};
    o.SQLiteReadOnly = true;
    auto r = sqldb::DB::Open(sqldb::Dialect::SQLite, dsn, o);
    if (!r) return nullptr;
    if ((*r)->Ping(ctx)) {
        (void)(*r)->Close();  // the failed ping is what counts
        return nullptr;
    }
    return *r;
}

std::optional<sqldb::Dialect> dialectOf(std::string_view driver) {
    std::string name;
    for (char c : driver) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "sqlite") return sqldb::Dialect::SQLite;
    if (name == "mysql") return sqldb::Dialect::MySQL;
    if (name == "pg" || name == "postgres" || name == "postgresql") return sqldb::Dialect::Postgres;
    return std::nullopt;
}

}  // namespace

bool DSNHasPassword(std::string_view driver, std::string_view dsn) {
    auto d = dialectOf(driver);
    return d && sqldb::DSNHasPassword(*d, dsn);
}

Result<std::shared_ptr<Store>> Open(const Context& ctx, std::string_view driver, std::string_view dsn,
                                    std::shared_ptr<const secrets::Keyring> keyring,
                                    std::shared_ptr<clock::Clock> clk) {
    auto dialect = dialectOf(driver);
    Result<std::shared_ptr<sqldb::DB>> db = New("store: unsupported driver " + Quote(driver));
    std::string sqliteDSN;
    if (dialect == sqldb::Dialect::SQLite) {
        sqldb::Options o;
        o.MaxOpen = 1;
        o.SQLitePragmas = {"busy_timeout(5000)", "journal_mode(WAL)", "foreign_keys(1)"};
        sqliteDSN = sqldb::SQLitePathOrDSN(dsn);
        db = sqldb::DB::Open(sqldb::Dialect::SQLite, sqliteDSN, o);
    } else if (dialect == sqldb::Dialect::MySQL) {
        // The access layer always reads and writes MySQL times in UTC.
        db = sqldb::DB::Open(sqldb::Dialect::MySQL, dsn);
    } else if (dialect == sqldb::Dialect::Postgres) {
        // Open parses the connection string and returns libpq's error as is.
        db = sqldb::DB::Open(sqldb::Dialect::Postgres, dsn);
    }
    if (!db) return db.error();
    if (auto e = (*db)->Ping(ctx)) {
        (void)(*db)->Close();  // the failed ping is the error to report
        return e;
    }
    auto st = std::make_shared<SQLStore>(*db, nullptr, std::move(keyring), std::move(clk));
    if (!sqliteDSN.empty()) st->setReaders(sqliteReaders(ctx, **db, sqliteDSN));
    return std::shared_ptr<Store>(std::move(st));
}

Error SQLStore::Close() {
    if (readers_) (void)readers_->Close();
    return root_->Close();
}

Error SQLStore::WithTx(const Context& ctx, const TxFunc& fn) {
    // A nested call joins the transaction it runs in: no savepoint, its
    // writes commit or roll back with the outer ones, and the outer call
    // runs it again.
    if (tx_) return fn(*this);
    for (int retry = 0;; ++retry) {
        bool conflict = false;
        Error err = runTx(ctx, fn, conflict);
        if (!conflict || retry == kTxRetries) return err;
        // The pause is between database clients, so in real time; ctx still
        // bounds it, and the conflict is the answer once ctx ends.
        if (ctx.SleepFor(txBackoff(retry))) return err;
    }
}

Error SQLStore::runTx(const Context& ctx, const TxFunc& fn, bool& conflict) {
    auto tx = root_->Begin(ctx);
    if (!tx) return tx.error();
    SQLStore bound(root_, tx->get(), kr_, clk_);
    Error err;
    try {
        err = fn(bound);
    } catch (...) {
        (void)(*tx)->Rollback();
        throw;
    }
    // fn may have gone on past the statement the database cut: what was
    // written after it is not the transaction fn meant to commit.
    if (const Error& c = (*tx)->Conflict()) {
        (void)(*tx)->Rollback();  // the conflict is the error to report
        conflict = true;
        return err && sqldb::Retryable(err) ? err : c;
    }
    if (err) {
        (void)(*tx)->Rollback();  // fn's error is the one to report
        conflict = sqldb::Retryable(err);
        return err;
    }
    Error ce = (*tx)->Commit();
    conflict = sqldb::Retryable(ce);
    return ce;
}

Error SQLStore::withMigrator(const Context& ctx, std::string_view name,
                             const std::function<Error(sqldb::Migrator&)>& fn) {
    if (tx_) return New(fmt::format("store: {} inside a transaction", name));
    auto clk = clk_;
    sqldb::Migrator m(root_, migrations(), [clk] { return clk->Now().UTC(); });
    if (auto e = m.Lock(ctx)) return e;
    Error runErr = fn(m);
    Error unlockErr = m.Unlock(Context::Background());
    return Join({runErr, unlockErr});
}

Error SQLStore::Migrate(const Context& ctx, const sqldb::RunOptions& o) {
    return withMigrator(ctx, "Migrate", [&](sqldb::Migrator& m) { return m.Migrate(ctx, o); });
}

Error SQLStore::Rollback(const Context& ctx, const sqldb::RunOptions& o) {
    return withMigrator(ctx, "Rollback", [&](sqldb::Migrator& m) { return m.Rollback(ctx, o); });
}

Result<int64_t> SQLStore::CountCredentials(const Context& ctx) {
    auto row = db().QueryRow(ctx, "SELECT COUNT(*) FROM snmp_credentials");
    if (!row) return mapErr(row.error());
    return row->Get<int64_t>(0);
}

// ---- declared by the interface and offered by no part of the system ----

Error SQLStore::AckAlert(const Context&, int64_t, std::string, std::string, Time) { return notImplemented("AckAlert"); }
Result<std::vector<Delivery>> SQLStore::ClaimDueDeliveries(const Context&, Time, Duration, int64_t) {
    return notImplemented("ClaimDueDeliveries");
}
Error SQLStore::DeletePendingAlert(const Context&, int64_t) { return notImplemented("DeletePendingAlert"); }
Error SQLStore::EnqueueDelivery(const Context&, const Delivery&) { return notImplemented("EnqueueDelivery"); }
Result<Alert> SQLStore::GetAlert(const Context&, int64_t) { return notImplemented("GetAlert"); }
Result<Delivery> SQLStore::GetDelivery(const Context&, int64_t) { return notImplemented("GetDelivery"); }
Result<Alert> SQLStore::LatestAlertBySeries(const Context&, std::string) {
    return notImplemented("LatestAlertBySeries");
}
Result<std::vector<Alert>> SQLStore::ListActiveAlertStates(const Context&) {
    return notImplemented("ListActiveAlertStates");
}
Result<Paged<Alert>> SQLStore::ListAlerts(const Context&, AlertFilter, Page) { return notImplemented("ListAlerts"); }
Result<std::vector<DeviceParent>> SQLStore::ListChildren(const Context&, int64_t, std::string) {
    return notImplemented("ListChildren");
}
Result<std::vector<SNMPCredential>> SQLStore::ListCredentials(const Context&) {
    return notImplemented("ListCredentials");
}
Result<Paged<Delivery>> SQLStore::ListDeliveries(const Context&, int64_t, Page) {
    return notImplemented("ListDeliveries");
}
Result<std::vector<Delivery>> SQLStore::ListDeliveryAttempts(const Context&, int64_t) {
    return notImplemented("ListDeliveryAttempts");
}
Result<int64_t> SQLStore::PruneAlerts(const Context&, Time) { return notImplemented("PruneAlerts"); }
Error SQLStore::PurgeDevice(const Context&, int64_t) { return notImplemented("PurgeDevice"); }
Error SQLStore::RecordDeliveryAttempt(const Context&, int64_t, DeliveryAttempt) {
    return notImplemented("RecordDeliveryAttempt");
}
Result<int64_t> SQLStore::ReencryptCredentials(const Context&) { return notImplemented("ReencryptCredentials"); }
Error SQLStore::RetireDevice(const Context&, int64_t) { return notImplemented("RetireDevice"); }
Result<Paged<Interface>> SQLStore::SearchInterfaces(const Context&, std::string, bool, Page) {
    return notImplemented("SearchInterfaces");
}
Error SQLStore::UpdateCredential(const Context&, const SNMPCredential&) { return notImplemented("UpdateCredential"); }
Error SQLStore::UpsertAlertState(const Context&, const Alert&) { return notImplemented("UpsertAlertState"); }

}  // namespace orvo::store
