#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <limits>

#include "base/float.h"
#include "base/hex.h"
#include "sqldb/driver.h"
#include "sqldb/dsn.h"
#include "sqldb/stmt_cache.h"
#include "sqldb/wait.h"

namespace orvo::sqldb::driver {

namespace {

// Type OIDs of the built-in types we decode.
enum : Oid {
    kBool = 16,
    kBytea = 17,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kOid = 26,
    kFloat4 = 700,
    kFloat8 = 701,
    kTimestamp = 1114,
    kTimestamptz = 1184,
};

std::string trimmed(const char* s) {
    std::string m = s ? s : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
}

// A failure of libpq's own carries no SQLSTATE: one that left the
// connection bad means the server is gone.
Error clientError(PGconn* conn, std::string m) {
    Error e = MakeDBError(Dialect::Postgres, false, m, m);
    return PQstatus(conn) == CONNECTION_BAD ? Unreachable(e) : e;
}

Error resultError(PGresult* res, PGconn* conn) {
    if (!res) return clientError(conn, trimmed(PQerrorMessage(conn)));
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (!state || !primary) {
        std::string m = trimmed(PQresultErrorMessage(res));
        if (m.empty()) m = trimmed(PQerrorMessage(conn));
        return clientError(conn, std::move(m));
    }
    std::string text = std::string(sev ? sev : "ERROR") + ": " + primary + " (SQLSTATE " + state + ")";
    return MakeDBError(Dialect::Postgres, true, text, primary, state);
}

Value decode(Oid type, const char* p, int len) {
    std::string_view s(p, static_cast<size_t>(len));
    switch (type) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: return Value(static_cast<int64_t>(std::strtoll(p, nullptr, 10)));
    case kFloat4:
    case kFloat8: {
        if (s == "NaN") return Value(std::numeric_limits<double>::quiet_NaN());
        if (s == "Infinity") return Value(std::numeric_limits<double>::infinity());
        if (s == "-Infinity") return Value(-std::numeric_limits<double>::infinity());
        return Value(std::strtod(p, nullptr));
    }
    case kBool: return Value(s == "t");
    case kBytea: {
        std::string out;
        if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
            out.reserve((s.size() - 2) / 2);
            for (size_t i = 2; i + 1 < s.size(); i += 2)
                out += static_cast<char>(HexDigit(s[i]) * 16 + HexDigit(s[i + 1]));
        } else {
            size_t n = 0;
            unsigned char* u = PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &n);
            if (u) {
                out.assign(reinterpret_cast<char*>(u), n);
                PQfreemem(u);
            }
        }
        return Value(Bytes{std::move(out)});
    }
    case kTimestamp:
    case kTimestamptz: {
        auto t = ParseTimeText(s);
        if (t) return Value(*t);
        return Value(std::string(s));
    }
    default: return Value(std::string(s));
    }
}

// Microseconds are what PostgreSQL keeps; the rest is cut, not rounded.
std::string pgTime(Time t) {
    std::string s = FormatSQLiteTime(t);  // "... .nnnnnnnnn+00:00"
    return s.substr(0, 26) + "+00:00";
}

}  // namespace

}  // namespace orvo::sqldb::driver

namespace orvo::sqldb {

std::string PGArrayLiteral(const std::vector<Value>& items) {
    std::string out = "{";
    auto quoted = [&](std::string_view s) {
        out += '"';
        for (char c : s) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    };
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += ',';
        const Value& v = items[k];
        switch (v.kind()) {
        case Value::Kind::Null: out += "NULL"; break;
        case Value::Kind::Int: out += std::to_string(v.AsInt()); break;
        case Value::Kind::Real: {
            double d = v.AsReal();
            out += d != d                                          ? "NaN"
                   : d == std::numeric_limits<double>::infinity()  ? "Infinity"
                   : d == -std::numeric_limits<double>::infinity() ? "-Infinity"
                                                                   : FormatFloatG(d);
            break;
        }
        case Value::Kind::Bool: out += v.AsBool() ? "t" : "f"; break;
        case Value::Kind::Text: quoted(v.AsText()); break;
        case Value::Kind::Bytes: {
            quoted("\\x" + HexEncode(v.AsBytes().data));
            break;
        }
        case Value::Kind::Time: quoted(driver::pgTime(v.AsTime())); break;
        }
    }
    return out + "}";
}

}  // namespace orvo::sqldb

