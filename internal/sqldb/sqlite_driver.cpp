#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "base/mutex.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "base/time.h"
#include "sqldb/driver.h"
#include "sqldb/dsn.h"
#include "sqldb/stmt_cache.h"

namespace orvo::sqldb::driver {

namespace {

Error sqliteError(sqlite3* db, int rc) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    // "disk I/O error" alone hides what the system said.
    if (int sys = db ? sqlite3_system_errno(db) : 0;
        sys && ((code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_CANTOPEN))
        msg += ": " + ErrnoText(sys);
    return MakeDBError(Dialect::SQLite, true, msg, msg, {}, 0, code);
}

// Failures after which a connection is opened afresh: SQLite keeps what it
// opened a file as (a WAL opened read-only while it could not be written
// stays so), so once the cause has gone only a new connection writes again.
bool reopenAfter(const Error& e) {
    const auto* d = As<DBError>(e);
    if (!d) return Is(e, ErrFileGone);
    switch (d->sqliteCode & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: return true;
    default: return false;
    }
}

// Which file a path names now.
struct fileID {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const fileID&) const = default;
};

Result<fileID> fileAt(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
    return fileID{st.st_dev, st.st_ino};
}

Error goneError(const std::string& path, const Error& why) {
    DBError d;
    d.dialect = Dialect::SQLite;
    d.message = Quote(path) + " was removed or replaced while open";
    if (why) d.message += " (" + why.message() + ")";
    d.text = "sqldb: sqlite: " + d.message;
    d.causes.push_back(ErrFileGone);
    return MakeError(std::move(d));
}

// The file a connection watches: its path and what the path named when
// the connection opened it. None for a database of no file (in memory).
struct watchedFile {
    std::string path;
    fileID id;
};

class SQLiteConn : public Conn {
public:
    SQLiteConn(sqlite3* db, std::string txlock, size_t cacheSize, std::optional<watchedFile> file)
        : db_(db), txlock_(std::move(txlock)), file_(std::move(file)), cache_(cacheSize, [](sqlite3_stmt*& st) {
              sqlite3_finalize(st);
              st = nullptr;
          }) {}
    ~SQLiteConn() override {
        cache_.Clear();  // a statement left unfinalized would keep the database open
        sqlite3_close_v2(db_);
    }

    Result<ExecResult> Exec(const std::string& sql, const Args& args) override {
        ExecResult res;
        auto e = run(sql, args, nullptr);
        if (e) return noted(e);
        res.RowsAffected = sqlite3_changes64(db_);
        res.RowsAffectedKnown = true;
        res.LastInsertID = sqlite3_last_insert_rowid(db_);
        res.LastInsertIDKnown = true;
        return res;
    }

    Result<Rows> Query(const std::string& sql, const Args& args) override {
        Rows rows;
        if (auto e = run(sql, args, &rows)) return noted(e);
        return rows;
    }

    Error Begin() override {
        // A transaction may write: not into a file that is no longer there.
        if (auto e = checkFile()) return noted(e);
        std::string b = "BEGIN " + txlock_;
        return noted(run(b, {}, nullptr));
    }
    Error Commit() override { return noted(run("COMMIT", {}, nullptr)); }
    Error Rollback() override { return noted(run("ROLLBACK", {}, nullptr)); }
    void Interrupt() override {
        interrupted_ = true;
        sqlite3_interrupt(db_);
    }
    // A connection of a file is opened afresh after a read-only or I/O
    // failure; one of memory never is (closing it would lose the database).
    bool Broken() const override { return broken_; }
    StmtCacheStats StmtCache() const override { return cache_.stats(); }

    Error exec(const std::string& sql) { return run(sql, {}, nullptr); }

