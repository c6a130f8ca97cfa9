// Connection strings of the three dialects (the forms are listed at the top
// of open.cpp).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace orvo::sqldb {

// A MySQL DSN: [user[:password]@][net[(addr)]]/dbname[?param=value&...].
struct MySQLConfig {
    std::string user;
    std::string password;
    std::string net = "tcp";  // "tcp" or "unix"
    std::string addr;         // host:port, [v6]:port, or a socket path
    std::string dbname;
    std::vector<std::pair<std::string, std::string>> params;  // in DSN order

    // The value of a parameter ("" when absent) and setting one (replacing
    // an earlier value).
    std::string Param(std::string_view name) const;
    bool HasParam(std::string_view name) const;
    void SetParam(std::string_view name, std::string value);
    // The DSN text again.
    std::string FormatDSN() const;
};

Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn);

// Checks a PostgreSQL connection string (URL or key=value) with libpq's own
// parser; the error is libpq's message.
Error ParsePGDSN(std::string_view dsn);

// Whether the DSN spells out a password (one that does not parse has none
// to show).
enum class Dialect;
bool DSNHasPassword(Dialect d, std::string_view dsn);

// A SQLite DSN: a path, or a file: URI with query parameters. The pragmas
// are the `_pragma=name(value)` parameters in order.
struct SQLiteConfig {
    std::string filename;  // what sqlite3_open_v2 gets
    std::string path;      // the file it names, for messages
    bool uri = false;
    std::vector<std::string> pragmas;  // "busy_timeout(5000)"
    std::string txlock = "immediate";  // BEGIN IMMEDIATE/DEFERRED/EXCLUSIVE
    std::string mode;                  // a file: URI's mode parameter ("ro", "memory", ...)
};

Result<SQLiteConfig> ParseSQLiteDSN(std::string_view dsn);
// A pragma as _pragma= takes it: name(value) of letters, digits and '_'.
bool ValidPragma(std::string_view p);

// A DSN naming the file at path, whatever characters the path holds.
std::string SQLiteFileDSN(std::string_view path);
// text itself when it is a file: URI or sets a _pragma, else the DSN of
// the file it names as it stands ('?', '#' and '%' included): what an
// operator's database setting means.
std::string SQLitePathOrDSN(std::string_view text);

}  // namespace orvo::sqldb

namespace orvo::sqldb {

// text with the password of every connection string in it replaced by
// "xxxxx": URL user info (scheme://user:password@), MySQL's
// user:password@tcp(...)/, and password=... in key=value and query form.
// For messages and logs, which may quote a connection string whole.
std::string RedactDSNs(std::string_view text);

}  // namespace orvo::sqldb
