/*
 * Connects the sqldb layer to MySQL through the MariaDB client library. A DSN is parsed, checked
 * and reduced to plain connection settings; a connector then opens sessions from those settings
 * with a non-blocking handshake that the context can end. On a session, statements without
 * arguments go out as text, while the others are prepared, bound, run and read fully into memory,
 * with repeated ones kept in a per-session cache. Times travel as UTC, which relies on the time
 * zone set right after connecting. Client library errors that end the session mark it broken, so
 * that its owner can drop it.
 */
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "base/quote.h"
#include "sqldb/driver.h"
#include "sqldb/dsn.h"
#include "sqldb/stmt_cache.h"
#include "sqldb/wait.h"

namespace orvo::sqldb::driver {

namespace {

// The number the library reports for columns without a character set. It tells BLOB from TEXT and
// BINARY from CHAR, since each pair shares a field type code.
constexpr unsigned kBinaryCharset = 63;
constexpr unsigned kNeedReprepare = 1615;    // ER_NEED_REPREPARE
constexpr unsigned kNewStmtMetadata = 2057;  // CR_NEW_STMT_METADATA

// Numbers 2000 to 2999 come from the client library itself, the rest from the server: 1062 counts
// as the server's, 2013 does not. runStmt reads this flag to decide whether a kept statement may
// stay in the cache.
Error myError(unsigned no, const char* state, const char* msg) {
    std::string m = msg ? msg : "";
    std::string s = state ? state : "";
    std::string text = fmt::format("Error {} ({}): {}", no, s, m);
    return MakeDBError(Dialect::MySQL, no < 2000 || no >= 3000, text, m, s, no);
}

// A kept statement whose result columns changed under it is refused by the
// client library, which leaves the connection sound.
bool connectionError(unsigned no) { return no >= 2000 && no < 3000 && no != kNewStmtMetadata; }

// Breaks the time down in UTC, which agrees with the server only because Connect sets the
// session's time zone to +00:00. Digits below a microsecond are dropped, towards the past.
MYSQL_TIME toMyTime(Time t) {
    int64_t ns = t.UnixNano();
    // Floored without negating: the earliest Time has no positive twin.
    int64_t sec = ns / 1000000000, frac = ns % 1000000000;
    // C++ division truncates towards zero, so times before 1970 need a borrow: -1 ns gives sec 0
    // and frac -1, which becomes sec -1 and frac 999999999, stored as 1969-12-31 23:59:59.999999.
    if (frac < 0) {
        frac += 1000000000;
        --sec;
    }
    time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    MYSQL_TIME m{};
    m.year = static_cast<unsigned>(tm.tm_year + 1900);
    m.month = static_cast<unsigned>(tm.tm_mon + 1);
    m.day = static_cast<unsigned>(tm.tm_mday);
    m.hour = static_cast<unsigned>(tm.tm_hour);
    m.minute = static_cast<unsigned>(tm.tm_min);
    m.second = static_cast<unsigned>(tm.tm_sec);
    m.second_part = static_cast<unsigned long>(frac / 1000);  // DATETIME(6) keeps microseconds
    m.time_type = MYSQL_TIMESTAMP_DATETIME;
    return m;
}

// A time, or its text when no Time holds it (a zero date, a year before
// 1677 or after 2262), so that reading it as a time fails with the reason.
Value fromMyTime(const MYSQL_TIME& m) {
    // second_part counts microseconds, the Time nanoseconds, hence the factor of 1000.
    if (auto t = TimeFromCivil(m.year, m.month, m.day, m.hour, m.minute, m.second,
                               static_cast<int64_t>(m.second_part) * 1000))
        return Value(*t);
    // A zero date ends up here and reads as "0000-00-00 00:00:00.000000".
    return Value(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", m.year, m.month, m.day, m.hour, m.minute,
                             m.second, m.second_part));
}

// Connection settings in the form the client library takes. Time-outs are whole seconds, and a
// zero read or write time-out leaves the library's default in place. A non-empty socket means a
// Unix socket, and then port stays 0.
struct MyConfig {
    std::string host, user, password, db, socket;
    unsigned port = 0;
    unsigned connectTimeout = 10, readTimeout = 0, writeTimeout = 0;
    bool tls = false, verify = false;
    std::string ca;
    std::string charset = "utf8mb4";
};

// The options every connection of cfg takes: time-outs, character set, TLS.
void applyOptions(MYSQL* m, const MyConfig& cfg, unsigned connectTimeout) {
    // The library reads these options while connecting, so this has to run between mysql_init and
    // the connect call. connectTimeout is passed apart from cfg because Connect may shorten it to
    // the context's remaining time.
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    if (cfg.readTimeout) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &cfg.readTimeout);
    if (cfg.writeTimeout) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &cfg.writeTimeout);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, cfg.charset.c_str());
    // Enforcing makes the connect fail when the server offers no TLS, instead of going on
    // unencrypted. The certificate file is looked at only here, so ssl-ca by itself does not turn
    // TLS on.
    if (cfg.tls) {
        my_bool on = 1, verify = cfg.verify ? 1 : 0;
        mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        if (!cfg.ca.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CA, cfg.ca.c_str());
    }
}

