/*
 * Turns command-line arguments into typed variables owned by the caller. Defining a flag stores a
 * Value, which points at the variable, in a map keyed by name; Parse then copies the arguments
 * into args_ and calls parseOne until it takes no more, each call removing what it used from the
 * front and handing the text to the flag's Value. What remains in args_ is the positional part,
 * which ParseInterspersed feeds back in for further passes. The bound variables must outlive the
 * parsing, since the set keeps only pointers to them.
 */
#include "flags/flags.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <limits>

#include "base/quote.h"

namespace orvo::flags {

const Error ErrHelp = New("flag: help requested");
const Error ErrSyntax = New("parse error");
const Error ErrRange = New("value out of range");

namespace {

// Sets the bit 0x20 by which ASCII cases differ, so 'X' becomes 'x'. Other characters may change
// too, so the result is good only for comparing with letters.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Whether the underscores of s only separate digits (or follow a base
// prefix), never leading, trailing or doubled.
bool underscoreOK(std::string_view s) {
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        // A base prefix counts as a digit, which lets "0x_ff" through.
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); i++) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            // In "1__0" the second underscore finds saw at '_' rather than '0' and fails here; a
            // leading one finds '^'.
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// The magnitude of an unsigned number text with an optional base prefix,
// at most maxVal.
Result<uint64_t> parseUint(std::string_view s, uint64_t maxVal) {
    if (s.empty()) return ErrSyntax;
    // Keeps the prefix for underscoreOK, which needs it to accept an underscore right after it and
    // to know hexadecimal digits.
    const std::string_view s0 = s;
    unsigned base = 10;
    if (s[0] == '0') {
        // A prefix needs at least one character after it. A bare "0x" falls to the octal branch,
        // where 'x' counts as digit 33 and is a syntax error; a lone "0" leaves no digits there
        // and gives 0.
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    // The smallest n for which n * base overflows 64 bits. In base 16 it is 2^60, as 2^60 * 16 is
    // 2^64.
    const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
    uint64_t n = 0;
    bool underscores = false;
    for (char c : s) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return ErrSyntax;
        }
        // Rejects "08", where the leading zero has chosen base 8. Digits are judged from left to
        // right, so a number that is already too large reports the range error before a bad
        // character further on is seen.
        if (d >= base) return ErrSyntax;
        if (n >= cutoff) return ErrRange;
        n *= base;
        uint64_t n1 = n + d;
        // The cutoff guards only the multiplication; n1 < n catches the addition wrapping around.
        if (n1 < n || n1 > maxVal) return ErrRange;
        n = n1;
    }
    // Checked last and only when an underscore was met. For "0b_" the loop finds no digit and
    // leaves n at 0, and this check makes it an error.
    if (underscores && !underscoreOK(s0)) return ErrSyntax;
    return n;
}

class StringValue : public Value {
public:
    explicit StringValue(std::string* p) : p_(p) {}
    std::string String() const override { return *p_; }
    Error Set(std::string_view s) override {
        p_->assign(s);
        return {};
    }
    std::string_view Kind() const override { return "string"; }

private:
    std::string* p_;
};

// Like the numeric kinds below, writes the variable only once the text has parsed, so a bad value
// leaves the old one in place.
class BoolValue : public Value {
public:
    explicit BoolValue(bool* p) : p_(p) {}
    std::string String() const override { return *p_ ? "true" : "false"; }
    Error Set(std::string_view s) override {
        auto v = ParseBool(s);
        if (!v) return v.error();
        *p_ = *v;
        return {};
    }
    bool IsBoolFlag() const override { return true; }
    std::string_view Kind() const override { return ""; }

private:
    bool* p_;
};

template <class I>
class IntValue : public Value {
public:
    explicit IntValue(I* p) : p_(p) {}
    std::string String() const override { return std::to_string(*p_); }
    Error Set(std::string_view s) override {
        auto v = ParseInt(s, std::numeric_limits<I>::digits + 1);
        if (!v) return v.error();
        *p_ = static_cast<I>(*v);
        return {};
    }
    std::string_view Kind() const override { return "int"; }

private:
    I* p_;
};

