// The fixture of the store tests: every case runs on SQLite, PostgreSQL and
// MariaDB, each on a fresh database of its own.
//
//   class DevicesTest : public StoreTest {
//       void SetUp() override { StoreTest::SetUp(); if (!store_) return; migrate(); }
//   };
//   TEST_P(DevicesTest, ...) { ... }
//   ORVO_STORE_ALL_DIALECTS(DevicesTest);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/assert_test.h"
#include "clock/clock.h"
#include "sqldb/require_test.h"
#include "sqldb/testdb.h"
#include "store/older_builds_test.h"
#include "store/sql_store.h"

namespace orvo::store {

using sqldb::Dialect;
using sqldb::QuoteIdent;

inline Context bg() { return Context::Background(); }

// Tests built on this start from an open store that has no tables of its own yet, since SetUp
// opens but does not migrate; a derived fixture calls migrate(), or migrateFirst() to begin from
// an older schema. The helpers read and write through the store's own database handle with plain
// SQL, so they check what is really in the database. They all need store_ to be set, so a derived
// SetUp must stop when it is null.
class StoreTest : public sqldb::testdb::FreshTest {
protected:
    void SetUp() override {
        FreshTest::SetUp();
        // Without a fresh database there is nothing to open. The return leaves only this SetUp,
        // which is why derived fixtures test store_ again.
        if (!fresh_) return;
        // A fixed start time keeps the times the store takes from this clock the same on every
        // run.
        clk_ = clock::FakeClock::New(Time::FromUnix(1792656000, 123456000));
        auto s = Open(bg(), fresh_->driver(), fresh_->dsn(), nullptr, clk_);
        ASSERT_TRUE(s.ok()) << s.error().message();
        store_ = *s;
    }

    void TearDown() override {
        // The store is closed and released before fresh_, whose driver and DSN it was opened with.
        // The null check covers a SetUp that ended early.
        if (store_) (void)store_->Close();  // teardown
        store_.reset();
        fresh_.reset();
    }

    // The cast is to a reference, so a store of another type throws std::bad_cast instead of
    // yielding null. store_ must not be null here.
    SQLStore& sql() { return dynamic_cast<SQLStore&>(*store_); }
    sqldb::Querier& q() { return sql().db(); }

