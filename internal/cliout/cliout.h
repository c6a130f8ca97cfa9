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
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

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

// Whether the file descriptor is a terminal.
bool IsTerminal(int fd);

// One line of progress for a person watching a terminal: each Update
// rewrites the line in place, at most once per `every` (the first at once),
// and Done clears it so that the lines printed after it stand alone. On a
// stream that is not a terminal it writes nothing at all, so that logs and
// pipes get only the results. Safe to call from several threads.
//
//   cliout::Progress p(std::cerr, cliout::IsTerminal(2));
//   p.Update([&] { return fmt::format("recording: {} varbinds", n); });
//   p.Done();
class Progress {
public:
    Progress(std::ostream& w, bool tty, Duration every = std::chrono::milliseconds(100));
    ~Progress() { Done(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Shows the line that text() makes, when one is due; text is called
    // only then, so a caller may update for every item of a long run.
    template <class F>
    void Update(F&& text) {
        if (!tty_ || !due()) return;
        show(text());
    }
    // Clears the line; later updates draw it again.
    void Done() EXCLUDES(mu_);

private:
    bool due() EXCLUDES(mu_);
    void show(const std::string& line) EXCLUDES(mu_);

    std::ostream* const w_ PT_GUARDED_BY(mu_);  // the line is written under mu_
    const bool tty_;
    const int64_t every_;  // nanoseconds
    Mutex mu_;
    int64_t next_ GUARDED_BY(mu_) = 0;  // MonoNow() reading of the next update due
    bool shown_ GUARDED_BY(mu_) = false;
};

}  // namespace orvo::cliout
