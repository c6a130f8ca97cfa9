/*
 * Tests the statement cache first by itself, with integers as handles and a list of those
 * released, and then through real connections to SQLite, PostgreSQL and MySQL. The database tests
 * share a fixture that makes the table and opens pools of one connection, so that successive calls
 * meet the same cache and its counters can be predicted. Since a text is prepared on its second
 * run, the tests repeat a statement before they expect it to be kept. Pools opened with a cache
 * size of 0 serve as the yardstick, or as the outsider that changes the schema.
 */
#include "sqldb/stmt_cache.h"

#include <gtest/gtest.h>

#include <ostream>

#include "base/float.h"
#include "base/quote.h"

#include "sqldb/schema.h"
#include "sqldb/require_test.h"
#include "sqldb/testdb.h"

namespace orvo::sqldb {

// Values as failures print them.
void PrintTo(const Value& v, std::ostream* os) {
    // googletest finds this overload through its argument's namespace, so it must stay outside the
    // unnamed namespace below. Texts are quoted and byte strings marked, which keeps an empty
    // text, empty bytes and NULL apart in a failure message.
    switch (v.kind()) {
    case Value::Kind::Null: *os << "NULL"; return;
    case Value::Kind::Int: *os << v.AsInt(); return;
    case Value::Kind::Real: *os << FormatFloatG(v.AsReal()); return;
    case Value::Kind::Text: *os << Quote(v.AsText()); return;
    case Value::Kind::Bytes: *os << "bytes " << Quote(v.AsBytes().data); return;
    case Value::Kind::Bool: *os << (v.AsBool() ? "true" : "false"); return;
    case Value::Kind::Time: *os << FormatRFC3339(v.AsTime()); return;
    }
}

namespace {

Context bg() { return Context::Background(); }

template <class T>
Result<T> ScanAs(const Value& v) {
    // Converts to the type the test asks for, whatever kind the database returned: SQLite hands a
    // stored true back as the integer 1, which Get would see as an integer.
    T t{};
    if (auto e = ScanValue(v, &t)) return e;
    return t;
}

TEST(StatementCache, KeepsRepeatedTextsAndEvictsTheLeastRecentlyUsed) {
    std::vector<int> released;
    driver::StatementCache<int> c(2, [&](int& h) { released.push_back(h); });
    // Prepares what Use asks for, as a driver does; returns the handle run.
    int next = 0;
    // Takes the same steps as a driver: a new key yields -1 and stays unprepared, a known but
    // unprepared one gets the next number as its handle, and a ready one returns the handle it
    // has.
    auto run = [&](std::string_view key) {
        auto [e, fresh] = c.Use(key);
        if (fresh) return -1;  // run once, not kept
        if (!e->ready) c.Ready(e, ++next);
        return e->handle;
    };
    EXPECT_EQ(run("a"), -1);
    EXPECT_EQ(run("a"), 1);
    EXPECT_EQ(run("a"), 1);
    EXPECT_EQ(run("b"), -1);
    EXPECT_EQ(run("b"), 2);
    EXPECT_EQ(run("a"), 1);   // a is now the most recent
    EXPECT_EQ(run("c"), -1);  // evicts b
    EXPECT_EQ(released, std::vector<int>{2});
    EXPECT_EQ(run("a"), 1);
    EXPECT_EQ(run("b"), -1);  // forgotten: seen anew; evicts c, which held nothing
    EXPECT_EQ(released, std::vector<int>{2});
    auto s = c.stats();
    // Reused counts the third run of a and its runs after b and after c. Evicted leaves out c,
    // which was never prepared, and Size leaves out b, which has an entry but no handle yet.
    EXPECT_EQ(s.Prepared, 2);
    EXPECT_EQ(s.Reused, 3);
    EXPECT_EQ(s.Evicted, 1);
    EXPECT_EQ(s.Size, 1);

    // Dropping a releases handle 1; dropping an unknown key does nothing. The next two runs of a
    // start over, so it gets handle 3 and not its old one.
    c.Drop("a");
    c.Drop("missing");
    EXPECT_EQ(released, (std::vector<int>{2, 1}));
    EXPECT_EQ(c.stats().Size, 0);
    EXPECT_EQ(run("a"), -1);
    EXPECT_EQ(run("a"), 3);
    c.Clear();
    // Only 3 is added: the entry for b was still waiting for its second run, so Clear has nothing
    // to release for it.
    EXPECT_EQ(released, (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(run("a"), -1);
}

TEST(StatementCache, KeepsOnlyDataStatements) {
    struct Case {
        const char* sql;
        bool keep;
    } cases[] = {
        {"SELECT 1", true},
        {"  select * from t", true},
        {"(SELECT 1) UNION (SELECT 2)", true},
        {"INSERT INTO t VALUES (?)", true},
        {"Update t SET a = ?", true},
        {"DELETE FROM t", true},
        {"REPLACE INTO t VALUES (?)", true},
        {"WITH x AS (SELECT 1) SELECT * FROM x", true},
        {"CREATE TABLE t (a INT)", false},
        {"ALTER TABLE t ADD COLUMN b INT", false},
        {"DROP TABLE t", false},
        {"BEGIN", false},
        {"SAVEPOINT sp1", false},
        {"PRAGMA foreign_keys = ON", false},
        {"SET TIME ZONE 'UTC'", false},
        {"SELECTED", false},
        {"", false},
    };
    // The cases cover leading blanks, an opening parenthesis and mixed case, and SELECTED shows
    // that the whole first word is compared, not just its beginning.
    for (const auto& c : cases) EXPECT_EQ(driver::Cacheable(c.sql), c.keep) << c.sql;
    // The first word would pass; the text is refused because 20000 bytes exceed the limit of 16 *
    // 1024 = 16384.
    std::string bulk = "INSERT INTO t VALUES (?)";
    while (bulk.size() < 20000) bulk += ", (?)";
    EXPECT_FALSE(driver::Cacheable(bulk));
}

// ---- against each database ----

class CacheTest : public testdb::FreshTest {
protected:
    void SetUp() override {
        FreshTest::SetUp();
        if (!fresh_) return;
        // One connection, so that every call meets the same cache.
        db_ = open(1, 256);
        ASSERT_TRUE(db_);
        // An Error tests true when it holds a failure, so ASSERT_FALSE asks for success here and
        // below. The last list makes t unique, which FailuresLeaveTheCacheUsable needs for its
        // refused insert.
        ASSERT_FALSE(CreateTable(bg(), *db_,
                                 Table{"vals",
                                       "v",
                                       {{"id", Type::Integer, true},
                                        {"i", Type::Integer, false},
                                        {"t", Type::Text, false},
                                        {"b", Type::Bytes, false},
                                        {"f", Type::Bool, false},
                                        {"ts", Type::Timestamp, false}},
                                       {"id"},
                                       {"t"}}));
        // The seventh column, after the six above; the column counts in
        // SchemaChangedUnderAKeptStatement include it.
        exec(*db_, "ALTER TABLE " + tbl() + " ADD COLUMN dbl DOUBLE PRECISION");
    }
    void TearDown() override {
        // Connections are closed before fresh_, whose database they use, is let go. opened_ holds
        // each one that open returned, so a test that stops early at an ASSERT leaves none behind.
        for (auto& db : opened_) (void)db->Close();  // teardown
        opened_.clear();
        db_.reset();
        fresh_.reset();
    }
    std::string tbl() const { return QuoteIdent(d(), "vals"); }

    std::shared_ptr<DB> open(int maxOpen, int cache) {
        Options o;
        o.MaxOpen = maxOpen;
        // A size of 0 turns the cache off. On failure the result is null, which callers must check
        // before they use it.
        o.StmtCacheSize = cache;
        auto db = DB::Open(d(), fresh_->dsn(), o);
        EXPECT_TRUE(db.ok()) << db.error().message();
        if (!db.ok()) return nullptr;
        opened_.push_back(*db);
        return *db;
    }
    void exec(Querier& q, const std::string& sql, const Args& args = {}) {
        auto r = q.Exec(bg(), sql, args);
        // A failed ASSERT leaves only this helper, not the test that called it, so the test runs
        // on after the failure is recorded.
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
    }
    StmtCacheStats stats(DB& db) {
        // Pin takes the pool's only connection, so call this while no transaction or other pin
        // holds it. The counters belong to that connection and start from zero when the pool opens
        // another.
        auto c = db.Pin(bg());
        EXPECT_TRUE(c.ok());
        return c.ok() ? (*c)->StmtCache() : StmtCacheStats{};
    }
    // Statements the server holds for the connection of db (SQLite: -1).
    int64_t serverStatements(DB& db) {
        if (d() == Dialect::Postgres)
            return *(*db.QueryRow(bg(), "SELECT COUNT(*) FROM pg_prepared_statements")).Get<int64_t>(0);
        if (d() == Dialect::MySQL) {
            // SHOW is not a word Cacheable accepts, so counting does not disturb the cache. With 5
            // prepared and 2 closed the result is 5 - 2 - 1 = 2 statements besides this one.
            auto rows = db.Query(bg(), "SHOW SESSION STATUS LIKE 'Com_stmt_%'");
            EXPECT_TRUE(rows.ok()) << rows.error().message();
            int64_t prepared = 0, closed = 0;
            for (const auto& r : *rows) {
                auto name = *r.Get<std::string>(0);
                auto n = *r.Get<int64_t>(1);
                if (name == "Com_stmt_prepare") prepared = n;
                if (name == "Com_stmt_close") closed = n;
            }
            return prepared - closed - 1;  // the SHOW itself is open
        }
        return -1;
    }

    std::shared_ptr<DB> db_;
    std::vector<std::shared_ptr<DB>> opened_;
};

TEST_P(CacheTest, ReusesAndEvicts) {
    auto db = open(1, 2);
    ASSERT_TRUE(db);
    const std::string a = "SELECT i FROM " + tbl() + " WHERE id = ?";
    const std::string b = "SELECT t FROM " + tbl() + " WHERE id = ?";
    const std::string c = "SELECT f FROM " + tbl() + " WHERE id = ?";
    exec(*db, "INSERT INTO " + tbl() + " (id, i, t, f) VALUES (?, ?, ?, ?)", {1, 10, "x", true});
    auto get = [&](const std::string& q) {
        auto row = db->QueryRow(bg(), q, {1});
        EXPECT_TRUE(row.ok()) << q << ": " << row.error().message();
        return row.ok() ? (*row)[0] : Value();
    };
    // Read before any SELECT below has run, so that later counts show what the cache added. On
    // SQLite it is -1, which skips the server check.
    const int64_t base = serverStatements(*db);
    // The first run is one-off, the second prepares and the third reuses: one Prepared, one
    // Reused.
    for (int n = 0; n < 3; ++n) EXPECT_EQ(*ScanAs<int64_t>(get(a)), 10);
    auto s = stats(*db);
    EXPECT_EQ(s.Prepared, 1);  // kept from the second run on
    EXPECT_EQ(s.Reused, 1);
    for (int n = 0; n < 2; ++n) EXPECT_EQ(*ScanAs<std::string>(get(b)), "x");
    EXPECT_EQ(*ScanAs<int64_t>(get(a)), 10);  // b is now the least recently used
    for (int n = 0; n < 2; ++n) EXPECT_EQ(*ScanAs<bool>(get(c)), true);
    s = stats(*db);
    EXPECT_EQ(s.Prepared, 3);
    // Only b counts as evicted, pushed out by the first run of c. The INSERT ran once and was
    // never prepared, so its leaving the cache goes uncounted. Size 2 is a and c.
    EXPECT_EQ(s.Evicted, 1);
    EXPECT_EQ(s.Size, 2);
    EXPECT_EQ(*ScanAs<int64_t>(get(a)), 10);
    EXPECT_EQ(stats(*db).Prepared, 3);  // a stayed
    // The evicted statement is gone on the server too.
    if (base >= 0) {
        EXPECT_EQ(serverStatements(*db), base + 2);
    }

    // Not kept: schema changes, and (on PostgreSQL) statements without
    // parameters, which may hold several statements.
    for (int n = 0; n < 2; ++n) {
        // Run twice, since a single run would not be prepared even if these texts were cacheable.
        exec(*db, "CREATE INDEX idx_vals_i ON " + tbl() + " (i)");
        // MySQL wants the table named in DROP INDEX; the other two do not.
        exec(*db, "DROP INDEX idx_vals_i" + std::string(d() == Dialect::MySQL ? " ON " + tbl() : ""));
    }
    if (d() == Dialect::SQLite) {
        for (int n = 0; n < 2; ++n) {
            // Cacheable lets this text through. The second run prepares SELECT 1, finds more text
            // behind it, drops the entry and runs both statements the general way, so the rows are
            // those of the last one.
            auto r = db->Query(bg(), "SELECT 1; SELECT 2");
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*(*r).Data[0].Get<int64_t>(0), 2);
        }
    }
    EXPECT_EQ(stats(*db).Prepared, 3);

    // A connection dropped from the pool takes its statements along.
    {
        auto pinned = db->Pin(bg());
        ASSERT_TRUE(pinned.ok());
        (*pinned)->Close(true);
    }
    // Pin has to open a new connection here, whose cache is empty; the two runs of a that follow
    // bring Size back to 1.
    EXPECT_EQ(stats(*db).Size, 0);
    for (int n = 0; n < 2; ++n) EXPECT_EQ(*ScanAs<int64_t>(get(a)), 10);
    EXPECT_EQ(stats(*db).Size, 1);

    // No cache at all.
    auto none = open(1, 0);
    ASSERT_TRUE(none);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(none->QueryRow(bg(), a, {1}).ok());
    EXPECT_EQ(stats(*none).Prepared, 0);
}

// Whatever a kept statement runs with, it returns what a statement prepared
// anew returns: the same text with values of other kinds, NULL or not, in
// turn, written and read back.
TEST_P(CacheTest, KeptStatementsReturnWhatFreshOnesDo) {
    // With no cache this connection prepares every statement anew, which makes its answers the
    // standard for those of db_.
    auto fresh = open(1, 0);
    ASSERT_TRUE(fresh);
    const Time t = Time::FromUnix(1792656000, 123456000);
    // The length has to be given: the text begins with a zero byte, so without the 6 the string
    // would end there and be empty.
    const std::string bytes("\x00\x01\xff\x80 x", 6);
    const std::vector<Value> kinds = {Value(int64_t{9223372036854775807}),
                                      Value("ünï €"),
                                      Value(0.1),
                                      Value(true),
                                      Value(Bytes{bytes}),
                                      Value(t),
                                      Value(),
                                      Value(int64_t{-1}),
                                      Value(Bytes{}),
                                      Value(""),
                                      Value(-1.5e300)};
    // The text stays the same while the kind of value changes. The very first value meets a
    // statement not yet kept, and the later rounds give it a kept run as well.
    for (int round = 0; round < 3; ++round) {
        for (const auto& v : kinds) {
            auto want = fresh->QueryRow(bg(), "SELECT ?", {v});
            auto got = db_->QueryRow(bg(), "SELECT ?", {v});
            ASSERT_TRUE(want.ok() && got.ok()) << (want.ok() ? got.error().message() : want.error().message());
            // Compared with the other connection's answer and not with v, because a database may
            // return another kind than it was given, as SQLite does for a Bool.
            EXPECT_EQ(got->values(), want->values()) << "round " << round << ", " << v.TypeName();
        }
    }

    // From row to row, columns turn from NULL to a value and back, so a binding or type left from
    // the previous run would show. The smallest integer is one above the int64 minimum, which C++
    // cannot write as a plain negated literal.
    struct Data {
        Value i, t, b, f, ts, dbl;
    } rows[] = {
        {Value(), Value(), Value(), Value(), Value(), Value()},
        {Value(int64_t{-9223372036854775807}), Value("a"), Value(Bytes{bytes}), Value(true), Value(t), Value(0.1)},
        {Value(), Value("b"), Value(), Value(false), Value(), Value()},
        {Value(int64_t{9223372036854775807}), Value(""), Value(Bytes{}), Value(), Value(Time::FromUnix(0)),
         Value(-1.5e300)},
    };
    const std::string update = "UPDATE " + tbl() + " SET i = ?, t = ?, b = ?, f = ?, ts = ?, dbl = ? WHERE id = ?";
    const std::string select = "SELECT i, t, b, f, ts, dbl FROM " + tbl() + " WHERE id = ?";
    exec(*db_, "INSERT INTO " + tbl() + " (id) VALUES (?)", {1});
    for (int round = 0; round < 3; ++round) {
        for (const auto& r : rows) {
            Args args{r.i, r.t, r.b, r.f, r.ts, r.dbl, 1};
            // The order matters: fresh writes and reads first to set the expectation, then db_
            // writes the same row and reads it.
            exec(*fresh, update, args);
            auto want = fresh->QueryRow(bg(), select, {1});
            exec(*db_, update, args);
            auto got = db_->QueryRow(bg(), select, {1});
            ASSERT_TRUE(want.ok() && got.ok()) << (want.ok() ? got.error().message() : want.error().message());
            EXPECT_EQ(got->values(), want->values()) << "round " << round;
            // Reads what the kept UPDATE wrote through a fresh SELECT, so that an error in writing
            // cannot be hidden by a matching one in reading.
            auto again = fresh->QueryRow(bg(), select, {1});
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(again->values(), want->values()) << "round " << round;
        }
    }
    EXPECT_GT(stats(*db_).Reused, 0);
}

// Another connection changes the schema between two runs of a kept
// statement, as a migration does.
TEST_P(CacheTest, SchemaChangedUnderAKeptStatement) {
    // A separate connection makes the changes, so db_ gets no word of them and meets them only
    // when it next runs a kept statement.
    auto other = open(1, 0);
    ASSERT_TRUE(other);
    exec(*db_, "INSERT INTO " + tbl() + " (id, i, t) VALUES (?, ?, ?)", {1, 10, "x"});
    const std::string all = "SELECT * FROM " + tbl() + " WHERE id = ?";
    const std::string one = "SELECT i FROM " + tbl() + " WHERE id = ?";
    for (int n = 0; n < 2; ++n) {
        auto r = db_->Query(bg(), all, {1});
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->Columns.size(), 7u);
        ASSERT_TRUE(db_->QueryRow(bg(), one, {1}).ok());
    }
    // Both SELECTs were prepared on their second run; the INSERT ran once and does not count.
    ASSERT_EQ(stats(*db_).Size, 2);

    // More columns: the kept statement returns them all.
    exec(*other, "ALTER TABLE " + tbl() + " ADD COLUMN extra INTEGER");
    exec(*other, "UPDATE " + tbl() + " SET extra = 7");
    for (int n = 0; n < 2; ++n) {
        // SQLite prepares an outdated statement again within its first step, which is why the
        // driver reads the column names after that step. The columns are now the seven from before
        // and extra, at index 7.
        auto r = db_->Query(bg(), all, {1});
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_EQ(r->Columns.size(), 8u);
        EXPECT_EQ(r->Columns.back(), "extra");
        EXPECT_EQ(*r->Data[0].Get<int64_t>(7), 7);
        EXPECT_EQ(*r->Data[0].Get<int64_t>(1), 10);
    }

    // The column a kept statement reads is dropped, then made again.
    exec(*other, "ALTER TABLE " + tbl() + " DROP COLUMN i");
    for (int n = 0; n < 2; ++n) {
        // The error must come back on each run, yet must not stick to the entry: the same text has
        // to work again once the column is back.
        auto gone = db_->QueryRow(bg(), one, {1});
        EXPECT_FALSE(gone.ok());
    }
    exec(*other, "ALTER TABLE " + tbl() + " ADD COLUMN i BIGINT");
    // A value other than the earlier 10, so that a stale result would be noticed.
    exec(*other, "UPDATE " + tbl() + " SET i = 11");
    for (int n = 0; n < 2; ++n) {
        auto back = db_->QueryRow(bg(), one, {1});
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back->Get<int64_t>(0), 11);
    }
    // Still the first connection, with its cache (a new one would have
    // prepared one statement by now).
    EXPECT_GE(stats(*db_).Prepared, 2);