class DurationValue : public Value {
public:
    explicit DurationValue(Duration* p) : p_(p) {}
    std::string String() const override { return FormatDuration(*p_); }
    Error Set(std::string_view s) override {
        auto v = ParseDuration(s);
        // Replaces whatever ParseDuration reports, so that the parser's message ends in "parse
        // error" for durations too.
        if (!v) return ErrSyntax;
        *p_ = *v;
        return {};
    }
    std::string_view Kind() const override { return "duration"; }

private:
    Duration* p_;
};

// Whether text is what a fresh value of v's kind prints.
bool isZeroValue(const Value& v, const std::string& text) {
    std::string_view k = v.Kind();
    if (v.IsBoolFlag()) return text == "false";
    if (k == "string") return text.empty();
    if (k == "int") return text == "0";
    if (k == "duration") return text == "0s";
    // A caller's own kind that matches none of the above counts as zero only when its text is
    // empty, so its default "0" is still listed.
    return text.empty();
}

}  // namespace

// Strips one sign, reads the magnitude and then applies the signed limits. bits must lie between 1
// and 64, or the shifts below are undefined.
Result<int64_t> ParseInt(std::string_view s, int bits) {
    if (s.empty()) return ErrSyntax;
    bool neg = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    // The magnitude of the smallest value, one more than the largest. For 8 bits cutoff is 128 and
    // maxVal 255: "128" passes parseUint but fails below, "-128" is accepted, and "300" already
    // fails in parseUint.
    const uint64_t cutoff = uint64_t{1} << (bits - 1);
    // Shifting a 64-bit one by 64 is undefined, so the full width is handled apart.
    const uint64_t maxVal = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
    auto un = parseUint(s, maxVal);
    if (!un && !Is(un.error(), ErrRange)) return un.error();
    if (!un) return ErrRange;
    if (!neg && *un >= cutoff) return ErrRange;
    if (neg && *un > cutoff) return ErrRange;
    // Negating in unsigned arithmetic keeps the smallest value exact.
    return neg ? static_cast<int64_t>(uint64_t{0} - *un) : static_cast<int64_t>(*un);
}

Result<bool> ParseBool(std::string_view s) {
    for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
        if (s == t) return true;
    for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
        if (s == f) return false;
    // Matching is exact, so "yes", "tRUE" and empty text all end here.
    return ErrSyntax;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}
// Moving keeps the bindings, because each Value points at the caller's variable and not into the
// set.
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;
FlagSet::~FlagSet() = default;

void FlagSet::define(std::unique_ptr<Value> v, std::string name, std::string usage) {
    std::string fault;
    if (name.starts_with("-"))
        fault = fmt::format("flag {} begins with -", Quote(name));
    else if (name.find('=') != std::string::npos)
        fault = fmt::format("flag {} contains =", Quote(name));
    else if (formal_.count(name))
        fault = name_.empty() ? fmt::format("flag redefined: {}", name)
                              : fmt::format("{} flag redefined: {}", name_, name);
    if (!fault.empty()) {
        // endl flushes the message, which matters because abort doesn't flush open streams.
        Output() << fault << std::endl;
        std::abort();
    }
    Flag f;
    f.name = name;
    f.usage = std::move(usage);
    // Reads the default back from the variable, so the callers must assign it before define, and
    // this must come before v is moved away.
    f.defValue = v->String();
    f.value = std::move(v);
    formal_.emplace(std::move(name), std::move(f));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
    *p = std::move(def);
    define(std::make_unique<StringValue>(p), std::move(name), std::move(usage));
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
    *p = def;
    define(std::make_unique<BoolValue>(p), std::move(name), std::move(usage));
}

void FlagSet::IntVar(int* p, std::string name, int def, std::string usage) {
    *p = def;
    define(std::make_unique<IntValue<int>>(p), std::move(name), std::move(usage));
}

void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
    *p = def;
    define(std::make_unique<IntValue<int64_t>>(p), std::move(name), std::move(usage));
}

void FlagSet::DurationVar(Duration* p, std::string name, Duration def, std::string usage) {
    *p = def;
    define(std::make_unique<DurationValue>(p), std::move(name), std::move(usage));
}

void FlagSet::Var(std::unique_ptr<Value> v, std::string name, std::string usage) {
    define(std::move(v), std::move(name), std::move(usage));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
    // The map's transparent comparison finds a string_view without building a string. The pointer
    // returned stays valid when more flags are defined, as map entries don't move.
    auto it = formal_.find(name);
    return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
    for (const auto& [_, f] : formal_) fn(f);
}

