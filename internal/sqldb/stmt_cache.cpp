/*
 * Judges a statement by its length and first word alone, to tell a driver whether to keep it
 * prepared. Nothing after that word is parsed: SELECT 1; SELECT 2 passes, so the caller has to
 * notice the second statement itself.
 */
#include "sqldb/stmt_cache.h"

#include <array>
#include <cctype>

namespace orvo::sqldb::driver {

namespace {

constexpr size_t kMaxCachedText = 16 * 1024;

// The first word, after blanks and opening parentheses.
std::string_view firstWord(std::string_view sql) {
    size_t i = 0;
    while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
    size_t j = i;
    while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
    // Empty when no letter follows the blanks and parentheses, as for "" or "(", and an empty word
    // matches no keyword.
    return sql.substr(i, j - i);
}

bool sameWord(std::string_view word, std::string_view lower) {
    if (word.size() != lower.size()) return false;
    // Only word is folded, so lower has to come in lower case already.
    for (size_t k = 0; k < word.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(word[k])) != lower[k]) return false;
    return true;
}

}  // namespace

bool Cacheable(std::string_view sql) {
    if (sql.size() > kMaxCachedText) return false;
    static constexpr std::array<std::string_view, 7> kData = {"select",  "insert", "update", "delete",
                                                              "replace", "with",   "values"};
    std::string_view word = firstWord(sql);
    for (auto w : kData)
        if (sameWord(word, w)) return true;
    return false;
}

bool ReadOnly(std::string_view sql) { return sameWord(firstWord(sql), "select"); }

}  // namespace orvo::sqldb::driver