// No password in the DSN leaves it to the client library, which takes
// MYSQL_PWD from the environment: a DSN on the command line shows its
// password to every local account.
const char* passwordOf(const MyConfig& c) { return c.password.empty() ? nullptr : c.password.c_str(); }

// Whole seconds, rounded up, at least one.
unsigned seconds(Duration d) {
    // Zero would mean "no limit set" to applyOptions, so even a spent duration gives 1. Otherwise
    // 1.5 s gives 1 + 1 = 2, and 2 s exactly gives 2.
    if (d <= Duration::zero()) return 1;
    int64_t s = d.count() / 1000000000 + (d.count() % 1000000000 != 0);
    return s > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max() : static_cast<unsigned>(s);
}

// Turns the parsed DSN into MyConfig, or fails with a message naming the part at fault. Parameters
// that only restate what the driver does anyway are accepted with that one value and refused with
// another, so that a DSN cannot ask for behaviour it will not get.
Result<MyConfig> configFrom(const MySQLConfig& c) {
    MyConfig m;
    m.user = c.user;
    m.password = c.password;
    m.db = c.dbname;
    if (c.net == "unix") {
        m.socket = c.addr;
        m.host = "localhost";
    } else {
        std::string a = c.addr;
        std::string port = "3306";
        // A bracketed IPv6 address: in "[::1]:3307" the closing bracket is at 4, so the port is
        // taken from 6 on and the host is the 3 characters from 1, "::1". The port must be cut out
        // first, because the next assignment overwrites the text it comes from.
        if (!a.empty() && a[0] == '[') {
            auto close = a.find(']');
            if (close == std::string::npos) return New("sqldb: mysql: invalid address " + Quote(a));
            if (close + 1 < a.size() && a[close + 1] == ':') port = a.substr(close + 2);
            a = a.substr(1, close - 1);
        } else if (auto colon = a.rfind(':'); colon != std::string::npos) {
            // Split at the last colon, so an IPv6 address has to be written in brackets. Without a
            // colon the whole text is the host and the port stays 3306.
            port = a.substr(colon + 1);
            a = a.substr(0, colon);
        }
        m.host = a;
        char* end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        // A leftover character after the digits ("3306x") is refused through end. A number too
        // large for long comes back as the largest or smallest long and so fails the range check.
        if (port.empty() || *end || p <= 0 || p > 65535) return New("sqldb: mysql: invalid port " + Quote(port));
        m.port = static_cast<unsigned>(p);
    }
    auto refuse = [](const std::string& k, const std::string& v, std::string_view why) {
        return New(fmt::format("sqldb: mysql: {}={} is not supported: {}", k, Quote(v), why));
    };
    // tls and ssl-mode write the same two flags, so when both are given the one visited later
    // wins. An unknown key is an error, which keeps a misspelt option from passing unnoticed.
    for (auto& [k, v] : c.params) {
        if (k == "parseTime") {
            if (v != "true" && v != "1") return refuse(k, v, "times are always read as times");
        } else if (k == "loc") {
            if (v != "UTC") return refuse(k, v, "times are stored and read in UTC");
        } else if (k == "timeout" || k == "readTimeout" || k == "writeTimeout") {
            auto d = ParseDuration(v);
            if (!d) return Errorf("sqldb: mysql: invalid {}: {}", k, d.error().message());
            if (*d <= Duration::zero())
                return New(fmt::format("sqldb: mysql: invalid {}: {} is not positive", k, Quote(v)));
            // Rounding up matters here: "500ms" becomes 1 second, whereas 0 would make
            // applyOptions leave the time-out unset.
            unsigned s = seconds(*d);
            (k == "timeout" ? m.connectTimeout : k == "readTimeout" ? m.readTimeout : m.writeTimeout) = s;
        } else if (k == "tls") {
            if (v == "true") {
                m.tls = m.verify = true;
            } else if (v == "skip-verify") {
                m.tls = true;
                m.verify = false;
            } else if (v == "false") {
                m.tls = m.verify = false;
            } else {
                return refuse(k, v, "use true, skip-verify or false");
            }
        } else if (k == "ssl-mode" || k == "sslmode") {
            std::string u;
            // The mode is compared without regard to case. The cast to unsigned char is needed
            // because toupper is undefined for negative values other than EOF.
            for (char ch : v) u += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (u == "DISABLED") {
                m.tls = m.verify = false;
            } else if (u == "REQUIRED") {
                m.tls = true;
                m.verify = false;
            } else if (u == "VERIFY_CA" || u == "VERIFY_IDENTITY") {
                // The two modes are treated alike: both turn on the library's one certificate
                // check.
                m.tls = m.verify = true;
            } else {
                return refuse(k, v, "use DISABLED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY");
            }
        } else if (k == "ssl-ca") {
            m.ca = v;
        } else if (k == "charset") {
            if (v != "utf8mb4" && v != "utf8") return refuse(k, v, "use utf8mb4");
            m.charset = v;
        } else if (k == "clientFoundRows") {
            if (v != "true" && v != "1") return refuse(k, v, "updates always count the rows they match");
        } else if (k == "allowNativePasswords") {
            if (v != "true" && v != "1") return refuse(k, v, "native passwords are allowed");
        } else {
            return New("sqldb: mysql: unsupported DSN parameter " + Quote(k));
        }
    }
    return m;
}