namespace orvo::sqldb::driver {

namespace {

// Connects without blocking, so that ctx's end stops the connect at once.
// libpq leaves the time-out of a polled connect to its caller: the DSN's
// connect_timeout (10 s when unset, none when 0 or less) bounds it.
Result<PGconn*> connectPolled(const Context& ctx, const std::string& dsn) {
    const char* keys[] = {"dbname", nullptr};
    const char* vals[] = {dsn.c_str(), nullptr};
    PGconn* c = PQconnectStartParams(keys, vals, 1);
    if (!c) return New("sqldb: postgres: out of memory");
    auto failed = [&](Error e) {
        PQfinish(c);
        return e;
    };
    auto libpqError = [&] {
        std::string m = RedactDSNs(trimmed(PQerrorMessage(c)));
        return failed(Unreachable(MakeDBError(Dialect::Postgres, false, m, m)));
    };
    if (PQstatus(c) == CONNECTION_BAD) return libpqError();
    int64_t timeoutSec = 10;
    if (PQconninfoOption* opts = PQconninfo(c)) {
        for (PQconninfoOption* o = opts; o->keyword; ++o)
            if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val && *o->val)
                timeoutSec = std::strtoll(o->val, nullptr, 10);
        PQconninfoFree(opts);
    }
    std::optional<int64_t> deadline;
    if (timeoutSec > 0) deadline = MonoAfter(std::chrono::seconds(timeoutSec));
    SocketWaiter waiter(ctx);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
        if (st == PGRES_POLLING_FAILED) return libpqError();
        auto w = waiter.Wait(PQsocket(c), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        if (w.outcome == SocketWaiter::Outcome::Ended)
            return failed(Errorf("sqldb: postgres: connect: {}", ctx.Err() ? ctx.Err() : ErrCanceled));
        if (w.outcome == SocketWaiter::Outcome::TimedOut) {
            std::string m = fmt::format("connect: timeout expired after {}s", timeoutSec);
            return failed(Unreachable(MakeDBError(Dialect::Postgres, false, m, m)));
        }
        st = PQconnectPoll(c);
    }
    return c;
}

class PGConn : public Conn {
public:
    PGConn(PGconn* c, size_t cacheSize, std::string dsn)
        : c_(c), dsn_(std::move(dsn)), pid_(PQbackendPID(c)),
          cache_(cacheSize, [this](std::string& name) { deallocate(std::move(name)); }) {}
    // The session's end frees its statements: none is deallocated first.
    ~PGConn() override {
        keepOnServer_ = true;
        cache_.Clear();
        PQfinish(c_);
    }

    Result<ExecResult> Exec(const std::string& sql, const Args& args) override {
        PGresult* res = run(sql, args);
        if (!ok(res)) return fail(res);
        ExecResult r;
        const char* tuples = PQcmdTuples(res);
        if (tuples && *tuples) {
            r.RowsAffected = std::strtoll(tuples, nullptr, 10);
            r.RowsAffectedKnown = true;
        }
        PQclear(res);
        return r;
    }

    Result<Rows> Query(const std::string& sql, const Args& args) override {
        PGresult* res = run(sql, args);
        if (!ok(res)) return fail(res);
        Rows rows;
        int nf = PQnfields(res), nt = PQntuples(res);
        for (int f = 0; f < nf; ++f) rows.Columns.emplace_back(PQfname(res, f));
        rows.Data.reserve(static_cast<size_t>(nt));
        for (int t = 0; t < nt; ++t) {
            std::vector<Value> vals;
            vals.reserve(static_cast<size_t>(nf));
            for (int f = 0; f < nf; ++f) {
                if (PQgetisnull(res, t, f))
                    vals.emplace_back();
                else
                    vals.push_back(decode(PQftype(res, f), PQgetvalue(res, t, f), PQgetlength(res, t, f)));
            }
            rows.Data.emplace_back(std::move(vals));
        }
        PQclear(res);
        return rows;
    }

