// The interface search through each database's substring index answers
// exactly what testing every live row with LIKE answers, through the
// writes that change what it must find.
#include <gtest/gtest.h>

#include "base/fold.h"
#include <unistd.h>

#include <random>

#include "base/quote.h"
#include "store/inventory_fixture_test.h"

namespace orvo::store {
namespace {

using Strings = std::vector<std::string>;

class SearchTest : public InventoryTest {
protected:
    struct answer {
        bool failed = false;
        int64_t total = 0;
        Strings ids;  // "slug/id/ifname"
        bool operator==(const answer&) const = default;
    };

    // What the search must answer: every live row read in the page's order
    // and tested here, its name and alias and the term folded by FoldCase.
    answer reference(const std::string& q, Page p) {
        p = clampPage(p);
        // PostgreSQL takes no text that is not UTF-8.
        if (d() == Dialect::Postgres && !ValidUTF8(q)) return answer{true};
        auto rows = sql().root().Query(
            bg(),
            "SELECT d.slug, i.id, i.ifname, i.ifalias FROM interfaces i JOIN devices d ON d.id = i.device_id WHERE "
            "i.retired_at IS NULL AND d.retired_at IS NULL AND d.purged_at IS NULL ORDER BY d.slug, i.ifindex, i.id");
        if (!rows) return answer{true};
        const std::string term = FoldCase(q);
        answer a;
        for (const auto& r : *rows) {
            const std::string name = *r.Get<std::string>(2), alias = *r.Get<std::string>(3);
            if (FoldCase(name).find(term) == std::string::npos && FoldCase(alias).find(term) == std::string::npos)
                continue;
            if (a.total >= p.Offset && a.total < p.Offset + p.Limit)
                a.ids.push_back(*r.Get<std::string>(0) + "/" + *r.Get<std::string>(1) + "/" + name);
            ++a.total;
        }
        return a;
    }

    answer search(const std::string& q, Page p) {
        auto got = store_->SearchInterfaceHits(bg(), q, p);
        if (!got) return answer{true};
        answer a;
        a.total = got->Total;
        for (const auto& h : got->Items) a.ids.push_back(h.DeviceSlug + "/" + h.ID + "/" + h.IfName);
        return a;
    }

    void expectAsBefore(const std::vector<std::string>& terms, const std::vector<Page>& pages,
                        const std::string& when) {
        for (const auto& t : terms) {
            for (const auto& p : pages) {
                answer want = reference(t, p), got = search(t, p);
                EXPECT_EQ(got, want) << when << ": " << Quote(t) << " at " << p.Offset << "+" << p.Limit
                                     << (want.failed ? " (the reference failed)" : "");
            }
        }
    }

