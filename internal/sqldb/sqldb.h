// The SQL access layer: one interface over SQLite, PostgreSQL and MySQL
// (MariaDB Connector/C).
//
//   auto db = sqldb::DB::Open(sqldb::Dialect::Postgres, dsn);
//   auto r = (*db)->Query(ctx, "SELECT id, name FROM devices WHERE site = ?", {site});
//   for (auto& row : *r) { int64_t id; std::string name; row.Scan(&id, &name); }
//
// Statements are written with `?` placeholders; they are rewritten per
// dialect ($1, $2... on PostgreSQL). Values always travel as parameters,
// never inside the SQL text. Results are read whole.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "sqldb/value.h"

namespace orvo::sqldb {

enum class Dialect { SQLite, Postgres, MySQL };

// "sqlite", "postgres", "mysql".
std::string_view DialectName(Dialect d);

// "sqldb: no rows in result set": a single-row read found nothing.
extern const Error ErrNoRows;
// "sqldb: database is closed".
extern const Error ErrClosed;
// "sqldb: transaction has already been committed or rolled back".
extern const Error ErrTxDone;
// "sqldb: commit: the transaction was rolled back": PostgreSQL answered a
// COMMIT with ROLLBACK because a statement of the transaction had failed.
extern const Error ErrCommitRolledBack;

// The database cannot serve now, for a cause that passes and is none of the
// caller's doing. Every such error wraps ErrUnavailable and one of the kinds
// below, which the drivers attach by the database's codes (never by its
// wording); the error's text stays the database's own.
extern const Error ErrUnavailable;  // "sqldb: database unavailable"
// "sqldb: database unreachable": no connection could be made (refused,
// timed out, the server starting up or shutting down) or it was lost.
extern const Error ErrUnreachable;
// "sqldb: database disk is full".
extern const Error ErrDiskFull;
// "sqldb: database is busy": a lock held too long, a deadlock or a
// serialisation failure, or no connection slot left on the server.
extern const Error ErrBusy;
// "sqldb: database is read-only": SQLite's files cannot be written (a file
// made immutable, a read-only mount), or the server takes no writes now
// (a standby, read-only mode).
extern const Error ErrReadOnly;
// "sqldb: database I/O error": the operating system refused a read or a
// write of SQLite's files, or could not open them.
extern const Error ErrIOError;
// "sqldb: database file is gone": the SQLite file at the database's path is
// no longer the one it opened (removed or replaced while open); what it
// would write now would be lost, so nothing is written until a restart.
extern const Error ErrFileGone;
// Why err makes the database unavailable, in words that carry no secret
// (never the DSN): "database is busy: database is locked". Empty when err is
// not ErrUnavailable.
std::string UnavailableReason(const Error& err);
// Whether the database ended err's transaction (or, on MySQL's lock wait
// timeout, its statement) for a conflict with another transaction that a
// fresh run from the start may well not meet: a deadlock victim or a
// serialisation failure (PostgreSQL 40P01, 40001; MySQL 1213), or a lock
// waited for too long on MySQL (1205). SQLite's busy wait already waited.
bool Retryable(const Error& err);

// An error reported by the database or its client library. Its text is the
// database's message ("ERROR: ... (SQLSTATE 23505)" on PostgreSQL, "Error
// 1062 (23000): ..." on MySQL, SQLite's own message).
struct DBError : ErrorData {
    Dialect dialect = Dialect::SQLite;
    bool server = false;      // reported by the server (not the client library)
    std::string sqlstate;     // PostgreSQL's SQLSTATE, MySQL's SQL state
    unsigned mysqlErrno = 0;  // MySQL's error number
    int sqliteCode = 0;       // SQLite's extended result code
    std::string message;      // the database's message alone
};

// What one connection's cache of prepared statements has done.
struct StmtCacheStats {
    int64_t Prepared = 0;  // statements prepared to be kept
    int64_t Reused = 0;    // runs of a kept statement
    int64_t Evicted = 0;   // kept statements dropped for room
    int64_t Size = 0;      // statements kept now
};

struct ExecResult {
    int64_t RowsAffected = 0;
    bool RowsAffectedKnown = false;
    int64_t LastInsertID = 0;
    bool LastInsertIDKnown = false;
};

// What runs statements: the database (a pooled connection per call), a
// transaction, or one pinned connection.
class Querier {
public:
    virtual ~Querier() = default;
    virtual Dialect dialect() const = 0;
    virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
    virtual Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;

    // The first row, or ErrNoRows.
    Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Args& args = {});
    // Inserts one row and returns the id the database assigned to idColumn
    // (RETURNING on PostgreSQL, the last insert id elsewhere). sql is an
    // INSERT statement without a RETURNING clause.
    Result<int64_t> InsertID(const Context& ctx, std::string_view sql, const Args& args, std::string_view idColumn);
};

namespace driver {
class Conn;
class Connector;
}  // namespace driver

struct PooledConn;
class DB;

// A transaction. Used by one thread at a time. Destroying an unfinished
// transaction rolls it back. Commit and Rollback are bounded by the context
// given to Begin: once it has ended, Commit fails with its error and
// Rollback drops the connection (which ends the transaction on a server).
class Tx : public Querier {
public:
    ~Tx() override;
    Dialect dialect() const override;
    Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
    Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override;

