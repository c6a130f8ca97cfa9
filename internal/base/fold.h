// The case fold that searches compare texts by: every code point to its
// simple case folding (Unicode's CaseFolding C and S mappings; "İ" to "i"),
// one code point for one, so "STRAẞE" folds to "straße", "ΣΊΣΥΦΟΣ" to
// "σίσυφοσ" and "ς" to "σ". The same everywhere, whatever a database's
// own lower() does.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

char32_t FoldRune(char32_t r);
// s folded; bytes that are not UTF-8 stay as they are.
std::string FoldCase(std::string_view s);

}  // namespace orvo
