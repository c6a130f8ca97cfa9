#include "sqldb/sqldb.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/hostfault_test.h"
#include "base/quote.h"
#include "base/tempdir_test.h"
#include "base/thread.h"
#include "sqldb/driver.h"
#include "sqldb/dsn.h"
#include "sqldb/schema.h"
#include "sqldb/require_test.h"
#include "sqldb/testdb.h"

namespace orvo::sqldb {
namespace {

Context bg() { return Context::Background(); }

TEST(Rebind, PlaceholdersPerDialect) {
    struct Case {
        const char* in;
        Dialect d;
        const char* out;
        int n;
    } cases[] = {
        {"SELECT ? , ?", Dialect::Postgres, "SELECT $1 , $2", 2},
        {"SELECT ? , ?", Dialect::MySQL, "SELECT ? , ?", 2},
        {"SELECT '?', \"a?\", ?", Dialect::Postgres, "SELECT '?', \"a?\", $1", 1},
        {"SELECT 'it''s ?', ?", Dialect::Postgres, "SELECT 'it''s ?', $1", 1},
        {"SELECT 'a\\'?', ?", Dialect::MySQL, "SELECT 'a\\'?', ?", 1},
        {"SELECT `x?` FROM t WHERE a = ?", Dialect::MySQL, "SELECT `x?` FROM t WHERE a = ?", 1},
        {"SELECT 1 -- what?\n, ?", Dialect::Postgres, "SELECT 1 -- what?\n, $1", 1},
        {"SELECT /* ? */ ?", Dialect::Postgres, "SELECT /* ? */ $1", 1},
        {"SELECT ?", Dialect::SQLite, "SELECT ?", 1},
    };
    for (const auto& c : cases) {
        Rebound r = Rebind(c.d, c.in);
        EXPECT_EQ(r.sql, c.out) << c.in;
        EXPECT_EQ(r.placeholders, c.n) << c.in;
    }
}

TEST(TimeText, RoundTripAndForms) {
    Time t = Time::FromUnix(1792656000, 123456789);  // 2026-10-22T08:00:00.123456789Z
    EXPECT_EQ(FormatSQLiteTime(t), "2026-10-22 08:00:00.123456789+00:00");
    EXPECT_EQ(*ParseTimeText(FormatSQLiteTime(t)), t);
    // Fixed width: texts sort as instants do, across a second boundary too.
    EXPECT_LT(FormatSQLiteTime(Time::FromUnix(9, 999999999)), FormatSQLiteTime(Time::FromUnix(10)));
    struct Form {
        Time t;
        const char* text;
    } forms[] = {
        {Time::FromUnix(0), "1970-01-01 00:00:00.000000000+00:00"},
        {Time::FromUnixNano(-1), "1969-12-31 23:59:59.999999999+00:00"},
        {Time::FromUnixNano(INT64_MIN), "1677-09-21 00:12:43.145224192+00:00"},
        {Time::FromUnixNano(INT64_MAX), "2262-04-11 23:47:16.854775807+00:00"},
        {Time::FromUnix(951782400, 5), "2000-02-29 00:00:00.000000005+00:00"},
    };
    for (const auto& f : forms) EXPECT_EQ(FormatSQLiteTime(f.t), f.text);
    struct Case {
        const char* in;
        int64_t unixNano;
    } cases[] = {
        {"2026-10-22 08:00:00", 1792656000000000000},      {"2026-10-22T08:00:00Z", 1792656000000000000},
        {"2026-10-22 08:00:00.5+00", 1792656000500000000}, {"2026-10-22 10:30:00+02:30", 1792656000000000000},
        {"2026-10-22 03:00:00-05", 1792656000000000000},   {"1970-01-01 00:00:00+00:00", 0},
    };
    for (const auto& c : cases) {
        auto r = ParseTimeText(c.in);
        ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
        EXPECT_EQ(r->UnixNano(), c.unixNano) << c.in;
    }
    for (const char* bad :
         {"", "2026-10-22", "2026-13-01 00:00:00", "2026-10-22 08:00:00 junk", "yesterday", "0000-00-00 00:00:00"})
        EXPECT_FALSE(ParseTimeText(bad).ok()) << bad;

    // The earliest and latest Time read back exactly; a moment beyond them
    // is refused, not wrapped around.
    for (int64_t edge : {INT64_MIN, INT64_MAX}) {
        auto r = ParseTimeText(FormatSQLiteTime(Time::FromUnixNano(edge)));
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->UnixNano(), edge);
    }
    for (const char* far : {"1677-09-21 00:12:43.145224191+00:00", "2262-04-11 23:47:16.854775808+00:00",
                            "2262-04-11 23:47:16.854775807-00:01", "9999-12-31 23:59:59", "1000-01-01 00:00:00",
                            "0001-01-01T00:00:00Z"}) {
        auto r = ParseTimeText(far);
        ASSERT_FALSE(r.ok()) << far << " read as " << r->UnixNano();
        EXPECT_EQ(r.error().message(), "sqldb: time " + Quote(far) + " is out of range");
    }
}

TEST(Scan, Conversions) {
    int64_t i = 0;
    EXPECT_FALSE(ScanValue(Value("12"), &i));
    EXPECT_EQ(i, 12);
    EXPECT_FALSE(ScanValue(Value("12.000"), &i));  // a DECIMAL sum
    EXPECT_EQ(i, 12);
    EXPECT_TRUE(ScanValue(Value("12.5"), &i));
    EXPECT_TRUE(ScanValue(Value(), &i));  // NULL needs an optional
    std::optional<int64_t> oi = 5;
    EXPECT_FALSE(ScanValue(Value(), &oi));
    EXPECT_FALSE(oi.has_value());
    bool b = false;
    EXPECT_FALSE(ScanValue(Value(1), &b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(ScanValue(Value(2), &b));
    Time t;
    EXPECT_FALSE(ScanValue(Value("2026-10-22 08:00:00+00:00"), &t));
    EXPECT_EQ(t.Unix(), 1792656000);
    std::string s;
    auto e = ScanValue(Value(1.5), &s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "cannot scan float64 into text");
}

TEST(DSN, MySQL) {
    auto c = ParseMySQLDSN("orvo:p@ss:w@rd@tcp(db.example:3307)/inv?parseTime=true&loc=UTC");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->user, "orvo");
    EXPECT_EQ(c->password, "p@ss:w@rd");
    EXPECT_EQ(c->net, "tcp");
    EXPECT_EQ(c->addr, "db.example:3307");
    EXPECT_EQ(c->dbname, "inv");
    EXPECT_EQ(c->Param("loc"), "UTC");
    c->SetParam("loc", "UTC");
    c->SetParam("timeout", "5s");
    EXPECT_EQ(c->FormatDSN(), "orvo:p@ss:w@rd@tcp(db.example:3307)/inv?parseTime=true&loc=UTC&timeout=5s");

    auto u = ParseMySQLDSN("root@unix(/run/mysqld/mysqld.sock)/inv");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->net, "unix");
    EXPECT_EQ(u->addr, "/run/mysqld/mysqld.sock");
    EXPECT_EQ(u->dbname, "inv");

    auto bare = ParseMySQLDSN("/inv");
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->addr, "127.0.0.1:3306");

    EXPECT_FALSE(ParseMySQLDSN("no-slash").ok());
    EXPECT_FALSE(ParseMySQLDSN("u@tcp(host/db").ok());
    EXPECT_FALSE(ParseMySQLDSN("u@udp(host)/db").ok());
}