void FlagSet::Usage() const {
    // A custom function replaces the whole text, so it must call PrintDefaults itself if it wants
    // the listing.
    if (usage_) {
        usage_(*this);
        return;
    }
    if (name_.empty())
        Output() << "Usage:\n";
    else
        Output() << "Usage of " << name_ << ":\n";
    PrintDefaults();
}

void FlagSet::PrintDefaults() const {
    VisitAll([&](const Flag& f) {
        // The kind is added before the length is tested: "  -v" has 4 characters and takes the
        // tab, while "  -n int" has 8 and breaks the line.
        std::string b = "  -" + f.name;
        std::string_view kind = f.value->Kind();
        if (!kind.empty()) {
            b += ' ';
            b += kind;
        }
        // A one-letter boolean keeps its usage on the same line.
        b += b.size() <= 4 ? "\t" : "\n    \t";
        for (char c : f.usage) {
            b += c;
            if (c == '\n') b += "    \t";
        }
        // Uses the text saved at definition, so values set by parsing don't change the listing.
        if (!isZeroValue(*f.value, f.defValue)) {
            if (kind == "string")
                b += " (default " + Quote(f.defValue) + ")";
            else
                b += " (default " + f.defValue + ")";
        }
        b += '\n';
        Output() << b;
    });
}

Error FlagSet::failf(std::string msg) {
    Output() << msg << '\n';
    Usage();
    return New(std::move(msg));
}

// False with err unset means the flags ended normally; false with err set means failure. Parse
// relies on this to know when to stop and what to return.
bool FlagSet::parseOne(Error& err) {
    if (args_.empty()) return false;
    // A copy, because erasing from args_ below would change the string under a reference.
    const std::string s = args_.front();
    if (s.size() < 2 || s[0] != '-') return false;
    size_t minuses = 1;
    if (s[1] == '-') {
        minuses = 2;
        if (s.size() == 2) {  // "--" ends the flags
            args_.erase(args_.begin());
            return false;
        }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        err = failf("bad flag syntax: " + s);
        return false;
    }
    args_.erase(args_.begin());
    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so "-str=a=b" gives the value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        hasValue = true;
        name.resize(eq);
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
        // Reached only after the lookup failed, so a flag of the set's own named h or help takes
        // precedence.
        if (name == "help" || name == "h") {
            Usage();
            err = ErrHelp;
            return false;
        }
        err = failf("flag provided but not defined: -" + name);
        return false;
    }
    Value& v = *it->second.value;
    if (v.IsBoolFlag()) {
        if (!hasValue) value = "true";
        if (Error e = v.Set(value)) {
            err = hasValue ? failf(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, e.message()))
                           : failf(fmt::format("invalid boolean flag {}: {}", name, e.message()));
            return false;
        }
        return true;
    }
    // The next argument is taken whatever it looks like: "-str -int" sets str to "-int". Booleans
    // have returned above and leave it alone.
    if (!hasValue && !args_.empty()) {
        hasValue = true;
        value = args_.front();
        args_.erase(args_.begin());
    }
    if (!hasValue) {
        err = failf("flag needs an argument: -" + name);
        return false;
    }
    if (Error e = v.Set(value)) {
        err = failf(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, e.message()));
        return false;
    }
    return true;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
    parsed_ = true;
    // Drops the leftovers of an earlier pass, but the variables keep their values. Flags set
    // before an error also stay set.
    args_ = args;
    for (;;) {
        Error err;
        if (parseOne(err)) continue;
        return err;
    }
}

Result<std::vector<std::string>> ParseInterspersed(FlagSet& fs, const std::vector<std::string>& args) {
    std::vector<std::string> pos;
    std::vector<std::string> rest = args;
    for (;;) {
        // On an error the positionals gathered so far are dropped.
        if (Error err = fs.Parse(rest)) return err;
        const auto& left = fs.Args();
        if (left.empty()) return pos;
        pos.push_back(left.front());
        // left refers to the set's own arguments, which the next Parse overwrites, so the
        // remainder is copied out first. Each round removes at least one argument, so the loop
        // ends.
        rest.assign(left.begin() + 1, left.end());
    }
}

}  // namespace orvo::flags
