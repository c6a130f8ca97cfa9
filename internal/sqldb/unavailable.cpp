/*
 * Sorts database errors into kinds a caller can act on, whatever the dialect. KindOf picks a kind
 * from the driver error's own code, and gives an empty Error for a code it does not list. The
 * specific kinds wrap ErrUnavailable, so one Is check catches them all, and UnavailableReason
 * turns such an error into text. Retryable stands apart: it reads the codes directly, not the
 * kinds.
 */
#include <sqlite3.h>

#include <string_view>

#include "sqldb/driver.h"
#include "sqldb/sqldb.h"

namespace orvo::sqldb {

// Must stay above the others: objects in one source file are initialised in the order they are
// defined, and those below wrap this one.
const Error ErrUnavailable = New("sqldb: database unavailable");
const Error ErrUnreachable = Wrap("sqldb: database unreachable", {ErrUnavailable});
const Error ErrDiskFull = Wrap("sqldb: database disk is full", {ErrUnavailable});
const Error ErrBusy = Wrap("sqldb: database is busy", {ErrUnavailable});
const Error ErrReadOnly = Wrap("sqldb: database is read-only", {ErrUnavailable});
const Error ErrIOError = Wrap("sqldb: database I/O error", {ErrUnavailable});
const Error ErrFileGone = Wrap("sqldb: database file is gone", {ErrUnavailable});

namespace {

Error sqliteKind(int code) {
    // Extended result codes keep the primary code in their low byte: SQLITE_IOERR_READ is 266, and
    // 266 & 0xff is 10, SQLITE_IOERR.
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrBusy;
    case SQLITE_FULL: return ErrDiskFull;
    case SQLITE_READONLY: return ErrReadOnly;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: return ErrIOError;
    default: return {};
    }
}

Error pgKind(std::string_view state) {
    if (state == "53100") return ErrDiskFull;  // disk_full
    // read_only_sql_transaction: a standby, or default_transaction_read_only
    if (state == "25006") return ErrReadOnly;
    // too_many_connections, lock_not_available, serialization_failure,
    // deadlock_detected
    if (state == "53300" || state == "55P03" || state == "40001" || state == "40P01") return ErrBusy;
    // connection_exception, and the server shutting down, crashed or not yet
    // accepting connections
    if (state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03") return ErrUnreachable;
    return {};
}

Error mysqlKind(unsigned no) {
    switch (no) {
    case 1021:  // ER_DISK_FULL
    case 1114:  // ER_RECORD_FILE_FULL
        return ErrDiskFull;
    case 1290:  // ER_OPTION_PREVENTS_STATEMENT: --read-only
    case 1792:  // ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION
        return ErrReadOnly;
    case 1040:  // ER_CON_COUNT_ERROR
    case 1203:  // ER_TOO_MANY_USER_CONNECTIONS
    case 1205:  // ER_LOCK_WAIT_TIMEOUT
    case 1213:  // ER_LOCK_DEADLOCK
        return ErrBusy;
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1927:  // ER_CONNECTION_KILLED
    case 2002:  // CR_CONNECTION_ERROR
    case 2003:  // CR_CONN_HOST_ERROR
    case 2005:  // CR_UNKNOWN_HOST
    case 2006:  // CR_SERVER_GONE_ERROR
    case 2013:  // CR_SERVER_LOST
    case 2055:  // CR_SERVER_LOST_EXTENDED
    case 4031:  // ER_CLIENT_INTERACTION_TIMEOUT
        return ErrUnreachable;
    default: return {};
    }
}

}  // namespace

std::string UnavailableReason(const Error& err) {
    if (!Is(err, ErrUnavailable)) return {};
    std::string out;
    // The first match names the reason, so the order counts: a busy error that driver::Unreachable
    // has marked matches both kinds and is told as unreachable.
    for (const Error* k : {&ErrUnreachable, &ErrDiskFull, &ErrBusy, &ErrReadOnly, &ErrIOError, &ErrFileGone})
        if (Is(err, *k)) {
            out = k->message().substr(7);  // without "sqldb: "
            break;
        }
    if (out.empty()) out = ErrUnavailable.message().substr(7);
    if (const auto* d = As<DBError>(err); d && !d->message.empty()) {
        // libpq tells each address it tried on a line of its own.
        std::string m = d->message;
        for (size_t at; (at = m.find('\n')) != std::string::npos;) m.replace(at, 1, "; ");
        out += ": " + m;
    }
    return out;
}

// Narrower than ErrBusy: a deadlock or serialization failure on PostgreSQL, a deadlock or lock
// wait timeout on MySQL. Too many connections (53300 or 1040) is busy but not retryable here, and
// an error without a DBError in it gives false.
bool Retryable(const Error& err) {
    const auto* d = As<DBError>(err);
    if (!d) return false;
    switch (d->dialect) {
    case Dialect::SQLite: return false;
    case Dialect::Postgres: return d->sqlstate == "40P01" || d->sqlstate == "40001";
    case Dialect::MySQL: return d->mysqlErrno == 1213 || d->mysqlErrno == 1205;
    }
    return false;
}

namespace driver {

Error KindOf(const DBError& e) {
    switch (e.dialect) {
    case Dialect::SQLite: return sqliteKind(e.sqliteCode);
    case Dialect::Postgres: return pgKind(e.sqlstate);
    case Dialect::MySQL: return mysqlKind(e.mysqlErrno);
    }
    return {};
}

// Adds the mark and keeps both the message and the original error, so As still finds a DBError
// inside. No error stays no error, and one already marked is not wrapped twice.
Error Unreachable(const Error& err) {
    if (!err || Is(err, ErrUnreachable)) return err;
    return Wrap(err.message(), {err, ErrUnreachable});
}

}  // namespace driver

}  // namespace orvo::sqldb