    Error Begin() override { return Exec("BEGIN", {}).error(); }
    Error Rollback() override {
        auto e = Exec("ROLLBACK", {}).error();
        flushDeallocations();
        return e;
    }
    Error Commit() override {
        PGresult* res = run("COMMIT", {});
        if (!ok(res)) return fail(res);
        flushDeallocations();
        // A transaction that had failed ends in ROLLBACK, whatever was asked.
        std::string tag = PQcmdStatus(res);
        PQclear(res);
        if (tag == "ROLLBACK") return ErrCommitRolledBack;
        return {};
    }

    void Interrupt() override {
        // Cut the socket: the blocked read ends at once, and the pool drops
        // the connection.
        interrupted_ = true;
        int fd = PQsocket(c_);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }

    // The statement would otherwise run on until it next wrote to the
    // socket. pg_cancel_backend on a session of its own, bounded: libpq's
    // PQcancel waits without limit for a server that does not answer.
    void CancelOnServer() override {
        auto [ctx, stop] = WithTimeout(Context::Background(), kCancelLimit);
        CancelOnExit guard(stop);
        auto k = connectPolled(ctx, dsn_);
        if (!k) return;
        // A statement that ended meanwhile makes the server warn: no matter.
        PQsetNoticeProcessor(
            *k, [](void*, const char*) {}, nullptr);
        const std::string q = "SELECT pg_cancel_backend(" + std::to_string(pid_) + ")";
        if (PQsendQuery(*k, q.c_str()) == 1) {
            SocketWaiter waiter(ctx);
            while (PQisBusy(*k)) {
                if (waiter.Wait(PQsocket(*k), POLLIN, std::nullopt).outcome != SocketWaiter::Outcome::Ready) break;
                if (PQconsumeInput(*k) != 1) break;
            }
        }
        PQfinish(*k);
    }

    bool Broken() const override { return interrupted_ || PQstatus(c_) != CONNECTION_OK; }
    StmtCacheStats StmtCache() const override { return cache_.stats(); }

    PGconn* raw() { return c_; }

private:
    static bool ok(PGresult* res) {
        if (!res) return false;
        auto st = PQresultStatus(res);
        return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
    }

    Error fail(PGresult* res) {
        Error e = resultError(res, c_);
        if (res) PQclear(res);
        return e;
    }

    PGresult* run(const std::string& sql, const Args& args) {
        if (args.empty()) return PQexec(c_, sql.c_str());
        size_t n = args.size();
        std::vector<Oid> types(n, 0);
        std::vector<std::string> texts(n);
        std::vector<const char*> values(n, nullptr);
        std::vector<int> lengths(n, 0), formats(n, 0);
        for (size_t i = 0; i < n; ++i) {
            const Value& v = args[i];
            switch (v.kind()) {
            case Value::Kind::Null: continue;
            case Value::Kind::Int:
                types[i] = kInt8;
                texts[i] = std::to_string(v.AsInt());
                break;
            case Value::Kind::Real: {
                types[i] = kFloat8;
                double d = v.AsReal();
                texts[i] = d != d                                          ? "NaN"
                           : d == std::numeric_limits<double>::infinity()  ? "Infinity"
                           : d == -std::numeric_limits<double>::infinity() ? "-Infinity"
                                                                           : FormatFloatG(d);
                break;
            }
            case Value::Kind::Bool:
                types[i] = kBool;
                texts[i] = v.AsBool() ? "t" : "f";
                break;
            case Value::Kind::Text: texts[i] = v.AsText(); break;  // type left to the server
            case Value::Kind::Bytes:
                types[i] = kBytea;
                values[i] = v.AsBytes().data.data();
                lengths[i] = static_cast<int>(v.AsBytes().data.size());
                formats[i] = 1;
                continue;
            case Value::Kind::Time:
                types[i] = kTimestamptz;
                texts[i] = pgTime(v.AsTime());
                break;
            }
            values[i] = texts[i].c_str();
            lengths[i] = static_cast<int>(texts[i].size());
        }
        const int np = static_cast<int>(n);
        if (cache_.enabled() && Cacheable(sql)) {
            // A statement is prepared with its parameters' types, which the
            // server then holds to: the same text with other types is
            // another statement.
            key_.assign(sql);
            key_.push_back('\0');
            key_.append(reinterpret_cast<const char*>(types.data()), n * sizeof(Oid));
            for (int attempt = 0;; ++attempt) {
                auto [e, fresh] = cache_.Use(key_);
                if (fresh) break;
                if (!e->ready) {
                    flushDeallocations();
                    std::string name = "orvo_s" + std::to_string(++seq_);
                    PGresult* p = PQprepare(c_, name.c_str(), sql.c_str(), np, types.data());
                    if (!ok(p)) {
                        cache_.Drop(key_);
                        return p;
                    }
                    PQclear(p);
                    cache_.Ready(e, std::move(name));
                }
                PGresult* res = PQexecPrepared(c_, e->handle.c_str(), np, values.data(), lengths.data(), formats.data(),
                                               0);
                if (ok(res) || !stale(res)) return res;
                // Prepared for a schema that has changed under it, or gone
                // (the session's statements were deallocated): so, likely,
                // are the others, and all are dropped, so that a transaction
                // fails on this once at most. Run afresh unless the failure
                // ended a transaction, which nothing can resume.
                keepOnServer_ = isState(res, "26000");
                cache_.Clear();
                keepOnServer_ = false;
                if (attempt > 0 || PQtransactionStatus(c_) != PQTRANS_IDLE) return res;
                PQclear(res);
            }
        }
        // Text parameters must not carry a NUL: PostgreSQL refuses it.
        return PQexecParams(c_, sql.c_str(), np, types.data(), values.data(), lengths.data(), formats.data(), 0);
    }

