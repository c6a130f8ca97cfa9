/*
 * Opens, migrates and closes an SQLite store twice at a path full of URI metacharacters, then
 * checks on disk that the database landed exactly there.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/tempdir_test.h"
#include "store/fixture_test.h"

namespace orvo::store {
namespace {

TEST(SqliteDSN, DataDirectoryWithSpecialCharactersOpensItsOwnFile) {
    namespace fs = std::filesystem;
    testing::TempDir tmp("orvo-dsn-");
    const fs::path base = tmp.path();
    // In a URI, '#' starts the fragment, '?' the query and '%' an escape, so this path put
    // unescaped into one would end at "a".
    const fs::path dir = base / "a#b?c%d";
    fs::create_directory(dir);
    const std::string db = (dir / "inventory.db").string();
    for (int round = 0; round < 2; ++round) {
        auto s = Open(bg(), "sqlite", db, nullptr, nullptr);
        ASSERT_TRUE(s.ok()) << s.error().message();
        // The second round finds the schema the first one made.
        EXPECT_OK((*s)->Migrate(bg()));
        auto& sql = dynamic_cast<SQLStore&>(**s);
        auto n = sql.root().QueryRow(bg(), "SELECT COUNT(*) FROM " + std::string(sqldb::kLedgerTable));
        ASSERT_TRUE(n.ok()) << n.error().message();
        // One ledger row per migration in both rounds: migrating again after the reopen must not
        // record any a second time.
        EXPECT_EQ(*n->Get<int64_t>(0), static_cast<int64_t>(migrations().size()));
        EXPECT_OK((*s)->Close());
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "inventory.db"));
    // Nothing was made beside the directory under a truncated name.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(base)) entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"a#b?c%d"});
}

}  // namespace
}  // namespace orvo::store
