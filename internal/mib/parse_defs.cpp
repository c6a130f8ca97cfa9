// Macro uses (OBJECT-TYPE, MODULE-IDENTITY, TRAP-TYPE, ...) and their clauses.
#include <fmt/format.h>

#include "base/quote.h"
#include "mib/parse.h"

namespace orvo::mib {

// Turns one macro use, from its name to the value after ::=, into an Object of the current module.
// definition moves the shared cursor i_ and hands each identifier to clause, which takes the
// keyword and a value it recognises, so unknown clauses pass by token by token. clause returns
// nothing, so a failed SYNTAX reaches definition through synErr_. Objects with a braced value go
// on to classifyAndAdd, which picks the kind, while traps are added directly.
std::string parser::text(const std::string& s) const {
    if (!keepDesc_) return {};
    std::string out;
    out.reserve(s.size());
    size_t p = 0;
    bool pending = false;
    while (p < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[p]);
        size_t w = 1;
        bool space;
        if (c < 0x80) {
            space = c == ' ' || (c >= '\t' && c <= '\r');
        } else {
            auto r = DecodeRune(std::string_view(s).substr(p));
            w = size_t(r.width);
            space = IsSpace(r.rune);
        }
        if (space) {
            // Whitespace is only noted here and written as one space before the next visible
            // character, so leading and trailing runs vanish.
            pending = !out.empty();
        } else {
            if (pending) out += ' ';
            pending = false;
            out.append(s, p, w);
        }
        p += w;
    }
    return out;
}

// Expects i_ on the opening brace and stops after the first closing one, so groups do not nest. At
// the end of input it returns the names found so far.
std::vector<std::string> parser::nameList() {
    std::vector<std::string> names;
    ++i_;  // "{"
    while (!atEnd()) {
        if (isSym("}")) {
            ++i_;
            break;
        }
        if (isIdent()) {
            const std::string& w = toks_[i_].s;
            // Only words that start in lower case count as names: { IMPLIED ifIndex, INTEGER }
            // gives just ifIndex.
            if (w[0] >= 'a' && w[0] <= 'z') names.push_back(w);
        }
        ++i_;
    }
    return names;
}

void parser::clause(Object& o, const std::string& macro, std::string& enterprise) {
    const std::string w = toks_[i_].s;
    ++i_;
    bool objectType = macro == "OBJECT-TYPE";
    if (w == "SYNTAX") {
        if (!objectType) return;
        // A type that fails to read is left to the caller (see definition).
        auto s = readSyntax();
        if (s)
            o.syn = std::move(*s);
        else
            synErr_ = s.error();
    } else if (w == "ACCESS" || w == "MAX-ACCESS") {
        if (!objectType) return;
        // Cleared first, so a repeated clause replaces the earlier value even when its own is
        // missing.
        o.Access.clear();
        if (isIdent()) o.Access = toks_[i_++].s;
    } else if (w == "STATUS") {
        o.Status.clear();
        if (isIdent()) o.Status = toks_[i_++].s;
    } else if (w == "UNITS") {
        o.Units.clear();
        if (isString()) o.Units = std::string(TrimSpace(toks_[i_++].s));
    } else if (w == "DESCRIPTION") {
        o.Description.clear();
        if (isString()) o.Description = text(toks_[i_++].s);
    } else if (w == "INDEX") {
        if (isSym("{")) o.Index = nameList();
    } else if (w == "AUGMENTS") {
        if (isSym("{")) {
            auto names = nameList();
            o.Augments = names.empty() ? "" : names[0];
        }
    } else if (w == "ENTERPRISE") {
        enterprise.clear();
        if (isIdent()) enterprise = toks_[i_++].s;
    } else if (w == "DEFVAL" || w == "OBJECTS" || w == "VARIABLES" || w == "REVISION" || w == "GROUP" ||
               w == "MANDATORY-GROUPS" || w == "NOTIFICATIONS" || w == "SUPPORTS" || w == "VARIATION") {
        // Skipped as a whole, because definition steps into a loose brace of an OBJECT-TYPE and
        // would take the words of DEFVAL { { a, b } } for clauses.
        if (isSym("{")) skipBraces();
    }
}

Error parser::definition() {
    auto o = std::make_unique<Object>();
    o->Name = toks_[i_].s;
    std::string macro = toks_[i_ + 1].s;
    // Kept from the name token, since a missing ::= is only noticed at the end of input.
    int32_t line = toks_[i_].line;
    std::string enterprise;
    i_ += 2;
    for (;;) {
        if (atEnd()) return New(fmt::format("{}:{}: {} {}: missing ::=", file_, line, macro, o->Name));
        if (isAssign()) {
            ++i_;
            break;
        }
        if (isIdent()) {
            clause(*o, macro, enterprise);
            if (synErr_) {
                Error e = synErr_;
                // Cleared so that a later clause cannot report the same error again.
                synErr_ = {};
                return e;
            }
            continue;
        }
        if (isSym("{")) {
            if (macro == "OBJECT-TYPE")
                ++i_;
            else
                skipBraces();
            continue;
        }
        ++i_;
    }
    if (macro == "TRAP-TYPE") {
        if (!isNumber() || enterprise.empty())
            return errf(i_, fmt::format("TRAP-TYPE {}: need ENTERPRISE and a number", o->Name));
        oidElem num;
        if (!toInt64(toks_[i_].s, num.num)) return errf(i_, fmt::format("bad sub-identifier {}", textAt(i_)));
        num.hasNum = true;
        ++i_;
        // ENTERPRISE myCompany with ::= 7 becomes { myCompany 0 7 }.
        o->def = {oidElem{enterprise, 0, false}, oidElem{"", 0, true}, num};
        o->Kind = KindNotification;
        o->trap = true;
        add(std::move(o));
        return {};
    }
    if (!isSym("{")) {
        // Without a braced value the object is dropped and no error is raised. The 5 of "::= 5" is
        // consumed, but an identifier stays, as it may begin the next definition.
        if (!atEnd() && !isIdent()) ++i_;
        return {};
    }
    auto def = oidValue();
    if (!def) return def.error();
    o->def = std::move(*def);
    classifyAndAdd(std::move(o), macro, line);
    return {};
}

void parser::classifyAndAdd(std::unique_ptr<Object> o, const std::string& macro, int32_t line) {
    // These macros leave no object, yet their value has been read by now, so a malformed one still
    // makes definition fail.
    if (macro == "OBJECT-GROUP" || macro == "NOTIFICATION-GROUP" || macro == "MODULE-COMPLIANCE" ||
        macro == "AGENT-CAPABILITIES")
        return;
    if (macro == "OBJECT-TYPE") {
        // Tested first, so a SEQUENCE OF stays a table even with an INDEX. A row is recognised
        // only by INDEX or AUGMENTS; without either it becomes a scalar.
        if (o->syn && o->syn->name == "SEQUENCE OF") {
            o->Kind = KindTable;
            o->seqOf = o->syn->of;
        } else if (!o->Index.empty() || !o->Augments.empty()) {
            o->Kind = KindRow;
        } else {
            o->Kind = KindScalar;
        }
        if (!o->syn) m_->Warnings.push_back(fmt::format("line {}: {} has no SYNTAX", line, o->Name));
    } else if (macro == "NOTIFICATION-TYPE") {
        o->Kind = KindNotification;
    } else {
        o->Kind = KindNode;
    }
    add(std::move(o));
}

}  // namespace orvo::mib
