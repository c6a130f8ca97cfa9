// Inventory store speed on 10,000 interfaces: UpsertInterfaces of new rows
// and of known rows (what every rediscovery does), and SearchInterfaceHits,
// each beside the database's own path for the same work, so that the
// store's cost shows as a ratio (counter "x_native"):
//   - inserts: SQLite's prepared statement in one transaction through the
//     C API; PostgreSQL's COPY FROM STDIN through libpq; on MariaDB
//     multi-row INSERTs of 1,000 literal rows in one transaction;
//   - updates of every column but the id: SQLite's prepared statement in
//     one transaction; on PostgreSQL a COPY into a temporary table and one
//     UPDATE ... FROM it, in one transaction; on MariaDB the same with
//     multi-row INSERTs into the temporary table and UPDATE ... JOIN;
//   - search: the same three statements through the C API or libpq (SQLite
//     and PostgreSQL only).
// SQLite runs on a temporary file; PostgreSQL and MariaDB on a schema or
// database of their own on the servers named by ORVO_TEST_PG_DSN and
// ORVO_TEST_MYSQL_DSN, each skipped when its variable is unset.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "clock/clock.h"
#include "sqldb/dsn.h"
#include "sqldb/testdb.h"
#include "store/sql_store.h"

using namespace orvo;
using orvo::sqldb::Dialect;

namespace {

// Must stay a multiple of kSearchDevices, because seedSearch gives each device an equal slice:
// 10000 / 100 is 100 rows. The row count checks compare with it as well.
constexpr int kInterfaces = 10000;
// Devices that share the rows in the search benchmarks. env creates one more, for the write
// benchmarks.
constexpr int kSearchDevices = 100;

Context bg() { return Context::Background(); }

// Ends the whole program, so one failure also stops the benchmarks still to come. std::exit runs
// the destructors of static objects, envs among them.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "store_bench: %s\n", what.c_str());
    std::exit(1);
}

void check(const Error& e, const char* what) {
    if (e) die(std::string(what) + ": " + e.message());
}

template <class T>
T must(Result<T> r, const char* what) {
    if (!r.ok()) die(std::string(what) + ": " + r.error().message());
    // Moves the value out, so that T may be a type that cannot be copied, such as the unique_ptr
    // that env takes from it.
    return std::move(*r);
}

// Gives 26 characters: uid(42) is "01j", then 21 zeros, then "42". The padding keeps text order
// the same as number order, and the same n gives the same id in every run.
std::string uid(int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "01j%023d", n);
    return buf;
}

// Everything follows from n, so the store and the native paths write the same data. For n = 97 the
// name is ge-2/0/1, since 97 / 48 is 2 with 1 left over, and the ifIndex is 98.
store::Interface iface(int n) {
    store::Interface i;
    i.ID = uid(n);
    i.IfIndex = n + 1;
    i.IfName = "ge-" + std::to_string(n / 48) + "/0/" + std::to_string(n % 48);
    i.IfDescr = "GigabitEthernet" + std::to_string(n / 48) + "/0/" + std::to_string(n % 48);
    // One row in ten has an alias and the others an empty one: n = 20 gives "uplink to core-6".
    i.IfAlias = n % 10 == 0 ? "uplink to core-" + std::to_string(n % 7) : "";
    i.IfPhysAddr = "00:11:22:33:44:55";
    i.IfSpeed = 1000000000;
    i.IfHighSpeed = 1000;
    i.IfType = 6;
    i.AdminStatus = 1;
    // One row in five is operationally down (2), the others up (1).
    i.OperStatus = n % 5 == 0 ? 2 : 1;
    i.HasHCCounters = true;
    return i;
}

// One database with the schema migrated and the devices the rows hang on.
struct Env {
    Dialect dialect;
    // Declared before st, so it is destroyed after it: the store is released before the database
    // under it goes.
    std::unique_ptr<sqldb::testdb::Fresh> fresh;
    std::shared_ptr<store::Store> st;
    std::vector<int64_t> devices;  // [0] owns the upsert rows
    std::vector<store::Interface> rows;
    // The store's fake clock is set to this time and the native paths write it too, so no row
    // depends on when the program runs.
    Time stamp = Time::FromUnix(1792656000, 123456000);
    // Mean seconds of the native runs, left here for the store's benchmark of the same work to
    // divide by. Zero means not measured, for example because a filter left the native one out;
    // the ratio is then not reported.
    double nativeInsertSec = 0;
    double nativeUpdateSec = 0;
    // True while the table holds the rows of seedSearch. Code that clears or rewrites the table
    // for another purpose must set it to false, or the searches would run on the wrong rows.
    bool searchSeeded = false;
    // Indexed by the text flag: [0] is the search for all rows, [1] the one with a text.
    double nativeSearchSec[2] = {0, 0};

