// Opening a database, and the connection strings each dialect accepts.
//
// SQLite:
//   /path/to/inventory.db                   a plain path
//   file:/path/to/inventory.db?mode=rwc     a file: URI; SQLite's own URI
//                                           parameters pass through
//   Parameters of ours (on either form, after "?"):
//     _pragma=name(value)   run "PRAGMA name(value)" on every new connection,
//                           in the given order (repeatable)
//     _txlock=immediate|deferred|exclusive
//                           how BEGIN takes its lock (default immediate)
//   Any other parameter beginning with "_" is refused.
//
// MySQL / MariaDB:
//   user:password@tcp(host:port)/dbname?param=value&...
//   user:password@unix(/run/mysqld/mysqld.sock)/dbname
//   Parameters:
//     parseTime=true       times are always read as times (false is refused)
//     loc=UTC              times are stored in UTC (any other zone is refused)
//     timeout=10s          connect time-out (default 10s)
//     readTimeout=30s, writeTimeout=30s
//                          I/O time-outs (default none); every time-out
//                          is positive, in whole seconds rounded up
//     tls=true|skip-verify|false
//                          TLS with a verified server, TLS without
//                          verification, or none ("preferred" is refused:
//                          it falls back to plain text silently)
//     ssl-mode=DISABLED|REQUIRED|VERIFY_CA|VERIFY_IDENTITY
//                          the same choice in MySQL's words
//     ssl-ca=/path/ca.pem  the CA that verifies the server
//     charset=utf8mb4      the connection's character set (the default)
//     clientFoundRows=true updates count matched rows (always on)
//     allowNativePasswords=true
//   Any other parameter is refused.
//
// PostgreSQL:
//   postgres://user:password@host:port/dbname?sslmode=verify-full
//   host=... port=... dbname=... user=...    (key=value)
//   Both exactly as libpq reads them; libpq's parser checks them.
#include <libpq-fe.h>

#include <cctype>

#include "base/urlescape.h"
#include "base/quote.h"
#include "sqldb/driver.h"
#include "sqldb/dsn.h"
#include "sqldb/sqldb.h"

namespace orvo::sqldb {

namespace {

// The parameters SQLite is handed again, in its own URI form.
std::string escapeQuery(std::string_view s) { return PercentEncode(s, "/:()"); }

using Params = std::vector<std::pair<std::string, std::string>>;

Result<Params> parseQuery(std::string_view q) {
    Params out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view kv = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (kv.empty()) continue;
        auto eq = kv.find('=');
        auto k = PercentDecode(kv.substr(0, eq), true);
        if (!k) return k.error();
        std::string v;
        if (eq != std::string_view::npos) {
            auto vv = PercentDecode(kv.substr(eq + 1), true);
            if (!vv) return vv.error();
            v = std::move(*vv);
        }
        out.emplace_back(std::move(*k), std::move(v));
    }
    return out;
}

bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "name(value)", "schema.name(value)", "name=value" or "name", with plain
// word characters only: the text becomes part of a PRAGMA statement.
bool validPragma(std::string_view p) {
    size_t i = 0;
    auto word = [&] {
        size_t s = i;
        while (i < p.size() && identChar(p[i])) ++i;
        return i > s;
    };
    if (!word()) return false;
    if (i < p.size() && p[i] == '.') {
        ++i;
        if (!word()) return false;
    }
    if (i == p.size()) return true;
    auto value = [&](size_t from, size_t to) {
        if (from >= to) return false;
        for (size_t k = from; k < to; ++k)
            if (!identChar(p[k]) && p[k] != '-' && p[k] != '+' && p[k] != '.') return false;
        return true;
    };
    if (p[i] == '(' && p.back() == ')') return value(i + 1, p.size() - 1);
    if (p[i] == '=') return value(i + 1, p.size());
    return false;
}

}  // namespace

// ---- SQLite ----

bool ValidPragma(std::string_view p) { return validPragma(p); }

std::string SQLiteFileDSN(std::string_view path) {
    // In a URI '?' and '#' would end the path and '%' start an escape;
    // SQLite decodes the escapes again.
    return "file:" + PercentEncode(path, "/:()!$&'*+,;=@ ");
}

std::string SQLitePathOrDSN(std::string_view text) {
    if (text.substr(0, 5) == "file:" || text.find("_pragma=") != std::string_view::npos) return std::string(text);
    return SQLiteFileDSN(text);
}

