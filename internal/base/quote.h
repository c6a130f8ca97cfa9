// Text quoting and the Unicode classes it needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvo {

// Decodes one UTF-8 sequence at the start of s. Invalid input (a bad lead
// byte, a truncated or overlong sequence, a surrogate) yields U+FFFD with a
// width of 1; empty input yields width 0.
struct DecodedRune {
    char32_t rune;
    int width;
};
DecodedRune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);

// Printable: Unicode letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(char32_t r);
// Unicode white space.
bool IsSpace(char32_t r);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The text in double quotes with backslash escapes (the "%q" form):
// printable characters kept, '"' and '\' escaped, \a \b \f \n \r \t \v,
// other control bytes as \x00, other non-printable characters as \u00a0 or
// \U0001f600, and each byte of invalid UTF-8 as \xff.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);

}  // namespace orvo