TEST(DSN, MySQLParametersHonouredOrRefused) {
    struct Case {
        const char* dsn;
        const char* err;  // empty: accepted
    } cases[] = {
        {"u:p@tcp(127.0.0.1:1)/db?parseTime=true&loc=UTC&timeout=2s&tls=true", ""},
        {"u:p@tcp(127.0.0.1:1)/db?ssl-mode=VERIFY_IDENTITY&ssl-ca=/etc/ca.pem", ""},
        {"u:p@tcp(127.0.0.1:1)/db?tls=preferred", "sqldb: mysql: tls=\"preferred\" is not supported"},
        {"u:p@tcp(127.0.0.1:1)/db?ssl-mode=PREFERRED", "sqldb: mysql: ssl-mode=\"PREFERRED\" is not supported"},
        {"u:p@tcp(127.0.0.1:1)/db?loc=Local", "sqldb: mysql: loc=\"Local\" is not supported"},
        {"u:p@tcp(127.0.0.1:1)/db?parseTime=false", "sqldb: mysql: parseTime=\"false\" is not supported"},
        {"u:p@tcp(127.0.0.1:1)/db?timeout=soon", "sqldb: mysql: invalid timeout"},
        // Not some other time-out than the one asked for.
        {"u:p@tcp(127.0.0.1:1)/db?readTimeout=0s", "sqldb: mysql: invalid readTimeout: \"0s\" is not positive"},
        {"u:p@tcp(127.0.0.1:1)/db?timeout=-5s", "sqldb: mysql: invalid timeout: \"-5s\" is not positive"},
        {"u:p@tcp(127.0.0.1:1)/db?writeTimeout=2562047h47m16.854775807s", ""},
        {"u:p@tcp(127.0.0.1:1)/db?interpolateParams=true",
         "sqldb: mysql: unsupported DSN parameter \"interpolateParams\""},
        {"u:p@tcp(127.0.0.1:port)/db", "sqldb: mysql: invalid port"},
    };
    for (const auto& c : cases) {
        auto db = DB::Open(Dialect::MySQL, c.dsn);
        if (!*c.err) {
            EXPECT_TRUE(db.ok()) << c.dsn << ": " << db.error().message();
        } else {
            ASSERT_FALSE(db.ok()) << c.dsn;
            EXPECT_EQ(db.error().message().rfind(c.err, 0), 0u) << db.error().message();
        }
    }
}

TEST(DSN, SQLite) {
    auto c = ParseSQLiteDSN("file:/data/inv.db?mode=rwc&_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_TRUE(c->uri);
    EXPECT_EQ(c->filename, "file:/data/inv.db?mode=rwc");
    EXPECT_EQ(c->pragmas, (std::vector<std::string>{"busy_timeout(5000)", "journal_mode(WAL)"}));

    auto plain = ParseSQLiteDSN("/data/inv.db");
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->uri);
    EXPECT_EQ(plain->filename, "/data/inv.db");

    for (const char* bad : {"file:x.db?_pragma=foreign_keys(1);DROP TABLE t", "file:x.db?_pragma=a(b)c",
                            "file:x.db?_busy_timeout=5", "/x.db?mode=ro", "file:x.db?_txlock=later"})
        EXPECT_FALSE(ParseSQLiteDSN(bad).ok()) << bad;
}

TEST(DSN, SQLitePathsAreTakenAsTheyStand) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/srv/a#b?c%d/inventory.db", "file:/srv/a%23b%3Fc%25d/inventory.db"},
        {"rel/100%/x y.db", "file:rel/100%25/x y.db"},
        // A URI or a DSN with pragmas is the caller's: its escapes and
        // parameters stay.
        {"file:/srv/a%23b/inventory.db?mode=rwc", "file:/srv/a%23b/inventory.db?mode=rwc"},
        {"/data/inv.db?_pragma=foreign_keys(0)", "/data/inv.db?_pragma=foreign_keys(0)"},
    };
    for (const auto& c : cases) EXPECT_EQ(SQLitePathOrDSN(c.in), c.out) << c.in;
    auto back = ParseSQLiteDSN(SQLiteFileDSN("/srv/a#b?c%d/inv.db"));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->path, "/srv/a#b?c%d/inv.db");
}

TEST(DSN, PostgresErrorsComeFromLibpq) {
    EXPECT_FALSE(ParsePGDSN("postgres://u@localhost:5432/db?sslmode=verify-full"));
    EXPECT_FALSE(ParsePGDSN("host=localhost dbname=inv"));
    auto e = ParsePGDSN("host=localhost dbname");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "missing \"=\" after \"dbname\" in connection info string");
    EXPECT_FALSE(DB::Open(Dialect::Postgres, "postgres://u@h/db?nonsense=1").ok());
}

TEST(Redact, PasswordsOfEveryForm) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"postgres://orvo:s3cret@db:5432/inv", "postgres://orvo:xxxxx@db:5432/inv"},
        {"invalid URI \"postgresql://u:p%40ss@h:x/db\"", "invalid URI \"postgresql://u:xxxxx@h:x/db\""},
        {"postgres://u@h/db", "postgres://u@h/db"},
        {"postgres://h/db?user=u&password=pw&sslmode=require", "postgres://h/db?user=u&password=xxxxx&sslmode=require"},
        {"host=h password='a b\\' c' dbname=x", "host=h password=xxxxx dbname=x"},
        {"host=h PASSWORD = pw dbname=x", "host=h PASSWORD = xxxxx dbname=x"},
        {"orvo:pw@tcp(127.0.0.1:3306)/inv?parseTime=true", "orvo:xxxxx@tcp(127.0.0.1:3306)/inv?parseTime=true"},
        {"open orvo:p:w@unix(/run/mysqld.sock)/inv: refused", "open orvo:xxxxx@unix(/run/mysqld.sock)/inv: refused"},
        {"root:pw@/inv", "root:xxxxx@/inv"},
        {"mail me at a@b.c, passwords are not here", "mail me at a@b.c, passwords are not here"},
        {"http://u:p@h/ and http://v:q@i/", "http://u:xxxxx@h/ and http://v:xxxxx@i/"},
    };
    for (const auto& c : cases) EXPECT_EQ(RedactDSNs(c.in), c.out) << c.in;
}

TEST(DSN, PasswordSpelledOut) {
    struct Case {
        Dialect d;
        std::string dsn;
        bool has;
    } cases[] = {
        {Dialect::Postgres, "postgres://orvo:s3cret@db:5432/inv", true},
        {Dialect::Postgres, "postgres://orvo@db/inv?password=s3cret", true},
        {Dialect::Postgres, "host=db password='a b' dbname=inv", true},
        {Dialect::Postgres, "postgres://orvo@db/inv?passfile=/etc/orvo/pgpass", false},
        {Dialect::Postgres, "host=db dbname=inv", false},
        {Dialect::Postgres, "host=db dbname", false},
        {Dialect::MySQL, "orvo:s3cret@tcp(db:3306)/inv", true},
        {Dialect::MySQL, "orvo@tcp(db:3306)/inv", false},
        {Dialect::MySQL, "orvo:@tcp(db:3306)/inv", false},
        {Dialect::SQLite, "file:/var/lib/orvo/inventory.db?password=x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DSNHasPassword(c.d, c.dsn), c.has) << c.dsn;
}

TEST(DSN, MalformedPostgresURIKeepsItsPasswordOut) {
    for (const char* dsn : {"postgresql://orvo:hunter2@[::1/inv", "postgres://orvo:hun%zzter2@db/inv",
                            "postgres://orvo:hunter2@db/inv%zz"}) {
        Error e = ParsePGDSN(dsn);
        ASSERT_TRUE(e) << dsn;
        EXPECT_EQ(e.message().find("hun"), std::string::npos) << e.message();
        auto db = DB::Open(Dialect::Postgres, dsn);
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.error().message().find("hun"), std::string::npos) << db.error().message();
    }
}

TEST(Open, SQLiteFailuresNameTheFile) {
    testing::TempDir dir("orvo-sqldb-");
    const std::string missing = dir / "no-such-folder/inventory.db";
    for (const std::string& dsn : {missing, "file:" + missing + "?mode=rw", missing + "?_pragma=foreign_keys(1)"}) {
        auto db = DB::Open(Dialect::SQLite, dsn);
        ASSERT_TRUE(db.ok()) << db.error().message();
        Error e = (*db)->Ping(bg());
        ASSERT_TRUE(e) << dsn;
        EXPECT_NE(e.message().find(Quote(missing)), std::string::npos) << e.message();
    }
}

// Runs fn on a thread of its own and waits for it a long while: a wait that
// does not end with its context shows as a failure, not as a hung test.
Error endsWithin(std::chrono::seconds limit, std::function<Error()> fn) {
    auto done = std::make_shared<Latch>();
    auto err = std::make_shared<Error>();
    Thread t("endswithin", [=] {
        *err = fn();
        done->Set();
    });
    if (!done->WaitUntil(MonoAfter(limit))) {
        ADD_FAILURE() << "still waiting after " << limit.count() << "s";
        t.Join();  // fails loudly rather than leaving the thread behind
    }
    t.Join();
    return *err;
}

// A TCP socket listening on a free loopback port, and that port.
int listenLoopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        ADD_FAILURE() << "listen: " << errno;
    *port = ntohs(a.sin_port);
    return fd;
}