    // Waits for another connection's lock as the busy time-out the
    // pragmas set says, in short naps that an interrupt ends: SQLite's own
    // busy handler sleeps through sqlite3_interrupt.
    Error watchBusyWaits() {
        auto row = Query("PRAGMA busy_timeout", {});
        if (!row) return row.error();
        busyTimeoutMs_ = row->empty() ? 0 : (*row->Data.front().Get<int64_t>(0));
        sqlite3_busy_handler(db_, &SQLiteConn::busyWait, this);
        return {};
    }

private:
    Error noted(Error e) {
        if (e && file_ && reopenAfter(e)) broken_ = true;
        return e;
    }

    // Whether the path still names the file this connection opened.
    Error checkFile() {
        if (!file_) return {};
        auto now = fileAt(file_->path);
        if (now && *now == file_->id) return {};
        return goneError(file_->path, now ? Error() : now.error());
    }

    // Before a statement that writes outside a transaction (a transaction
    // is checked when it begins).
    Error checkWrite(sqlite3_stmt* st) {
        if (!file_ || sqlite3_stmt_readonly(st) || !sqlite3_get_autocommit(db_)) return {};
        return checkFile();
    }

    Error bind(sqlite3_stmt* st, const Args& args) {
        for (size_t i = 0; i < args.size(); ++i) {
            int idx = static_cast<int>(i + 1), rc = SQLITE_OK;
            const Value& v = args[i];
            // Texts and byte strings are bound in place: args outlive the
            // statement's run, and the bindings are cleared after it.
            switch (v.kind()) {
            case Value::Kind::Null: rc = sqlite3_bind_null(st, idx); break;
            case Value::Kind::Int: rc = sqlite3_bind_int64(st, idx, v.AsInt()); break;
            case Value::Kind::Real: rc = sqlite3_bind_double(st, idx, v.AsReal()); break;
            case Value::Kind::Bool: rc = sqlite3_bind_int(st, idx, v.AsBool() ? 1 : 0); break;
            case Value::Kind::Text:
                rc = sqlite3_bind_text64(st, idx, v.AsText().data(), v.AsText().size(), SQLITE_STATIC, SQLITE_UTF8);
                break;
            case Value::Kind::Bytes: {
                // A null pointer would bind NULL: an empty byte string must stay
                // an empty, non-NULL value.
                static const char empty = 0;
                const auto& b = v.AsBytes().data;
                rc = sqlite3_bind_blob64(st, idx, b.empty() ? &empty : b.data(), b.size(), SQLITE_STATIC);
                break;
            }
            case Value::Kind::Time: {
                std::string t = FormatSQLiteTime(v.AsTime());
                rc = sqlite3_bind_text64(st, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            }
            if (rc != SQLITE_OK) return sqliteError(db_, rc);
        }
        return {};
    }

    // Runs sql. A data statement that comes back runs from the cache; any
    // other text may hold several statements: arguments go to the first
    // one, which must then be the only one, and the rows are the last's.
    Error run(const std::string& sql, const Args& args, Rows* rows) {
        // An interrupt that came before the statement began ends it too;
        // each statement starts afresh.
        struct Clear {
            std::atomic<bool>& f;
            ~Clear() { f = false; }
        } clear{interrupted_};
        if (interrupted_)
            return MakeDBError(Dialect::SQLite, false, "interrupted", "interrupted", {}, 0, SQLITE_INTERRUPT);
        if (cache_.enabled() && Cacheable(sql)) {
            sqlite3_stmt* st = nullptr;
            auto [e, fresh] = cache_.Use(sql);
            if (e->ready) {
                st = e->handle;
            } else if (!fresh) {
                const char* tail = nullptr;
                int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                            &st, &tail);
                if (rc != SQLITE_OK) {
                    Error err = sqliteError(db_, rc);
                    cache_.Drop(sql);
                    return err;
                }
                while (tail < sql.data() + sql.size() && std::isspace(static_cast<unsigned char>(*tail))) ++tail;
                if (st && tail == sql.data() + sql.size()) {
                    cache_.Ready(e, st);
                } else {  // several statements: run them the general way
                    sqlite3_finalize(st);
                    st = nullptr;
                    cache_.Drop(sql);
                }
            }
            if (st) {
                Error err = checkWrite(st);
                if (!err) err = bind(st, args);
                if (!err) err = step(st, rows);
                // Reset at once, so that the statement holds no read lock
                // and no bound value while it waits in the cache.
                sqlite3_reset(st);
                sqlite3_clear_bindings(st);
                return err;
            }
        }
        const char* tail = sql.c_str();
        const char* end = tail + sql.size();
        bool first = true;
        while (tail < end) {
            sqlite3_stmt* st = nullptr;
            const char* next = nullptr;
            int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &st, &next);
            if (rc != SQLITE_OK) return sqliteError(db_, rc);
            tail = next;
            if (!st) continue;  // white space or a comment
            struct Fin {
                sqlite3_stmt* s;
                ~Fin() { sqlite3_finalize(s); }
            } fin{st};
            if (auto e = checkWrite(st)) return e;
            if (first) {
                if (auto e = bind(st, args)) return e;
            }
            first = false;
            if (auto e = step(st, rows)) return e;
        }
        return {};
    }