    // Inside a transaction. PostgreSQL refuses the kept statement's new
    // result type there and the transaction fails, which nothing can
    // resume; the next transaction prepares the statement anew.
    exec(*other, "ALTER TABLE " + tbl() + " DROP COLUMN extra");
    {
        // The column is dropped before the transaction begins: PostgreSQL and MySQL would make the
        // ALTER wait for an open transaction that had read the table.
        auto tx = db_->Begin(bg());
        ASSERT_TRUE(tx.ok());
        auto r = (*tx)->Query(bg(), all, {1});
        if (d() == Dialect::Postgres) {
            ASSERT_FALSE(r.ok());
            auto* e = As<DBError>(r.error());
            ASSERT_NE(e, nullptr);
            // 0A000 is feature_not_supported, which PostgreSQL reports when a cached plan's result
            // type would change.
            EXPECT_EQ(e->sqlstate, "0A000");
            ASSERT_FALSE((*tx)->Rollback());
            EXPECT_EQ(stats(*db_).Size, 0);  // the others are made anew too
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(r->Columns.size(), 7u);
            ASSERT_FALSE((*tx)->Commit());
        }
    }
    // Two rounds, because a text seen anew is prepared only on its second run.
    for (int n = 0; n < 2; ++n) {
        auto tx = db_->Begin(bg());
        ASSERT_TRUE(tx.ok());
        auto r = (*tx)->Query(bg(), all, {1});
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->Columns.size(), 7u);
        ASSERT_FALSE((*tx)->Commit());
    }
}

