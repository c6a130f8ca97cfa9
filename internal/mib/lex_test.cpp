/*
 * Runs the lexer over short inputs and compares all of its tokens, flattened into one string, with
 * the expected text. The cases centre on places where neighbouring characters change the split,
 * such as hyphens, colons, quotes and line ends.
 */
#include "mib/lex.h"

#include <gtest/gtest.h>

namespace orvo::mib {
namespace {

std::string show(const std::vector<token>& toks) {
    std::string out;
    for (const auto& t : toks) {
        if (!out.empty()) out += ' ';
        out += std::to_string(int(t.kind)) + ":" + t.s + "@" + std::to_string(t.line);
    }
    return out;
}

TEST(Lex, Tokens) {
    struct {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"IF-MIB DEFINITIONS ::= BEGIN", "0:IF-MIB@1 0:DEFINITIONS@1 5:::=@1 0:BEGIN@1"},
        {"ifInOctets--comment", "0:ifInOctets@1"},
        {"a-b", "0:a-b@1"},
        {"a-", "0:a-@1"},
        {"-- a -- b", "0:b@1"},
        {"(-1..2147483647)", "4:(@1 1:-1@1 6:..@1 1:2147483647@1 4:)@1"},
        {"1.3.6", "1:1@1 4:.@1 1:3@1 4:.@1 1:6@1"},
        {"::", "4::@1 4::@1"},
        {"1abc 5-3", "1:1@1 0:abc@1 1:5@1 1:-3@1"},
        {"\"a -- b\" -- \"x", "2:a -- b@1"},
        {"--5\n-5", "1:-5@2"},
        {"'0A'H ''h 'ab'X", "3:'0A'H@1 3:''h@1 3:'ab'@1 0:X@1"},
        {"'abc\nx", "4:'@1 0:abc@1 0:x@2"},
        {"\"one\ntwo\nthree\"\nnext", "2:one\ntwo\nthree@3 0:next@4"},
        {"\xE9", "4:\xC3\xA9@1"},
        {"_x9 . ;", "0:_x9@1 4:.@1 4:;@1"},
    };
    for (const auto& c : cases) {
        auto r = lex(c.in);
        ASSERT_TRUE(r) << c.in << ": " << r.error().message();
        EXPECT_EQ(show(*r), c.want) << c.in;
    }
}

TEST(Lex, UnterminatedStringCountsEveryLine) {
    std::string in;
    for (int i = 1; i < 39; ++i) in += "x\n";
    in += "DESCRIPTION \"open\n";  // line 39, then its line feed
    auto r = lex(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "line 40: unterminated string");
}

}  // namespace
}  // namespace orvo::mib