Result<SQLiteConfig> ParseSQLiteDSN(std::string_view dsn) {
    SQLiteConfig cfg;
    std::string_view path = dsn, query;
    if (auto q = dsn.find('?'); q != std::string_view::npos) {
        path = dsn.substr(0, q);
        query = dsn.substr(q + 1);
    }
    cfg.uri = dsn.substr(0, 5) == "file:";
    auto params = parseQuery(query);
    if (!params) return Errorf("sqldb: sqlite: invalid DSN: {}", params.error().message());
    std::string pass;
    for (auto& [k, v] : *params) {
        if (k == "_pragma") {
            if (!validPragma(v)) return New("sqldb: sqlite: invalid pragma " + Quote(v));
            cfg.pragmas.push_back(v);
        } else if (k == "_txlock") {
            if (v != "immediate" && v != "deferred" && v != "exclusive")
                return New("sqldb: sqlite: invalid _txlock " + Quote(v));
            cfg.txlock = v;
        } else if (!k.empty() && k[0] == '_') {
            return New("sqldb: sqlite: unsupported DSN parameter " + Quote(k));
        } else {
            if (!cfg.uri) return New("sqldb: sqlite: parameter " + Quote(k) + " needs a file: URI");
            if (k == "mode") cfg.mode = v;
            pass += pass.empty() ? "?" : "&";
            pass += escapeQuery(k) + "=" + escapeQuery(v);
        }
    }
    cfg.filename = std::string(path) + pass;
    if (cfg.filename.empty()) return New("sqldb: sqlite: empty database path");
    cfg.path = std::string(path);
    if (cfg.uri) {
        std::string_view p = path.substr(5);
        if (p.substr(0, 2) == "//") {
            auto slash = p.find('/', 2);
            p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
        }
        auto decoded = PercentDecode(p, false);
        if (!decoded) return Errorf("sqldb: sqlite: invalid DSN: {}", decoded.error().message());
        cfg.path = *decoded;
    }
    return cfg;
}

// ---- MySQL ----

std::string MySQLConfig::Param(std::string_view name) const {
    for (auto& [k, v] : params)
        if (k == name) return v;
    return {};
}

bool MySQLConfig::HasParam(std::string_view name) const {
    for (auto& [k, v] : params)
        if (k == name) return true;
    return false;
}

void MySQLConfig::SetParam(std::string_view name, std::string value) {
    for (auto& [k, v] : params)
        if (k == name) {
            v = std::move(value);
            return;
        }
    params.emplace_back(std::string(name), std::move(value));
}

std::string MySQLConfig::FormatDSN() const {
    std::string s;
    if (!user.empty() || !password.empty()) {
        s += user;
        if (!password.empty()) s += ":" + password;
        s += "@";
    }
    s += net;
    if (!addr.empty()) s += "(" + addr + ")";
    s += "/" + dbname;
    char sep = '?';
    for (auto& [k, v] : params) {
        s += sep;
        sep = '&';
        s += escapeQuery(k) + "=" + escapeQuery(v);
    }
    return s;
}

Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn) {
    MySQLConfig cfg;
    // The database name follows the address (or the user part when there
    // is no address): parameter values after it may hold slashes.
    size_t base = dsn.rfind(')');
    if (base == std::string_view::npos) base = dsn.rfind('@');
    if (base == std::string_view::npos) base = 0;
    size_t q = dsn.find('?', base);
    auto slash = dsn.rfind('/', q == std::string_view::npos ? std::string_view::npos : q);
    if (slash != std::string_view::npos && slash < base) slash = std::string_view::npos;
    if (slash == std::string_view::npos)
        return New("sqldb: mysql: invalid DSN: missing the slash separating the database name");
    std::string_view prefix = dsn.substr(0, slash), rest = dsn.substr(slash + 1);
    std::string_view netaddr = prefix;
    if (auto at = prefix.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = prefix.substr(0, at);
        netaddr = prefix.substr(at + 1);
        auto colon = userinfo.find(':');
        cfg.user = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) cfg.password = std::string(userinfo.substr(colon + 1));
    }
    if (auto open = netaddr.find('('); open != std::string_view::npos) {
        if (netaddr.back() != ')')
            return New("sqldb: mysql: invalid DSN: network address not terminated (missing closing brace)");
        cfg.net = std::string(netaddr.substr(0, open));
        cfg.addr = std::string(netaddr.substr(open + 1, netaddr.size() - open - 2));
    } else if (!netaddr.empty()) {
        cfg.net = std::string(netaddr);
    }
    if (cfg.net != "tcp" && cfg.net != "unix")
        return New("sqldb: mysql: invalid DSN: unknown network " + Quote(cfg.net));
    std::string_view db = rest, query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        db = rest.substr(0, q);
        query = rest.substr(q + 1);
    }
    auto dbn = PercentDecode(db, false);
    if (!dbn) return Errorf("sqldb: mysql: invalid DSN: {}", dbn.error().message());
    cfg.dbname = std::move(*dbn);
    auto params = parseQuery(query);
    if (!params) return Errorf("sqldb: mysql: invalid DSN: {}", params.error().message());
    for (auto& [k, v] : *params) cfg.SetParam(k, v);
    if (cfg.addr.empty()) cfg.addr = cfg.net == "tcp" ? "127.0.0.1:3306" : "/tmp/mysql.sock";
    return cfg;
}