    // Steps st to its end, collecting its rows when asked.
    Error step(sqlite3_stmt* st, Rows* rows) {
        int rc = sqlite3_step(st);
        if (rows) {
            // Read after the first step: a kept statement that the step
            // prepared again for a changed schema may have other columns.
            rows->Columns.clear();
            rows->Data.clear();
            int ncol = sqlite3_column_count(st);
            for (int c = 0; c < ncol; ++c) rows->Columns.emplace_back(sqlite3_column_name(st, c));
        }
        for (; rc == SQLITE_ROW; rc = sqlite3_step(st)) {
            if (!rows) continue;
            const int ncol = static_cast<int>(rows->Columns.size());
            std::vector<Value> vals;
            vals.reserve(static_cast<size_t>(ncol));
            for (int c = 0; c < ncol; ++c) vals.push_back(column(st, c));
            rows->Data.emplace_back(std::move(vals));
        }
        if (rc != SQLITE_DONE) return sqliteError(db_, rc);
        return {};
    }

    static Value column(sqlite3_stmt* st, int c) {
        switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: return Value(static_cast<int64_t>(sqlite3_column_int64(st, c)));
        case SQLITE_FLOAT: return Value(sqlite3_column_double(st, c));
        case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
            return Value(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, c))));
        }
        case SQLITE_BLOB: {
            auto p = static_cast<const char*>(sqlite3_column_blob(st, c));
            int n = sqlite3_column_bytes(st, c);
            return Value(Bytes{p ? std::string(p, static_cast<size_t>(n)) : std::string()});
        }
        default: return Value();
        }
    }

    static int busyWait(void* self, int count) {
        auto* c = static_cast<SQLiteConn*>(self);
        int64_t now = MonoNow();
        if (count == 0) c->busySince_ = now;
        int64_t waitedMs = (now - c->busySince_) / 1'000'000;
        if (c->interrupted_ || waitedMs >= c->busyTimeoutMs_) return 0;
        int nap = static_cast<int>(std::min<int64_t>({1 << std::min(count, 3), 10, c->busyTimeoutMs_ - waitedMs}));
        sqlite3_sleep(nap);
        return 1;
    }

    sqlite3* db_;
    std::atomic<bool> interrupted_{false};
    // Set by the thread using the connection, read by the pool once it is
    // handed back.
    std::atomic<bool> broken_{false};
    int64_t busyTimeoutMs_ = 0;
    int64_t busySince_ = 0;  // when the current wait for a lock began
    std::string txlock_;
    std::optional<watchedFile> file_;
    StatementCache<sqlite3_stmt*> cache_;
};

