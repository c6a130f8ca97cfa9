// The lexer of MIB module files: bytes in, tokens with their lines out. It
// gives words no meaning; keywords are identifiers for the parser to read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvo::mib {

enum tokKind : uint8_t {
    tokIdent = 0,
    tokNumber = 1,
    tokString = 2,
    tokQuoted = 3,
    tokSym = 4,
    tokAssign = 5,
    tokRange = 6,
};

struct token {
    tokKind kind = tokIdent;
    std::string s;
    int32_t line = 0;
};

// The tokens of one file in input order; the only failure is
// "line %d: unterminated string".
Result<std::vector<token>> lex(std::string_view data);

}  // namespace orvo::mib
