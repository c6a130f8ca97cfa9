/*
 * Checks that each path function joins its name and cleans the result, and that only "sqlite" has
 * a default DSN.
 */
#include "config/paths.h"

#include <gtest/gtest.h>

namespace orvo::config {
namespace {

TEST(Paths, JoinTheDataDirectoryWithOneNameAndClean) {
    // The functions share one signature, so a plain function pointer selects the one under test.
    // "a/b/.." shows the cleaning: ".." removes b, which leaves "a/bin".
    struct {
        std::string (*fn)(std::string_view);
        const char* dir;
        const char* want;
    } cases[] = {
        {InventoryDB, "/var/lib/orvo", "/var/lib/orvo/inventory.db"},
        {InventoryDB, "data/", "data/inventory.db"},
        {InventoryDB, "", "inventory.db"},
        {ProfilesDir, "/srv//orvo/./", "/srv/orvo/profiles"},
        {BinDir, "a/b/..", "a/bin"},
        {HotDir, "/d", "/d/vm-hot"},
        {LongDir, "/d", "/d/vm-long"},
        {File, ".", "config.yaml"},
        {LockFile, "/d/", "/d/serve.lock"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.dir), c.want) << c.dir << " -> " << c.want;
}

TEST(Paths, InventoryDSNDefaultsOnlyForSQLite) {
    EXPECT_EQ(*InventoryDSN("sqlite", "", "/d"), "/d/inventory.db");
    EXPECT_EQ(*InventoryDSN("sqlite", "file:/x.db", "/d"), "file:/x.db");
    EXPECT_EQ(*InventoryDSN("postgres", "host=db", "/d"), "host=db");
    // "SQLite" fails because the driver name is compared exactly, case included.
    for (const char* driver : {"postgres", "mysql", "", "SQLite"}) {
        auto r = InventoryDSN(driver, "", "/d");
        ASSERT_FALSE(r.ok()) << driver;
        EXPECT_EQ(r.error().message(), std::string("--db-dsn is required for --db-driver ") + driver);
    }
}

}  // namespace
}  // namespace orvo::config