// ---- PostgreSQL ----

namespace {

// The password of a URL's user info as written, or "".
std::string uriPassword(std::string_view dsn) {
    auto scheme = dsn.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = dsn.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    auto at = rest.rfind('@');
    if (at == std::string_view::npos) return {};
    auto colon = rest.substr(0, at).find(':');
    if (colon == std::string_view::npos) return {};
    return std::string(rest.substr(colon + 1, at - colon - 1));
}

}  // namespace

Error ParsePGDSN(std::string_view dsn) {
    char* err = nullptr;
    std::string s(dsn);
    PQconninfoOption* opts = PQconninfoParse(s.c_str(), &err);
    if (!opts) {
        std::string msg = err ? err : "out of memory";
        if (err) PQfreemem(err);
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        // libpq quotes a malformed URI whole, password and all, or the
        // password alone when it holds a bad escape.
        msg = RedactDSNs(msg);
        if (std::string pw = uriPassword(dsn); !pw.empty()) {
            for (size_t at; (at = msg.find(pw)) != std::string::npos;) msg.replace(at, pw.size(), "xxxxx");
        }
        return New(msg);
    }
    PQconninfoFree(opts);
    return {};
}

bool DSNHasPassword(Dialect d, std::string_view dsn) {
    switch (d) {
    case Dialect::SQLite: return false;
    case Dialect::MySQL: {
        auto cfg = ParseMySQLDSN(dsn);
        return cfg && !cfg->password.empty();
    }
    case Dialect::Postgres: {
        std::string s(dsn);
        PQconninfoOption* opts = PQconninfoParse(s.c_str(), nullptr);
        if (!opts) return false;
        bool has = false;
        for (PQconninfoOption* o = opts; o->keyword; ++o)
            if (std::string_view(o->keyword) == "password" && o->val && *o->val) has = true;
        PQconninfoFree(opts);
        return has;
    }
    }
    return false;
}

// ---- Open ----

Result<std::shared_ptr<DB>> DB::Open(Dialect dialect, std::string_view dsn, Options opts) {
    Result<std::unique_ptr<driver::Connector>> c = New("sqldb: unknown dialect");
    switch (dialect) {
    case Dialect::SQLite: c = driver::NewSQLite(dsn, opts.SQLitePragmas, opts.SQLiteReadOnly); break;
    case Dialect::Postgres: c = driver::NewPostgres(dsn); break;
    case Dialect::MySQL: c = driver::NewMySQL(dsn); break;
    }
    if (!c) return c.error();
    return std::shared_ptr<DB>(new DB(dialect, std::move(*c), opts));
}

namespace driver {
Error MakeDBError(Dialect d, bool server, std::string text, std::string message, std::string sqlstate,
                  unsigned mysqlErrno, int sqliteCode) {
    DBError e;
    e.text = std::move(text);
    e.dialect = d;
    e.server = server;
    e.message = std::move(message);
    e.sqlstate = std::move(sqlstate);
    e.mysqlErrno = mysqlErrno;
    e.sqliteCode = sqliteCode;
    if (Error kind = KindOf(e)) e.causes.push_back(kind);
    return MakeError(std::move(e));
}
}  // namespace driver

}  // namespace orvo::sqldb
