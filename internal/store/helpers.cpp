/*
 * Turns values, errors, search text and times into the forms that the store's SQL code reads and
 * writes. String lists travel as JSON text, and database errors pass through mapErr, which sorts
 * them under the sentinel errors that callers test for. Search text is mapped rune by rune and
 * escaped before it becomes a LIKE pattern. The after-scan hooks bring the times of a freshly read
 * row to UTC.
 */
#include <nlohmann/json.hpp>

#include <locale>

#include "base/fold.h"
#include "base/json.h"
#include "base/quote.h"
#include "store/sql_store.h"

namespace orvo::store {

const Error ErrNotFound = New("store: not found");
const Error ErrConflict = New("store: conflict");
const Error ErrInvalidArgument = New("store: invalid argument");
const Error ErrNoKeyring = New("store: no keyring configured");

// ---- StringList ----

const std::vector<std::string>& StringList::get() const {
    // Static because get returns a reference, which must outlive the call when items is unset.
    static const std::vector<std::string> empty;
    return items ? *items : empty;
}

// An unset list is written as [] and not as SQL NULL, because get() turns it into an empty one.
sqldb::Value ToValue(const StringList& l) {
    JsonWriter w;
    w.BeginArray();
    for (const auto& s : l.get()) w.String(s);
    w.EndArray();
    return sqldb::Value(w.Take());
}

// NULL and empty text both give a set but empty list. On an error *out keeps its former value,
// since it is assigned only once every element has passed.
Error ScanValue(const sqldb::Value& v, StringList* out) {
    std::string text;
    switch (v.kind()) {
    case sqldb::Value::Kind::Null: out->items = std::vector<std::string>{}; return {};
    case sqldb::Value::Kind::Text: text = v.AsText(); break;
    case sqldb::Value::Kind::Bytes: text = v.AsBytes().data; break;
    default: return New(fmt::format("store: cannot scan {} into StringList", v.TypeName()));
    }
    std::vector<std::string> items;
    if (!text.empty()) {
        try {
            auto j = nlohmann::json::parse(text);
            // Tested before the loop, because iterating a JSON object visits its values: {"k":"v"}
            // would otherwise pass as a list holding v.
            if (!j.is_array()) return New("store: StringList: the JSON value is not an array of strings");
            for (const auto& e : j) {
                if (!e.is_string()) return New("store: StringList: the JSON value is not an array of strings");
                items.push_back(e.get<std::string>());
            }
        } catch (const std::exception& e) {
            return New(std::string("store: StringList: ") + e.what());
        }
    }
    out->items = std::move(items);
    return {};
}

// ---- shared helpers ----

Error notImplemented(std::string_view op) { return New(fmt::format("store: {} is not implemented", op)); }

// By the database's code alone: a trigger may raise any text.
bool isUnique(const Error& err) {
    auto* d = As<sqldb::DBError>(err);
    if (!d || !d->server) return false;
    switch (d->dialect) {
    case sqldb::Dialect::Postgres: return d->sqlstate == "23505";
    case sqldb::Dialect::MySQL: return d->mysqlErrno == 1062;
    case sqldb::Dialect::SQLite:
        // SQLITE_CONSTRAINT_UNIQUE, SQLITE_CONSTRAINT_PRIMARYKEY and
        // SQLITE_CONSTRAINT_ROWID (a rowid given twice).
        return d->sqliteCode == 2067 || d->sqliteCode == 1555 || d->sqliteCode == 2579;
    }
    return false;
}

namespace {

// A value the column cannot hold (a text longer than MySQL's VARCHAR or
// TEXT column): the caller's input, not a fault of the store.
bool isTooLong(const Error& err) {
    auto* d = As<sqldb::DBError>(err);
    return d && d->server && d->sqlstate == "22001";
}

}  // namespace

// An error that fits no case comes back unchanged. Not found is returned as the bare sentinel, so
// callers may compare with ==, while the other two wrap theirs and need Is.
Error mapErr(const Error& err) {
    if (!err) return {};
    if (Is(err, sqldb::ErrNoRows)) return ErrNotFound;
    if (isUnique(err)) return Errorf("{}: {}", ErrConflict, err);
    if (isTooLong(err)) return Errorf("{}: {}", ErrInvalidArgument, As<sqldb::DBError>(err)->message);
    return err;
}

namespace {

// Full Unicode lower-casing where the C library knows the letters.
char32_t lowerRune(char32_t c) {
    // Loaded on the first call and kept. If the locale is missing, letters outside ASCII stay as
    // they are.
    static const std::locale* loc = []() -> const std::locale* {
        try {
            return new std::locale("C.UTF-8");
        } catch (...) {
            return nullptr;
        }
    }();
    if (c < 0x80) {
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        return c;
    }
    if (!loc) return c;
    return static_cast<char32_t>(std::use_facet<std::ctype<wchar_t>>(*loc).tolower(static_cast<wchar_t>(c)));
}

// Maps s into out by rune (lower case or fold); escape may write a
// character itself and return true.
template <class F>
void lowerInto(std::string& out, std::string_view s, F escape, char32_t (*rune)(char32_t) = lowerRune) {
    while (!s.empty()) {
        DecodedRune r = DecodeRune(s);
        std::string_view raw = s.substr(0, static_cast<size_t>(r.width));
        s.remove_prefix(static_cast<size_t>(r.width));
        // A failed decode also yields U+FFFD, so the raw bytes tell it from a genuine U+FFFD in
        // the text, which takes three bytes.
        if (r.rune == U'\uFFFD' && raw != "\xEF\xBF\xBD") {
            out += raw;  // an invalid byte stays as it is
            continue;
        }
        if (escape(out, r.rune)) continue;
        AppendRune(out, rune(r.rune));
    }
}

// The ! is itself escaped, or a typed one would swallow the next character: 5%! becomes 5!%!!. A
// query using the pattern must declare ESCAPE '!'.
bool escapeLike(std::string& o, char32_t c) {
    if (c != '!' && c != '%' && c != '_') return false;
    o += '!';
    o += static_cast<char>(c);
    return true;
}

}  // namespace

// A_b gives %a!_b%. An empty q gives %%, which matches every text that is not NULL.
std::string likePattern(std::string_view q) {
    std::string out = "%";
    lowerInto(out, q, escapeLike);
    out += "%";
    return out;
}

// Matches only text that was folded the same way before it was stored.
std::string foldedLikePattern(std::string_view q) {
    std::string out = "%";
    lowerInto(out, q, escapeLike, FoldRune);
    out += "%";
    return out;
}

std::string lowerText(std::string_view s) {
    std::string out;
    lowerInto(out, s, [](std::string&, char32_t) { return false; });
    return out;
}

// A limit of 0 becomes 50, 5000 becomes 1000, and an offset of -3 becomes 0.
Page clampPage(Page p) {
    if (p.Limit <= 0) p.Limit = 50;
    if (p.Limit > 1000) p.Limit = 1000;
    if (p.Offset < 0) p.Offset = 0;
    return p;
}

// 3 gives "?, ?, ?". Zero gives an empty string, and PostgreSQL and MySQL reject IN (), so callers
// need at least one value.
std::string inList(size_t n) {
    std::string s;
    s.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s;
}

// Only a known count of zero means not found; an unknown count passes as success.
Error needRow(const sqldb::ExecResult& r) {
    if (r.RowsAffectedKnown && r.RowsAffected == 0) return ErrNotFound;
    return {};
}

Error needRow(const Result<sqldb::ExecResult>& r) {
    if (!r) return r.error();
    return needRow(*r);
}

Time utc(Time t) { return t.UTC(); }

std::optional<Time> utcp(const std::optional<Time>& t) {
    if (!t) return std::nullopt;
    return t->UTC();
}

// ---- after-scan hooks ----

void Device::AfterScanRow() {
    RetiredAt = utcp(RetiredAt);
    LastSeen = utcp(LastSeen);
    CreatedAt = utc(CreatedAt);
    PurgedAt = utcp(PurgedAt);
}

void Interface::AfterScanRow() {
    RetiredAt = utcp(RetiredAt);
    FirstSeen = utc(FirstSeen);
    LastDiscovered = utc(LastDiscovered);
}

void IdentityReview::AfterScanRow() {
    CreatedAt = utc(CreatedAt);
    ResolvedAt = utcp(ResolvedAt);
}

void Discovery::AfterScanRow() {
    StartedAt = utc(StartedAt);
    FinishedAt = utc(FinishedAt);
}

void AuditEntry::AfterScanRow() { At = utc(At); }

}  // namespace orvo::store