TEST_P(CacheTest, FailuresLeaveTheCacheUsable) {
    const std::string ins = "INSERT INTO " + tbl() + " (id, t) VALUES (?, ?)";
    exec(*db_, ins, {1, "a"});
    exec(*db_, ins, {2, "b"});
    auto before = stats(*db_);
    ASSERT_EQ(before.Size, 1);
    // The id is new but t repeats, so the statement prepares well and fails only when it runs;
    // such a failure must not cost it its place in the cache.
    auto dup = db_->Exec(bg(), ins, {3, "a"});
    ASSERT_FALSE(dup.ok());
    auto* e = As<DBError>(dup.error());
    ASSERT_NE(e, nullptr) << dup.error().message();
    EXPECT_TRUE(e->server);
    exec(*db_, ins, {3, "c"});
    auto after = stats(*db_);
    EXPECT_EQ(after.Prepared, before.Prepared);  // the same statement ran on
    // Both the refused insert and the one after it count, since a reuse is counted when the entry
    // is looked up, before the outcome is known.
    EXPECT_EQ(after.Reused, before.Reused + 2);

    // A statement that cannot be prepared is not kept, and says why each
    // time.
    for (int n = 0; n < 3; ++n) EXPECT_FALSE(db_->Query(bg(), "SELECT nope FROM " + tbl() + " WHERE id = ?", {1}).ok());
    EXPECT_EQ(stats(*db_).Prepared, before.Prepared);

    // The server forgets the session's statements behind the cache's back.
    if (d() == Dialect::Postgres) {
        exec(*db_, "DEALLOCATE ALL");
        // Neither insert may fail although the kept statement no longer exists on the server; by
        // the second one it is prepared again.
        exec(*db_, ins, {5, "e"});
        exec(*db_, ins, {6, "f"});
        EXPECT_EQ(stats(*db_).Size, 1);
        // Removes rows 5 and 6, so that the row count at the end is the same for each database.
        exec(*db_, "DELETE FROM " + tbl() + " WHERE id > ?", {4});
    }

    // Within a transaction: a kept statement fails, its savepoint undoes
    // that, and kept statements go on.
    {
        auto tx = db_->Begin(bg());
        ASSERT_TRUE(tx.ok());
        // PostgreSQL refuses further statements in a transaction after an error until it is rolled
        // back, at least to a savepoint; without this one the insert of row 4 would fail there.
        ASSERT_FALSE((*tx)->Savepoint(bg(), "sp1"));
        EXPECT_FALSE((*tx)->Exec(bg(), ins, {4, "a"}).ok());
        ASSERT_FALSE((*tx)->RollbackTo(bg(), "sp1"));
        exec(**tx, ins, {4, "d"});
        ASSERT_FALSE((*tx)->Commit());
    }
    // A statement first kept inside a transaction that rolls back stays
    // usable after it.
    const std::string upd = "UPDATE " + tbl() + " SET i = ? WHERE t = ?";
    {
        auto tx = db_->Begin(bg());
        ASSERT_TRUE(tx.ok());
        // The second run prepares the statement inside the transaction; the rollback undoes the
        // updates but must leave the statement usable.
        for (int n = 0; n < 2; ++n) exec(**tx, upd, {n, "a"});
        ASSERT_FALSE((*tx)->Rollback());
    }
    auto r = db_->Exec(bg(), upd, {5, "a"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The rollback left i NULL, so setting it to 5 is a real change and counts as one row even
    // where only changed rows are counted.
    EXPECT_EQ(r->RowsAffected, 1);
    auto n = db_->QueryRow(bg(), "SELECT COUNT(*) FROM " + tbl() + " WHERE i = ?", {5});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n->Get<int64_t>(0), 1);
    // Rows 1 to 4, with t from a to d; the refused inserts left nothing.
    EXPECT_EQ(*(*db_->QueryRow(bg(), "SELECT COUNT(*) FROM " + tbl())).Get<int64_t>(0), 4);
}

// Statements evicted inside a transaction are freed on the server once it
// ends, also when it failed.
TEST_P(CacheTest, EvictedInsideTransactions) {
    auto db = open(1, 1);
    ASSERT_TRUE(db);
    const int64_t base = serverStatements(*db);
    for (bool fail : {false, true}) {
        auto tx = db->Begin(bg());
        ASSERT_TRUE(tx.ok());
        // With room for one entry, each new k evicts the statement before it, and its second run
        // prepares it. In the second transaction even k = 0 evicts one, the k = 3 kept from the
        // first.
        for (int k = 0; k < 4; ++k) {
            std::string q = "SELECT ? + " + std::to_string(k);
            for (int n = 0; n < 2; ++n) {
                auto row = (*tx)->QueryRow(bg(), q, {1});
                ASSERT_TRUE(row.ok()) << row.error().message();
                EXPECT_EQ(*row->Get<int64_t>(0), 1 + k);
            }
        }
        if (fail) {
            // Fails because SetUp already made this table. On PostgreSQL the transaction then
            // accepts nothing but its end, so freeing the evicted statements has to wait for that.
            EXPECT_FALSE((*tx)->Exec(bg(), "CREATE TABLE " + tbl() + " (x INTEGER)").ok());
            (void)(*tx)->Rollback();
        } else {
            ASSERT_FALSE((*tx)->Commit());
        }
        auto s = stats(*db);
        EXPECT_EQ(s.Size, 1);
        if (base >= 0) {
            // Of the statements prepared so far only the last, for k = 3, may remain beyond those
            // counted at the start.
            EXPECT_EQ(serverStatements(*db), base + 1) << (fail ? "rolled back" : "committed");
        }
    }
}

// Runs each TEST_P above once per dialect. The dialect's name ends the test's name, so it may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllDialects, CacheTest, ::testing::Values(Dialect::SQLite, Dialect::Postgres, Dialect::MySQL),
                         [](const auto& info) { return std::string(DialectName(info.param)); });

}  // namespace
}  // namespace orvo::sqldb
