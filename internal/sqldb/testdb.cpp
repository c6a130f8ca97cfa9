#include "sqldb/testdb.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "base/fs.h"
#include "sqldb/dsn.h"

namespace orvo::sqldb::testdb {

namespace {

const char* envName(Dialect d) {
    switch (d) {
    case Dialect::Postgres: return "ORVO_TEST_PG_DSN";
    case Dialect::MySQL: return "ORVO_TEST_MYSQL_DSN";
    default: return "";
    }
}

std::string uniqueName() {
    static std::atomic<int> seq{0};
    std::random_device rd;
    return "orvo_t" + std::to_string(getpid()) + "_" + std::to_string(seq++) + "_" + std::to_string(rd() % 100000);
}

}  // namespace

std::string Unavailable(Dialect d) {
    if (d == Dialect::SQLite) return {};
    const char* v = std::getenv(envName(d));
    if (v && *v) return {};
    return std::string(envName(d)) + " is not set: " + std::string(DialectName(d)) + " tests skipped";
}

bool MustRun() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

Result<std::unique_ptr<Fresh>> New(Dialect d) {
    std::unique_ptr<Fresh> f(new Fresh);
    f->dialect_ = d;
    Context ctx = Context::Background();
    if (d == Dialect::SQLite) {
        auto dir = MakeTempDir("orvo-sqltest-");
        if (!dir) return Wrap(dir.error(), "testdb");
        f->dir_ = *dir;
        f->dsn_ = *dir + "/inventory.db";
        return f;
    }
    if (auto why = Unavailable(d); !why.empty()) return orvo::New(why);
    std::string base = std::getenv(envName(d));
    auto admin = DB::Open(d, base);
    if (!admin) return admin.error();
    f->admin_ = *admin;
    f->name_ = uniqueName();
    if (d == Dialect::Postgres) {
        if (auto r = f->admin_->Exec(ctx, "CREATE SCHEMA " + f->name_); !r) return r.error();
        if (base.find("://") != std::string::npos)
            f->dsn_ = base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + f->name_;
        else
            f->dsn_ = base + " options='-csearch_path=" + f->name_ + "'";
    } else {
        if (auto r = f->admin_->Exec(ctx, "CREATE DATABASE " + f->name_ + " CHARACTER SET utf8mb4"); !r)
            return r.error();
        auto cfg = ParseMySQLDSN(base);
        if (!cfg) return cfg.error();
        cfg->dbname = f->name_;
        f->dsn_ = cfg->FormatDSN();
    }
    return f;
}

Fresh::~Fresh() {
    Context ctx = Context::Background();
    if (dialect_ == Dialect::SQLite) {
        if (!dir_.empty()) (void)RemoveAll(dir_);
        return;
    }
    if (!admin_) return;
    if (dialect_ == Dialect::Postgres)
        (void)admin_->Exec(ctx, "DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
    else
        (void)admin_->Exec(ctx, "DROP DATABASE IF EXISTS " + name_);
    admin_->Close();
}

}  // namespace orvo::sqldb::testdb