// A server that accepts connections and never answers: the kernel
// completes the handshake into the listen queue, nobody reads.
class SilentServer {
public:
    SilentServer() { fd_ = listenLoopback(&port_); }
    ~SilentServer() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(Connect, SilentServerStopsWithTheContextOrTheTimeout) {
    SilentServer srv;
    const std::string port = std::to_string(srv.port());
    struct Case {
        Dialect d;
        std::string longWait, shortWait;  // DSNs with a connect time-out of 600 s and of 1 s
        std::string timeoutText;
    } cases[] = {
        {Dialect::Postgres, "postgres://u:pw@127.0.0.1:" + port + "/db?sslmode=disable&connect_timeout=600",
         "postgres://u:pw@127.0.0.1:" + port + "/db?sslmode=disable&connect_timeout=1",
         "connect: timeout expired after 1s"},
        {Dialect::MySQL, "u:pw@tcp(127.0.0.1:" + port + ")/db?timeout=600s",
         "u:pw@tcp(127.0.0.1:" + port + ")/db?timeout=1s", "during connect: timed out after 1s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(DialectName(c.d)));
        auto db = DB::Open(c.d, c.longWait);
        ASSERT_TRUE(db.ok()) << db.error().message();
        Error e = endsWithin(20s, [&] {
            auto [ctx, stop] = WithTimeout(bg(), 200ms);
            CancelOnExit guard(stop);
            return (*db)->Ping(ctx);
        });
        EXPECT_TRUE(Is(e, ErrDeadlineExceeded)) << e.message();
        EXPECT_EQ((*db)->OpenConnections(), 0);

        auto quick = DB::Open(c.d, c.shortWait);
        ASSERT_TRUE(quick.ok()) << quick.error().message();
        e = endsWithin(20s, [&] { return (*quick)->Ping(bg()); });
        ASSERT_TRUE(e);
        EXPECT_NE(e.message().find(c.timeoutText), std::string::npos) << e.message();
    }
}

// A write waiting for another connection's lock ends with its context,
// and the busy time-out still bounds it without one.
TEST(SQLiteBusy, WaitForAHeldLockEndsWithTheContext) {
    testing::TempDir dir("orvo-sqldb-");
    const std::string file = dir / "busy.db";
    auto holder = DB::Open(Dialect::SQLite, file + "?_pragma=journal_mode(WAL)");
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE((*holder)->Exec(bg(), "CREATE TABLE t (x INTEGER)").ok());
    auto tx = (*holder)->Begin(bg());
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    ASSERT_TRUE((*tx)->Exec(bg(), "INSERT INTO t VALUES (1)").ok());

    auto waiter = DB::Open(Dialect::SQLite, file + "?_pragma=busy_timeout(600000)");
    ASSERT_TRUE(waiter.ok());
    Error e = endsWithin(20s, [&] {
        auto [ctx, stop] = WithTimeout(bg(), 200ms);
        CancelOnExit guard(stop);
        return (*waiter)->Exec(ctx, "INSERT INTO t VALUES (2)").error();
    });
    EXPECT_TRUE(Is(e, ErrDeadlineExceeded)) << e.message();

    auto brief = DB::Open(Dialect::SQLite, file + "?_pragma=busy_timeout(300)");
    ASSERT_TRUE(brief.ok());
    e = endsWithin(20s, [&] { return (*brief)->Exec(bg(), "INSERT INTO t VALUES (3)").error(); });
    auto* dbe = As<DBError>(e);
    ASSERT_NE(dbe, nullptr) << e.message();
    EXPECT_EQ(dbe->sqliteCode & 0xff, 5) << e.message();  // SQLITE_BUSY
    EXPECT_TRUE(Is(e, ErrBusy)) << e.message();
    EXPECT_EQ(UnavailableReason(e), "database is busy: database is locked");

    ASSERT_FALSE((*tx)->Commit());
    // Both waiters are sound afterwards.
    EXPECT_TRUE((*waiter)->Exec(bg(), "INSERT INTO t VALUES (4)").ok());
    EXPECT_TRUE((*brief)->Exec(bg(), "INSERT INTO t VALUES (5)").ok());
}

// A SQLite database whose files are taken away for a while. The pool's one
// writer and a reader beside it, as the inventory opens them.
struct takenFiles {
    // In base (empty: the temporary folder).
    explicit takenFiles(std::string_view base = "") : dir("orvo-sqldb-", base) {}
    testing::TempDir dir;
    std::string file = dir / "inventory.db";
    std::shared_ptr<DB> db, readers;
    int64_t next = 0;

    void open() {
        Options o;
        o.SQLitePragmas = {"busy_timeout(5000)", "journal_mode(WAL)"};
        auto d = DB::Open(Dialect::SQLite, file, o);
        ASSERT_TRUE(d.ok()) << d.error().message();
        db = *d;
        ASSERT_TRUE(db->Exec(bg(), "CREATE TABLE t (x INTEGER)").ok());
        Options ro;
        ro.SQLitePragmas = {"busy_timeout(5000)"};
        ro.SQLiteReadOnly = true;
        ro.MaxOpen = 4;
        auto r = DB::Open(Dialect::SQLite, file, ro);
        ASSERT_TRUE(r.ok()) << r.error().message();
        readers = *r;
        ASSERT_FALSE(write()) << "a first write";
    }
    // One write as the store makes them: a transaction, or a statement alone.
    Error write(bool inTx = true) {
        ++next;
        if (!inTx) return db->Exec(bg(), "INSERT INTO t VALUES (?)", {next}).error();
        auto tx = db->Begin(bg());
        if (!tx) return tx.error();
        if (auto r = (*tx)->Exec(bg(), "INSERT INTO t VALUES (?)", {next}); !r) return r.error();
        return (*tx)->Commit();
    }
    int64_t count(Querier& q) {
        auto row = q.QueryRow(bg(), "SELECT COUNT(*) FROM t");
        EXPECT_TRUE(row.ok()) << row.error().message();
        return row.ok() ? *row->Get<int64_t>(0) : -1;
    }
};

// A WAL file that cannot be written for a while: every write fails as the
// database being unavailable, naming why, and writes work again once it can
// be written, with the same pool (its connection is opened afresh).
TEST(SQLiteFiles, AnUnwritableWALPassesWithoutARestart) {
    IMMUTABLE_BASE(base);
    takenFiles f(base);
    f.open();
    ASSERT_EQ(testing::SetImmutable(f.file + "-wal", true), "");
    struct clear {
        std::string path;
        ~clear() { (void)testing::SetImmutable(path, false); }
    } clearAtEnd{f.file + "-wal"};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        Error e = f.write(i % 2 == 0);
        ASSERT_TRUE(e);
        EXPECT_TRUE(Is(e, ErrUnavailable)) << e.message();
        EXPECT_TRUE(Is(e, ErrIOError) || Is(e, ErrReadOnly)) << e.message();
        const std::string why = UnavailableReason(e);
        EXPECT_TRUE(why.starts_with("database I/O error: disk I/O error") ||
                    why.starts_with("database is read-only: attempt to write a readonly database"))
            << why;
    }
    EXPECT_EQ(f.count(*f.readers), 1) << "reads go on";
    ASSERT_EQ(testing::SetImmutable(f.file + "-wal", false), "");
    for (bool inTx : {true, false}) EXPECT_FALSE(f.write(inTx)) << "writable again";
    EXPECT_EQ(f.count(*f.db), 3);
    EXPECT_EQ(f.count(*f.readers), 3);
}

// Writers on several threads while the file comes and goes: each write
// succeeds or fails as unavailable, none is lost once it succeeded, and
// the pool ends sound.
TEST(SQLiteFiles, WritersOnManyThreadsWhileTheWALComesAndGoes) {
    IMMUTABLE_BASE(base);
    takenFiles f(base);
    f.open();
    struct clear {
        std::string path;
        ~clear() { (void)testing::SetImmutable(path, false); }
    } clearAtEnd{f.file + "-wal"};
    std::atomic<int64_t> ok{1}, failed{0}, odd{0};
    std::atomic<bool> stop{false};
    std::vector<Thread> writers;
    for (int w = 0; w < 4; w++)
        writers.emplace_back("writer", [&, w] {
            for (int i = 0; !stop; i++) {
                Error e;
                if (w % 2) {
                    e = f.db->Exec(bg(), "INSERT INTO t VALUES (?)", {int64_t{i}}).error();
                } else {
                    auto tx = f.db->Begin(bg());
                    e = tx ? (*tx)->Exec(bg(), "INSERT INTO t VALUES (?)", {int64_t{i}}).error() : tx.error();
                    if (!e) e = (*tx)->Commit();
                }
                if (!e)
                    ++ok;
                else if (Is(e, ErrUnavailable))
                    ++failed;
                else
                    ++odd;
            }
        });
    // Each round lasts until some writes have met it.
    for (int round = 0; round < 6; round++) {
        const bool taken = round % 2 == 0;
        EXPECT_EQ(testing::SetImmutable(f.file + "-wal", taken), "");
        std::atomic<int64_t>& seen = taken ? failed : ok;
        const int64_t until = seen + 20, guard = MonoNow() + std::chrono::nanoseconds(20s).count();
        while (seen < until && MonoNow() < guard) std::this_thread::yield();
        EXPECT_GE(seen, until) << (taken ? "no write failed" : "no write succeeded") << " in round " << round;
    }
    ASSERT_EQ(testing::SetImmutable(f.file + "-wal", false), "");
    stop = true;
    for (auto& t : writers) t.Join();
    EXPECT_EQ(odd, 0);
    EXPECT_FALSE(f.write());
    EXPECT_EQ(f.count(*f.db), ok + 1);
    EXPECT_LE(f.db->OpenConnections(), 1);
}

// The database's file removed while open (its folder deleted): a write
// would go into a file no one can open again, so writes are refused as
// unavailable, naming the file; reads of what was acknowledged go on. A
// file made at the path afterwards is another database, never taken.
TEST(SQLiteFiles, AFileRemovedWhileOpenTakesNoWrites) {
    takenFiles f;
    f.open();
    ASSERT_EQ(f.count(*f.readers), 1);
    std::filesystem::remove(f.file);
    std::filesystem::remove(f.file + "-wal");
    std::filesystem::remove(f.file + "-shm");
    for (bool inTx : {true, false, true}) {
        SCOPED_TRACE(inTx);
        Error e = f.write(inTx);
        ASSERT_TRUE(e);
        EXPECT_TRUE(Is(e, ErrFileGone)) << e.message();
        EXPECT_TRUE(Is(e, ErrUnavailable)) << e.message();
        EXPECT_EQ(UnavailableReason(e), "database file is gone: " + Quote(f.file) +
                                            " was removed or replaced while open (stat " + f.file +
                                            ": no such file or directory)");
    }
    EXPECT_FALSE(std::filesystem::exists(f.file)) << "no new, empty database was made";
    EXPECT_EQ(f.count(*f.readers), 1);

    // Another file at the path.
    {
        auto other = DB::Open(Dialect::SQLite, f.file);
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE((*other)->Exec(bg(), "CREATE TABLE t (x INTEGER)").ok());
        ASSERT_FALSE((*other)->Close());
    }
    Error e = f.write();
    EXPECT_TRUE(Is(e, ErrFileGone)) << e.message();
    EXPECT_EQ(UnavailableReason(e), "database file is gone: " + Quote(f.file) + " was removed or replaced while open");
}

// What passes (the database unreachable, starting up, out of disk, busy)
// is told from a fault by the database's codes, whatever its wording; the
// error keeps the database's text and codes.
TEST(Unavailable, KindsFromTheDatabasesCodes) {
    struct Case {
        Dialect d;
        std::string sqlstate;
        unsigned myErrno;
        int sqliteCode;
        const Error* kind;  // null: a fault, not unavailability
    } cases[] = {
        {Dialect::SQLite, "", 0, 5, &ErrBusy},         // SQLITE_BUSY
        {Dialect::SQLite, "", 0, 517, &ErrBusy},       // SQLITE_BUSY_SNAPSHOT
        {Dialect::SQLite, "", 0, 6, &ErrBusy},         // SQLITE_LOCKED
        {Dialect::SQLite, "", 0, 13, &ErrDiskFull},    // SQLITE_FULL
        {Dialect::SQLite, "", 0, 8, &ErrReadOnly},     // SQLITE_READONLY
        {Dialect::SQLite, "", 0, 1032, &ErrReadOnly},  // SQLITE_READONLY_DBMOVED
        {Dialect::SQLite, "", 0, 778, &ErrIOError},    // SQLITE_IOERR_WRITE
        {Dialect::SQLite, "", 0, 14, &ErrIOError},     // SQLITE_CANTOPEN
        {Dialect::SQLite, "", 0, 2067, nullptr},       // a unique violation
        {Dialect::SQLite, "", 0, 1, nullptr},          // a syntax error
        {Dialect::Postgres, "53100", 0, 0, &ErrDiskFull},
        {Dialect::Postgres, "40P01", 0, 0, &ErrBusy},
        {Dialect::Postgres, "53300", 0, 0, &ErrBusy},
        {Dialect::Postgres, "57P03", 0, 0, &ErrUnreachable},  // starting up
        {Dialect::Postgres, "57P01", 0, 0, &ErrUnreachable},  // shutting down
        {Dialect::Postgres, "08006", 0, 0, &ErrUnreachable},
        {Dialect::Postgres, "25006", 0, 0, &ErrReadOnly},  // a standby
        {Dialect::Postgres, "23505", 0, 0, nullptr},
        {Dialect::Postgres, "42601", 0, 0, nullptr},
        {Dialect::Postgres, "57014", 0, 0, nullptr},  // cancelled by us
        {Dialect::MySQL, "HY000", 1021, 0, &ErrDiskFull},
        {Dialect::MySQL, "HY000", 1205, 0, &ErrBusy},
        {Dialect::MySQL, "08S01", 1040, 0, &ErrBusy},
        {Dialect::MySQL, "HY000", 2013, 0, &ErrUnreachable},
        {Dialect::MySQL, "HY000", 2006, 0, &ErrUnreachable},
        {Dialect::MySQL, "HY000", 1290, 0, &ErrReadOnly},  // --read-only
        {Dialect::MySQL, "25006", 1792, 0, &ErrReadOnly},
        {Dialect::MySQL, "23000", 1062, 0, nullptr},
        {Dialect::MySQL, "42000", 1064, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(DialectName(c.d)) + " " + c.sqlstate + " " + std::to_string(c.myErrno) + " " +
                     std::to_string(c.sqliteCode));
        // The wording says nothing of the kind: only the codes decide.
        Error e = driver::MakeDBError(c.d, true, "the text", "database is locked or full", c.sqlstate, c.myErrno,
                                      c.sqliteCode);
        EXPECT_EQ(e.message(), "the text");
        ASSERT_NE(As<DBError>(e), nullptr);
        EXPECT_EQ(Is(e, ErrUnavailable), c.kind != nullptr);
        for (const Error* k : {&ErrUnreachable, &ErrDiskFull, &ErrBusy, &ErrReadOnly, &ErrIOError})
            EXPECT_EQ(Is(e, *k), k == c.kind);
        if (c.kind)
            EXPECT_EQ(UnavailableReason(e), c.kind->message().substr(7) + ": database is locked or full");
        else
            EXPECT_EQ(UnavailableReason(e), "");
    }
}

// Only a conflict between transactions is worth running again: not a full
// server, a NOWAIT lock refused on purpose or SQLite's lock, which its busy
// wait already waited for.
TEST(Unavailable, OnlyConflictsAreRetryable) {
    struct Case {
        Dialect d;
        std::string sqlstate;
        unsigned myErrno;
        int sqliteCode;
        bool retry;
    } cases[] = {
        {Dialect::Postgres, "40P01", 0, 0, true},                                             // deadlock_detected
        {Dialect::Postgres, "40001", 0, 0, true},                                             // serialization_failure
        {Dialect::Postgres, "55P03", 0, 0, false},                                            // lock_not_available
        {Dialect::Postgres, "53300", 0, 0, false},                                            // too_many_connections
        {Dialect::Postgres, "23505", 0, 0, false}, {Dialect::MySQL, "40001", 1213, 0, true},  // ER_LOCK_DEADLOCK
        {Dialect::MySQL, "HY000", 1205, 0, true},                                             // ER_LOCK_WAIT_TIMEOUT
        {Dialect::MySQL, "08004", 1040, 0, false}, {Dialect::MySQL, "23000", 1062, 0, false},
        {Dialect::SQLite, "", 0, 5, false},  // SQLITE_BUSY
        {Dialect::SQLite, "", 0, 6, false},  // SQLITE_LOCKED
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(DialectName(c.d)) + " " + c.sqlstate + " " + std::to_string(c.myErrno) + " " +
                     std::to_string(c.sqliteCode));
        Error e = driver::MakeDBError(c.d, true, "the text", "deadlock", c.sqlstate, c.myErrno, c.sqliteCode);
        EXPECT_EQ(Retryable(e), c.retry);
        // Also as a caller passes it on, wrapped in words of its own.
        EXPECT_EQ(Retryable(Errorf("store: put device: {}", e)), c.retry);
    }
    EXPECT_FALSE(Retryable(ErrBusy));
    EXPECT_FALSE(Retryable(Error()));
}