    // The benchmarks need the database handle and the dialect, which they reach through SQLStore.
    // The cast to a reference throws if the store is of another type.
    store::SQLStore& sql() { return dynamic_cast<store::SQLStore&>(*st); }

    void exec(const std::string& q, const sqldb::Args& args = {}) {
        check(sql().db().Exec(bg(), q, args).error(), q.c_str());
    }
    // Removes the search rows as well, so callers outside seedSearch reset searchSeeded.
    void clear() { exec("DELETE FROM interfaces"); }
    int64_t count() {
        return must(must(sql().db().QueryRow(bg(), "SELECT COUNT(*) FROM interfaces"), "count").Get<int64_t>(0),
                    "count");
    }
};

// Filled by env on first use and emptied at the end of main.
std::map<Dialect, std::unique_ptr<Env>> envs;

// Builds the environment on the first call for a dialect and returns the same one afterwards. The
// library may call a benchmark function several times while it settles the iteration count, and
// all those calls share one database, as do the different benchmarks.
Env& env(Dialect d) {
    auto& e = envs[d];
    if (e) return *e;
    e = std::make_unique<Env>();
    e->dialect = d;
    e->fresh = must(sqldb::testdb::New(d), "fresh database");
    e->st = must(store::Open(bg(), e->fresh->driver(), e->fresh->dsn(), nullptr, clock::FakeClock::New(e->stamp)),
                 "open");
    check(e->st->Migrate(bg()), "migrate");
    // The bound is inclusive and makes 101 devices: devices[0] for the write benchmarks,
    // devices[1] to devices[100] for the searches.
    for (int n = 0; n <= kSearchDevices; ++n) {
        std::string slug = "dev-" + std::to_string(n);
        e->devices.push_back(
            must(e->sql().db().InsertID(bg(),
                                        "INSERT INTO devices (slug, name, kind, mgmt_ip, profile, site, role, enabled, "
                                        "external_id, sys_name, sys_object_id, sys_descr, hw_serial, poll_state, "
                                        "warnings, created_at) VALUES (?, ?, 'network', '192.0.2.1', '', 'lab', '', ?, "
                                        "'', '', '', '', '', 'ok', '[]', ?)",
                                        {slug, "Device " + slug, true, e->stamp}, "id"),
                 "device"));
    }
    // The rows are built once here; benchmarks that give rows away copy them first.
    for (int n = 0; n < kInterfaces; ++n) e->rows.push_back(iface(n));
    return *e;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the benchmark's iterations, each an untimed `before` and a timed
// `work` reported as the iteration's manual time, and returns the mean
// seconds of `work`.
template <class Before, class Work>
double meanSeconds(benchmark::State& state, Before before, Work work) {
    // Summed here as well as reported, because the mean is needed for the x_native ratio.
    double sum = 0;
    for (auto _ : state) {
        before();
        auto t0 = std::chrono::steady_clock::now();
        work();
        double sec = since(t0);
        // Takes effect because registerFor registers with UseManualTime; the time of before()
        // stays out of the result.
        state.SetIterationTime(sec);
        sum += sec;
    }
    return sum / static_cast<double>(state.iterations());
}

// ---- the databases' own paths ----

// SQLite: one transaction of one prepared insert, on a connection of its
// own with the store's foreign-key setting.
sqlite3* sqliteConnect(Env& e) {
    sqlite3* db = nullptr;
    if (sqlite3_open(e.fresh->dsn().c_str(), &db) != SQLITE_OK) die("sqlite3_open");
    // SQLite keeps foreign-key enforcement per connection, so the store's setting does not reach
    // this one. The timeout makes a locked file wait for up to five seconds, as the store has the
    // same file open.
    sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr);
    return db;
}

// Binds the columns of one row from the device on, from parameter c; the
// two times are ts. Returns the next parameter.
int sqliteBindData(sqlite3_stmt* st, int c, Env& e, const store::Interface& i, const std::string& ts) {
    // The order of the bindings must match the column order in both native statements. There are
    // 17 of them: 15 data columns and the two times. retired_at has none, being a literal NULL in
    // the SQL.
    sqlite3_bind_int64(st, c++, e.devices[0]);
    sqlite3_bind_int64(st, c++, i.IfIndex);
    // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the strings of the row and
    // ts must stay unchanged until the statement has been stepped.
    sqlite3_bind_text(st, c++, i.IfName.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, c++, i.IfDescr.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, c++, i.IfAlias.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, c++, i.IfPhysAddr.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, c++, i.IfSpeed);
    sqlite3_bind_int64(st, c++, i.IfHighSpeed);
    sqlite3_bind_int64(st, c++, i.IfType);
    sqlite3_bind_int64(st, c++, i.AdminStatus);
    sqlite3_bind_int64(st, c++, i.OperStatus);
    sqlite3_bind_int(st, c++, i.HasHCCounters);
    sqlite3_bind_int(st, c++, i.Excluded);
    sqlite3_bind_int(st, c++, i.Unreliable);
    sqlite3_bind_int64(st, c++, i.CounterDiscontinuity);
    sqlite3_bind_text(st, c++, ts.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, c++, ts.c_str(), -1, SQLITE_STATIC);
    return c;
}

