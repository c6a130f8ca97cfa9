// The driver seam under the pool: one connection of one dialect.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "sqldb/sqldb.h"

namespace orvo::sqldb::driver {

// How long making sure that the server stopped a statement may take.
inline constexpr Duration kCancelLimit = std::chrono::seconds(5);

// Used by one thread at a time, except Interrupt (see there).
class Conn {
public:
    virtual ~Conn() = default;
    // sql is already rebound for the dialect and its placeholders counted.
    virtual Result<ExecResult> Exec(const std::string& sql, const Args& args) = 0;
    virtual Result<Rows> Query(const std::string& sql, const Args& args) = 0;
    virtual Error Begin() = 0;
    virtual Error Commit() = 0;
    virtual Error Rollback() = 0;
    // Makes a running statement end soon. Called from another thread, only
    // while a statement of this connection runs (the pool sees to that).
    virtual void Interrupt() = 0;
    // After an interrupted statement returned, makes sure the server stops
    // it too, within a few seconds at most. Called on the statement's own
    // thread, outside every lock.
    virtual void CancelOnServer() {}
    // The connection can no longer be used (lost, or interrupted in a way
    // that broke it); the pool drops it.
    virtual bool Broken() const = 0;
    virtual StmtCacheStats StmtCache() const { return {}; }
};

// Connect may run on several threads at once.
class Connector {
public:
    virtual ~Connector() = default;
    virtual Result<std::unique_ptr<Conn>> Connect(const Context& ctx) = 0;
    // Prepared statements each new connection keeps (0: none).
    size_t stmtCacheSize = 256;
};

// pragmas: run on each new connection when the DSN names none of its own.
// readOnly: connections open the file read-only.
Result<std::unique_ptr<Connector>> NewSQLite(std::string_view dsn, const std::vector<std::string>& pragmas = {},
                                             bool readOnly = false);
Result<std::unique_ptr<Connector>> NewPostgres(std::string_view dsn);
Result<std::unique_ptr<Connector>> NewMySQL(std::string_view dsn);

// A DBError with the given fields filled and its text set; one whose codes
// say the database cannot serve now also wraps that kind (see ErrUnavailable).
Error MakeDBError(Dialect d, bool server, std::string text, std::string message, std::string sqlstate = {},
                  unsigned mysqlErrno = 0, int sqliteCode = 0);

// The kind of unavailability e's codes show (ErrUnreachable, ErrDiskFull,
// ErrBusy, ErrReadOnly, ErrIOError), or no error.
Error KindOf(const DBError& e);
// err, also recognised as ErrUnreachable; its text unchanged. For failures
// that carry no code: a connect that failed, a connection that was lost.
Error Unreachable(const Error& err);

}  // namespace orvo::sqldb::driver