// A server that answers every connection as PostgreSQL does while it
// starts up: the startup packet gets the FATAL error 57P03.
class StartingUpServer {
public:
    StartingUpServer() {
        fd_ = listenLoopback(&port_);
        th_ = Thread("startingup", [this] { serve(); });
    }
    ~StartingUpServer() {
        shutdown(fd_, SHUT_RDWR);
        th_.Join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    void serve() {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            for (;;) {  // an encryption request is declined with 'N'
                uint32_t len = 0, code = 0;
                if (recv(c, &len, 4, MSG_WAITALL) != 4 || recv(c, &code, 4, MSG_WAITALL) != 4) break;
                std::string rest(std::max<uint32_t>(ntohl(len), 8) - 8, '\0');
                if (!rest.empty() && recv(c, rest.data(), rest.size(), MSG_WAITALL) != ssize_t(rest.size())) break;
                if (ntohl(code) == 80877103 || ntohl(code) == 80877104) {
                    (void)!send(c, "N", 1, MSG_NOSIGNAL);
                    continue;
                }
                std::string fields = std::string("SFATAL") + '\0' + "VFATAL" + '\0' + "C57P03" + '\0' +
                                     "Mthe database system is starting up" + '\0' + '\0';
                uint32_t n = htonl(uint32_t(fields.size() + 4));
                std::string msg = "E" + std::string(reinterpret_cast<char*>(&n), 4) + fields;
                (void)!send(c, msg.data(), msg.size(), MSG_NOSIGNAL);
                break;
            }
            close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    Thread th_;
};

// A port nothing listens on.
int closedPort() {
    int port = 0;
    close(listenLoopback(&port));
    return port;
}

// A server that refuses, one that is starting up and a SQLite file out of
// room are each told apart, and no reason carries the DSN's password.
TEST(Unavailable, RealFailuresAreClassified) {
    const std::string refused = std::to_string(closedPort());
    StartingUpServer starting;
    const std::string startingPort = std::to_string(starting.port());
    struct Case {
        Dialect d;
        std::string dsn;
        std::string reasonHas;
    } cases[] = {
        {Dialect::Postgres, "postgres://u:s3cret@127.0.0.1:" + refused + "/db?sslmode=disable",
         "database unreachable: connection to server at"},
        {Dialect::MySQL, "u:s3cret@tcp(127.0.0.1:" + refused + ")/db", "database unreachable: Can't connect"},
        {Dialect::Postgres, "postgres://u:s3cret@127.0.0.1:" + startingPort + "/db?sslmode=disable&gssencmode=disable",
         "the database system is starting up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dsn);
        auto db = DB::Open(c.d, c.dsn);
        ASSERT_TRUE(db.ok()) << db.error().message();
        Error e = endsWithin(20s, [&] { return (*db)->Ping(bg()); });
        EXPECT_TRUE(Is(e, ErrUnreachable)) << e.message();
        std::string why = UnavailableReason(e);
        EXPECT_NE(why.find(c.reasonHas), std::string::npos) << why;
        EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
    }

    testing::TempDir dir("orvo-sqldb-");
    auto full = DB::Open(Dialect::SQLite, dir / "full.db");
    ASSERT_TRUE(full.ok());
    ASSERT_TRUE((*full)->Exec(bg(), "CREATE TABLE t (b BLOB)").ok());
    ASSERT_TRUE((*full)->Exec(bg(), "PRAGMA max_page_count = 8").ok());
    Error e;
    for (int i = 0; i < 100 && !e; ++i) e = (*full)->Exec(bg(), "INSERT INTO t VALUES (zeroblob(4096))").error();
    EXPECT_TRUE(Is(e, ErrDiskFull)) << e.message();
    EXPECT_EQ(UnavailableReason(e), "database disk is full: database or disk is full");
    EXPECT_FALSE(Is(e, ErrBusy));
}

// A server stalled as SIGSTOP stalls it: statements, a commit and new
// connections end with their context, none is taken for the server's
// being unreachable, and the pool serves again once the server goes on.
TEST(StalledServer, CallsEndWithTheirContext) {
    STOPPABLE_PG(pg);
    auto db = DB::Open(Dialect::Postgres, (*pg)->dsn());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Exec(bg(), "CREATE TABLE t (x INTEGER)").ok());
    auto [txCtx, txStop] = WithTimeout(bg(), 20s);
    CancelOnExit txGuard(txStop);
    auto tx = (*db)->Begin(txCtx);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    ASSERT_TRUE((*tx)->Exec(bg(), "INSERT INTO t VALUES (1)").ok());
    // Another idle connection in the pool, and room for a new one.
    ASSERT_FALSE((*db)->Ping(bg()));

    (*pg)->Stop();
    for (int i = 0; i < 12; ++i) {  // beyond the pool's ten: new connections wait too
        Error e = endsWithin(20s, [&] {
            auto [ctx, stop] = WithTimeout(bg(), 100ms);
            CancelOnExit guard(stop);
            return (*db)->Exec(ctx, "INSERT INTO t VALUES (2)").error();
        });
        EXPECT_TRUE(Is(e, ErrDeadlineExceeded)) << e.message();
        EXPECT_FALSE(Is(e, ErrUnavailable)) << e.message();
    }
    txStop();  // the transaction's context ends while the server is stalled
    Error ce = endsWithin(20s, [&] { return (*tx)->Commit(); });
    EXPECT_TRUE(Is(ce, ErrCanceled)) << ce.message();

    (*pg)->Resume();
    EXPECT_FALSE(endsWithin(20s, [&] { return (*db)->Exec(bg(), "INSERT INTO t VALUES (3)").error(); }));
    // The transaction never committed. (A write already sent when the
    // server stopped may still land once it goes on: its caller was told
    // the database did not answer, not that the write failed.)
    auto n = (*db)->QueryRow(bg(), "SELECT COUNT(*) FILTER (WHERE x = 1), COUNT(*) FILTER (WHERE x = 3) FROM t");
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n->Get<int64_t>(0), 0);
    EXPECT_EQ(*n->Get<int64_t>(1), 1);
}

// Records statements instead of running them.
class Recorder : public Querier {
public:
    explicit Recorder(Dialect d) : d_(d) {}
    Dialect dialect() const override { return d_; }
    Result<ExecResult> Exec(const Context&, std::string_view sql, const Args& args) override {
        stmts.emplace_back(sql);
        params.push_back(args.size());
        ExecResult r;
        r.RowsAffected = static_cast<int64_t>(args.size());
        return r;
    }
    Result<Rows> Query(const Context&, std::string_view, const Args&) override { return Rows{}; }
    std::vector<std::string> stmts;
    std::vector<size_t> params;

private:
    Dialect d_;
};

TEST(BulkInsert, ChunksByRowsAndParameterLimit) {
    Recorder rec(Dialect::MySQL);
    std::vector<Args> rows(1200, Args{1, "x"});
    auto n = BulkInsert(bg(), rec, "groups", {"id", "name"}, rows, 500);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(rec.params, (std::vector<size_t>{1000, 1000, 400}));
    EXPECT_EQ(rec.stmts[2].rfind("INSERT INTO `groups` (`id`, `name`) VALUES (?, ?), (?, ?)", 0), 0u);

    // 100 columns: SQLite takes at most 327 rows a statement.
    Recorder lite(Dialect::SQLite);
    std::vector<std::string> cols;
    for (int i = 0; i < 100; ++i) cols.push_back("c" + std::to_string(i));
    std::vector<Args> wide(700, Args(100, Value(1)));
    ASSERT_TRUE(BulkInsert(bg(), lite, "t", cols, wide, 500).ok());
    EXPECT_EQ(lite.params, (std::vector<size_t>{32700, 32700, 4600}));

    EXPECT_FALSE(BulkInsert(bg(), lite, "t", {"a", "b"}, {Args{1}}, 500).ok());
    EXPECT_TRUE(BulkInsert(bg(), lite, "t", {"a"}, {}, 500).ok());
}

TEST(Schema, CreateTableTexts) {
    Table t{"groups",
            "g",
            {{"id", Type::Serial, true}, {"name", Type::Text, true}, {"note", Type::Text, false}},
            {"id"},
            {"name"}};
    EXPECT_EQ(CreateTableSQL(Dialect::SQLite, t),
              "CREATE TABLE \"groups\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"name\" TEXT NOT NULL, \"note\" "
              "TEXT, UNIQUE (\"name\"))");
    EXPECT_EQ(CreateTableSQL(Dialect::Postgres, t),
              "CREATE TABLE \"groups\" (\"id\" BIGSERIAL NOT NULL, \"name\" TEXT NOT NULL, \"note\" TEXT, PRIMARY "
              "KEY (\"id\"), UNIQUE (\"name\"))");
    // Keyed text becomes VARCHAR(255) on MySQL; other text stays TEXT.
    EXPECT_EQ(CreateTableSQL(Dialect::MySQL, t),
              "CREATE TABLE `groups` (`id` BIGINT AUTO_INCREMENT NOT NULL, `name` VARCHAR(255) NOT NULL, `note` "
              "TEXT, PRIMARY KEY (`id`), UNIQUE (`name`)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin");
    EXPECT_EQ(CreateIndexSQL(Dialect::MySQL, "groups", IndexName("groups", {"kind", "name"}), {"kind", "name"}),
              "CREATE INDEX `idx_groups_kind_name` ON `groups` (`kind`, `name`)");
}

// ---- against each database ----

class DialectTest : public testdb::FreshTest {
protected:
    void SetUp() override {
        FreshTest::SetUp();
        if (!fresh_) return;
        auto db = DB::Open(GetParam(), fresh_->dsn());
        ASSERT_TRUE(db.ok()) << db.error().message();
        db_ = *db;
    }
    void TearDown() override {
        if (db_) (void)db_->Close();  // teardown
        db_.reset();
        fresh_.reset();
    }
    void exec(const std::string& sql, const Args& args = {}) {
        auto r = db_->Exec(bg(), sql, args);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
    }