// Runs sql once per row in one transaction; the id goes first (insert) or
// last (update).
void sqliteNativeWrite(Env& e, sqlite3* db, const char* sql, bool idFirst) {
    const std::string ts = sqldb::FormatSQLiteTime(e.stamp);
    // One transaction for all rows means that the cost of a commit is paid once and not 10,000
    // times.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // Prepared once and reset for each row, so the SQL is compiled a single time.
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    for (const auto& i : e.rows) {
        int c = 1;
        if (idFirst) sqlite3_bind_text(st, c++, i.ID.c_str(), -1, SQLITE_STATIC);
        c = sqliteBindData(st, c, e, i, ts);
        // After the 17 data bindings c is 18, the last parameter of the update.
        if (!idFirst) sqlite3_bind_text(st, c, i.ID.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
        // An UPDATE whose id matches nothing still succeeds, so the number of changed rows is
        // checked. An insert needs no such check, as it either adds its row or fails.
        if (!idFirst && sqlite3_changes(db) != 1) die("native update: no row");
        // A statement that has been stepped must be reset before it can be bound again. The old
        // bindings survive the reset, but the next row overwrites each of them.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
}

// The column list is the id followed by the order of sqliteBindData. A new column has to be added
// here, in the update below and in the bindings together.
void sqliteNativeInsert(Env& e, sqlite3* db) {
    sqliteNativeWrite(e, db,
                      "INSERT INTO interfaces (id, device_id, ifindex, ifname, ifdescr, ifalias, ifphysaddr, "
                      "ifspeed, ifhighspeed, iftype, admin_status, oper_status, has_hc_counters, excluded, "
                      "unreliable, counter_discontinuity, retired_at, first_seen, last_discovered) VALUES "
                      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)",
                      true);
}

void sqliteNativeUpdate(Env& e, sqlite3* db) {
    sqliteNativeWrite(e, db,
                      "UPDATE interfaces SET device_id = ?, ifindex = ?, ifname = ?, ifdescr = ?, ifalias = ?, "
                      "ifphysaddr = ?, ifspeed = ?, ifhighspeed = ?, iftype = ?, admin_status = ?, oper_status = ?, "
                      "has_hc_counters = ?, excluded = ?, unreliable = ?, counter_discontinuity = ?, "
                      "retired_at = NULL, first_seen = ?, last_discovered = ? WHERE id = ?",
                      false);
}

PGconn* pgConnect(Env& e) {
    PGconn* c = PQconnectdb(e.fresh->dsn().c_str());
    if (PQstatus(c) != CONNECTION_OK) die(PQerrorMessage(c));
    return c;
}

// For statements that return no rows; a SELECT would report another status and end the program.
void pgExec(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQerrorMessage(c));
    PQclear(r);
}

