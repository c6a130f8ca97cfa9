// The structured logger: records of a time, a level, a message and key=value
// attributes, written as one text line each:
//
//   time=2026-12-17T18:55:24.123+01:00 level=INFO msg="orvo starting" data_dir=/var/lib/orvo
//
//   Logger log = Logger::Default().With({{"component", "poller"}});
//   log.Warn("poll failed", {{"device", slug}, {"err", err}, {"took", elapsed}});
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace orvo {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
const char* LevelName(Level l);

struct Attr {
    using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Duration, Error, Time>;
    std::string key;
    Value value;

    Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
    Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
    Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
    Attr(std::string k, double v) : key(std::move(k)), value(v) {}
    Attr(std::string k, Duration v) : key(std::move(k)), value(v) {}
    Attr(std::string k, Error v) : key(std::move(k)), value(std::move(v)) {}
    Attr(std::string k, Time v) : key(std::move(k)), value(v) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    Attr(std::string k, I v) : key(std::move(k)) {
        if constexpr (std::is_signed_v<I>)
            value = static_cast<int64_t>(v);
        else
            value = static_cast<uint64_t>(v);
    }
};

// The text form of an attribute value: errors by their text, durations in
// the duration text form, times in RFC 3339 with milliseconds.
std::string AttrText(const Attr::Value& v);
// Appends key=value, quoting either side when it is empty or holds a blank,
// an equals sign, a double quote or a non-printing character.
void AppendAttr(std::string& line, std::string_view key, std::string_view value);

class Handler {
public:
    virtual ~Handler() = default;
    virtual bool Enabled(Level l) const = 0;
    // attrs: the logger's bound attributes first, then the record's.
    virtual void Handle(Time t, Level l, std::string_view msg, const std::vector<Attr>& attrs) = 0;
};

// Writes each record as one text line through `write` (a whole line per
// call, serialised by the handler).
class TextHandler : public Handler {
public:
    TextHandler(std::function<void(std::string_view)> write, Level min = Level::Info);
    // Standard output or standard error.
    static std::shared_ptr<TextHandler> Stdout(Level min = Level::Info);
    static std::shared_ptr<TextHandler> Stderr(Level min = Level::Info);

    bool Enabled(Level l) const override { return l >= min_; }
    void Handle(Time t, Level l, std::string_view msg, const std::vector<Attr>& attrs) override;
    // The line for one record, without the line end.
    static std::string Format(Time t, Level l, std::string_view msg, const std::vector<Attr>& attrs);

private:
    Mutex mu_;
    // Called under mu_, so that lines never interleave.
    std::function<void(std::string_view)> write_ GUARDED_BY(mu_);
    Level min_;
};

class Logger {
public:
    // A logger that writes nothing.
    Logger() = default;
    explicit Logger(std::shared_ptr<Handler> h) : h_(std::move(h)) {}

    // The process-wide default (text lines on standard error at INFO until
    // something sets another).
    static Logger Default();
    static void SetDefault(Logger l);

    Logger With(std::vector<Attr> attrs) const;
    bool Enabled(Level l) const { return h_ && h_->Enabled(l); }
    bool IsNull() const { return !h_; }

    void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
    void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
    void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
    void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
    void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }
    // The same with the attributes in a list.
    void LogAttrs(Level l, std::string_view msg, const std::vector<Attr>& attrs) const;

private:
    std::shared_ptr<Handler> h_;
    std::shared_ptr<const std::vector<Attr>> bound_;
};

// Logs a line that keeps coming once, then counts it: an accept loop out of
// descriptors, a store's warning relayed every second. A line that comes
// again within Window of its last coming is not written; its count is, as
// the same record (with the attributes it came with last) followed by
// repeated=N, the times it came since it was last written: at most once per
// Window while it keeps coming, and once more when its run ends, that is at
// the first Log or Sweep after a Window without it, at Flush, or at the end
// of the filter. Lines are told apart by a key: the message and the text of
// the attributes, unless the caller names one (to set aside a time stamp or
// a counter in the text). What nobody logs through a filter is unchanged.
// Any thread; records are written under the filter's lock, in order.
class RepeatFilter {
public:
    struct Options {
        Duration Window = std::chrono::minutes(1);
        size_t MaxLines = 64;       // runs followed at once; the oldest ends first
        std::function<Time()> Now;  // empty: WallNow
    };
    explicit RepeatFilter(Logger log) : RepeatFilter(std::move(log), Options{}) {}
    RepeatFilter(Logger log, Options o);
    ~RepeatFilter();
    RepeatFilter(const RepeatFilter&) = delete;
    RepeatFilter& operator=(const RepeatFilter&) = delete;

    void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}, std::string_view key = {})
        EXCLUDES(mu_);
    void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}, std::string_view key = {}) {
        Log(Level::Info, msg, attrs, key);
    }
    void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}, std::string_view key = {}) {
        Log(Level::Warn, msg, attrs, key);
    }
    // Ends the runs that have gone quiet for a Window.
    void Sweep() EXCLUDES(mu_);
    // Ends every run: their counts are written.
    void Flush() EXCLUDES(mu_);

private:
    struct run {
        std::string key;
        Level level;
        std::string msg;
        std::vector<Attr> attrs;  // as it came last
        int64_t unwritten = 0;    // times it came since it was last written
        Time last, written;
    };
    void endLocked(std::list<run>::iterator it) REQUIRES(mu_);
    void endQuietLocked(Time now) REQUIRES(mu_);
    void countLocked(run& r, Time now) REQUIRES(mu_);

    const Logger log_;
    const Options opts_;
    Mutex mu_;
    std::list<run> runs_ GUARDED_BY(mu_);  // by their last coming, oldest first
};

// A handler that keeps its lines in memory, for tests.
class CaptureHandler : public Handler {
public:
    explicit CaptureHandler(Level min = Level::Debug) : min_(min) {}
    bool Enabled(Level l) const override { return l >= min_; }
    void Handle(Time t, Level l, std::string_view msg, const std::vector<Attr>& attrs) override;

    struct Record {
        Level level;
        std::string msg;
        std::vector<std::pair<std::string, std::string>> attrs;  // text forms
        std::string Attr(std::string_view key) const;            // "" when absent
        bool Has(std::string_view key) const;
    };
    std::vector<Record> Records() const EXCLUDES(mu_);
    // The records' messages, in order.
    std::vector<std::string> Messages() const EXCLUDES(mu_);

private:
    mutable Mutex mu_;
    std::vector<Record> recs_ GUARDED_BY(mu_);
    Level min_;
};

}  // namespace orvo