    // Whether no statement holding marker runs on the server, as another
    // session sees the server's own list of them, within a few seconds.
    bool goneFromServer(const std::string& marker) {
        auto watcher = DB::Open(d(), fresh_->dsn());
        EXPECT_TRUE(watcher.ok());
        if (!watcher.ok()) return false;
        const std::string sql =
            d() == Dialect::Postgres
                ? "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%' || ? || '%' AND "
                  "pid <> pg_backend_pid()"
                : "SELECT COUNT(*) FROM information_schema.processlist WHERE command = 'Query' AND info LIKE "
                  "CONCAT('%', ?, '%') AND id <> CONNECTION_ID()";
        for (int i = 0; i < 100; ++i) {
            auto row = (*watcher)->QueryRow(bg(), sql, {marker});
            EXPECT_TRUE(row.ok()) << row.error().message();
            if (!row.ok()) return false;
            if (*row->Get<int64_t>(0) == 0) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::shared_ptr<DB> db_;
};

Table typesTable() {
    return Table{"vals",
                 "v",
                 {{"id", Type::Serial, true},
                  {"i", Type::Integer, false},
                  {"r", Type::Text, false},
                  {"t", Type::Text, false},
                  {"lt", Type::LongText, false},
                  {"b", Type::Bytes, false},
                  {"f", Type::Bool, false},
                  {"ts", Type::Timestamp, false}},
                 {"id"},
                 {"t"}};
}

TEST_P(DialectTest, TypedValuesRoundTrip) {
    ASSERT_FALSE(CreateTable(bg(), *db_, typesTable()));
    exec("ALTER TABLE " + QuoteIdent(d(), "vals") + " ADD COLUMN dbl DOUBLE PRECISION");
    const Time t = Time::FromUnix(1792656000, 123456000);  // microseconds survive everywhere
    const std::string bytes("\x00\x01\xff\x80 x", 6);
    struct Row_ {
        Value i, t, lt, b, f, ts, dbl;
    } rows[] = {
        {Value(int64_t{-9223372036854775807}), Value("ünï €"), Value(std::string(70000, 'x')), Value(Bytes{bytes}),
         Value(true), Value(t), Value(0.1)},
        {Value(int64_t{9223372036854775807}), Value(""), Value(""), Value(Bytes{}), Value(false),
         Value(Time::FromUnix(0)), Value(-1.5e300)},
        {Value(), Value(), Value(), Value(), Value(), Value(), Value()},
    };
    for (const auto& r : rows) {
        auto id = db_->InsertID(bg(),
                                "INSERT INTO " + QuoteIdent(d(), "vals") +
                                    " (i, t, lt, b, f, ts, dbl) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                {r.i, r.t, r.lt, r.b, r.f, r.ts, r.dbl}, "id");
        ASSERT_TRUE(id.ok()) << id.error().message();
        auto row = db_->QueryRow(bg(),
                                 "SELECT i, t, lt, b, f, ts, dbl FROM " + QuoteIdent(d(), "vals") + " WHERE id = ?",
                                 {*id});
        ASSERT_TRUE(row.ok()) << row.error().message();
        std::optional<int64_t> i;
        std::optional<std::string> text, lt;
        std::optional<Bytes> b;
        std::optional<bool> f;
        std::optional<Time> ts;
        std::optional<double> dbl;
        ASSERT_FALSE(row->Scan(&i, &text, &lt, &b, &f, &ts, &dbl));
        auto same = []<class U>(const std::optional<U>& got, const Value& want) {
            if (want.IsNull()) return !got.has_value();
            return got.has_value() && Value(*got) == want;
        };
        EXPECT_TRUE(same(i, r.i));
        EXPECT_TRUE(same(text, r.t));
        EXPECT_TRUE(same(lt, r.lt));
        EXPECT_TRUE(same(b, r.b)) << "bytes";
        EXPECT_TRUE(same(f, r.f));
        EXPECT_TRUE(same(ts, r.ts)) << (ts ? FormatRFC3339(*ts) : "null");
        EXPECT_TRUE(same(dbl, r.dbl));
    }
    // A parameter keeps its type through a bare SELECT too.
    auto row = db_->QueryRow(bg(), "SELECT ?, '?'", {int64_t{42}});
    ASSERT_TRUE(row.ok()) << row.error().message();
    EXPECT_EQ(*row->Get<int64_t>(0), 42);
    EXPECT_EQ(*row->Get<std::string>(1), "?");
}

// A stored time that no Time holds (another program wrote it) fails the
// read with the reason instead of coming back as some other instant.
TEST_P(DialectTest, TimesBeyondATimeFailTheirRead) {
    ASSERT_FALSE(CreateTable(bg(), *db_, typesTable()));
    auto tbl = QuoteIdent(d(), "vals");
    for (const char* far : {"9999-12-31 23:59:59", "1000-01-01 00:00:00"}) {
        SCOPED_TRACE(far);
        exec("DELETE FROM " + tbl);
        exec("INSERT INTO " + tbl + " (t, ts) VALUES ('x', '" + std::string(far) + "')");
        auto row = db_->QueryRow(bg(), "SELECT ts FROM " + tbl);
        ASSERT_TRUE(row.ok()) << row.error().message();
        std::optional<Time> ts;
        Error e = row->Scan(&ts);
        ASSERT_TRUE(e);
        EXPECT_NE(e.message().find("is out of range"), std::string::npos) << e.message();
    }
}

TEST_P(DialectTest, AffectedRowsCountMatchedRows) {
    ASSERT_FALSE(CreateTable(bg(), *db_, typesTable()));
    auto tbl = QuoteIdent(d(), "vals");
    auto ins = db_->Exec(bg(), "INSERT INTO " + tbl + " (t, i) VALUES (?, ?), (?, ?)", {"a", 1, "b", 2});
    ASSERT_TRUE(ins.ok()) << ins.error().message();
    EXPECT_EQ(ins->RowsAffected, 2);
    // Writing the value a row already holds still counts the row.
    auto same = db_->Exec(bg(), "UPDATE " + tbl + " SET i = ? WHERE t = ?", {1, "a"});
    ASSERT_TRUE(same.ok());
    EXPECT_TRUE(same->RowsAffectedKnown);
    EXPECT_EQ(same->RowsAffected, 1);
    auto none = db_->Exec(bg(), "UPDATE " + tbl + " SET i = ? WHERE t = ?", {1, "zzz"});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->RowsAffected, 0);
    auto del = db_->Exec(bg(), "DELETE FROM " + tbl);
    ASSERT_TRUE(del.ok());
    EXPECT_EQ(del->RowsAffected, 2);
    // Insert ids keep counting up.
    auto a = db_->InsertID(bg(), "INSERT INTO " + tbl + " (t) VALUES (?)", {"c"}, "id");
    auto b = db_->InsertID(bg(), "INSERT INTO " + tbl + " (t) VALUES (?)", {"d"}, "id");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*b, *a + 1);
    EXPECT_GT(*a, 2);
}

TEST_P(DialectTest, ErrorsCarryTheirCodes) {
    ASSERT_FALSE(CreateTable(bg(), *db_, typesTable()));
    auto tbl = QuoteIdent(d(), "vals");
    exec("INSERT INTO " + tbl + " (t) VALUES (?)", {"dup"});
    auto r = db_->Exec(bg(), "INSERT INTO " + tbl + " (t) VALUES (?)", {"dup"});
    ASSERT_FALSE(r.ok());
    auto* e = As<DBError>(r.error());
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_TRUE(e->server);
    switch (d()) {
    case Dialect::SQLite:
        EXPECT_EQ(e->sqliteCode, 2067);  // SQLITE_CONSTRAINT_UNIQUE
        EXPECT_EQ(r.error().message(), "UNIQUE constraint failed: vals.t");
        break;
    case Dialect::Postgres:
        EXPECT_EQ(e->sqlstate, "23505");
        EXPECT_EQ(r.error().message().rfind("ERROR: duplicate key value violates unique constraint", 0), 0u);
        break;
    case Dialect::MySQL:
        EXPECT_EQ(e->mysqlErrno, 1062u);
        EXPECT_EQ(r.error().message().rfind("Error 1062 (23000): Duplicate entry 'dup'", 0), 0u);
        break;
    }
    auto none = db_->QueryRow(bg(), "SELECT t FROM " + tbl + " WHERE t = ?", {"nope"});
    EXPECT_EQ(none.error(), ErrNoRows);
    auto wrong = db_->Exec(bg(), "SELECT ?", {1, 2});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "sqldb: statement has 1 placeholders but 2 arguments were given");
}

TEST_P(DialectTest, TransactionsAndSavepoints) {
    ASSERT_FALSE(CreateTable(bg(), *db_, typesTable()));
    auto tbl = QuoteIdent(d(), "vals");
    auto count = [&] { return *(*db_->QueryRow(bg(), "SELECT COUNT(*) FROM " + tbl)).Get<int64_t>(0); };
    {
        auto tx = db_->Begin(bg());
        ASSERT_TRUE(tx.ok()) << tx.error().message();
        ASSERT_TRUE((*tx)->Exec(bg(), "INSERT INTO " + tbl + " (t) VALUES (?)", {"a"}).ok());
        ASSERT_FALSE((*tx)->Rollback());
        EXPECT_EQ((*tx)->Commit(), ErrTxDone);
    }
    EXPECT_EQ(count(), 0);
    {
        auto tx = db_->Begin(bg());
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE((*tx)->Exec(bg(), "INSERT INTO " + tbl + " (t) VALUES (?)", {"a"}).ok());
        ASSERT_FALSE((*tx)->Savepoint(bg(), "sp1"));
        // A failing statement, undone by its savepoint, leaves the
        // transaction usable on every dialect.
        EXPECT_FALSE((*tx)->Exec(bg(), "INSERT INTO " + tbl + " (t) VALUES (?)", {"a"}).ok());
        ASSERT_FALSE((*tx)->RollbackTo(bg(), "sp1"));
        ASSERT_TRUE((*tx)->Exec(bg(), "INSERT INTO " + tbl + " (t) VALUES (?)", {"b"}).ok());
        ASSERT_FALSE((*tx)->Release(bg(), "sp1"));
        EXPECT_TRUE((*tx)->Savepoint(bg(), "bad name; drop"));
        ASSERT_FALSE((*tx)->Commit());
    }
    EXPECT_EQ(count(), 2);
    {
        // Destroyed unfinished: rolled back.
        auto tx = db_->Begin(bg());
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE((*tx)->Exec(bg(), "INSERT INTO " + tbl + " (t) VALUES (?)", {"c"}).ok());
    }
    EXPECT_EQ(count(), 2);
}

TEST_P(DialectTest, CommitAnsweredWithRollbackIsAnError) {
    ASSERT_FALSE(CreateTable(bg(), *db_, typesTable()));
    auto tbl = QuoteIdent(d(), "vals");
    auto tx = db_->Begin(bg());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(bg(), "INSERT INTO " + tbl + " (t) VALUES (?)", {"a"}).ok());
    EXPECT_FALSE((*tx)->Exec(bg(), "INSERT INTO " + tbl + " (t) VALUES (?)", {"a"}).ok());
    Error e = (*tx)->Commit();
    auto n = *(*db_->QueryRow(bg(), "SELECT COUNT(*) FROM " + tbl)).Get<int64_t>(0);
    if (d() == Dialect::Postgres) {
        // PostgreSQL aborts the whole transaction at the failed statement.
        EXPECT_EQ(e, ErrCommitRolledBack);
        EXPECT_EQ(n, 0);
    } else {
        EXPECT_FALSE(e) << e.message();
        EXPECT_EQ(n, 1);
    }
    // The connection serves the next caller.
    EXPECT_FALSE(db_->Ping(bg()));
}

