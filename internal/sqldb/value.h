// Typed values that travel to and from the database, and the typed reads
// of result columns.
//
// A Value is null, an integer, a real, a text, a byte string, a boolean or
// a point in time. Statements take them as parameters; result rows hold
// them as the driver returned them, and Scan converts to the caller's types
// (an std::optional target tells NULL apart).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace orvo::sqldb {

// A byte string, told apart from text so that it binds as a BLOB/BYTEA.
struct Bytes {
    std::string data;
    friend bool operator==(const Bytes&, const Bytes&) = default;
};

struct Null {};
inline constexpr Null kNull{};

class Value;
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

class Value {
public:
    enum class Kind { Null, Int, Real, Text, Bytes, Bool, Time };
    using Storage = std::variant<std::monostate, int64_t, double, std::string, Bytes, bool, orvo::Time>;

    Value() = default;
    Value(Null) {}
    Value(std::nullopt_t) {}
    Value(bool v) : v_(v) {}
    Value(double v) : v_(v) {}
    Value(float v) : v_(static_cast<double>(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(Bytes v) : v_(std::move(v)) {}
    Value(orvo::Time v) : v_(v) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Value(T v) : v_(static_cast<int64_t>(v)) {}
    template <class T>
    Value(const std::optional<T>& v) {
        if (v) *this = Value(*v);
    }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool IsNull() const { return v_.index() == 0; }
    const Storage& storage() const { return v_; }

    // Accessors for the stored kind; callers check kind() first.
    int64_t AsInt() const { return std::get<int64_t>(v_); }
    double AsReal() const { return std::get<double>(v_); }
    const std::string& AsText() const { return std::get<std::string>(v_); }
    const Bytes& AsBytes() const { return std::get<Bytes>(v_); }
    bool AsBool() const { return std::get<bool>(v_); }
    orvo::Time AsTime() const { return std::get<orvo::Time>(v_); }

    // The kind's name as errors print it: "NULL", "int64", "float64",
    // "text", "bytes", "bool", "time".
    std::string_view TypeName() const;

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    Storage v_;
};

using Args = std::vector<Value>;

// Column conversions. Each fails with an error naming the source kind when
// the value cannot become the target; NULL fails for every non-optional
// target. Integers accept integer values, integral reals and integer texts
// (MySQL and PostgreSQL return SUM() as a decimal); booleans accept 0/1;
// times accept the text forms the drivers produce.
Error ScanValue(const Value& v, int64_t* out);
Error ScanValue(const Value& v, int* out);
Error ScanValue(const Value& v, double* out);
Error ScanValue(const Value& v, bool* out);
Error ScanValue(const Value& v, std::string* out);
Error ScanValue(const Value& v, Bytes* out);
Error ScanValue(const Value& v, orvo::Time* out);
Error ScanValue(const Value& v, Value* out);
template <class T>
Error ScanValue(const Value& v, std::optional<T>* out) {
    if (v.IsNull()) {
        out->reset();
        return {};
    }
    T t{};
    if (auto e = ScanValue(v, &t)) return e;
    *out = std::move(t);
    return {};
}

// One result row.
class Row {
public:
    Row() = default;
    explicit Row(std::vector<Value> vals) : vals_(std::move(vals)) {}

    size_t size() const { return vals_.size(); }
    const Value& operator[](size_t i) const { return vals_[i]; }
    const std::vector<Value>& values() const { return vals_; }

    // Reads the columns in order into the given targets (fewer targets than
    // columns read only the first ones). Custom types take part through an
    // ADL-visible ScanValue(const Value&, T*).
    template <class... T>
    Error Scan(T*... out) const {
        if (sizeof...(T) > vals_.size())
            return New("sqldb: scan: " + std::to_string(sizeof...(T)) + " targets for " + std::to_string(vals_.size()) +
                       " columns");
        size_t i = 0;
        Error err;
        auto one = [&](auto* p) {
            if (err) return;
            if (auto e = ScanValue(vals_[i], p)) err = Errorf("sqldb: column {}: {}", i, e);
            ++i;
        };
        (one(out), ...);
        return err;
    }

    template <class T>
    Result<T> Get(size_t i) const {
        T t{};
        if (i >= vals_.size()) return New("sqldb: column index out of range");
        if (auto e = ScanValue(vals_[i], &t)) return Errorf("sqldb: column {}: {}", i, e);
        return t;
    }

private:
    std::vector<Value> vals_;
};

// A fully read result.
struct Rows {
    std::vector<std::string> Columns;
    std::vector<Row> Data;

    bool empty() const { return Data.empty(); }
    size_t size() const { return Data.size(); }
    auto begin() const { return Data.begin(); }
    auto end() const { return Data.end(); }
};

// The PostgreSQL array literal of items ({1,NULL,"a \"b\""}), so that a
// column of many rows travels as one parameter: unnest(CAST(? AS bigint[])).
std::string PGArrayLiteral(const std::vector<Value>& items);

// The text form of times on SQLite: UTC, fixed width with nine fraction
// digits, so that texts sort as the instants do:
// "2026-10-22 08:00:00.000000000+00:00".
std::string FormatSQLiteTime(orvo::Time t);
// Reads "YYYY-MM-DD[ T]HH:MM:SS[.fraction][Z|±HH[:MM]]" (no zone is UTC).
// A date outside what a Time holds (1677 to 2262) fails with "sqldb: time
// %q is out of range".
Result<orvo::Time> ParseTimeText(std::string_view s);
// The instant of a date and time of day offsetSec seconds east of UTC, or
// none when it is no date (a zero month or day) or lies outside what a
// Time holds.
std::optional<orvo::Time> TimeFromCivil(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s,
                                        int64_t nanos, int64_t offsetSec = 0);

}  // namespace orvo::sqldb
