// Fresh databases for tests: a temporary SQLite file, or a schema (on
// PostgreSQL) or database (on MySQL) of its own on the test servers named by
// ORVO_TEST_PG_DSN and ORVO_TEST_MYSQL_DSN. Dropped again on destruction.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "base/subprocess.h"
#include "sqldb/sqldb.h"

namespace orvo::sqldb::testdb {

class Fresh {
public:
    ~Fresh();
    Dialect dialect() const { return dialect_; }
    // The store's driver name: "sqlite", "postgres" or "mysql".
    std::string driver() const { return std::string(DialectName(dialect_)); }
    const std::string& dsn() const { return dsn_; }
    // The directory of the SQLite file (empty on the servers).
    const std::string& dir() const { return dir_; }

private:
    friend Result<std::unique_ptr<Fresh>> New(Dialect d);
    Dialect dialect_ = Dialect::SQLite;
    std::string dsn_, dir_, name_;
    std::shared_ptr<DB> admin_;
};

// Why the dialect cannot be tested here (its variable is unset), or empty
// when it can. Under CI=true a missing server is a failure, not a skip:
// see base/require_test.h.
std::string Unavailable(Dialect d);

Result<std::unique_ptr<Fresh>> New(Dialect d);

// A PostgreSQL server of a test's own (the shared one must keep serving the
// other tests), in a temporary folder on a free loopback port, that the
// test can stall as SIGSTOP stalls a real server: connections are accepted
// by the kernel and then nothing answers. Run as the postgres user when the
// tests run as root.
class StoppablePG {
public:
    // The server once it answers, or why it cannot run here (no PostgreSQL
    // programs, say).
    static Result<std::unique_ptr<StoppablePG>> Start();
    ~StoppablePG();
    // A database "postgres" the trust-authenticated user postgres owns.
    const std::string& dsn() const { return dsn_; }
    // Every process of the server stops (SIGSTOP), or goes on (SIGCONT).
    void Stop();
    void Resume();

private:
    StoppablePG() = default;
    std::string dir_, dsn_;
    std::unique_ptr<Subprocess> server_;
};

}  // namespace orvo::sqldb::testdb