TEST_P(DialectTest, ContextEndsStatements) {
    auto [done, cancel] = WithCancel(bg());
    cancel();
    EXPECT_EQ(db_->Exec(done, "SELECT 1").error(), ErrCanceled);
    EXPECT_EQ(db_->Begin(done).error(), ErrCanceled);

    // A statement that runs long ends with its context's deadline.
    std::string slow = d() == Dialect::Postgres ? "SELECT pg_sleep(30)"
                       : d() == Dialect::MySQL  ? "SELECT SLEEP(30)"
                                                : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                                  "SELECT MAX(x) FROM c";
    auto [short_, stop] = WithTimeout(bg(), 200ms);
    CancelOnExit guard(stop);
    auto r = db_->Query(short_, slow);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
    EXPECT_FALSE(db_->Ping(bg()));
}

// A statement whose context ends is cancelled on the server too, not only
// abandoned by the client.
TEST_P(DialectTest, EndedStatementStopsOnTheServer) {
    if (d() == Dialect::SQLite) GTEST_SKIP() << "SQLite runs in the process";
    const bool pg = d() == Dialect::Postgres;
    const std::string marker = "orvo-cancel-" + std::to_string(getpid());
    auto [short_, stop] = WithTimeout(bg(), 200ms);
    CancelOnExit guard(stop);
    auto r = db_->Query(short_, (pg ? "SELECT pg_sleep(60), '" : "SELECT SLEEP(60), '") + marker + "'");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(goneFromServer(marker)) << "the statement still runs on the server";
}

