#include "config/paths.h"

#include <gtest/gtest.h>

namespace orvo::config {
namespace {

TEST(Paths, JoinTheDataDirectoryWithOneNameAndClean) {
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

}  // namespace
}  // namespace orvo::config