// COPY FROM STDIN in text form, into table.
void pgCopyRows(Env& e, PGconn* c, const std::string& table) {
    const std::string ts = FormatRFC3339(e.stamp);
    // The columns are named, so the same text loads interfaces and the temporary table of
    // pgNativeUpdate, and the order of the fields below is fixed by this list.
    PGresult* r = PQexec(c, ("COPY " + table +
                             " (id, device_id, ifindex, ifname, ifdescr, ifalias, ifphysaddr, ifspeed, "
                             "ifhighspeed, iftype, admin_status, oper_status, has_hc_counters, excluded, unreliable, "
                             "counter_discontinuity, retired_at, first_seen, last_discovered) FROM STDIN")
                                .c_str());
    if (PQresultStatus(r) != PGRES_COPY_IN) die(PQerrorMessage(c));
    PQclear(r);
    std::string buf;
    const std::string dev = std::to_string(e.devices[0]);
    // The text form of PostgreSQL's booleans.
    auto b = [](bool v) { return v ? "t" : "f"; };
    for (const auto& i : e.rows) {
        buf.clear();
        // One line per row, with tabs between fields and \N for the NULL in retired_at. Tab,
        // newline and backslash have a meaning in this format; the values from iface contain none
        // of them, so they go in without escaping.
        buf += i.ID + '\t' + dev + '\t' + std::to_string(i.IfIndex) + '\t' + i.IfName + '\t' + i.IfDescr + '\t' +
               i.IfAlias + '\t' + i.IfPhysAddr + '\t' + std::to_string(i.IfSpeed) + '\t' +
               std::to_string(i.IfHighSpeed) + '\t' + std::to_string(i.IfType) + '\t' + std::to_string(i.AdminStatus) +
               '\t' + std::to_string(i.OperStatus) + '\t' + b(i.HasHCCounters) + '\t' + b(i.Excluded) + '\t' +
               b(i.Unreliable) + '\t' + std::to_string(i.CounterDiscontinuity) + "\t\\N\t" + ts + '\t' + ts + '\n';
        if (PQputCopyData(c, buf.data(), static_cast<int>(buf.size())) != 1) die(PQerrorMessage(c));
    }
    // The null message ends the copy normally; a text there would make the server abort it.
    if (PQputCopyEnd(c, nullptr) != 1) die(PQerrorMessage(c));
    // Errors of the COPY itself, such as a violated constraint, show up in this result and not
    // while the data is being sent. Results must then be read until null before the connection
    // takes another command, and pgNativeUpdate sends its UPDATE on it next.
    r = PQgetResult(c);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQerrorMessage(c));
    PQclear(r);
    while ((r = PQgetResult(c))) PQclear(r);
}

// Needs no BEGIN: a single COPY is a transaction of its own.
void pgNativeInsert(Env& e, PGconn* c) { pgCopyRows(e, c, "interfaces"); }

void pgNativeUpdate(Env& e, PGconn* c) {
    pgExec(c, "BEGIN");
    // LIKE takes over the columns but no indexes or foreign keys, so loading stays cheap. ON
    // COMMIT DROP needs the surrounding transaction, without which the table would vanish right
    // after this statement; it also frees the name upd for the next iteration.
    pgExec(c, "CREATE TEMPORARY TABLE upd (LIKE interfaces INCLUDING DEFAULTS) ON COMMIT DROP");
    pgCopyRows(e, c, "upd");
    PGresult* r = PQexec(c,
                         "UPDATE interfaces i SET device_id = u.device_id, ifindex = u.ifindex, ifname = u.ifname, "
                         "ifdescr = u.ifdescr, ifalias = u.ifalias, ifphysaddr = u.ifphysaddr, ifspeed = u.ifspeed, "
                         "ifhighspeed = u.ifhighspeed, iftype = u.iftype, admin_status = u.admin_status, "
                         "oper_status = u.oper_status, has_hc_counters = u.has_hc_counters, excluded = u.excluded, "
                         "unreliable = u.unreliable, counter_discontinuity = u.counter_discontinuity, "
                         "retired_at = u.retired_at, first_seen = u.first_seen, last_discovered = u.last_discovered "
                         "FROM upd u WHERE i.id = u.id");
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQerrorMessage(c));
    // libpq gives the number of affected rows as text, hence the comparison of strings: "10000". A
    // lower count would mean that some ids found no partner.
    if (std::string(PQcmdTuples(r)) != std::to_string(kInterfaces)) die("native update: wrong row count");
    PQclear(r);
    pgExec(c, "COMMIT");
}

// MariaDB: literal multi-row INSERTs through the C API.
MYSQL* myConnect(Env& e) {
    // The C API takes host, user and the rest one by one, so the DSN is taken apart first.
    auto cfg = must(sqldb::ParseMySQLDSN(e.fresh->dsn()), "mysql dsn");
    std::string host = cfg.addr, port = "3306";
    // Splits at the last colon: "dbhost:3307" becomes dbhost and 3307, while an address without a
    // colon keeps port 3306.
    if (auto colon = host.rfind(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    MYSQL* m = mysql_init(nullptr);
    if (!mysql_real_connect(m, host.c_str(), cfg.user.c_str(), cfg.password.c_str(), cfg.dbname.c_str(),
                            static_cast<unsigned>(std::stoul(port)), nullptr, 0))
        die(mysql_error(m));
    return m;
}

void myExec(MYSQL* m, const std::string& sql) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) die(mysql_error(m));
    // A statement without a result set gives null here. Where there is a result, it has to be
    // fetched before the connection can take the next statement.
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
}

