// Type assignments, textual conventions and SYNTAX clauses.
#include <fmt/format.h>

#include "mib/parse.h"

namespace orvo::mib {

// Reads type assignments into the module's type table and parses the SYNTAX values that they and
// OBJECT-TYPE clauses share. typeAssign calls readSyntax, which settles the type name and then
// lets syntaxSuffixes gather enumerations and constraints. They all advance the same cursor i_ and
// leave it on the first token they did not use.
Error parser::typeAssign() {
    std::string name = toks_[i_].s;
    i_ += 2;
    if (isIdent("TEXTUAL-CONVENTION")) {
        ++i_;
        std::string hint;
        while (!isIdent("SYNTAX")) {
            if (atEnd()) return errf(i_, fmt::format("TEXTUAL-CONVENTION {}: missing SYNTAX", name));
            if (isIdent("DISPLAY-HINT")) {
                ++i_;
                hint.clear();
                if (isString()) hint = toks_[i_++].s;
                continue;
            }
            ++i_;
        }
        ++i_;
        auto s = readSyntax();
        if (!s) return s.error();
        // Overwrites, whereas a plain assignment below only fills a free name, so a textual
        // convention wins over a plain type in either order.
        m_->types.insert_or_assign(name, typeDef{name, std::move(hint), std::move(*s), true});
        return {};
    }
    auto s = readSyntax();
    if (!s) return s.error();
    m_->types.try_emplace(name, typeDef{name, "", std::move(*s), false});
    return {};
}

Result<syntax> parser::readSyntax() {
    // Skips tags such as [APPLICATION 1]. An unclosed one runs to the end of input and fails at
    // the type check below.
    while (isSym("[")) {
        while (!atEnd() && !isSym("]")) ++i_;
        if (!atEnd()) ++i_;
    }
    if (isIdent("IMPLICIT") || isIdent("EXPLICIT")) ++i_;
    if (!isIdent()) return errf(i_, fmt::format("expected a type, got {}", textAt(i_)));
    syntax s;
    std::string w = toks_[i_++].s;
    if (w == "BIT") {
        if (isIdent("STRING")) ++i_;
        s.name = "BITS";
    } else if (w == "OCTET") {
        if (isIdent("STRING")) ++i_;
        s.name = "OCTET STRING";
    } else if (w == "OBJECT") {
        if (isIdent("IDENTIFIER")) ++i_;
        s.name = "OBJECT IDENTIFIER";
    } else if (w == "SEQUENCE" || w == "SET") {
        if (isIdent("OF")) {
            ++i_;
            s.name = "SEQUENCE OF";
            if (isIdent()) s.of = toks_[i_++].s;
            if (isSym("(")) skipParens();
        } else {
            s.name = "SEQUENCE";
            if (isSym("{")) skipBraces();
        }
        // Returns before the suffixes: a SEQUENCE keeps only its name, and its member list is
        // skipped.
        return s;
    } else if (w == "CHOICE") {
        s.name = "CHOICE";
        if (isSym("{")) skipBraces();
        return s;
    } else if (isSym(".") && isIdent(1)) {
        // A qualified SNMPv2-TC.DisplayString is reduced to DisplayString.
        s.name = toks_[i_ + 1].s;
        i_ += 2;
    } else {
        s.name = std::move(w);
    }
    syntaxSuffixes(s);
    return s;
}

void parser::syntaxSuffixes(syntax& s) {
    for (;;) {
        if (isSym("{")) {
            EnumMap m;
            enumList(m);
            s.enumv = std::move(m);
        } else if (isSym("(")) {
            constraint(s);
        } else {
            return;
        }
    }
}

// Takes label(number) entries of four tokens and steps over anything else one token at a time,
// commas included.
void parser::enumList(EnumMap& out) {
    ++i_;  // "{"
    while (!atEnd()) {
        if (isSym("}")) {
            ++i_;
            return;
        }
        if (isIdent() && isSym("(", 1) && isNumber(2) && isSym(")", 3)) {
            int64_t n;
            // Numbers beyond 64 bits are left out, and a repeated value keeps its first label.
            if (toInt64(toks_[i_ + 2].s, n)) out.try_emplace(n, toks_[i_].s);
            i_ += 4;
            continue;
        }
        ++i_;
    }
}

// Flattens nested parentheses and joins the tokens without spaces: (SIZE (0..255)) gives size
// 0..255, and (1 | 3..5) gives rng 1|3..5. One SIZE at any depth sends the whole text to size.
void parser::constraint(syntax& s) {
    std::string txt;
    bool sized = false;
    int depth = 0;
    while (!atEnd()) {
        const token& t = toks_[i_];
        if (t.kind == tokSym && t.s == "(") {
            ++depth;
            ++i_;
            continue;
        }
        if (t.kind == tokSym && t.s == ")") {
            ++i_;
            // The parenthesis that closes the outermost level ends the constraint.
            if (depth <= 1) break;
            --depth;
            continue;
        }
        if (t.kind == tokIdent && t.s == "SIZE")
            sized = true;
        else
            txt += t.s;
        ++i_;
    }
    // An empty constraint leaves an earlier range or size in place.
    if (txt.empty()) return;
    if (sized)
        s.size = std::move(txt);
    else
        s.rng = std::move(txt);
}

}  // namespace orvo::mib
