// The module frame, imports and OID values.
#include "mib/parse.h"

#include <charconv>

#include <fmt/format.h>

#include "base/quote.h"

namespace orvo::mib {

std::string_view String(Kind k) {
    switch (k) {
    case KindScalar: return "scalar";
    case KindTable: return "table";
    case KindRow: return "row";
    case KindColumn: return "column";
    case KindNotification: return "notification";
    default: return "node";
    }
}

// When a module defines a name twice this gives the first definition, as add keeps the earlier
// entry. The module owns the object.
Object* Module::Lookup(std::string_view name) const {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
}

// A null token makes this and the tests below answer false, so callers can look ahead near the end
// of the input without checking bounds.
bool parser::isIdent(size_t off) const {
    auto* t = tok(off);
    return t && t->kind == tokIdent;
}
bool parser::isIdent(std::string_view word, size_t off) const {
    auto* t = tok(off);
    return t && t->kind == tokIdent && t->s == word;
}
bool parser::isSym(std::string_view c, size_t off) const {
    auto* t = tok(off);
    return t && t->kind == tokSym && t->s == c;
}
bool parser::isAssign(size_t off) const {
    auto* t = tok(off);
    return t && t->kind == tokAssign;
}
bool parser::isNumber(size_t off) const {
    auto* t = tok(off);
    return t && t->kind == tokNumber;
}
bool parser::isString(size_t off) const {
    auto* t = tok(off);
    return t && t->kind == tokString;
}

Error parser::errf(size_t pos, const std::string& msg) const {
    int32_t line = 0;
    if (pos < toks_.size())
        line = toks_[pos].line;
    else if (!toks_.empty())
        line = toks_.back().line;
    return New(fmt::format("{}:{}: {}", file_, line, msg));
}

// Past the end the text is a single quoted NUL byte; the explicit length is needed because a plain
// "\0" would convert to an empty view.
std::string parser::textAt(size_t pos) const {
    return Quote(pos < toks_.size() ? std::string_view(toks_[pos].s) : std::string_view("\0", 1));
}

// The whole file is turned into tokens before parsing, so one lexical error fails all modules in
// it.
Result<std::vector<std::unique_ptr<Module>>> parse(const std::string& file, std::string_view data, bool keepDesc) {
    auto toks = lex(data);
    if (!toks) return Errorf("{}: {}", file, toks.error());
    parser p(file, std::move(*toks), keepDesc);
    return p.run();
}

// Skips tokens up to each DEFINITIONS and hands over to moduleAt, which leaves i_ behind the
// module's body. An error in one module discards those already parsed from the file.
Result<std::vector<std::unique_ptr<Module>>> parser::run() {
    std::vector<std::unique_ptr<Module>> mods;
    bool found = false;
    while (!atEnd()) {
        if (!isIdent("DEFINITIONS")) {
            ++i_;
            continue;
        }
        found = true;
        auto m = moduleAt(i_);
        if (!m) return m.error();
        mods.push_back(std::move(*m));
    }
    if (!found) return New(fmt::format("{}: no MODULE DEFINITIONS found", file_));
    return mods;
}

Result<std::unique_ptr<Module>> parser::moduleAt(size_t defs) {
    // The name stands before DEFINITIONS, or before the module's own OID
    // value in "Name { iso 3 } DEFINITIONS".
    size_t n = defs;
    bool named = false;
    if (n > 0) {
        --n;
        if (toks_[n].kind == tokSym && toks_[n].s == "}") {
            while (n > 0 && !(toks_[n].kind == tokSym && toks_[n].s == "{")) --n;
            if (toks_[n].kind == tokSym && toks_[n].s == "{" && n > 0) {
                --n;
                named = toks_[n].kind == tokIdent;
            }
        } else {
            named = toks_[n].kind == tokIdent;
        }
    }
    if (!named) return errf(defs, "cannot find module name before DEFINITIONS");
    std::string name = toks_[n].s;
    size_t begin = 0;
    // BEGIN may stand up to nine tokens after DEFINITIONS, which leaves room for words around the
    // "::=". In the usual "DEFINITIONS ::= BEGIN" it is found at k = 2. Since defs + k is at least
    // 1, a begin of 0 can mean not found.
    for (size_t k = 1; k <= 9; ++k) {
        if (defs + k < toks_.size() && toks_[defs + k].kind == tokIdent && toks_[defs + k].s == "BEGIN") {
            begin = defs + k;
            break;
        }
    }
    if (begin == 0) return errf(defs + 9, fmt::format("module {}: missing BEGIN", name));
    i_ = begin + 1;
    auto m = std::make_unique<Module>();
    m->Name = name;
    m->File = file_;
    // body and the methods it calls fill the module through m_. It is cleared before the return,
    // when ownership passes to the caller.
    m_ = m.get();
    Error e = body();
    m_ = nullptr;
    if (e) return e;
    return m;
}

// Reads up to the module's END. A file that stops earlier only earns a warning, and what was
// parsed is kept.
Error parser::body() {
    while (!atEnd()) {
        if (!isIdent()) {
            ++i_;
            continue;
        }
        const std::string& w = toks_[i_].s;
        if (w == "END") {
            ++i_;
            return {};
        }
        if (w == "EXPORTS") {
            while (!atEnd() && !isSym(";")) ++i_;
            if (!atEnd()) ++i_;
            continue;
        }
        if (w == "IMPORTS") {
            ++i_;
            while (importGroup()) {
            }
            continue;
        }
        if (Error e = item()) return e;
    }
    m_->Warnings.push_back("module has no END");
    return {};
}

// Reads one "names FROM module" group and returns true when another follows. After "mib-2 FROM
// SNMPv2-SMI bObj FROM B-MIB" has been read up to bObj, the FROM behind it announces the next
// group.
bool parser::importGroup() {
    if (isSym(";")) {
        ++i_;
        return false;
    }
    std::vector<std::string> names;
    while (!atEnd() && !isIdent("FROM")) {
        if (isIdent()) {
            names.push_back(toks_[i_].s);
            ++i_;
            // The list ended without a FROM, so the names have no module to belong to and are
            // dropped.
            if (isSym(";")) {
                ++i_;
                return false;
            }
            continue;
        }
        ++i_;
    }
    if (atEnd()) return false;
    ++i_;  // FROM
    if (!isIdent()) return false;
    Import imp{toks_[i_].s, std::move(names)};
    ++i_;
    // The module name may be followed by its OID in braces, which is not kept.
    if (isSym("{")) skipBraces();
    m_->Imports.push_back(std::move(imp));
    if (isSym(";")) {
        ++i_;
        return false;
    }
    if (!isIdent()) return false;
    // Copes with a missing ";": an identifier followed by neither a comma nor FROM starts a
    // definition, and is left for body to read.
    return isSym(",", 1) || isIdent("FROM", 1);
}

// The token after the name decides. MACRO and OBJECT IDENTIFIER have to be tested before the
// general case, which accepts any identifier there. A stray token is stepped over, so body always
// moves on.
Error parser::item() {
    if (isAssign(1)) return typeAssign();
    if (isIdent("MACRO", 1)) {
        skipMacro();
        return {};
    }
    if (isIdent("OBJECT", 1) && isIdent("IDENTIFIER", 2)) return objectIdentifier();
    if (isIdent(1)) return definition();
    m_->Warnings.push_back(fmt::format("line {}: skipped stray token {}", toks_[i_].line, textAt(i_)));
    ++i_;
    return {};
}

// Counts nested BEGIN and END pairs so that the macro's own END is consumed here; left in place,
// body would take it for the end of the module.
void parser::skipMacro() {
    i_ += 2;
    int depth = 0;
    while (!atEnd()) {
        if (isIdent("BEGIN")) {
            ++depth;
        } else if (isIdent("END")) {
            if (depth <= 1) {
                ++i_;
                return;
            }
            --depth;
        }
        ++i_;
    }
}

Error parser::objectIdentifier() {
    std::string name = toks_[i_].s;
    // Steps over the name, OBJECT and IDENTIFIER.
    i_ += 3;
    if (!isAssign()) return errf(i_, fmt::format("{}: expected ::=", name));
    ++i_;
    auto def = oidValue();
    if (!def) return def.error();
    auto o = std::make_unique<Object>();
    o->Name = std::move(name);
    o->Kind = KindNode;
    // Only the written elements are stored, because a parent may be defined further down or in
    // another module.
    o->def = std::move(*def);
    add(std::move(o));
    return {};
}

// The whole string must be a number that fits: "12x" fails because characters are left over, and
// an overflow fails through the error code.
bool toInt64(const std::string& s, int64_t& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Turns "{ iso org(3) 6 }" into three elements: a name alone, a name with the number 3, and a
// number alone. Names are not looked up here.
Result<std::vector<oidElem>> parser::oidValue() {
    if (!isSym("{")) return errf(i_, fmt::format("expected {{ in OBJECT IDENTIFIER value, got {}", textAt(i_)));
    ++i_;
    std::vector<oidElem> out;
    for (;;) {
        if (atEnd()) return errf(i_, "unterminated OBJECT IDENTIFIER value");
        if (isSym("}")) {
            ++i_;
            if (out.empty()) return errf(i_, "empty OBJECT IDENTIFIER value");
            return out;
        }
        if (isNumber()) {
            oidElem e;
            if (!toInt64(toks_[i_].s, e.num)) return errf(i_, fmt::format("bad sub-identifier {}", textAt(i_)));
            e.hasNum = true;
            out.push_back(std::move(e));
            ++i_;
            continue;
        }
        if (isIdent()) {
            oidElem e;
            e.name = toks_[i_].s;
            // "B-MIB.bObj" becomes one element whose name includes the dot, so the module stays
            // attached to the object's name.
            if (isSym(".", 1) && isIdent(2)) {
                e.name += "." + toks_[i_ + 2].s;
                i_ += 2;
            }
            ++i_;
            if (isSym("(") && isNumber(1) && isSym(")", 2)) {
                if (!toInt64(toks_[i_ + 1].s, e.num))
                    return errf(i_, fmt::format("bad sub-identifier {}", textAt(i_ + 1)));
                e.hasNum = true;
                i_ += 3;
            }
            out.push_back(std::move(e));
            continue;
        }
        // Other dots count as mere separators between elements.
        if (isSym(".")) {
            ++i_;
            continue;
        }
        return errf(i_, fmt::format("unexpected {} in OBJECT IDENTIFIER value", textAt(i_)));
    }
}

// The raw pointers are taken before the object moves into owned, and stay valid because the move
// does not relocate the object itself. With a duplicate name both objects are listed in Objects,
// but byName keeps the first.
void parser::add(std::unique_ptr<Object> o) {
    o->Module = m_->Name;
    o->mod = m_;
    m_->Objects.push_back(o.get());
    m_->byName.try_emplace(o->Name, o.get());
    m_->owned.push_back(std::move(o));
}

// Expects to start on the opening symbol and stops behind its match: in "{ a { b } c }" the inner
// brace only lowers the depth from 2 to 1. Without a match it runs to the end of the tokens.
void parser::skipGroup(std::string_view open, std::string_view close) {
    int depth = 0;
    while (!atEnd()) {
        if (isSym(open)) {
            ++depth;
            ++i_;
            continue;
        }
        if (isSym(close)) {
            ++i_;
            if (depth <= 1) return;
            --depth;
            continue;
        }
        ++i_;
    }
}
void parser::skipBraces() { skipGroup("{", "}"); }
void parser::skipParens() { skipGroup("(", ")"); }

}  // namespace orvo::mib