void myInsertRows(Env& e, MYSQL* m, const std::string& table) {
    // The first 19 characters of an RFC 3339 time are the date and the time down to the second;
    // the fraction and the zone are cut off.
    const std::string ts = "'" + FormatRFC3339(e.stamp).substr(0, 19) + "'";
    const std::string dev = std::to_string(e.devices[0]);
    auto q = [&](const std::string& v) {
        // Escaping can double each character and adds a final NUL, so with the opening quote at
        // most 2n + 2 bytes are used. For "ge-1/0/1" the buffer has 19 bytes; 8 are written after
        // the quote, the resize keeps 9, and the closing quote makes 10.
        std::string out(v.size() * 2 + 3, '\0');
        out[0] = '\'';
        unsigned long n = mysql_real_escape_string(m, out.data() + 1, v.data(), v.size());
        out.resize(n + 1);
        return out + "'";
    };
    const std::string head = "INSERT INTO " + table +
                             " (id, device_id, ifindex, ifname, ifdescr, ifalias, ifphysaddr, ifspeed, ifhighspeed, "
                             "iftype, admin_status, oper_status, has_hc_counters, excluded, unreliable, "
                             "counter_discontinuity, retired_at, first_seen, last_discovered) VALUES ";
    std::string sql;
    for (size_t k = 0; k < e.rows.size(); ++k) {
        const auto& i = e.rows[k];
        // Row 0 and every thousandth after it start a new statement, and the others add to the
        // current one after a comma.
        if (k % 1000 == 0)
            sql = head;
        else
            sql += ",";
        // The order of the values must follow the column list in head. Strings go through q;
        // numbers and flags are written as they are.
        sql += "(" + q(i.ID) + "," + dev + "," + std::to_string(i.IfIndex) + "," + q(i.IfName) + "," + q(i.IfDescr) +
               "," + q(i.IfAlias) + "," + q(i.IfPhysAddr) + "," + std::to_string(i.IfSpeed) + "," +
               std::to_string(i.IfHighSpeed) + "," + std::to_string(i.IfType) + "," + std::to_string(i.AdminStatus) +
               "," + std::to_string(i.OperStatus) + "," + (i.HasHCCounters ? "1" : "0") + "," +
               (i.Excluded ? "1" : "0") + "," + (i.Unreliable ? "1" : "0") + "," +
               std::to_string(i.CounterDiscontinuity) + ",NULL," + ts + "," + ts + ")";
        // Sends at k = 999, 1999 and so on, which makes ten statements for 10,000 rows. The second
        // condition sends a shorter last batch if the row count is not a multiple of 1,000.
        if (k % 1000 == 999 || k + 1 == e.rows.size()) myExec(m, sql);
    }
}

void myNativeInsert(Env& e, MYSQL* m) {
    // Without the transaction each of the ten statements would commit on its own under autocommit.
    myExec(m, "START TRANSACTION");
    myInsertRows(e, m, "interfaces");
    myExec(m, "COMMIT");
}

void myNativeUpdate(Env& e, MYSQL* m) {
    myExec(m, "START TRANSACTION");
    // The word TEMPORARY matters here and in the DROP below: creating or dropping an ordinary
    // table would commit the open transaction.
    myExec(m, "CREATE TEMPORARY TABLE upd LIKE interfaces");
    myInsertRows(e, m, "upd");
    myExec(m,
           "UPDATE interfaces i JOIN upd u ON i.id = u.id SET i.device_id = u.device_id, i.ifindex = u.ifindex, "
           "i.ifname = u.ifname, i.ifdescr = u.ifdescr, i.ifalias = u.ifalias, i.ifphysaddr = u.ifphysaddr, "
           "i.ifspeed = u.ifspeed, i.ifhighspeed = u.ifhighspeed, i.iftype = u.iftype, i.admin_status = "
           "u.admin_status, i.oper_status = u.oper_status, i.has_hc_counters = u.has_hc_counters, i.excluded = "
           "u.excluded, i.unreliable = u.unreliable, i.counter_discontinuity = u.counter_discontinuity, "
           "i.retired_at = u.retired_at, i.first_seen = u.first_seen, i.last_discovered = u.last_discovered");
    // The table would otherwise last as long as the connection, and the CREATE of the next
    // iteration would fail on the existing name.
    myExec(m, "DROP TEMPORARY TABLE upd");
    myExec(m, "COMMIT");
}

// The store's statements of one search: count, page, device read.
const char* kSearchWhere =
    " FROM interfaces i JOIN devices d ON d.id = i.device_id WHERE i.retired_at IS NULL AND d.retired_at IS NULL "
    "AND d.purged_at IS NULL";
