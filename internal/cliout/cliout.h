// Terminal output that keeps the first write error and writes nothing after
// it, so a report can be printed line by line and checked once at the end:
//
//   cliout::Writer w = cliout::New(std::cout);
//   w.Printf("discovered {}: profile {}\n", slug, profile);
//   w.Println("  warning:", text);
//   return w.Err();
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace orvo::cliout {

class Writer {
public:
    explicit Writer(std::ostream& w) : w_(&w) {}

    // Writes the text formatted in fmt syntax, unless an error is held.
    template <class... A>
    void Printf(fmt::format_string<A...> f, A&&... args) {
        if (err_) return;
        put(fmt::format(f, std::forward<A>(args)...));
    }

    // The arguments' text forms separated by blanks, and a line end.
    template <class... A>
    void Println(const A&... args) {
        if (err_) return;
        std::string line;
        bool first = true;
        ((line += (first ? "" : " "), line += fmt::format("{}", args), first = false), ...);
        line += '\n';
        put(line);
    }

    // Writes b unless an error is held; reports the full length always, so
    // that callers that stream into it never stop half-way.
    size_t Write(std::string_view b) {
        if (!err_) put(b);
        return b.size();
    }

    // The first write error, or none. A stream that buffers may report a
    // failure only when flushed, so Err flushes it first.
    Error Err();

private:
    void put(std::string_view s);

    std::ostream* w_;
    Error err_;
};

// A Writer over w with no error held.
inline Writer New(std::ostream& w) { return Writer(w); }

}  // namespace orvo::cliout
