// The older builds an inventory can come from, each named by how many of
// this program's migrations it knew: tests that take an older inventory up
// and back say which build wrote it, rather than counting from the newest
// migration (which moves with every one added).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "sqldb/migrate.h"
#include "store/sql_store.h"

namespace orvo::store {

// The build before the search index: migrations 1 to 5.
inline constexpr size_t kBuildBeforeSearchIndex = 5;
// The build with the search index, before its case fold: migrations 1 to 6.
inline constexpr size_t kBuildBeforeFold = 6;

// The migrations of the build that knew the first `known` of them.
inline std::vector<sqldb::Migration> migrationsOfBuild(size_t known) {
    const auto& all = migrations();
    return {all.begin(), all.begin() + static_cast<long>(std::min(known, all.size()))};
}

// The migrations that build did not know, as "name_comment" in the order
// they apply: what this program's run over its inventory applies.
inline std::vector<std::string> migrationsAfterBuild(size_t known) {
    std::vector<std::string> out;
    const auto& all = migrations();
    for (size_t i = known; i < all.size(); ++i) out.push_back(all[i].name + "_" + all[i].comment);
    return out;
}

}  // namespace orvo::store
