/*
 * Carries log calls to a handler as records. A Logger asks the handler whether the level is
 * wanted, puts its bound attributes before those of the call, adds the wall time and passes the
 * record on. RepeatFilter stands in front of a Logger and keeps a list of runs, ordered by last
 * coming, to hold back repeats. It writes while holding its own lock, and the handlers here then
 * take theirs, so locks go from filter to handler.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdio>

#include "base/float.h"
#include "base/quote.h"

namespace orvo {

const char* LevelName(Level l) {
    switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    }
    // Reached by a number cast to Level that is none of the four.
    return "INFO";
}

// Each type the variant can hold has its own overload, so none is converted to another on the way,
// such as an integer to bool.
std::string AttrText(const Attr::Value& v) {
    struct V {
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(uint64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return FormatFloatG(d); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(Duration d) const { return FormatDuration(d); }
        std::string operator()(const Error& e) const { return e ? e.message() : "<nil>"; }
        std::string operator()(Time t) const { return FormatRFC3339LocalMillis(t); }
    };
    return std::visit(V{}, v);
}

namespace {

// A backslash alone does not call for quotes. Beyond ASCII, an invalid byte, a space character or
// an unprintable rune does.
bool needsQuoting(std::string_view s) {
    if (s.empty()) return true;
    while (!s.empty()) {
        unsigned char c = static_cast<unsigned char>(s[0]);
        if (c < 0x80) {
            if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
            s.remove_prefix(1);
            continue;
        }
        auto d = DecodeRune(s);
        if ((d.rune == 0xFFFD && d.width == 1) || IsSpace(d.rune) || !IsPrint(d.rune)) return true;
        s.remove_prefix(static_cast<size_t>(d.width));
    }
    return false;
}

void appendMaybeQuoted(std::string& line, std::string_view s) {
    if (needsQuoting(s))
        AppendQuote(line, s);
    else
        line += s;
}

// One write may take only part of the text, so the loop goes on with the rest. On an error the
// rest is dropped without a word to the caller.
void writeFd(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
    }
}

struct DefaultHolder {
    Mutex mu;
    Logger l GUARDED_BY(mu) = Logger(TextHandler::Stderr());
};

// Never deleted, so that destructors of static objects can still log while the process exits.
DefaultHolder& defaultHolder() {
    static DefaultHolder* h = new DefaultHolder;  // lives until exit
    return *h;
}

}  // namespace

void AppendAttr(std::string& line, std::string_view key, std::string_view value) {
    appendMaybeQuoted(line, key);
    line += '=';
    appendMaybeQuoted(line, value);
}

TextHandler::TextHandler(std::function<void(std::string_view)> write, Level min)
    : write_(std::move(write)), min_(min) {}

std::shared_ptr<TextHandler> TextHandler::Stdout(Level min) {
    return std::make_shared<TextHandler>([](std::string_view s) { writeFd(1, s); }, min);
}

std::shared_ptr<TextHandler> TextHandler::Stderr(Level min) {
    return std::make_shared<TextHandler>([](std::string_view s) { writeFd(2, s); }, min);
}

std::string TextHandler::Format(Time t, Level l, std::string_view msg, const std::vector<Attr>& attrs) {
    std::string line;
    line.reserve(128);
    line += "time=";
    line += FormatRFC3339LocalMillis(t);
    line += " level=";
    line += LevelName(l);
    line += ' ';
    AppendAttr(line, "msg", msg);
    for (const auto& a : attrs) {
        line += ' ';
        AppendAttr(line, a.key, AttrText(a.value));
    }
    return line;
}

void TextHandler::Handle(Time t, Level l, std::string_view msg, const std::vector<Attr>& attrs) {
    // Formatted before the lock is taken, so that threads wait for each other only during the
    // write.
    std::string line = Format(t, l, msg, attrs);
    line += '\n';
    MutexLock g(&mu_);
    write_(line);
}

Logger Logger::Default() {
    auto& h = defaultHolder();
    MutexLock g(&h.mu);
    // A copy: loggers taken earlier keep their handler when SetDefault puts in another.
    return h.l;
}

void Logger::SetDefault(Logger l) {
    auto& h = defaultHolder();
    MutexLock g(&h.mu);
    h.l = std::move(l);
}

// Builds a new list, because copies of a logger share bound_; this logger stays as it was. A key
// bound twice is kept twice, older value first.
Logger Logger::With(std::vector<Attr> attrs) const {
    Logger out = *this;
    auto merged = std::make_shared<std::vector<Attr>>();
    if (bound_) *merged = *bound_;
    for (auto& a : attrs) merged->push_back(std::move(a));
    out.bound_ = std::move(merged);
    return out;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
    if (!h_ || !h_->Enabled(l)) return;
    std::vector<Attr> all;
    all.reserve((bound_ ? bound_->size() : 0) + attrs.size());
    if (bound_) all = *bound_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    h_->Handle(WallNow(), l, msg, all);
}

void Logger::LogAttrs(Level l, std::string_view msg, const std::vector<Attr>& attrs) const {
    if (!h_ || !h_->Enabled(l)) return;
    // With nothing bound, the caller's list goes on without a copy.
    if (!bound_) return h_->Handle(WallNow(), l, msg, attrs);
    std::vector<Attr> all = *bound_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    h_->Handle(WallNow(), l, msg, all);
}

// ---- RepeatFilter ----

RepeatFilter::RepeatFilter(Logger log, Options o) : log_(std::move(log)), opts_(std::move(o)) {}

RepeatFilter::~RepeatFilter() { Flush(); }

// Writes the pending count, if there is one, and starts a new window at now. The count is added to
// a copy of the attributes, so that the run's own do not gather a "repeated" with each count.
void RepeatFilter::countLocked(run& r, Time now) {
    if (r.unwritten <= 0) return;
    std::vector<Attr> attrs = r.attrs;
    attrs.emplace_back("repeated", r.unwritten);
    log_.LogAttrs(r.level, r.msg, attrs);
    r.unwritten = 0;
    r.written = now;
}

// A run whose line came only once has nothing unwritten and ends in silence.
void RepeatFilter::endLocked(std::list<run>::iterator it) {
    countLocked(*it, it->last);
    runs_.erase(it);
}

// The oldest run is at the front, so the loop can stop at the first one still alive. A run last
// seen exactly one Window ago is kept.
void RepeatFilter::endQuietLocked(Time now) {
    while (!runs_.empty() && now.Sub(runs_.front().last) > opts_.Window) endLocked(runs_.begin());
}

// Writes the first line of a run at once and counts the later ones. The level is not part of the
// made-up key, so the same text at another level joins the run, and the count takes the latest
// level.
void RepeatFilter::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs, std::string_view key) {
    if (!log_.Enabled(l)) return;
    std::string k;
    if (key.empty()) {
        k.assign(msg);
        for (const auto& a : attrs) {
            // The separator keeps the message "a b=c" apart from the message "a" with the
            // attribute b=c.
            k += '\x1f';
            k += a.key;
            k += '=';
            k += AttrText(a.value);
        }
    } else {
        k.assign(key);
    }
    const Time now = opts_.Now ? opts_.Now() : WallNow();
    MutexLock g(&mu_);
    // Must come before the search, so that a line returning after a long quiet starts a new run
    // and is written in full.
    endQuietLocked(now);
    for (auto it = runs_.begin(); it != runs_.end(); ++it) {
        if (it->key != k) continue;
        it->level = l;
        it->msg.assign(msg);
        it->attrs.assign(attrs.begin(), attrs.end());
        it->unwritten++;
        it->last = now;
        // Moves the run to the back without copying it, which keeps the list in order of last
        // coming; runs_.back() is now this run.
        runs_.splice(runs_.end(), runs_, it);
        // Measured from the last writing, not the last coming, so a line that never pauses still
        // shows its count.
        if (now.Sub(runs_.back().written) >= opts_.Window) countLocked(runs_.back(), now);
        return;
    }
    // Makes room before the new run goes in; a MaxLines of 0 sets no limit.
    if (opts_.MaxLines > 0 && runs_.size() >= opts_.MaxLines) endLocked(runs_.begin());
    runs_.push_back(run{std::move(k), l, std::string(msg), std::vector<Attr>(attrs), 0, now, now});
    log_.Log(l, msg, attrs);
}

// The filter has no timer: without calls, a quiet run's count waits for the next Log, Flush or the
// destructor.
void RepeatFilter::Sweep() {
    const Time now = opts_.Now ? opts_.Now() : WallNow();
    MutexLock g(&mu_);
    endQuietLocked(now);
}

void RepeatFilter::Flush() {
    MutexLock g(&mu_);
    while (!runs_.empty()) endLocked(runs_.begin());
}

void CaptureHandler::Handle(Time, Level l, std::string_view msg, const std::vector<Attr>& attrs) {
    Record r{l, std::string(msg), {}};
    for (const auto& a : attrs) r.attrs.emplace_back(a.key, AttrText(a.value));
    MutexLock g(&mu_);
    recs_.push_back(std::move(r));
}

// The first match wins, so a bound attribute hides one of the same name given in the call. Has
// tells an empty value from a missing one.
std::string CaptureHandler::Record::Attr(std::string_view key) const {
    for (const auto& [k, v] : attrs)
        if (k == key) return v;
    return "";
}

bool CaptureHandler::Record::Has(std::string_view key) const {
    for (const auto& [k, v] : attrs)
        if (k == key) return true;
    return false;
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<CaptureHandler::Record> CaptureHandler::Records() const {
    MutexLock g(&mu_);
    return recs_;
}

std::vector<std::string> CaptureHandler::Messages() const {
    MutexLock g(&mu_);
    std::vector<std::string> out;
    for (const auto& r : recs_) out.push_back(r.msg);
    return out;
}

}  // namespace orvo