// A column of many rows as one PostgreSQL array parameter reads back value
// for value, whatever the texts hold.
TEST_P(DialectTest, ArrayLiteralsRoundTrip) {
    if (d() != Dialect::Postgres) GTEST_SKIP() << "PostgreSQL arrays";
    const std::vector<Value> texts = {"plain",    "",        "NULL", "with \"quotes\"", "back\\slash", "{braces},",
                                      " spaced ", "ünïcode", Value()};
    auto rows = db_->Query(bg(), "SELECT x FROM unnest(CAST(? AS text[])) WITH ORDINALITY AS u(x, n) ORDER BY n",
                           {PGArrayLiteral(texts)});
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), texts.size());
    for (size_t k = 0; k < texts.size(); ++k) EXPECT_EQ(rows->Data[k][0], texts[k]) << k;

    const Time t = Time::FromUnix(1792656000, 123456000);
    auto mixed = db_->Query(bg(),
                            "SELECT a, b, c, e FROM unnest(CAST(? AS bigint[]), CAST(? AS boolean[]), CAST(? AS "
                            "timestamptz[]), CAST(? AS bytea[])) AS u(a, b, c, e)",
                            {PGArrayLiteral({int64_t{-5}, Value()}), PGArrayLiteral({true, false}),
                             PGArrayLiteral({t, Value()}),
                             PGArrayLiteral({Bytes{std::string("\0\xff\"", 3)}, Value()})});
    ASSERT_TRUE(mixed.ok()) << mixed.error().message();
    ASSERT_EQ(mixed->size(), 2u);
    EXPECT_EQ(*mixed->Data[0].Get<int64_t>(0), -5);
    EXPECT_TRUE(mixed->Data[1][0].IsNull());
    EXPECT_TRUE(*mixed->Data[0].Get<bool>(1));
    EXPECT_EQ(*mixed->Data[0].Get<Time>(2), t);
    EXPECT_EQ(mixed->Data[0][3], Value(Bytes{std::string("\0\xff\"", 3)}));
}