// One session with the server, which it owns together with the statements prepared on it. Results
// are read to their end before a method returns, since the protocol takes no new command while
// rows are still on the wire.
class MyConn : public Conn {
public:
    // m must already be connected, as the thread id is assigned by the server during the
    // handshake. The callback is how the cache gives up a statement, whether it is dropped singly
    // or by Clear.
    MyConn(MYSQL* m, size_t cacheSize, MyConfig cfg)
        : m_(m), cfg_(std::move(cfg)), threadID_(mysql_thread_id(m)), cache_(cacheSize, [](MYSQL_STMT*& st) {
              mysql_stmt_close(st);
              st = nullptr;
          }) {}
    ~MyConn() override {
        // Closed after the connection, statements only free their memory:
        // the session's end frees them on the server.
        mysql_close(m_);
        cache_.Clear();
    }

    // Without arguments the text protocol is used, which also takes statements that cannot be
    // prepared and saves a round trip. With arguments the statement goes through runStmt.
    Result<ExecResult> Exec(const std::string& sql, const Args& args) override {
        if (args.empty()) {
            if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return connErr();
            ExecResult r;
            // A statement that returns rows must have them fetched even though Exec only counts
            // them; otherwise the next command would fail as out of sync.
            if (MYSQL_RES* res = mysql_store_result(m_)) {
                r.RowsAffected = static_cast<int64_t>(mysql_num_rows(res));
                mysql_free_result(res);
            } else if (mysql_field_count(m_) != 0) {
                // No result although the statement has columns: reading the rows failed, which is
                // not the same as a statement that returns none.
                return connErr();
            } else {
                r.RowsAffected = static_cast<int64_t>(mysql_affected_rows(m_));
            }
            // The library's "no count" is all ones, which the cast above turns into -1.
            r.RowsAffectedKnown = r.RowsAffected >= 0;
            r.LastInsertID = static_cast<int64_t>(mysql_insert_id(m_));
            r.LastInsertIDKnown = true;
            return r;
        }
        ExecResult r;
        auto e = runStmt(sql, args, nullptr, &r);
        if (e) return e;
        return r;
    }

