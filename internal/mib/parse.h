// The tolerant parser of SMIv1 and SMIv2 module files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mib/lex.h"
#include "mib/types.h"

namespace orvo::mib {

// The modules of one file in the order they appear; `file` names the file in
// messages and in each module's File. Descriptions are kept when keepDesc.
Result<std::vector<std::unique_ptr<Module>>> parse(const std::string& file, std::string_view data, bool keepDesc);

// The working state of one file's parse (parse.cpp, parse_defs.cpp,
// parse_types.cpp).
class parser {
public:
    parser(std::string file, std::vector<token> toks, bool keepDesc)
        : file_(std::move(file)), toks_(std::move(toks)), keepDesc_(keepDesc) {}

    Result<std::vector<std::unique_ptr<Module>>> run();

private:
    friend struct parserAccess;

    // Token tests; false past the end.
    const token* tok(size_t off = 0) const { return i_ + off < toks_.size() ? &toks_[i_ + off] : nullptr; }
    bool isIdent(size_t off = 0) const;
    bool isIdent(std::string_view word, size_t off = 0) const;
    bool isSym(std::string_view c, size_t off = 0) const;
    bool isAssign(size_t off = 0) const;
    bool isNumber(size_t off = 0) const;
    bool isString(size_t off = 0) const;
    bool atEnd() const { return i_ >= toks_.size(); }

    // "%s:%d: %s" at the token at position pos (the last token past the end).
    Error errf(size_t pos, const std::string& msg) const;
    std::string textAt(size_t pos) const;  // for %q; a NUL past the end

    Result<std::unique_ptr<Module>> moduleAt(size_t defs);
    Error body();
    bool importGroup();
    Error item();
    void skipMacro();
    Error objectIdentifier();
    Result<std::vector<oidElem>> oidValue();
    Error definition();
    void clause(Object& o, const std::string& macro, std::string& enterprise);
    std::vector<std::string> nameList();
    void classifyAndAdd(std::unique_ptr<Object> o, const std::string& macro, int32_t line);
    void add(std::unique_ptr<Object> o);
    Error typeAssign();
    Result<syntax> readSyntax();
    void syntaxSuffixes(syntax& s);
    void enumList(EnumMap& out);
    void constraint(syntax& s);
    void skipBraces();
    void skipParens();
    void skipGroup(std::string_view open, std::string_view close);
    std::string text(const std::string& s) const;

    std::string file_;
    std::vector<token> toks_;
    size_t i_ = 0;
    Module* m_ = nullptr;
    bool keepDesc_;
    Error synErr_;  // a SYNTAX that failed to read inside a clause
};

// Whole decimal text into a signed 64-bit integer.
bool toInt64(const std::string& s, int64_t& out);

}  // namespace orvo::mib