// Before the first connection of the process: SQLite's memory statistics
// put every allocation and free of every connection behind one global
// lock, on which readers running side by side wait; nothing reads them.
// Refused (and harmless) when SQLite was set up before.
void configureOnce() {
    static std::once_flag once;
    std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// SQLite makes a new database file readable by every local account (0644
// less the umask), and its -wal and -shm files take the database file's
// mode: made first here, all three are the owner's alone. A file that
// exists keeps its mode.
void createPrivate(const SQLiteConfig& cfg) {
    if (cfg.path.empty() || cfg.path == ":memory:" || (!cfg.mode.empty() && cfg.mode != "rwc")) return;
    int fd = ::open(cfg.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    // Any failure but the file's being there shows again when SQLite opens it.
    if (fd >= 0) ::close(fd);
}

// Whether the database lives in a file (and not in memory).
bool inFile(const SQLiteConfig& cfg) { return !cfg.path.empty() && cfg.path != ":memory:" && cfg.mode != "memory"; }

class SQLiteConnector : public Connector {
public:
    SQLiteConnector(SQLiteConfig cfg, bool readOnly) : cfg_(std::move(cfg)), readOnly_(readOnly) {}

    // Every connection after the first opens the file the first opened: a
    // new or another file at the path (the folder removed and made again, a
    // copy put in place) is not this database, and is neither created nor
    // taken.
    Result<std::unique_ptr<Conn>> Connect(const Context&) override EXCLUDES(mu_) {
        configureOnce();
        std::optional<fileID> first;
        {
            MutexLock l(&mu_);
            first = first_;
        }
        if (first && inFile(cfg_)) {
            auto now = fileAt(cfg_.path);
            if (!now || *now != *first) return goneError(cfg_.path, now ? Error() : now.error());
        }
        if (!readOnly_ && !first) createPrivate(cfg_);
        sqlite3* db = nullptr;
        int flags = (readOnly_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | (first ? 0 : SQLITE_OPEN_CREATE)) |
                    SQLITE_OPEN_NOMUTEX;
        if (cfg_.uri) flags |= SQLITE_OPEN_URI;
        int rc = sqlite3_open_v2(cfg_.filename.c_str(), &db, flags, nullptr);
        if (rc != SQLITE_OK) {
            Error e = sqliteError(db, rc);
            sqlite3_close_v2(db);
            return openError(e);
        }
        sqlite3_extended_result_codes(db, 1);
        // What the path names once SQLite has it open.
        std::optional<watchedFile> file;
        if (inFile(cfg_)) {
            auto id = fileAt(cfg_.path);
            if (id && (!first || *id == *first)) {
                file = watchedFile{cfg_.path, *id};
            } else if (first) {
                sqlite3_close_v2(db);
                return goneError(cfg_.path, id ? Error() : id.error());
            }
        }
        auto c = std::make_unique<SQLiteConn>(db, cfg_.txlock, stmtCacheSize, file);
        // The first pragma is the first read of the file: a folder that
        // cannot be written, say, shows here.
        for (const auto& p : cfg_.pragmas) {
            if (auto e = c->exec("PRAGMA " + p)) return openError(e);
        }
        if (auto e = c->watchBusyWaits()) return openError(e);
        if (file) {
            MutexLock l(&mu_);
            if (!first_) first_ = file->id;
        }
        return std::unique_ptr<Conn>(std::move(c));
    }

    // SQLite's own text ("unable to open database file") names no file.
    Error openError(const Error& e) const { return Errorf("sqldb: sqlite: open {}: {}", Quote(cfg_.path), e); }

private:
    SQLiteConfig cfg_;
    bool readOnly_;
    Mutex mu_;
    std::optional<fileID> first_ GUARDED_BY(mu_);  // the file of the first connection
};

}  // namespace

Result<std::unique_ptr<Connector>> NewSQLite(std::string_view dsn, const std::vector<std::string>& pragmas,
                                             bool readOnly) {
    auto cfg = ParseSQLiteDSN(dsn);
    if (!cfg) return cfg.error();
    if (cfg->pragmas.empty()) {
        for (const auto& p : pragmas) {
            if (!ValidPragma(p)) return New("sqldb: sqlite: invalid pragma " + Quote(p));
            cfg->pragmas.push_back(p);
        }
    }
    return std::unique_ptr<Connector>(new SQLiteConnector(std::move(*cfg), readOnly));
}

}  // namespace orvo::sqldb::driver