    // "cached plan must not change result type", or a statement that the
    // session no longer knows.
    static bool stale(PGresult* res) { return isState(res, "0A000") || isState(res, "26000"); }

    static bool isState(PGresult* res, const char* want) {
        const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
        return state && std::strcmp(state, want) == 0;
    }

    // Outside a transaction only: a DEALLOCATE that failed inside one
    // would end it.
    void deallocate(std::string name) {
        if (keepOnServer_) return;
        pending_.push_back(std::move(name));
        flushDeallocations();
    }

    void flushDeallocations() {
        if (pending_.empty() || PQtransactionStatus(c_) != PQTRANS_IDLE || Broken()) return;
        std::string q;
        for (const auto& n : pending_) q += "DEALLOCATE " + n + ";";
        pending_.clear();
        if (PGresult* r = PQexec(c_, q.c_str())) PQclear(r);
    }

    PGconn* c_;
    std::string dsn_;  // to reach the server again when a statement must stop
    int pid_;          // this session's backend on the server
    std::atomic<bool> interrupted_{false};
    bool keepOnServer_ = false;  // statements leave the cache without a DEALLOCATE
    uint64_t seq_ = 0;
    std::string key_;
    std::vector<std::string> pending_;  // names to deallocate
    StatementCache<std::string> cache_;
};

class PGConnector : public Connector {
public:
    explicit PGConnector(std::string dsn) : dsn_(std::move(dsn)) {}

    Result<std::unique_ptr<Conn>> Connect(const Context& ctx) override {
        auto polled = connectPolled(ctx, dsn_);
        if (!polled) return polled.error();
        PGconn* c = *polled;
        // Notices (a cascading drop, say) are not errors: keep them off stderr.
        PQsetNoticeProcessor(
            c, [](void*, const char*) {}, nullptr);
        auto conn = std::make_unique<PGConn>(c, stmtCacheSize, dsn_);
        // Times are sent and read in UTC, in ISO form.
        auto r = conn->Exec("SET TIME ZONE 'UTC'; SET datestyle TO ISO; SET client_encoding TO 'UTF8'", {});
        if (!r) return r.error();
        return std::unique_ptr<Conn>(std::move(conn));
    }

private:
    std::string dsn_;
};

}  // namespace

Result<std::unique_ptr<Connector>> NewPostgres(std::string_view dsn) {
    if (auto e = ParsePGDSN(dsn)) return e;
    return std::unique_ptr<Connector>(new PGConnector(std::string(dsn)));
}

}  // namespace orvo::sqldb::driver