    // The rows are complete copies, so they stay valid after the statement is closed or run again.
    Result<Rows> Query(const std::string& sql, const Args& args) override {
        Rows rows;
        if (auto e = runStmt(sql, args, &rows, nullptr)) return e;
        return rows;
    }

    Error Begin() override { return Exec("START TRANSACTION", {}).error(); }
    Error Commit() override { return Exec("COMMIT", {}).error(); }
    Error Rollback() override { return Exec("ROLLBACK", {}).error(); }

    void Interrupt() override {
        // Cut the socket: the blocked read ends at once, and the pool drops
        // the connection.
        interrupted_ = true;
        // The descriptor is shut down, not closed: the library still owns it, and closing it here
        // would let the system hand the same number to another file while the library goes on
        // using it.
        my_socket fd = mysql_get_socket(m_);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }

    // A statement waiting for a row would otherwise wait on, and write once
    // the row is free.
    void CancelOnServer() override { killQuery(); }
    // Neither flag is ever cleared, so a session once broken stays so.
    bool Broken() const override { return interrupted_ || broken_; }
    StmtCacheStats StmtCache() const override { return cache_.stats(); }

private:
    // KILL QUERY on a short session of its own, bounded by a few seconds.
    void killQuery() {
        // A separate handle is needed because the session to be stopped is busy with its
        // statement. Each failure below is ignored: the cancellation is an attempt, and there is
        // no one to report to.
        MYSQL* k = mysql_init(nullptr);
        if (!k) return;
        // A copy, so that the short limits below do not touch the settings of this session.
        MyConfig cfg = cfg_;
        const auto limit = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(kCancelLimit).count());
        cfg.readTimeout = cfg.writeTimeout = limit;
        applyOptions(k, cfg, limit);
        if (mysql_real_connect(k, cfg.host.c_str(), cfg.user.c_str(), passwordOf(cfg), nullptr, cfg.port,
                               cfg.socket.empty() ? nullptr : cfg.socket.c_str(), 0)) {
            // KILL QUERY ends the running statement but keeps the session, unlike a plain KILL.
            std::string q = "KILL QUERY " + std::to_string(threadID_);
            (void)mysql_real_query(k, q.data(), q.size());
        }
        mysql_close(k);
    }

    // Must be called before another library call on m_, which would overwrite the error kept
    // there.
    Error connErr() {
        unsigned no = mysql_errno(m_);
        if (connectionError(no)) broken_ = true;
        return myError(no, mysql_sqlstate(m_), mysql_error(m_));
    }

    // As connErr, for errors the library records on the statement handle rather than on the
    // connection.
    Error stmtErr(MYSQL_STMT* st) {
        unsigned no = mysql_stmt_errno(st);
        if (connectionError(no)) broken_ = true;
        return myError(no, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
    }

    // A prepared statement for sql, or null with err set.
    MYSQL_STMT* prepare(const std::string& sql, Error* err) {
        // When no handle could be made the error sits on the connection, hence connErr here and
        // stmtErr after a failed prepare.
        MYSQL_STMT* st = mysql_stmt_init(m_);
        if (!st) {
            *err = connErr();
            return nullptr;
        }
        if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
            *err = stmtErr(st);
            // Closed only after the error was built, because its text lives in the handle.
            mysql_stmt_close(st);
            return nullptr;
        }
        // Makes mysql_stmt_store_result work out the longest value of each column. execute sizes
        // its text buffers from that; without it they would hold a single byte and values would be
        // cut off.
        my_bool update = 1;
        mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update);
        return st;
    }

    // Runs sql, from the cache when it is a data statement that comes back.
    Error runStmt(const std::string& sql, const Args& args, Rows* rows, ExecResult* res) {
        if (cache_.enabled() && Cacheable(sql)) {
            // Goes round twice at most: the second attempt returns whatever error it meets.
            for (int attempt = 0;; ++attempt) {
                // fresh sends the statement to the one-off path below the loop, so only a text
                // that comes back costs a kept statement on the server.
                auto [e, fresh] = cache_.Use(sql);
                if (fresh) break;
                // The entry exists but has no statement yet. If preparing fails the entry is
                // dropped, so that no later call finds one without a handle.
                if (!e->ready) {
                    Error err;
                    MYSQL_STMT* st = prepare(sql, &err);
                    if (!st) {
                        cache_.Drop(sql);
                        return err;
                    }
                    cache_.Ready(e, st);
                }
                // Clears what an earlier attempt may have left, so columns are not listed twice.
                if (rows) *rows = Rows{};
                Error err = execute(e->handle, args, rows, res);
                // Releases the buffered rows and readies the kept handle for its next run. err was
                // built before this, while the handle still held its message.
                mysql_stmt_free_result(e->handle);
                if (!err) return {};
                // A statement prepared for an older schema is made anew and
                // run again, once: the server could not prepare it again
                // itself, or it read with other columns (only a read is run
                // twice). One that failed on the client's side is not
                // trusted again.
                auto* de = As<DBError>(err);
                unsigned no = de ? de->mysqlErrno : 0;
                // Traced: 1615 drops the statement and runs it again; 2057 on a read does the
                // same; 2057 on a write drops it but returns the error, since the write may
                // already have taken effect; 1062 returns the error and keeps the statement, which
                // is still good.
                bool again = no == kNeedReprepare || (no == kNewStmtMetadata && ReadOnly(sql));
                if (!de || !de->server || no == kNeedReprepare) cache_.Drop(sql);
                if (!again || attempt > 0 || broken_) return err;
            }
        }
        Error err;
        MYSQL_STMT* st = prepare(sql, &err);
        if (!st) return err;
        // Closes the one-off statement on return, after execute has already copied its error or
        // rows out of it.
        struct Close {
            MYSQL_STMT* s;
            ~Close() { mysql_stmt_close(s); }
        } closer{st};
        return execute(st, args, rows, res);
    }

    // Binds the arguments, runs the statement and collects its outcome: counts into res, rows into
    // rows, either of which may be null. It does not free the result; the caller does so by
    // freeing the result or closing the handle.
    Error execute(MYSQL_STMT* st, const Args& args, Rows* rows, ExecResult* res) {
        size_t n = args.size();
        std::vector<MYSQL_BIND> binds(n);
        // The binds hold pointers into these vectors, so they are sized once up front and must not
        // grow: a reallocation would leave the library reading freed memory.
        std::vector<long long> ints(n);
        std::vector<double> reals(n);
        std::vector<MYSQL_TIME> times(n);
        std::vector<unsigned long> lens(n);
        std::vector<char> nulls(n, 0);
        for (size_t i = 0; i < n; ++i) {
            MYSQL_BIND& b = binds[i];
            std::memset(&b, 0, sizeof b);
            const Value& v = args[i];
            switch (v.kind()) {
            case Value::Kind::Null:
                b.buffer_type = MYSQL_TYPE_NULL;
                nulls[i] = 1;
                b.is_null = &nulls[i];
                break;
            case Value::Kind::Int:
            case Value::Kind::Bool:
                ints[i] = v.kind() == Value::Kind::Int ? v.AsInt() : (v.AsBool() ? 1 : 0);
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &ints[i];
                break;
            case Value::Kind::Real:
                reals[i] = v.AsReal();
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &reals[i];
                break;
            case Value::Kind::Text:
            case Value::Kind::Bytes: {
                // Text and bytes are bound in place without copying, so args must stay unchanged
                // until the statement has run. The library only reads the buffer, which is why
                // casting away const is acceptable.
                const std::string& s = v.kind() == Value::Kind::Text ? v.AsText() : v.AsBytes().data;
                b.buffer_type = v.kind() == Value::Kind::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
                b.buffer = const_cast<char*>(s.data());
                lens[i] = s.size();
                b.buffer_length = s.size();
                b.length = &lens[i];
                break;
            }
            case Value::Kind::Time:
                times[i] = toMyTime(v.AsTime());
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &times[i];
                break;
            }
        }
        if (n && mysql_stmt_bind_param(st, binds.data()) != 0) return stmtErr(st);
        if (mysql_stmt_execute(st) != 0) return stmtErr(st);
        // Taken straight after the run, before the store call below can replace the count with the
        // number of rows read.
        if (res) {
            my_ulonglong a = mysql_stmt_affected_rows(st);
            res->RowsAffectedKnown = a != static_cast<my_ulonglong>(-1);
            res->RowsAffected = res->RowsAffectedKnown ? static_cast<int64_t>(a) : 0;
            res->LastInsertID = static_cast<int64_t>(mysql_stmt_insert_id(st));
            res->LastInsertIDKnown = true;
        }
        MYSQL_RES* meta = mysql_stmt_result_metadata(st);
        // No metadata is normal for a statement without a result set; only a set error number
        // makes it a failure.
        if (!meta) {
            if (mysql_stmt_errno(st)) return stmtErr(st);
            return {};
        }
        struct FreeMeta {
            MYSQL_RES* r;
            ~FreeMeta() { mysql_free_result(r); }
        } freeMeta{meta};
        // Brings the whole result to the client, which frees the connection for other commands and
        // fills in max_length. It must therefore come before the buffers are sized.
        if (mysql_stmt_store_result(st) != 0) return stmtErr(st);
        if (!rows) return {};
        unsigned nf = mysql_num_fields(meta);
        MYSQL_FIELD* fields = mysql_fetch_fields(meta);
        // How each column is read, settled once from its metadata and then used for every row.
        enum class K { Int, Uint, Real, Time, Text, Bytes };
        std::vector<MYSQL_BIND> out(nf);
        std::vector<K> kinds(nf);
        std::vector<long long> oi(nf);
        std::vector<double> od(nf);
        std::vector<MYSQL_TIME> ot(nf);
        std::vector<std::string> os(nf);
        std::vector<unsigned long> ol(nf);
        std::vector<my_bool> onull(nf), oerr(nf);
        for (unsigned f = 0; f < nf; ++f) {
            rows->Columns.emplace_back(fields[f].name);
            MYSQL_BIND& b = out[f];
            std::memset(&b, 0, sizeof b);
            b.is_null = &onull[f];
            b.length = &ol[f];
            b.error = &oerr[f];
            switch (fields[f].type) {
            case MYSQL_TYPE_TINY:
            case MYSQL_TYPE_SHORT:
            case MYSQL_TYPE_LONG:
            case MYSQL_TYPE_INT24:
            case MYSQL_TYPE_LONGLONG:
            case MYSQL_TYPE_YEAR:
                // The signedness is passed to the library and remembered, so that the value is
                // converted in the way the column is declared.
                kinds[f] = (fields[f].flags & UNSIGNED_FLAG) ? K::Uint : K::Int;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &oi[f];
                b.is_unsigned = (fields[f].flags & UNSIGNED_FLAG) ? 1 : 0;
                break;
            case MYSQL_TYPE_FLOAT:
            case MYSQL_TYPE_DOUBLE:
                kinds[f] = K::Real;
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &od[f];
                break;
            case MYSQL_TYPE_DATETIME:
            case MYSQL_TYPE_TIMESTAMP:
            case MYSQL_TYPE_DATE:
                kinds[f] = K::Time;
                // A DATE is fetched as a DATETIME as well and comes out as midnight.
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &ot[f];
                break;
            default: {
                // The character set alone is not enough: DECIMAL and TIME columns also report the
                // binary one, yet their values are readable text. Hence the list of types.
                bool binary = fields[f].charsetnr == kBinaryCharset &&
                              (fields[f].type == MYSQL_TYPE_BLOB || fields[f].type == MYSQL_TYPE_TINY_BLOB ||
                               fields[f].type == MYSQL_TYPE_MEDIUM_BLOB || fields[f].type == MYSQL_TYPE_LONG_BLOB ||
                               fields[f].type == MYSQL_TYPE_STRING || fields[f].type == MYSQL_TYPE_VAR_STRING ||
                               fields[f].type == MYSQL_TYPE_BIT);
                kinds[f] = binary ? K::Bytes : K::Text;
                // Fits the longest value of this result: if that has 5 bytes the buffer has 6. The
                // extra byte keeps the buffer from being empty when the column holds only empty or
                // NULL values.
                os[f].resize(fields[f].max_length + 1);
                b.buffer_type = binary ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
                b.buffer = os[f].data();
                b.buffer_length = os[f].size();
            }
            }
        }
        if (mysql_stmt_bind_result(st, out.data()) != 0) return stmtErr(st);
        for (;;) {
            int rc = mysql_stmt_fetch(st);
            if (rc == MYSQL_NO_DATA) break;
            // Only 1 is an error. A truncation report is also non-zero, but its row is taken like
            // the others.
            if (rc == 1) return stmtErr(st);
            std::vector<Value> vals;
            vals.reserve(nf);
            for (unsigned f = 0; f < nf; ++f) {
                // Checked before the buffer is looked at, as for a NULL it may still hold the
                // value of an earlier row.
                if (onull[f]) {
                    vals.emplace_back();
                    continue;
                }
                switch (kinds[f]) {
                case K::Int: vals.emplace_back(static_cast<int64_t>(oi[f])); break;
                case K::Uint: vals.emplace_back(static_cast<int64_t>(static_cast<unsigned long long>(oi[f]))); break;
                case K::Real: vals.emplace_back(od[f]); break;
                case K::Time: vals.push_back(fromMyTime(ot[f])); break;
                case K::Text:
                    // ol is the value's full length, which exceeds the buffer if the value was
                    // truncated; the smaller of the two keeps the copy inside the buffer.
                    vals.emplace_back(std::string(os[f].data(), std::min<size_t>(ol[f], os[f].size())));
                    break;
                case K::Bytes:
                    vals.emplace_back(Bytes{std::string(os[f].data(), std::min<size_t>(ol[f], os[f].size()))});
                    break;
                }
            }
            rows->Data.emplace_back(std::move(vals));
        }
        return {};
    }

    MYSQL* m_;
    MyConfig cfg_;            // how to reach the server again, for KILL QUERY
    unsigned long threadID_;  // this session's id on the server
    // Atomic because Interrupt is meant to come while another thread is blocked in a statement on
    // this session.
    std::atomic<bool> interrupted_{false};
    // Set by connErr and stmtErr when the error number means the connection is gone.
    bool broken_ = false;
    StatementCache<MYSQL_STMT*> cache_;
};