// A write waiting for a row another transaction holds ends with its
// context, and never lands afterwards: the server gives the wait up too.
TEST_P(DialectTest, WaitForAHeldRowEndsWithTheContext) {
    if (d() == Dialect::SQLite) GTEST_SKIP() << "SQLite locks the whole database (SQLiteBusy)";
    exec("CREATE TABLE held (id INTEGER PRIMARY KEY, v INTEGER NOT NULL)");
    exec("INSERT INTO held (id, v) VALUES (1, 0)");
    auto holder = db_->Begin(bg());
    ASSERT_TRUE(holder.ok()) << holder.error().message();
    ASSERT_TRUE((*holder)->Exec(bg(), "UPDATE held SET v = 1 WHERE id = 1").ok());

    const std::string marker = "orvo-held-" + std::to_string(getpid());
    Error e = endsWithin(20s, [&] {
        auto [ctx, stop] = WithTimeout(bg(), 200ms);
        CancelOnExit guard(stop);
        return db_->Exec(ctx, "UPDATE held SET v = 2 WHERE id = 1 AND 'x' <> '" + marker + "'").error();
    });
    EXPECT_TRUE(Is(e, ErrDeadlineExceeded)) << e.message();
    EXPECT_TRUE(goneFromServer(marker)) << "the write still waits on the server";
    ASSERT_FALSE((*holder)->Commit());
    auto v = db_->QueryRow(bg(), "SELECT v FROM held WHERE id = 1");
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v->Get<int64_t>(0), 1) << "the abandoned write landed after all";
}

TEST_P(DialectTest, PoolIsBoundedAndWaits) {
    Options o;
    o.MaxOpen = d() == Dialect::SQLite ? 1 : 2;
    auto db = DB::Open(d(), fresh_->dsn(), o);
    ASSERT_TRUE(db.ok());
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < o.MaxOpen; ++i) {
        auto c = (*db)->Pin(bg());
        ASSERT_TRUE(c.ok()) << c.error().message();
        held.push_back(std::move(*c));
    }
    EXPECT_EQ((*db)->OpenConnections(), o.MaxOpen);
    // With every connection taken, a caller waits until one comes back.
    Latch got;
    Thread waiter("pool-wait", [&] {
        auto c = (*db)->Pin(bg());
        if (c.ok()) got.Set();
    });
    EXPECT_FALSE(got.IsSet());
    held.back()->Close();
    waiter.Join();
    EXPECT_TRUE(got.IsSet());
    EXPECT_EQ((*db)->OpenConnections(), o.MaxOpen);
    // A waiter whose context ends gives up.
    auto again = (*db)->Pin(bg());
    ASSERT_TRUE(again.ok());
    auto [ctx, cancel] = WithCancel(bg());
    cancel();
    EXPECT_EQ((*db)->Pin(ctx).error(), ErrCanceled);
}

TEST_P(DialectTest, BulkInsertRows) {
    ASSERT_FALSE(CreateTable(bg(), *db_, typesTable()));
    std::vector<Args> rows;
    for (int i = 0; i < 1200; ++i) rows.push_back({i, "n" + std::to_string(i)});
    auto n = BulkInsert(bg(), *db_, "vals", {"i", "t"}, rows, 500);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, 1200);
    auto sum = db_->QueryRow(bg(), "SELECT COUNT(*), SUM(i) FROM " + QuoteIdent(d(), "vals"));
    ASSERT_TRUE(sum.ok());
    // Aggregates read back as integers on every dialect.
    EXPECT_EQ(*sum->Get<int64_t>(0), 1200);
    EXPECT_EQ(*sum->Get<int64_t>(1), 1200 * 1199 / 2);

    // t is UNIQUE: rows already there are left out when asked, refused when not.
    std::vector<Args> again = {{5000, "n7"}, {5001, "new"}, {5002, "n1199"}};
    auto skipped = BulkInsert(bg(), *db_, "vals", {"i", "t"}, again, 500, true);
    ASSERT_TRUE(skipped.ok()) << skipped.error().message();
    EXPECT_EQ(*skipped, 1);
    EXPECT_FALSE(BulkInsert(bg(), *db_, "vals", {"i", "t"}, again, 500).ok());
    auto after = db_->QueryRow(bg(), "SELECT COUNT(*), SUM(i) FROM " + QuoteIdent(d(), "vals"));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after->Get<int64_t>(0), 1201);
    EXPECT_EQ(*after->Get<int64_t>(1), 1200 * 1199 / 2 + 5001);
}

INSTANTIATE_TEST_SUITE_P(AllDialects, DialectTest,
                         ::testing::Values(Dialect::SQLite, Dialect::Postgres, Dialect::MySQL),
                         [](const auto& info) { return std::string(DialectName(info.param)); });

}  // namespace
}  // namespace orvo::sqldb