    Error Commit();
    Error Rollback();
    // The first error of a statement of this transaction that Retryable
    // accepts, kept also when the caller went on past it: the database
    // rolled back the transaction or the statement, so a commit would keep
    // only part of what was written.
    const Error& Conflict() const { return conflict_; }

    // Savepoints (names are [a-z0-9_], chosen by the program, never input).
    Error Savepoint(const Context& ctx, std::string_view name);
    Error RollbackTo(const Context& ctx, std::string_view name);
    Error Release(const Context& ctx, std::string_view name);

private:
    friend class DB;
    Tx(std::shared_ptr<DB> db, std::shared_ptr<PooledConn> c, Context ctx)
        : db_(std::move(db)), c_(std::move(c)), ctx_(std::move(ctx)) {}
    Error finish(std::string_view what);
    std::shared_ptr<DB> db_;
    std::shared_ptr<PooledConn> c_;
    Context ctx_;  // Begin's: bounds Commit and Rollback
    Error conflict_;
};

// One connection taken from the pool until destroyed (session-bound locks
// live on such a connection).
class Conn : public Querier {
public:
    ~Conn() override;
    Dialect dialect() const override;
    Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
    Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override;
    // Returns the connection to the pool (or drops it when discard is set,
    // which ends its session).
    void Close(bool discard = false);
    // This connection's cache of prepared statements, for tests.
    StmtCacheStats StmtCache() const;

private:
    friend class DB;
    Conn(std::shared_ptr<DB> db, std::shared_ptr<PooledConn> c) : db_(std::move(db)), c_(std::move(c)) {}
    std::shared_ptr<DB> db_;
    std::shared_ptr<PooledConn> c_;
};

struct Options {
    // Connections open at most; 0: 1 on SQLite, 10 on the servers.
    int MaxOpen = 0;
    // Idle server connections older than this are closed instead of reused
    // (0: never).
    Duration MaxIdleTime = 5 * kMinute;
    // Prepared statements each connection keeps (0: none). Only data
    // statements that run more than once are kept; on PostgreSQL only those
    // with parameters.
    int StmtCacheSize = 256;
    // SQLite: pragmas ("busy_timeout(5000)") run on every new connection
    // when the DSN names none of its own.
    std::vector<std::string> SQLitePragmas;
    // SQLite: connections that only read (opened read-only), for a pool of
    // readers beside the one writer of a WAL database.
    bool SQLiteReadOnly = false;
};

// The database: a bounded pool of connections. Shared by every thread.
class DB : public Querier, public std::enable_shared_from_this<DB> {
public:
    // Checks the DSN (see open.cpp for the forms each dialect accepts) and
    // makes the pool; connects on first use (see Ping).
    static Result<std::shared_ptr<DB>> Open(Dialect dialect, std::string_view dsn, Options opts = {});

    ~DB() override;
    Dialect dialect() const override { return dialect_; }
    Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
    Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override;

    Error Ping(const Context& ctx);
    Result<std::unique_ptr<Tx>> Begin(const Context& ctx);
    Result<std::unique_ptr<Conn>> Pin(const Context& ctx);
    // Closes idle connections now and the others when they come back.
    Error Close() EXCLUDES(mu_);

    // Connections open (in use or idle), for tests.
    int OpenConnections() const EXCLUDES(mu_);

    struct Impl;

    // After a statement of pc was cut short: tells the server to stop it,
    // on a thread of the DB's own, bounded (driver::kCancelLimit each).
    void cancelOnServer(std::shared_ptr<PooledConn> pc);

private:
    friend class Tx;
    friend class Conn;
    DB(Dialect d, std::unique_ptr<driver::Connector> c, Options o);
    Result<std::shared_ptr<PooledConn>> acquire(const Context& ctx) EXCLUDES(mu_);
    void release(std::shared_ptr<PooledConn> c, bool discard = false) EXCLUDES(mu_);
    void cancelLoop();
    static constexpr size_t kMaxCancels = 64;

    // Set at construction, read without the lock.
    Dialect dialect_;
    std::unique_ptr<driver::Connector> connector_;
    Options opts_;

    mutable Mutex mu_;
    Notifier changed_;  // told whenever idle_, open_ or closed_ changes
    std::vector<std::shared_ptr<PooledConn>> idle_ GUARDED_BY(mu_);
    int open_ GUARDED_BY(mu_) = 0;  // connections open or being opened
    bool closed_ GUARDED_BY(mu_) = false;

    Mutex cmu_;
    CondVar ccv_;  // signalled when cancels_ or cstop_ change
    std::deque<std::shared_ptr<PooledConn>> cancels_ GUARDED_BY(cmu_);
    bool cstop_ GUARDED_BY(cmu_) = false;
    Thread canceller_;  // started (under cmu_) on the first cancel; joined by ~DB
};

// The statement with `?` placeholders rewritten for the dialect, and the
// number of placeholders. A `?` inside a quoted string, a quoted identifier
// or a comment is not a placeholder.
struct Rebound {
    std::string sql;
    int placeholders = 0;
};
Rebound Rebind(Dialect d, std::string_view sql);

}  // namespace orvo::sqldb
