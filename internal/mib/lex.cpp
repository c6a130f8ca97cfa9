/*
 * Splits the text of a MIB module into tokens in a single forward pass. The run loop calls step,
 * which eats blanks, line feeds and comments itself and hands everything else to scanToken, which
 * passes quoted forms on to their own scanners. They share one position and one line counter, and
 * each emitted token takes the counter's value at that moment. Every step moves the position
 * forward or returns an error, so the loop ends.
 */
#include "mib/lex.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace orvo::mib {
namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

class lexer {
public:
    // Reserves room for about one token per six bytes, so 600 bytes get 116 slots. It is only a
    // guess, and the vector still grows past it.
    explicit lexer(std::string_view d) : d_(d) { toks_.reserve(d.size() / 6 + 16); }

    Error run() {
        while (p_ < d_.size())
            if (Error e = step()) return e;
        return {};
    }
    std::vector<token> take() { return std::move(toks_); }

private:
    // Reading past the end gives 0, which lets callers look ahead without a bounds check. Where a
    // real 0x00 byte must be told from the end, has() decides.
    unsigned char at(size_t i) const { return i < d_.size() ? static_cast<unsigned char>(d_[i]) : 0; }
    bool has(size_t i) const { return i < d_.size(); }
    void emit(tokKind k, std::string s) { toks_.push_back(token{k, std::move(s), line_}); }

    Error step() {
        unsigned char c = at(p_);
        if (c == '\n') {
            ++line_;
            ++p_;
            return {};
        }
        if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') {
            ++p_;
            return {};
        }
        // Tested before any token, so "--5" is a comment and not a dash followed by the number -5.
        if (c == '-' && has(p_ + 1) && at(p_ + 1) == '-') {
            skipComment();
            return {};
        }
        return scanToken();
    }

    // A comment ends at the line's end (left for step to count) or at the
    // next "--".
    void skipComment() {
        p_ += 2;
        while (p_ < d_.size()) {
            unsigned char c = at(p_);
            if (c == '\n') return;
            if (c == '-' && has(p_ + 1) && at(p_ + 1) == '-') {
                p_ += 2;
                return;
            }
            ++p_;
        }
    }

    Error scanToken() {
        unsigned char c = at(p_);
        if (c == '"') return scanString();
        if (c == '\'') {
            scanQuoted();
            return {};
        }
        // A minus belongs to the number whenever a digit follows, whatever came before it: "5-3"
        // gives 5 and -3.
        if (isDigit(c) || (c == '-' && has(p_ + 1) && isDigit(at(p_ + 1)))) {
            size_t s = p_++;
            while (p_ < d_.size() && isDigit(at(p_))) ++p_;
            emit(tokNumber, std::string(d_.substr(s, p_ - s)));
            return {};
        }
        if (c == ':') {
            if (at(p_ + 1) == ':' && at(p_ + 2) == '=' && has(p_ + 2)) {
                p_ += 3;
                emit(tokAssign, "::=");
            } else {
                ++p_;
                emit(tokSym, ":");
            }
            return {};
        }
        if (isLetter(c) || c == '_') {
            size_t s = p_++;
            while (p_ < d_.size()) {
                unsigned char b = at(p_);
                if (b == '-') {
                    // One hyphen is part of a name, even at its end ("a-"), but two start a
                    // comment, so "ifInOctets--comment" yields only ifInOctets.
                    if (has(p_ + 1) && at(p_ + 1) == '-') break;
                } else if (!isLetter(b) && !isDigit(b) && b != '_') {
                    break;
                }
                ++p_;
            }
            emit(tokIdent, std::string(d_.substr(s, p_ - s)));
            return {};
        }
        if (c == '.' && has(p_ + 1) && at(p_ + 1) == '.') {
            p_ += 2;
            emit(tokRange, "..");
            return {};
        }
        ++p_;
        std::string s;
        // The byte is taken as a code point, so 0xE9 becomes the two UTF-8 bytes C3 A9 in the
        // symbol's text.
        AppendRune(s, static_cast<char32_t>(c));
        emit(tokSym, std::move(s));
        return {};
    }

    Error scanString() {
        size_t s = ++p_;
        while (p_ < d_.size() && at(p_) != '"') {
            // step never sees line feeds inside a string, so they are counted here. The token
            // therefore carries the line of its closing quote, and an unterminated string reports
            // the line where the input ends.
            if (at(p_) == '\n') ++line_;
            ++p_;
        }
        if (p_ >= d_.size()) return New(fmt::format("line {}: unterminated string", line_));
        emit(tokString, std::string(d_.substr(s, p_ - s)));
        ++p_;
        return {};
    }

    void scanQuoted() {
        size_t e = p_ + 1;
        while (e < d_.size() && at(e) != '\'' && at(e) != '\n') ++e;
        // With no closing quote on the same line, the quote alone becomes a symbol and scanning
        // resumes right after it, so "'abc" gives a quote and then the name abc.
        if (e >= d_.size() || at(e) == '\n') {
            ++p_;
            emit(tokSym, "'");
            return;
        }
        ++e;  // the closing quote
        if (e < d_.size()) {
            // A radix letter directly after the closing quote joins the token, as in '0A'H. Any
            // other letter starts a new one, so 'ab'X gives 'ab' and X.
            unsigned char f = at(e);
            if (f == 'H' || f == 'h' || f == 'B' || f == 'b') ++e;
        }
        emit(tokQuoted, std::string(d_.substr(p_, e - p_)));
        p_ = e;
    }

    std::string_view d_;
    size_t p_ = 0;
    int32_t line_ = 1;
    std::vector<token> toks_;
};

}  // namespace

Result<std::vector<token>> lex(std::string_view data) {
    lexer l(data);
    if (Error e = l.run()) return e;
    return l.take();
}

}  // namespace orvo::mib