    void retireDevice(int64_t dev) { exec("UPDATE devices SET retired_at = ? WHERE id = ?", {clk_->Now(), dev}); }
};

// Texts that are special to LIKE, to FTS5's query syntax, to case folding
// or to trigrams, and terms that cut across them.
const std::vector<std::pair<std::string, std::string>> kTexts = {
    {"Ge-0/0/1", "core ge-0/0/1 uplink"},
    {"xe-1/0/0", "50%Off_peak!"},
    {"mgmt0", "C:\\share\\x"},
    {"lo0", "loop_back"},
    {"eth\"quoted\"", "say \"hi\" AND NEAR(a b) OR col:umn * ^start -minus +plus {x}"},
    {"ÉCOLE-énergie", "Straße İstanbul"},
    {"\xE2\x84\xAA"
     "elvin",
     "ǅungla ΣΑΣ"},  // KELVIN SIGN, DŽ titlecase, capital sigma
    {"tab\there", "new\nline  spaces  "},
    {"🚀 rocket", ""},
    {"UPLINK TO ÜBERLINGEN", "Ä-Port-ÖÜ9"},
    {"İSTANBUL-9", "ΣΊΣΥΦΟΣ-9"},
    {"ＵＰＬＩＮＫ-ｆｕｌｌ", "STRAẞE"},
    {"ab", "x"},
    {"", ""},
};

const std::vector<std::string> kTerms = {
    "",
    "g",
    "ge",
    "ge-",
    "GE-0/0",
    "0/0/1",
    "E-0/0/1 UP",
    "_",
    "%",
    "!",
    "50%",
    "%o",
    "f_p",
    "k!",
    "\\",
    "\\SH",
    "\\x",
    "\"",
    "\"hi\"",
    "\"quoted\"",
    "near(a",
    "col:umn",
    "* ^",
    "-minus",
    "+plus {",
    "and near",
    "é",
    "É",
    "école",
    "ÉCOLE-É",
    "énergie",
    "straße",
    "STRASSE",
    "ss",
    "i̇stanbul",
    "istanbul",
    "k",
    "\xE2\x84\xAA",
    "kelvin",
    "ǆ",
    "ǅungla",
    "σας",
    "ΣΑΣ",
    "\t",
    "tab\th",
    "\n",
    "w\nl",
    "  s",
    "🚀",
    "🚀 r",
    "überlingen",
    "ä-port-öü9",
    "İSTANBUL-9",
    "σίσυφος-9",
    "ｕｐｌｉｎｋ",
    "STRAẞE",
    "rocket",
    "ab",
    "abx",
    "none-such",
    "o",
    "0",
    std::string("a\0b", 3),
    "\xff\xfe",
    "e\xcc",
};

const std::vector<Page> kPages = {{0, 50}, {1, 2}, {3, 1000}};

TEST_P(SearchTest, AnswersAsEveryRowTestedDid) {
    int64_t a = device("a-core"), b = device("b-edge"), c = device("c-lab");
    std::vector<int64_t> devs = {b, a, c};
    int n = 0;
    for (size_t k = 0; k < kTexts.size(); ++k) {
        std::vector<Interface> ifs;
        // Every text on two devices, once under two ifindexes.
        for (int64_t dev : {devs[k % 3], devs[(k + 1) % 3]}) {
            ++n;
            ASSERT_OK(store_->UpsertInterfaces(bg(), dev, {iface(uid(n), n % 4, kTexts[k].first, kTexts[k].second)}));
        }
    }
    expectAsBefore(kTerms, kPages, "as written");

    // Renamed, retired, back again, and a device retired, purged and
    // reattached: the index follows each.
    auto renamed = iface(uid(1), 7, "te-9/9/9", "renamed ge-0/0/1");
    ASSERT_OK(store_->UpsertInterfaces(bg(), devs[0], {renamed}));
    ASSERT_OK(store_->UpsertInterfaces(bg(), devs[1], {iface(uid(9), 9, kTexts[4].first, "an alias alone")}));
    ASSERT_OK(store_->RetireInterface(bg(), uid(3)));
    auto gone = iface(uid(5), 1, "mgmt0", "C:\\share\\x");
    gone.RetiredAt = advance();
    ASSERT_OK(store_->UpsertInterfaces(bg(), devs[2], {gone}));
    const std::vector<std::string> moved = {"",      "ge-0/0/1", "te-9", "renamed", "GE",
                                            "e-1/0", "mgmt",     "\\sh", "alone",   "near(a"};
    expectAsBefore(moved, kPages, "renamed and retired");

    ASSERT_OK(store_->UpsertInterfaces(bg(), devs[2], {iface(uid(5), 1, "mgmt0", "C:\\share\\x")}));
    advance();
    retireDevice(a);
    exec("UPDATE devices SET purged_at = ? WHERE id = ?", {clk_->Now(), c});
    expectAsBefore(moved, kPages, "devices retired and purged");

    ASSERT_OK(store_->Reattach(bg(), a).error());
    exec("UPDATE devices SET purged_at = NULL WHERE id = ?", {c});
    exec("DELETE FROM interfaces WHERE id = ?", {uid(2)});
    expectAsBefore(kTerms, kPages, "reattached, unpurged, one deleted");
}

// Names and aliases with capitals beyond ASCII are found by a term in any
// case, by one fold on every database: SQLite's lower() folds only ASCII,
// and the servers' follow their locale.
TEST_P(SearchTest, CapitalsBeyondASCIIAreFoundOnEveryDatabase) {
    int64_t dev = device("fold");
    const std::vector<std::pair<std::string, std::string>> named = {
        {"UPLINK TO ÜBERLINGEN", ""}, {"Ä-Port-ÖÜ9", ""},   {"İSTANBUL-9", ""},   {"port-1", "ΣΊΣΥΦΟΣ-9"},
        {"ＵＰＬＩＮＫ-7", ""},       {"port-2", "STRAẞE"}, {"port-3", "straße"},
    };
    for (size_t k = 0; k < named.size(); ++k)
        ASSERT_OK(store_->UpsertInterfaces(bg(), dev, {iface(uid(k + 1), k + 1, named[k].first, named[k].second)}));
    const struct {
        std::string term;
        Strings names;
    } cases[] = {
        {"überlingen", {"UPLINK TO ÜBERLINGEN"}},
        {"ÜBERLINGEN", {"UPLINK TO ÜBERLINGEN"}},
        {"ä-port-öü9", {"Ä-Port-ÖÜ9"}},
        {"Ä-PORT", {"Ä-Port-ÖÜ9"}},
        {"istanbul", {"İSTANBUL-9"}},
        {"İSTANBUL-9", {"İSTANBUL-9"}},
        {"σίσυφος", {"port-1"}},  // a final sigma folds as any other
        {"ΣΊΣΥΦΟΣ-9", {"port-1"}},
        {"ｕｐｌｉｎｋ", {"ＵＰＬＩＮＫ-7"}},
        {"uplink", {"UPLINK TO ÜBERLINGEN"}},  // fullwidth letters are letters of their own
        {"STRAẞE", {"port-2", "port-3"}},
        {"straße", {"port-2", "port-3"}},
        {"strasse", {}},
    };
    for (const auto& c : cases) {
        auto got = store_->SearchInterfaceHits(bg(), c.term, {0, 50});
        ASSERT_TRUE(got.ok()) << got.error().message();
        Strings names;
        for (const auto& h : got->Items) names.push_back(h.IfName);
        EXPECT_EQ(names, c.names) << Quote(c.term);
        EXPECT_EQ(got->Total, static_cast<int64_t>(c.names.size())) << Quote(c.term);
    }
}

// The fold's step taken back leaves the index as the step before it made
// it: the same triggers, index definitions and trigram rows.
TEST_P(SearchTest, TheFoldGoesDownToTheIndexBeforeIt) {
    rollbackAll();
    migrateFirst(kBuildBeforeFold);
    int64_t dev = device("a-core");
    // Written as the store before the fold wrote it.
    exec(
        "INSERT INTO interfaces (id, device_id, ifindex, ifname, ifdescr, ifalias, ifphysaddr, ifspeed, ifhighspeed, "
        "iftype, admin_status, oper_status, has_hc_counters, excluded, unreliable, counter_discontinuity, "
        "retired_at, first_seen, last_discovered) VALUES (?, ?, 1, 'Ge-0/0/1', '', 'core Uplink', '', 0, 0, 6, 1, 1, "
        "?, ?, ?, 0, NULL, ?, ?)",
        {uid(1), dev, true, false, false, clk_->Now(), clk_->Now()});
    if (d() == Dialect::MySQL) ASSERT_OK(indexInterfaceGrams(bg(), sql().db(), {uid(1)}, false));
    auto index = [&] {
        std::string query;
        switch (d()) {
        case Dialect::SQLite: query = "SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'trigger'"; break;
        case Dialect::Postgres:
            query = "SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() AND indexname LIKE '%trgm'";
            break;
        case Dialect::MySQL: query = "SELECT CONCAT(interface_id, ' ', HEX(gram)) FROM interface_grams"; break;
        }
        Strings out;
        auto rows = sql().root().Query(bg(), query + " ORDER BY 1");
        EXPECT_TRUE(rows.ok()) << rows.error().message();
        if (rows.ok())
            for (const auto& r : *rows) out.push_back(*r.Get<std::string>(0));
        return out;
    };
    const Strings before = index();
    migrate();
    // MariaDB's trigrams of ASCII texts are the same folded or lowered.
    if (d() != Dialect::MySQL) EXPECT_NE(index(), before);
    ASSERT_OK(store_->Rollback(bg()));
    EXPECT_EQ(index(), before);
}

// The fold takes every alias an older build stored, and the store writes
// such an alias since: on MySQL an alias may fill its TEXT column (the name
// is a VARCHAR(255)), and a few capitals (Ⱥ, Ⱦ) fold to letters one byte
// longer in UTF-8, so its fold can outgrow a TEXT of its own.
TEST_P(SearchTest, TheFoldTakesEveryAliasAnOlderBuildStored) {
    rollbackAll();
    migrateFirst(kBuildBeforeFold);
    int64_t dev = device("a-core");
    std::string capitals, folded;
    for (int k = 0; k < 30000; ++k) capitals += "Ⱥ", folded += "ⱥ";  // 60,000 bytes, folded 90,000
    exec(
        "INSERT INTO interfaces (id, device_id, ifindex, ifname, ifdescr, ifalias, ifphysaddr, ifspeed, ifhighspeed, "
        "iftype, admin_status, oper_status, has_hc_counters, excluded, unreliable, counter_discontinuity, "
        "retired_at, first_seen, last_discovered) VALUES (?, ?, 1, 'Gi0/1', '', ?, '', 0, 0, 6, 1, 1, ?, ?, ?, 0, "
        "NULL, ?, ?)",
        {uid(1), dev, capitals, true, false, false, clk_->Now(), clk_->Now()});
    if (d() == Dialect::MySQL) ASSERT_OK(indexInterfaceGrams(bg(), sql().db(), {uid(1)}, false));
    migrate();
    EXPECT_TRUE(strings("SELECT ifalias_fold FROM interfaces") == Strings{folded}) << "the fold was cut or lost";
    ASSERT_OK(store_->UpsertInterfaces(bg(), dev, {iface(uid(2), 2, "Gi0/2", capitals)}));
    for (const char* term : {"ȺȺȺ", "ⱥⱥⱥ"}) {
        auto got = store_->SearchInterfaceHits(bg(), term, {0, 50});
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->Total, 2) << term;
    }
}

// An inventory searched before this index existed is found whole once it
// is built, and again after the index went down and came back up.
TEST_P(SearchTest, IndexIsBuiltFromTheInterfacesThereAre) {
    rollbackAll();
    migrateFirst(kBuildBeforeSearchIndex);
    int n = 0;
    for (const char* slug : {"a-core", "b-edge", "c-old"}) {
        int64_t dev = device(slug);
        for (size_t k = 0; k < kTexts.size(); ++k) {
            ++n;
            exec(
                "INSERT INTO interfaces (id, device_id, ifindex, ifname, ifdescr, ifalias, ifphysaddr, ifspeed, "
                "ifhighspeed, iftype, admin_status, oper_status, has_hc_counters, excluded, unreliable, "
                "counter_discontinuity, retired_at, first_seen, last_discovered) VALUES (?, ?, ?, ?, '', ?, '', 0, 0, "
                "6, 1, 1, ?, ?, ?, 0, ?, ?, ?)",
                {uid(n), dev, n, kTexts[k].first, kTexts[k].second, true, false, false,
                 n % 5 == 0 ? sqldb::Value(clk_->Now()) : sqldb::Value(), clk_->Now(), clk_->Now()});
        }
        if (std::string(slug) == "c-old") retireDevice(dev);
    }
    migrate();
    expectAsBefore(kTerms, {{0, 50}}, "built");
    ASSERT_OK(store_->Rollback(bg()));
    migrate();
    expectAsBefore(kTerms, {{0, 50}}, "built again");
}

// Hits beyond what a page sorts are found by walking the devices (here in
// small steps, a deep page given up on and sorted after all): every page,
// near or deep, is the one a sort of all of them gives.
TEST_P(SearchTest, ManyHitsPageAsASortDoes) {
    sql().setSearchPaging({.sortedHits = 20, .firstDevices = 3, .mostDevices = 40, .steps = 6, .hitsPerDevice = 2});
    constexpr int kDevices = 420;
    int n = 0;
    for (int k = 0; k < kDevices; ++k) {
        int64_t dev = device(fmt::format("dev-{:04d}", (k * 7919) % kDevices));
        std::vector<Interface> ifs;
        for (int p = 0; p < 3; ++p) {
            ++n;
            ifs.push_back(iface(uid(n), 3 - p, fmt::format("ge-0/0/{}", p), k % 10 == 0 ? "uplink" : ""));
        }
        ASSERT_OK(store_->UpsertInterfaces(bg(), dev, ifs));
        if (k % 97 == 5) retireDevice(dev);
        if (k % 31 == 7) ASSERT_OK(store_->RetireInterface(bg(), uid(n)));
    }
    expectAsBefore({"", "ge-0", "GE-0/0/", "0/1", "uplink", "e", "ge"},
                   {{0, 50}, {0, 1000}, {1, 1}, {49, 7}, {300, 100}, {600, 1000}, {1190, 5}, {9999, 10}}, "walked");
}

ORVO_STORE_ALL_DIALECTS(SearchTest);

// pg_trgm is one per database, so each case has a database of its own
// (with the roles an operator would have) on the PostgreSQL test server.
class PostgresTrigrams : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DIALECT(Dialect::Postgres);
        base_ = std::getenv("ORVO_TEST_PG_DSN");
        admin_ = must(sqldb::DB::Open(Dialect::Postgres, base_));
        name_ = fmt::format("orvo_trgm_{}_{}", getpid(), std::random_device()() % 100000);
        for (const std::string& sql : {"CREATE ROLE " + name_ + "_owner LOGIN", "CREATE ROLE " + name_ + "_user LOGIN",
                                       "CREATE DATABASE " + name_ + " OWNER " + name_ + "_owner"})
            ASSERT_TRUE(admin_->Exec(bg(), sql).ok()) << sql;
        made_ = true;
        // The operator's user owns a schema of the database, not the
        // database: it may not make extensions.
        ASSERT_OK(as("admin", "").error());
        auto r = db_->Exec(bg(), "CREATE SCHEMA app AUTHORIZATION " + name_ + "_user");
        ASSERT_TRUE(r.ok()) << r.error().message();
    }

    void TearDown() override {
        db_.reset();
        if (!made_) return;
        (void)admin_->Exec(bg(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");  // cleanup
        for (const char* r : {"_owner", "_user"}) (void)admin_->Exec(bg(), "DROP ROLE IF EXISTS " + name_ + r);
    }

    // The database as role owner, user or admin (the superuser), with the
    // schema path given ("" for the default).
    std::string dsn(const std::string& role, const std::string& path) {
        std::string params = "dbname=" + name_;
        if (role != "admin") params += "&user=" + name_ + "_" + role;
        if (!path.empty()) params += "&options=-csearch_path%3D" + path;
        return base_ + (base_.find('?') == std::string::npos ? "?" : "&") + params;
    }

    Result<std::shared_ptr<sqldb::DB>> as(const std::string& role, const std::string& path) {
        auto db = sqldb::DB::Open(Dialect::Postgres, dsn(role, path));
        if (db) db_ = *db;
        return db;
    }

    // Migrates as role, finds an interface, and says where pg_trgm is and
    // which trigram indexes there are.
    std::string migrateAs(const std::string& role, const std::string& path) {
        auto s = must(Open(bg(), "postgres", dsn(role, path), nullptr, clock::Real()));
        EXPECT_OK(s->Migrate(bg()));
        Device d;
        d.Name = "core";
        d.Kind = "network";
        EXPECT_OK(s->CreateDevice(bg(), d));
        Interface i;
        i.ID = "01j00000000000000000000001";
        i.IfName = "Ge-0/0/1";
        EXPECT_OK(s->UpsertInterfaces(bg(), d.ID, {i}));
        auto hits = s->SearchInterfaceHits(bg(), "ge-0/0/", {});
        EXPECT_TRUE(hits.ok() && hits->Total == 1) << (hits.ok() ? "" : hits.error().message());
        std::string out = where(s);
        EXPECT_OK(s->Close());
        return out;
    }

    std::string where(const std::shared_ptr<Store>& s) {
        auto& root = dynamic_cast<SQLStore&>(*s).root();
        std::string out;
        auto ext = root.Query(bg(),
                              "SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace "
                              "WHERE e.extname = 'pg_trgm'");
        EXPECT_TRUE(ext.ok());
        for (const auto& r : *ext) out += "pg_trgm in " + *r.Get<std::string>(0);
        auto idx = root.Query(bg(), "SELECT indexname FROM pg_indexes WHERE indexname LIKE '%trgm' ORDER BY 1");
        EXPECT_TRUE(idx.ok());
        for (const auto& r : *idx) out += (out.empty() ? "" : ", ") + *r.Get<std::string>(0);
        return out;
    }

    std::string rollbackAs(const std::string& role, const std::string& path) {
        auto s = must(Open(bg(), "postgres", dsn(role, path), nullptr, clock::Real()));
        EXPECT_OK(s->Rollback(bg(), {.dropData = true}));  // the test's rows go with it
        std::string out = where(s);
        EXPECT_OK(s->Close());
        return out;
    }

    std::string base_, name_;
    bool made_ = false;
    std::shared_ptr<sqldb::DB> admin_, db_;
};

TEST_F(PostgresTrigrams, MadeWhereTheUserMayAndDoneWithoutWhereNot) {
    // A user who may not make it: the search goes without, the migration
    // does not fail.
    EXPECT_EQ(migrateAs("user", "app"), "");
    EXPECT_EQ(rollbackAs("user", "app"), "");
    // The database's owner, no superuser, may: up makes it, down takes it
    // out again.
    EXPECT_EQ(migrateAs("owner", ""), "pg_trgm in public, idx_interfaces_ifalias_trgm, idx_interfaces_ifname_trgm");
    EXPECT_EQ(rollbackAs("owner", ""), "");
    // Made by an administrator in a schema off the user's path: used once
    // the user may, and left where it was.
    ASSERT_OK(as("admin", "").error());
    ASSERT_TRUE(db_->Exec(bg(), "CREATE SCHEMA ext").ok());
    ASSERT_TRUE(db_->Exec(bg(), "CREATE EXTENSION pg_trgm SCHEMA ext").ok());
    EXPECT_EQ(migrateAs("user", "app"), "pg_trgm in ext");
    EXPECT_EQ(rollbackAs("user", "app"), "pg_trgm in ext");
    ASSERT_TRUE(db_->Exec(bg(), "GRANT USAGE ON SCHEMA ext TO " + name_ + "_user").ok());
    EXPECT_EQ(migrateAs("user", "app"), "pg_trgm in ext, idx_interfaces_ifalias_trgm, idx_interfaces_ifname_trgm");
    EXPECT_EQ(rollbackAs("user", "app"), "pg_trgm in ext");
}

}  // namespace
}  // namespace orvo::store