    // Returns the first column of each row, which must be non-null text. Sorting here rather than
    // in SQL gives the same byte order whatever collation the server uses. A failed query fails
    // the test and yields an empty list.
    std::vector<std::string> strings(const std::string& query, const sqldb::Args& args = {}) {
        auto rows = sql().root().Query(bg(), query, args);
        EXPECT_TRUE(rows.ok()) << query << ": " << rows.error().message();
        std::vector<std::string> out;
        if (!rows.ok()) return out;
        for (const auto& r : *rows) out.push_back(*r.Get<std::string>(0));
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<std::string> tables() {
        switch (d()) {
        case Dialect::SQLite:
            // An underscore in LIKE matches any character, so it is escaped with '!' to be taken
            // literally. The filter drops SQLite's internal tables, such as sqlite_sequence.
            return strings(
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite!_%' ESCAPE '!'");
        case Dialect::Postgres:
            return strings("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()");
        case Dialect::MySQL:
            return strings("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()");
        }
        return {};
    }

    // Only names starting with idx_ are listed, which leaves out the indexes a database creates by
    // itself for primary keys and unique constraints.
    std::vector<std::string> indexes() {
        switch (d()) {
        case Dialect::SQLite:
            return strings("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx!_%' ESCAPE '!'");
        case Dialect::Postgres:
            return strings(
                "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND indexname LIKE "
                "'idx!_%' ESCAPE '!'");
        case Dialect::MySQL:
            // The statistics view has one row per indexed column, so an index over two columns
            // would appear twice without DISTINCT.
            return strings(
                "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = "
                "DATABASE() AND index_name LIKE 'idx!_%' ESCAPE '!'");
        }
        return {};
    }

    // The declared type and default of a column, as the database reports
    // them.
    std::pair<std::string, std::optional<std::string>> column(const std::string& table, const std::string& col) {
        std::string query;
        switch (d()) {
        case Dialect::SQLite: query = "SELECT type, dflt_value FROM pragma_table_info(?) WHERE name = ?"; break;
        case Dialect::Postgres:
            query =
                "SELECT data_type, column_default FROM information_schema.columns WHERE table_schema = "
                "current_schema() AND table_name = ? AND column_name = ?";
            break;
        case Dialect::MySQL:
            // column_type carries the length, as in varchar(64), while the data_type read for
            // PostgreSQL leaves it out, so expected values differ by dialect.
            query =
                "SELECT column_type, column_default FROM information_schema.columns WHERE table_schema = "
                "DATABASE() AND table_name = ? AND column_name = ?";
            break;
        }
        auto row = sql().root().QueryRow(bg(), query, {table, col});
        EXPECT_TRUE(row.ok()) << table << "." << col << ": " << row.error().message();
        std::string type;
        // Stays empty when the database reports NULL, which keeps "no default" apart from a
        // default of empty text.
        std::optional<std::string> dflt;
        if (row.ok()) {
            EXPECT_FALSE(row->Scan(&type, &dflt));
        }
        return {type, dflt};
    }

    // The schema as the database itself describes it: one line per column
    // (type, nullability, default, key) and per index (its columns), sorted.
    std::vector<std::string> catalogue() {
        std::vector<std::string> out;
        // Runs one query and adds one line per row, with the values joined by " | ": a row of
        // devices, slug and NULL becomes "devices | slug | NULL".
        auto lines = [&](const std::string& query, const sqldb::Args& args = {}) {
            auto rows = sql().root().Query(bg(), query, args);
            EXPECT_TRUE(rows.ok()) << query << ": " << rows.error().message();
            if (!rows.ok()) return;
            for (const auto& r : *rows) {
                std::string line;
                for (size_t i = 0; i < r.size(); ++i) {
                    const sqldb::Value& v = r[i];
                    // A boolean is written as 1 or 0. A value of any kind not listed shows only
                    // its type name, so a difference between two such values would not be seen.
                    std::string text = v.IsNull()                              ? "NULL"
                                       : v.kind() == sqldb::Value::Kind::Int   ? std::to_string(v.AsInt())
                                       : v.kind() == sqldb::Value::Kind::Bool  ? std::to_string(v.AsBool())
                                       : v.kind() == sqldb::Value::Kind::Text  ? v.AsText()
                                       : v.kind() == sqldb::Value::Kind::Bytes ? v.AsBytes().data
                                                                               : std::string(v.TypeName());
                    line += (i ? " | " : "") + text;
                }
                out.push_back(line);
            }
        };
        switch (d()) {
        case Dialect::SQLite:
            for (const auto& t : tables()) {
                lines("SELECT ?, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {t, t});
                lines(
                    "SELECT ?, l.name, i.seqno, i.name, l.\"unique\" FROM pragma_index_list(?) l, "
                    "pragma_index_info(l.name) i",
                    {t, t});
                lines("SELECT ?, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?)", {t, t});
            }
            break;
        case Dialect::Postgres:
            lines(
                "SELECT table_name, column_name, data_type, is_nullable, column_default FROM "
                "information_schema.columns WHERE table_schema = current_schema()");
            // indexdef names the table with its schema. Removing the current schema lets
            // catalogues taken in differently named schemas compare equal.
            lines(
                "SELECT tablename, indexname, replace(indexdef, current_schema() || '.', '') FROM pg_indexes "
                "WHERE schemaname = current_schema()");
            lines(
                "SELECT conrelid::regclass::text, conname, pg_get_constraintdef(oid) FROM pg_constraint WHERE "
                "connamespace = current_schema()::regnamespace");
            break;
        case Dialect::MySQL:
            lines(
                "SELECT table_name, column_name, column_type, is_nullable, column_default, column_key FROM "
                "information_schema.columns WHERE table_schema = DATABASE()");
            lines(
                "SELECT table_name, index_name, seq_in_index, column_name, non_unique FROM "
                "information_schema.statistics WHERE table_schema = DATABASE()");
            // key_column_usage also lists primary and unique keys; those have no referenced table,
            // so the last condition leaves just the foreign keys.
            lines(
                "SELECT table_name, constraint_name, column_name, referenced_table_name, referenced_column_name "
                "FROM information_schema.key_column_usage WHERE table_schema = DATABASE() AND "
                "referenced_table_name IS NOT NULL");
            break;
        }
        // The queries have no ORDER BY, so sorting is what makes two catalogues comparable with
        // ==.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Rolls back group after group until the ledger is empty.
    void rollbackAll() {
        // The ledger is read again before each pass. The limit of 10 stops a rollback that removes
        // nothing from looping forever; a schema with more than 10 groups needs a higher limit, or
        // the check below fails.
        for (int i = 0; i < 10 && !ledger().empty(); ++i) ASSERT_OK(store_->Rollback(bg()));
        ASSERT_TRUE(ledger().empty());
    }

    // Reads the applied migrations through a separate Migrator on the store's database. A failed
    // read fails the test and also returns an empty list.
    std::vector<sqldb::AppliedMigration> ledger() {
        sqldb::Migrator m(sql().rootDB(), migrations());
        auto a = m.Applied(bg());
        EXPECT_TRUE(a.ok()) << a.error().message();
        return a.ok() ? *a : std::vector<sqldb::AppliedMigration>{};
    }

    // Applies only the first n migrations, as an older program would have.
    void migrateFirst(size_t n) {
        // A Migrator of its own is used because store_->Migrate would apply the full list.
        sqldb::Migrator m(sql().rootDB(), migrationsOfBuild(n));
        ASSERT_OK(m.Init(bg()));
        ASSERT_OK(m.Migrate(bg()));
    }

    // Writes the row directly to the given querier, so the caller chooses the connection or
    // transaction. Slug "sw1" gets the name "Device sw1"; warnings is a raw Value so that a test
    // can store whatever form it needs, and created is taken as given instead of from clk_.
    Result<int64_t> insertDevice(sqldb::Querier& on, const std::string& slug, Time created, sqldb::Value warnings) {
        return on.InsertID(bg(),
                           "INSERT INTO devices (slug, name, kind, mgmt_ip, profile, site, role, enabled, external_id, "
                           "sys_name, sys_object_id, sys_descr, hw_serial, poll_state, warnings, created_at) VALUES "
                           "(?, ?, 'network', '192.0.2.1', '', 'lab', '', ?, '', '', '', '', '', 'ok', ?, ?)",
                           {slug, "Device " + slug, true, std::move(warnings), created}, "id");
    }

    Result<int64_t> insertGroup(sqldb::Querier& on, const std::string& name) {
        // groups is a reserved word in some SQL dialects, and the quote character differs between
        // them, so the name goes through QuoteIdent.
        return on.InsertID(bg(), "INSERT INTO " + QuoteIdent(d(), "groups") + " (name, kind) VALUES (?, 'site')",
                           {name}, "id");
    }

    int64_t count(const std::string& table) {
        auto row = sql().root().QueryRow(bg(), "SELECT COUNT(*) FROM " + QuoteIdent(d(), table));
        EXPECT_TRUE(row.ok()) << row.error().message();
        // -1 cannot be a real count, so a failed query is not mistaken for an empty table.
        return row.ok() ? *row->Get<int64_t>(0) : -1;
    }

    // Waits, inside the server, until a session lock held by a session that
    // is going away is free, then lets it go again.
    void awaitLockFree() {
        auto db = sqldb::DB::Open(d(), fresh_->dsn());
        ASSERT_TRUE(db.ok());
        // Session locks belong to one connection, so taking and releasing must both run on this
        // pinned one; from a pool, the release could reach a session that does not hold the lock.
        auto c = (*db)->Pin(bg());
        ASSERT_TRUE(c.ok());
        // Any dialect other than PostgreSQL gets the MySQL statements, so this is not for SQLite
        // cases.
        bool pg = d() == Dialect::Postgres;
        // pg_advisory_lock returns void, and IS NULL turns that into an ordinary boolean column;
        // the value itself is not used. The key includes the schema or database name, so tests on
        // other databases do not wait for each other, and the release below must use the same key.
        auto got = (*c)->QueryRow(bg(), pg ? "SELECT pg_advisory_lock(1869771375, hashtext(current_schema())) IS NULL"
                                           : "SELECT GET_LOCK(CONCAT('orvo_migrate.', DATABASE()), 30)");
        ASSERT_TRUE(got.ok()) << got.error().message();
        auto rel = (*c)->Query(bg(), pg ? "SELECT pg_advisory_unlock(1869771375, hashtext(current_schema()))"
                                        : "SELECT RELEASE_LOCK(CONCAT('orvo_migrate.', DATABASE()))");
        ASSERT_TRUE(rel.ok());
    }

    // Applies every migration, as serve does at start.
    void migrate() { ASSERT_OK(store_->Migrate(bg())); }

    // Shared with the store, which received this same object in Open.
    std::shared_ptr<clock::FakeClock> clk_;
    std::shared_ptr<Store> store_;
};

// Use it once per fixture, inside orvo::store, because Dialect is looked up where the macro
// expands. The lambda names each case after its dialect, and GoogleTest requires those names to be
// unique and free of spaces and punctuation.
#define ORVO_STORE_ALL_DIALECTS(Fixture)                                                            \
    INSTANTIATE_TEST_SUITE_P(AllDialects, Fixture,                                                  \
                             ::testing::Values(Dialect::SQLite, Dialect::Postgres, Dialect::MySQL), \
                             [](const auto& info) { return std::string(sqldb::DialectName(info.param)); })

}  // namespace orvo::store