// Holds the checked settings and opens a new, independent session from them at each Connect.
class MyConnector : public Connector {
public:
    explicit MyConnector(MyConfig c) : c_(std::move(c)) {}

    Result<std::unique_ptr<Conn>> Connect(const Context& ctx) override {
        static std::once_flag once;
        // The library's set-up must not run in two threads at once, and mysql_init would otherwise
        // trigger it by itself.
        std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
        MYSQL* m = mysql_init(nullptr);
        if (!m) return New("sqldb: mysql: out of memory");
        unsigned timeout = c_.connectTimeout;
        // The shorter limit wins: with 10 s configured and 2.3 s left in the context, the library
        // is given 3 s.
        if (auto left = ctx.Remaining()) timeout = std::min(timeout, seconds(*left));
        applyOptions(m, c_, timeout);
        // CLIENT_FOUND_ROWS: an update counts the rows it matched, so that
        // writing the same values again is not taken for a missing row.
        // Connected without blocking, so that the context's end stops the
        // connect at once; the connect time-out bounds the whole handshake.
        mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);
        // A fixed point in time, not a span per wait, so that a server answering in small pieces
        // cannot stretch the handshake.
        const int64_t deadline = MonoAfter(std::chrono::seconds(c_.connectTimeout));
        SocketWaiter waiter(ctx);
        MYSQL* ret = nullptr;
        int st = mysql_real_connect_start(&ret, m, c_.host.c_str(), c_.user.c_str(), passwordOf(c_), c_.db.c_str(),
                                          c_.port, c_.socket.empty() ? nullptr : c_.socket.c_str(), CLIENT_FOUND_ROWS);
        // The library returns the set of events it waits for, or 0 once the connect has ended,
        // well or badly. Each round waits for them and reports back which ones came.
        while (st != 0) {
            short events = 0;
            if (st & MYSQL_WAIT_READ) events |= POLLIN;
            if (st & MYSQL_WAIT_WRITE) events |= POLLOUT;
            if (st & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
            int64_t until = deadline;
            // The library may ask for a shorter wait than the deadline allows; the earlier of the
            // two is used.
            if (st & MYSQL_WAIT_TIMEOUT)
                until = std::min(until, MonoAfter(std::chrono::milliseconds(mysql_get_timeout_value_ms(m))));
            auto w = waiter.Wait(mysql_get_socket(m), events, until);
            int happened = 0;
            if (w.outcome == SocketWaiter::Outcome::Ended) {
                mysql_close(m);
                return Errorf("sqldb: mysql: connect: {}", ctx.Err() ? ctx.Err() : ErrCanceled);
            }
            if (w.outcome == SocketWaiter::Outcome::TimedOut) {
                // Two limits can end the wait. Past the overall deadline the connect is given up
                // here; otherwise it was the library's own time-out, which is reported to it so
                // that it can decide how to go on.
                if (MonoNow() >= deadline) {
                    mysql_close(m);
                    return myError(2013, "HY000",
                                   fmt::format("Lost connection to server during connect: timed out after {}s",
                                               c_.connectTimeout)
                                       .c_str());
                }
                happened = MYSQL_WAIT_TIMEOUT;
            } else {
                // poll reports a hang-up or an error without being asked. Passing these on as
                // readable makes the library read, meet the failure and end the connect, rather
                // than be called with nothing to do.
                if (w.revents & (POLLIN | POLLHUP | POLLERR)) happened |= MYSQL_WAIT_READ;
                if (w.revents & (POLLOUT | POLLERR)) happened |= MYSQL_WAIT_WRITE;
                if (w.revents & POLLPRI) happened |= MYSQL_WAIT_EXCEPT;
            }
            st = mysql_real_connect_cont(&ret, m, happened);
        }
        if (!ret) {
            // Whatever refused the connection (a wrong password included),
            // the database cannot be reached.
            Error e = Unreachable(myError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
            // Closed after the error was built, since the message is stored in m.
            mysql_close(m);
            return e;
        }
        // From here on the MyConn owns m and closes it, also when the statement below fails; the
        // earlier returns had to close it themselves.
        auto conn = std::make_unique<MyConn>(m, stmtCacheSize, c_);
        // Makes the server convert TIMESTAMP values and NOW() in UTC, as toMyTime and fromMyTime
        // expect. A session where this fails is not handed out, because its times would be
        // shifted.
        if (auto r = conn->Exec("SET time_zone = '+00:00'", {}); !r) return r.error();
        return std::unique_ptr<Conn>(std::move(conn));
    }

private:
    MyConfig c_;
};

}  // namespace

// Only parses and checks the DSN; nothing is connected yet. A bad DSN thus fails here, an
// unreachable server at the first Connect.
Result<std::unique_ptr<Connector>> NewMySQL(std::string_view dsn) {
    auto cfg = ParseMySQLDSN(dsn);
    if (!cfg) return cfg.error();
    auto my = configFrom(*cfg);
    if (!my) return my.error();
    return std::unique_ptr<Connector>(new MyConnector(std::move(*my)));
}

}  // namespace orvo::sqldb::driver
