#include "base/fold.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(FoldCase, SimpleCaseFoldingOneCodePointForOne) {
    struct {
        std::string in, want;
    } cases[] = {
        {"GE-0/0/1 Uplink", "ge-0/0/1 uplink"},
        {"UPLINK TO ÜBERLINGEN", "uplink to überlingen"},
        {"Ä-Port-ÖÜ9", "ä-port-öü9"},
        {"İSTANBUL-9", "istanbul-9"},                // no simple folding: its lower case
        {"ΣΊΣΥΦΟΣ-9 σίσυφος", "σίσυφοσ-9 σίσυφοσ"},  // a final sigma too
        {"STRAẞE straße", "straße straße"},          // ß is not widened to ss
        {"\xE2\x84\xAA", "k"},                       // KELVIN SIGN
        {"ǅ", "ǆ"},                                  // titlecase
        {"ＵＰＬＩＮＫ", "ｕｐｌｉｎｋ"},            // fullwidth letters stay fullwidth
        {"ſ µ", "s μ"},                              // long s, micro sign
        {"🚀 0_%!", "🚀 0_%!"},
        {"a\xff\xfe"
         "B",
         "a\xff\xfe"
         "b"},  // bytes that are not UTF-8 stay
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FoldCase(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvo
