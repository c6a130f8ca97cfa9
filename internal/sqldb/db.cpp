#include <algorithm>
#include <cctype>

#include "base/mutex.h"
#include "base/quote.h"
#include "base/thread.h"
#include "sqldb/driver.h"
#include "sqldb/sqldb.h"

namespace orvo::sqldb {

const Error ErrNoRows = New("sqldb: no rows in result set");
const Error ErrClosed = New("sqldb: database is closed");
const Error ErrTxDone = New("sqldb: transaction has already been committed or rolled back");
const Error ErrCommitRolledBack = New("sqldb: commit: the transaction was rolled back");

std::string_view DialectName(Dialect d) {
    switch (d) {
    case Dialect::SQLite: return "sqlite";
    case Dialect::Postgres: return "postgres";
    case Dialect::MySQL: return "mysql";
    }
    return "?";
}

// One connection of the pool, with what lets a context interrupt the
// statement it runs. One thread uses conn at a time (the one that took it
// from the pool); a context's callback may call conn->Interrupt from
// another thread, always under mu and only while running is set.
struct PooledConn {
    std::unique_ptr<driver::Conn> conn;
    Mutex mu;
    bool running GUARDED_BY(mu) = false;      // a statement of conn runs
    bool interrupted GUARDED_BY(mu) = false;  // Interrupt was called on it
    int64_t idleSince = 0;                    // written under the pool's lock, when idle
};

namespace {

// Runs fn on the connection, interrupting it when ctx ends meanwhile; the
// server is then told to stop the statement on db's canceller, so that the
// caller has its answer at the context's end even when the server does not
// answer at all.
template <class F>
auto runOn(DB& db, const Context& ctx, const std::shared_ptr<PooledConn>& pc, F fn) -> decltype(fn()) {
    if (auto e = ctx.Err()) return e;
    {
        MutexLock l(&pc->mu);
        pc->running = true;
        pc->interrupted = false;
    }
    auto reg = ctx.OnDone([pc] {
        MutexLock l(&pc->mu);
        if (pc->running && !pc->interrupted) {
            pc->interrupted = true;
            pc->conn->Interrupt();
        }
    });
    auto r = fn();
    bool interrupted;
    {
        MutexLock l(&pc->mu);
        pc->running = false;
        interrupted = pc->interrupted;
    }
    reg.Stop();
    if (interrupted) db.cancelOnServer(pc);
    if (interrupted && !r.ok()) {
        // The statement failed because we cut it: the database is not at
        // fault, and the error is only the context's.
        Error ce = ctx.Err() ? ctx.Err() : ErrCanceled;
        return Wrap(fmt::format("{} ({})", ce.message(), r.error().message()), {ce});
    }
    return r;
}

Result<std::string> prepare(Dialect d, std::string_view sql, size_t nargs) {
    Rebound rb = Rebind(d, sql);
    if (static_cast<size_t>(rb.placeholders) != nargs)
        return New(
            fmt::format("sqldb: statement has {} placeholders but {} arguments were given", rb.placeholders, nargs));
    return std::move(rb.sql);
}

// Error as a Result<bool>, so that runOn can carry it.
Result<bool> asResult(Error e) {
    if (e) return e;
    return true;
}

bool validSavepoint(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    return true;
}

Result<ExecResult> execOn(DB& db, const Context& ctx, const std::shared_ptr<PooledConn>& pc, std::string_view sql,
                          const Args& args) {
    auto q = prepare(db.dialect(), sql, args.size());
    if (!q) return q.error();
    return runOn(db, ctx, pc, [&] { return pc->conn->Exec(*q, args); });
}

Result<Rows> queryOn(DB& db, const Context& ctx, const std::shared_ptr<PooledConn>& pc, std::string_view sql,
                     const Args& args) {
    auto q = prepare(db.dialect(), sql, args.size());
    if (!q) return q.error();
    return runOn(db, ctx, pc, [&] { return pc->conn->Query(*q, args); });
}

}  // namespace

Result<Row> Querier::QueryRow(const Context& ctx, std::string_view sql, const Args& args) {
    auto r = Query(ctx, sql, args);
    if (!r) return r.error();
    if (r->Data.empty()) return ErrNoRows;
    return std::move(r->Data.front());
}

Result<int64_t> Querier::InsertID(const Context& ctx, std::string_view sql, const Args& args,
                                  std::string_view idColumn) {
    if (dialect() == Dialect::Postgres) {
        std::string q(sql);
        q += " RETURNING \"";
        q += idColumn;
        q += "\"";
        auto row = QueryRow(ctx, q, args);
        if (!row) return row.error();
        return row->Get<int64_t>(0);
    }
    auto r = Exec(ctx, sql, args);
    if (!r) return r.error();
    if (!r->LastInsertIDKnown) return New("sqldb: the database reported no insert id");
    return r->LastInsertID;
}

// ---- Rebind ----

Rebound Rebind(Dialect d, std::string_view sql) {
    Rebound out;
    out.sql.reserve(sql.size() + 16);
    const size_t n = sql.size();
    size_t copied = 0;  // sql[copied, i) is still to be appended
    auto flush = [&](size_t upto) {
        out.sql.append(sql.substr(copied, upto - copied));
        copied = upto;
    };
    for (size_t i = 0; i < n; ++i) {
        char c = sql[i];
        if (c == '\'' || c == '"' || c == '`') {
            // Skip the quoted run; a doubled quote stays inside it, and on
            // MySQL a backslash escapes the next character of a string.
            size_t j = i + 1;
            while (j < n) {
                char x = sql[j];
                if (x == '\\' && d == Dialect::MySQL && c != '`' && j + 1 < n) {
                    j += 2;
                    continue;
                }
                if (x == c) {
                    if (j + 1 < n && sql[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            i = std::min(j, n - 1);
            continue;
        }
        if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            size_t e = sql.find('\n', i);
            i = e == std::string_view::npos ? n - 1 : e;
            continue;
        }
        if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            size_t e = sql.find("*/", i + 2);
            i = e == std::string_view::npos ? n - 1 : e + 1;
            continue;
        }
        if (c == '?') {
            ++out.placeholders;
            if (d == Dialect::Postgres) {
                flush(i);
                copied = i + 1;
                out.sql += '$';
                out.sql += std::to_string(out.placeholders);
            }
        }
    }
    flush(n);
    return out;
}

// ---- DB ----

DB::DB(Dialect d, std::unique_ptr<driver::Connector> c, Options o) : dialect_(d), connector_(std::move(c)), opts_(o) {
    if (opts_.MaxOpen <= 0) opts_.MaxOpen = d == Dialect::SQLite ? 1 : 10;
    connector_->stmtCacheSize = opts_.StmtCacheSize > 0 ? static_cast<size_t>(opts_.StmtCacheSize) : 0;
}

DB::~DB() {
    (void)Close();  // no one to tell
    {
        MutexLock l(&cmu_);
        cstop_ = true;
        cancels_.clear();
    }
    ccv_.SignalAll();
    if (canceller_.Joinable()) canceller_.Join();
}

void DB::cancelOnServer(std::shared_ptr<PooledConn> pc) {
    {
        MutexLock l(&cmu_);
        // Beyond this the server is not answering anyway; a statement left
        // running ends when the server next writes to the cut connection.
        if (cstop_ || cancels_.size() >= kMaxCancels) return;
        cancels_.push_back(std::move(pc));
        if (!canceller_.Joinable()) {
            auto t = Thread::Start("sqldb-cancel", [this] { cancelLoop(); });
            if (!t) {
                cancels_.clear();
                return;
            }
            canceller_ = std::move(*t);
        }
    }
    ccv_.Signal();
}

void DB::cancelLoop() {
    for (;;) {
        std::shared_ptr<PooledConn> pc;
        {
            MutexLock l(&cmu_);
            while (!cstop_ && cancels_.empty()) ccv_.Wait(&cmu_);
            if (cstop_) return;
            pc = std::move(cancels_.front());
            cancels_.pop_front();
        }
        pc->conn->CancelOnServer();
    }
}

int DB::OpenConnections() const {
    MutexLock l(&mu_);
    return open_;
}

Result<std::shared_ptr<PooledConn>> DB::acquire(const Context& ctx) {
    for (;;) {
        std::shared_ptr<PooledConn> got;
        bool closed = false;
        int idx = Select({ctx.Done(), Case{&changed_, [&] {
                                               MutexLock l(&mu_);
                                               if (closed_) return closed = true;
                                               if (!idle_.empty()) {
                                                   got = std::move(idle_.back());
                                                   idle_.pop_back();
                                                   return true;
                                               }
                                               if (open_ < opts_.MaxOpen) {
                                                   ++open_;  // a place for a new connection
                                                   return true;
                                               }
                                               return false;
                                           }}});
        if (idx == 0) return ctx.Err();
        if (closed) return ErrClosed;
        if (got) {
            // A server may have dropped a connection that sat idle too long;
            // a SQLite connection never goes stale (and may hold an in-memory
            // database that closing would lose).
            bool stale = dialect_ != Dialect::SQLite && opts_.MaxIdleTime.count() > 0 &&
                         MonoNow() - got->idleSince > opts_.MaxIdleTime.count();
            if (got->conn->Broken() || stale) {
                release(std::move(got), true);
                continue;
            }
            return got;
        }
        auto c = connector_->Connect(ctx);
        if (!c) {
            {
                MutexLock l(&mu_);
                --open_;
            }
            changed_.Notify();
            return c.error();
        }
        auto pc = std::make_shared<PooledConn>();
        pc->conn = std::move(*c);
        return pc;
    }
}

void DB::release(std::shared_ptr<PooledConn> c, bool discard) {
    if (!c) return;
    {
        MutexLock l(&mu_);
        if (discard || closed_ || c->conn->Broken()) {
            --open_;
            l.Unlock();
            c.reset();  // closes the connection outside the lock
        } else {
            c->idleSince = MonoNow();
            idle_.push_back(std::move(c));
        }
    }
    changed_.Notify();
}

Error DB::Close() {
    std::vector<std::shared_ptr<PooledConn>> idle;
    {
        MutexLock l(&mu_);
        if (closed_) return {};
        closed_ = true;
        idle.swap(idle_);
        open_ -= static_cast<int>(idle.size());
    }
    idle.clear();
    changed_.Notify();
    return {};
}

Result<ExecResult> DB::Exec(const Context& ctx, std::string_view sql, const Args& args) {
    auto c = acquire(ctx);
    if (!c) return c.error();
    auto r = execOn(*this, ctx, *c, sql, args);
    release(std::move(*c));
    return r;
}

Result<Rows> DB::Query(const Context& ctx, std::string_view sql, const Args& args) {
    auto c = acquire(ctx);
    if (!c) return c.error();
    auto r = queryOn(*this, ctx, *c, sql, args);
    release(std::move(*c));
    return r;
}

Error DB::Ping(const Context& ctx) {
    auto r = Query(ctx, "SELECT 1");
    return r.error();
}

Result<std::unique_ptr<Tx>> DB::Begin(const Context& ctx) {
    auto c = acquire(ctx);
    if (!c) return c.error();
    auto pc = *c;
    auto r = runOn(*this, ctx, pc, [&] { return asResult(pc->conn->Begin()); });
    if (!r) {
        release(std::move(pc));
        return r.error();
    }
    return std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(pc), ctx));
}

Result<std::unique_ptr<Conn>> DB::Pin(const Context& ctx) {
    auto c = acquire(ctx);
    if (!c) return c.error();
    return std::unique_ptr<Conn>(new Conn(shared_from_this(), std::move(*c)));
}

// ---- Tx ----

Tx::~Tx() {
    if (c_) (void)Rollback();  // an abandoned transaction: its connection is dropped on failure
}

Dialect Tx::dialect() const { return db_->dialect(); }

Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view sql, const Args& args) {
    if (!c_) return ErrTxDone;
    auto r = execOn(*db_, ctx, c_, sql, args);
    if (!r && !conflict_ && Retryable(r.error())) conflict_ = r.error();
    return r;
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, const Args& args) {
    if (!c_) return ErrTxDone;
    auto r = queryOn(*db_, ctx, c_, sql, args);
    if (!r && !conflict_ && Retryable(r.error())) conflict_ = r.error();
    return r;
}

