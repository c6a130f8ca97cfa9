// Command-line flag sets.
//
//   flags::FlagSet fs("migrate");
//   std::string dir;
//   fs.StringVar(&dir, "data-dir", "", "data folder");
//   if (Error err = fs.Parse(args)) return err;   // Is(err, flags::ErrHelp) for -h
//   use(dir, fs.Args());
//
// Syntax: "-name", "--name", "-name=value", "-name value" (not for booleans,
// which take a value only after "="). Parsing stops before the first
// argument that is not a flag, before a lone "-", and after "--", which is
// consumed. -h, -help, --h and --help ask for help unless the set defines
// such a flag.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace orvo::flags {

// The result of a parse that met -h or -help: the usage was written.
extern const Error ErrHelp;  // "flag: help requested"

// The value behind one flag.
class Value {
public:
    virtual ~Value() = default;
    // The current value in its text form.
    virtual std::string String() const = 0;
    // Sets the value from its text form; the error's text ends the parser's
    // message ("parse error", "value out of range").
    virtual Error Set(std::string_view text) = 0;
    // A boolean flag stands alone on the command line.
    virtual bool IsBoolFlag() const { return false; }
    // The kind shown by PrintDefaults: "string", "int", "duration"; empty
    // for booleans.
    virtual std::string_view Kind() const = 0;
};

struct Flag {
    std::string name;
    std::string usage;
    std::unique_ptr<Value> value;
    std::string defValue;  // the value's text when it was defined
};

class FlagSet {
public:
    using UsageFunc = std::function<void(const FlagSet&)>;

    explicit FlagSet(std::string name);
    FlagSet(FlagSet&&) noexcept;
    FlagSet& operator=(FlagSet&&) noexcept;
    ~FlagSet();

    const std::string& Name() const { return name_; }

    // Each binds a flag to *p, which is set to the default now. A name
    // defined twice, or one that begins with "-" or holds "=", is a fault
    // of the program: it is reported on the output and the process aborts.
    void StringVar(std::string* p, std::string name, std::string def, std::string usage);
    void BoolVar(bool* p, std::string name, bool def, std::string usage);
    void IntVar(int* p, std::string name, int def, std::string usage);
    void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
    void DurationVar(Duration* p, std::string name, Duration def, std::string usage);
    // A flag with a value of the caller's own kind; its default is the
    // value's text now.
    void Var(std::unique_ptr<Value> v, std::string name, std::string usage);

    // Parses flags from the start of args; what follows them is Args().
    // A bad flag writes its message and the usage to Output() and returns
    // the message as the error.
    Error Parse(const std::vector<std::string>& args);
    bool Parsed() const { return parsed_; }
    const std::vector<std::string>& Args() const { return args_; }

    const Flag* Lookup(std::string_view name) const;
    // Every defined flag in ascending order of name.
    void VisitAll(const std::function<void(const Flag&)>& fn) const;

    // Where messages and the usage go; standard error unless set.
    std::ostream& Output() const { return *out_; }
    void SetOutput(std::ostream& out) { out_ = &out; }

    // Calls the usage function (by default "Usage of NAME:" and the
    // PrintDefaults listing).
    void Usage() const;
    void SetUsage(UsageFunc fn) { usage_ = std::move(fn); }

    // The parser's own listing on Output(), per flag in name order:
    //   "  -name kind" then "    \t" and the usage, with " (default "x")"
    //   for a text default and " (default v)" for others, unless the
    //   default is the kind's zero value.
    void PrintDefaults() const;

private:
    void define(std::unique_ptr<Value> v, std::string name, std::string usage);
    // One flag from the front of args_: whether one was taken, or the error.
    bool parseOne(Error& err);
    Error failf(std::string msg);

    std::string name_;
    std::map<std::string, Flag, std::less<>> formal_;
    std::vector<std::string> args_;
    bool parsed_ = false;
    std::ostream* out_;
    UsageFunc usage_;
};

// Parses flags standing before, between and after positional arguments and
// returns the positional arguments in order: after each pass the first
// unparsed argument is taken as positional and parsing resumes behind it.
// A "--" ends only the pass it stands in.
Result<std::vector<std::string>> ParseInterspersed(FlagSet& fs, const std::vector<std::string>& args);

// Integer text as flags read it: an optional sign, then decimal, or 0x/0X
// hexadecimal, 0o/0O or a bare leading 0 octal, 0b/0B binary, with "_"
// allowed between digits and after a prefix. The value must fit a signed
// integer of `bits` bits. Errors: ErrSyntax, ErrRange.
extern const Error ErrSyntax;  // "parse error"
extern const Error ErrRange;   // "value out of range"
Result<int64_t> ParseInt(std::string_view s, int bits);
// "1", "t", "T", "true", "TRUE", "True" and the same for false.
Result<bool> ParseBool(std::string_view s);

}  // namespace orvo::flags