// SQLite numbers the two marks separately, so the pattern is bound twice. The PostgreSQL search
// writes its own version with $1 in both places.
const char* kSearchText = " AND (LOWER(i.ifname) LIKE ? ESCAPE '!' OR LOWER(i.ifalias) LIKE ? ESCAPE '!')";
// The page must stay the one that BM_SearchInterfaceHits asks for, or the ratio would compare
// different work.
const char* kSearchOrder = " ORDER BY d.slug, i.ifindex, i.id LIMIT 50 OFFSET 0";

// The text has to match the one in BM_SearchInterfaceHits. Of the generated names eleven contain
// it: ge-1/0/1 and ge-1/0/10 to ge-1/0/19, from n = 49 and n = 58 to 67. Without a text the
// pattern is empty and is not bound.
std::string searchPattern(bool text) { return text ? store::likePattern("ge-1/0/1") : ""; }

void sqliteNativeSearch(sqlite3* db, bool text) {
    std::string where = std::string(kSearchWhere) + (text ? kSearchText : "");
    std::string pat = searchPattern(text);
    // Prepares, steps through and finalizes one statement, handing each row to the callback.
    // Preparation is therefore part of the timed work of each search.
    auto run = [&](const std::string& q, bool bind, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        if (bind) {
            sqlite3_bind_text(st, 1, pat.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 2, pat.c_str(), -1, SQLITE_STATIC);
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
        if (rc != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_finalize(st);
    };
    int64_t total = 0;
    run("SELECT COUNT(*)" + where, text, [&](sqlite3_stmt* st) { total = sqlite3_column_int64(st, 0); });
    std::vector<std::string> ids;
    std::vector<int64_t> devs;
    // Relies on SelectList putting the id first and the device id second, as the callback reads
    // them by position.
    run("SELECT " + store::interfacesTable().SelectList(Dialect::SQLite) + where + kSearchOrder, text,
        [&](sqlite3_stmt* st) {
            // The text belongs to SQLite and is valid until the next step, so it is copied into a
            // string.
            ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            devs.push_back(sqlite3_column_int64(st, 1));
            // Asks for each remaining column as text, so that reading the values out is part of
            // the measured cost.
            for (int c = 2; c < sqlite3_column_count(st); ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
        });
    std::string in;
    // Device ids are not made unique: rows of devices 7, 7 and 8 give "7,7,8", which selects the
    // same devices in an IN list.
    for (size_t k = 0; k < devs.size(); ++k) in += (k ? "," : "") + std::to_string(devs[k]);
    // An empty page has no device to read, so the third statement is left out.
    if (!in.empty()) {
        run("SELECT d.id, d.slug, d.name FROM devices d WHERE d.id IN (" + in + ")", false,
            [&](sqlite3_stmt* st) { benchmark::DoNotOptimize(sqlite3_column_text(st, 1)); });
    }
    benchmark::DoNotOptimize(total);
}

void pgNativeSearch(PGconn* c, bool text) {
    std::string where = std::string(kSearchWhere) +
                        (text ? " AND (LOWER(i.ifname) LIKE $1 ESCAPE '!' OR LOWER(i.ifalias) LIKE $1 ESCAPE '!')"
                              : "");
    std::string pat = searchPattern(text);
    const char* params[1] = {pat.c_str()};
    // n is the number of parameters, 0 or 1. The caller owns the returned result and must clear
    // it.
    auto run = [&](const std::string& q, int n) {
        PGresult* r = PQexecParams(c, q.c_str(), n, nullptr, n ? params : nullptr, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK) die(PQerrorMessage(c));
        return r;
    };
    PGresult* r = run("SELECT COUNT(*)" + where, text ? 1 : 0);
    benchmark::DoNotOptimize(PQgetvalue(r, 0, 0));
    PQclear(r);
    std::string order = kSearchOrder;
    r = run("SELECT " + store::interfacesTable().SelectList(Dialect::Postgres) + where + order, text ? 1 : 0);
    std::string in;
    for (int k = 0; k < PQntuples(r); ++k) {
        // Column 1 is the device id, as in the SQLite search. PostgreSQL returns it as text here,
        // so it joins the IN list without conversion.
        for (int col = 0; col < PQnfields(r); ++col) benchmark::DoNotOptimize(PQgetvalue(r, k, col));
        in += std::string(k ? "," : "") + PQgetvalue(r, k, 1);
    }
    // May be cleared now because the ids have been copied into in; r is used again for the device
    // read.
    PQclear(r);
    if (!in.empty()) {
        r = run("SELECT d.id, d.slug, d.name FROM devices d WHERE d.id IN (" + in + ")", 0);
        PQclear(r);
    }
}

// ---- benchmarks ----

void BM_NativeInsert(benchmark::State& state, Dialect d) {
    Env& e = env(d);
    // One of the three handles is set, according to d, and the timed step chooses its path by
    // looking for the one that is not null. Connecting and closing are outside the timing.
    PGconn* pg = d == Dialect::Postgres ? pgConnect(e) : nullptr;
    sqlite3* lite = d == Dialect::SQLite ? sqliteConnect(e) : nullptr;
    MYSQL* my = d == Dialect::MySQL ? myConnect(e) : nullptr;
    // Each iteration inserts the same ids, so the table is emptied before it, untimed.
    double mean = meanSeconds(
        state, [&] { e.clear(); },
        [&] {
            if (pg)
                pgNativeInsert(e, pg);
            else if (my)
                myNativeInsert(e, my);
            else
                sqliteNativeInsert(e, lite);
        });
    if (pg) PQfinish(pg);
    if (lite) sqlite3_close(lite);
    if (my) mysql_close(my);
    e.searchSeeded = false;
    // The clear before each iteration means that just the last one's rows remain, which makes the
    // expected count exact.
    if (e.count() != kInterfaces) die("native insert: wrong row count");
    e.nativeInsertSec = mean;
    state.SetItemsProcessed(state.iterations() * kInterfaces);
}

// New rows: 20 lookups and 20 inserts of 500.
void BM_UpsertNew(benchmark::State& state, Dialect d) {
    Env& e = env(d);
    e.searchSeeded = false;
    std::vector<store::Interface> rows;
    double mean = meanSeconds(
        state,
        [&] {
            // The copy is made in the untimed step because the timed call moves the rows away and
            // leaves nothing for the next iteration.
            e.clear();
            rows = e.rows;
        },
        [&] { check(e.st->UpsertInterfaces(bg(), e.devices[0], std::move(rows)), "upsert"); });
    if (e.count() != kInterfaces) die("upsert: wrong row count");
    state.SetItemsProcessed(state.iterations() * kInterfaces);
    // Relative cost of the store: a mean of 0.3 s against a native 0.1 s gives 3. The guard also
    // avoids a division by zero.
    if (e.nativeInsertSec > 0) state.counters["x_native"] = mean / e.nativeInsertSec;
}

void BM_NativeUpdate(benchmark::State& state, Dialect d) {
    Env& e = env(d);
    e.clear();
    e.searchSeeded = false;
    // The updates need rows with these ids to exist. e.rows is passed without a move and so stays
    // whole for the native path.
    check(e.st->UpsertInterfaces(bg(), e.devices[0], e.rows), "seed");
    PGconn* pg = d == Dialect::Postgres ? pgConnect(e) : nullptr;
    sqlite3* lite = d == Dialect::SQLite ? sqliteConnect(e) : nullptr;
    MYSQL* my = d == Dialect::MySQL ? myConnect(e) : nullptr;
    // Nothing to prepare between iterations: an update leaves the rows and their ids in place for
    // the next one.
    double mean = meanSeconds(
        state, [] {},
        [&] {
            if (pg)
                pgNativeUpdate(e, pg);
            else if (my)
                myNativeUpdate(e, my);
            else
                sqliteNativeUpdate(e, lite);
        });
    if (pg) PQfinish(pg);
    if (lite) sqlite3_close(lite);
    if (my) mysql_close(my);
    e.nativeUpdateSec = mean;
    state.SetItemsProcessed(state.iterations() * kInterfaces);
}

// Known rows, as a rediscovery writes them: 20 lookups, one update each.
void BM_UpsertKnown(benchmark::State& state, Dialect d) {
    Env& e = env(d);
    e.clear();
    e.searchSeeded = false;
    check(e.st->UpsertInterfaces(bg(), e.devices[0], e.rows), "seed");
    std::vector<store::Interface> rows;
    // The rows stay in the table from one iteration to the next, so each timed call finds them
    // known; just the copy that will be moved away is renewed.
    double mean = meanSeconds(
        state, [&] { rows = e.rows; },
        [&] { check(e.st->UpsertInterfaces(bg(), e.devices[0], std::move(rows)), "upsert"); });
    state.SetItemsProcessed(state.iterations() * kInterfaces);
    if (e.nativeUpdateSec > 0) state.counters["x_native"] = mean / e.nativeUpdateSec;
}

// 10,000 interfaces over 100 devices.
void seedSearch(Env& e) {
    // The native search and the store's search use the same rows, so the first of them seeds and
    // the later ones return here, until a write benchmark resets the flag.
    if (e.searchSeeded) return;
    e.searchSeeded = true;
    e.clear();
    for (int dv = 0; dv < kSearchDevices; ++dv) {
        // Device number dv gets its own hundred rows: dv = 3 takes rows 300 to 399 and writes them
        // to devices[4]. devices[0] is left without interfaces.
        std::vector<store::Interface> part(e.rows.begin() + dv * (kInterfaces / kSearchDevices),
                                           e.rows.begin() + (dv + 1) * (kInterfaces / kSearchDevices));
        check(e.st->UpsertInterfaces(bg(), e.devices[static_cast<size_t>(dv + 1)], std::move(part)), "seed");
    }
    // Gives the planner statistics on the new rows at once, so that the plans do not depend on
    // when the server's own background analysis comes by.
    if (e.sql().dialect() == Dialect::Postgres) e.exec("ANALYZE interfaces");
}

void BM_NativeSearch(benchmark::State& state, Dialect d, bool text) {
    Env& e = env(d);
    seedSearch(e);
    sqlite3* lite = nullptr;
    PGconn* pg = nullptr;
    // Any dialect but PostgreSQL is taken for SQLite here, which holds because registerFor returns
    // before the searches for MySQL.
    if (d == Dialect::Postgres) {
        pg = pgConnect(e);
    } else if (sqlite3_open(e.fresh->dsn().c_str(), &lite) != SQLITE_OK) {
        die("sqlite3_open");
    }
    double mean = meanSeconds(
        state, [] {},
        [&] {
            if (pg)
                pgNativeSearch(pg, text);
            else
                sqliteNativeSearch(lite, text);
        });
    if (pg) PQfinish(pg);
    if (lite) sqlite3_close(lite);
    // The flag serves as the index: false is 0, true is 1.
    e.nativeSearchSec[text] = mean;
}

void BM_SearchInterfaceHits(benchmark::State& state, Dialect d, bool text) {
    Env& e = env(d);
    seedSearch(e);
    std::string q = text ? "ge-1/0/1" : "";
    int64_t total = 0;
    double mean = meanSeconds(
        state, [] {},
        [&] {
            auto r = must(e.st->SearchInterfaceHits(bg(), q, {0, 50}), "search");
            // Reported as a counter, so that a search that matched nothing can be told from a fast
            // one.
            total = r.Total;
            benchmark::DoNotOptimize(r);
        });
    state.counters["total"] = static_cast<double>(total);
    if (e.nativeSearchSec[text] > 0) state.counters["x_native"] = mean / e.nativeSearchSec[text];
}

void registerFor(Dialect d) {
    std::string n(sqldb::DialectName(d));
    // UseManualTime is required here, as meanSeconds reports the time of each iteration itself.
    auto reg = [&](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    // Benchmarks run by default in the order they are registered, so each native one comes before
    // the store's: it leaves behind the mean that the store's ratio divides by.
    reg("NativeInsert/" + n, [d](benchmark::State& s) { BM_NativeInsert(s, d); });
    reg("UpsertInterfaces/new/" + n, [d](benchmark::State& s) { BM_UpsertNew(s, d); });
    reg("NativeUpdate/" + n, [d](benchmark::State& s) { BM_NativeUpdate(s, d); });
    reg("UpsertInterfaces/known/" + n, [d](benchmark::State& s) { BM_UpsertKnown(s, d); });
    if (d == Dialect::MySQL) return;
    // The lambdas capture d and text by value because they run later, from RunSpecifiedBenchmarks,
    // when this function has returned.
    for (bool text : {false, true}) {
        std::string what = text ? "text" : "all";
        benchmark::RegisterBenchmark(("NativeSearch/" + what + "/" + n).c_str(),
                                     [d, text](benchmark::State& s) { BM_NativeSearch(s, d, text); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("SearchInterfaceHits/" + what + "/" + n).c_str(),
                                     [d, text](benchmark::State& s) { BM_SearchInterfaceHits(s, d, text); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags, such as the filter, out of argv.
    benchmark::Initialize(&argc, argv);
    registerFor(Dialect::SQLite);
    // Unavailable returns the reason why the server cannot be used, or an empty string if it can.
    // A missing server is reported and does not make the program fail.
    if (auto why = sqldb::testdb::Unavailable(Dialect::Postgres); !why.empty())
        std::fprintf(stderr, "store_bench: PostgreSQL skipped: %s\n", why.c_str());
    else
        registerFor(Dialect::Postgres);
    if (auto why = sqldb::testdb::Unavailable(Dialect::MySQL); !why.empty())
        std::fprintf(stderr, "store_bench: MariaDB skipped: %s\n", why.c_str());
    else
        registerFor(Dialect::MySQL);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Closes the stores and releases their databases while main is still running, instead of
    // leaving that to the destruction of static objects, whose order across source files is not
    // fixed.
    envs.clear();
    return 0;
}