Error Tx::finish(std::string_view what) {
    if (!c_) return ErrTxDone;
    auto pc = std::move(c_);
    c_.reset();
    bool commit = what == "commit";
    Error e;
    if (!commit && db_->dialect() == Dialect::SQLite) {
        // Local and quick, and the one connection may hold an in-memory
        // database that dropping it would lose.
        e = pc->conn->Rollback();
    } else if (!commit && ctx_.Err()) {
        // Nothing to wait for: dropping the connection ends its session,
        // which rolls the transaction back on the server.
        e = ctx_.Err();
    } else {
        // Bounded by the transaction's context, as its statements are: a
        // server that stalls between them must not hold the caller.
        e = runOn(*db_, ctx_, pc, [&] { return asResult(commit ? pc->conn->Commit() : pc->conn->Rollback()); }).error();
    }
    // A connection whose transaction could not be ended cleanly is not
    // handed to the next caller.
    db_->release(std::move(pc), static_cast<bool>(e) && !Is(e, ErrCommitRolledBack));
    return e;
}

Error Tx::Commit() { return finish("commit"); }
Error Tx::Rollback() { return finish("rollback"); }

Error Tx::Savepoint(const Context& ctx, std::string_view name) {
    if (!validSavepoint(name)) return New("sqldb: invalid savepoint name " + Quote(name));
    return Exec(ctx, "SAVEPOINT " + std::string(name)).error();
}

Error Tx::RollbackTo(const Context& ctx, std::string_view name) {
    if (!validSavepoint(name)) return New("sqldb: invalid savepoint name " + Quote(name));
    return Exec(ctx, "ROLLBACK TO SAVEPOINT " + std::string(name)).error();
}

Error Tx::Release(const Context& ctx, std::string_view name) {
    if (!validSavepoint(name)) return New("sqldb: invalid savepoint name " + Quote(name));
    return Exec(ctx, "RELEASE SAVEPOINT " + std::string(name)).error();
}

// ---- Conn ----

Conn::~Conn() { Close(); }

Dialect Conn::dialect() const { return db_->dialect(); }

Result<ExecResult> Conn::Exec(const Context& ctx, std::string_view sql, const Args& args) {
    if (!c_) return ErrClosed;
    return execOn(*db_, ctx, c_, sql, args);
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, const Args& args) {
    if (!c_) return ErrClosed;
    return queryOn(*db_, ctx, c_, sql, args);
}

StmtCacheStats Conn::StmtCache() const { return c_ ? c_->conn->StmtCache() : StmtCacheStats{}; }

void Conn::Close(bool discard) {
    if (c_) db_->release(std::move(c_), discard);
    c_.reset();
}

}  // namespace orvo::sqldb
