// How the value types of typed operations map to JSON: their schema, how
// they are written, read from a body, parsed from a parameter text, and
// checked against a field's constraints. Records describe their fields
// with a static Describe (see httpapi.h).
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orvo::httpapi {

using json = nlohmann::ordered_json;

// The constraints and documentation of one field.
struct FieldOpts {
    std::string doc;
    std::optional<json> example;
    std::optional<double> minimum, maximum;
    // Optionals, so that 0 stays a real limit: a maxItems of 0 allows an empty array alone, while
    // an unset one puts no limit on the length.
    std::optional<int64_t> minLength, maxLength, minItems, maxItems;
    std::vector<std::string> enumValues;
    std::optional<json> defaultValue;
    bool nullable = false;
    bool required = false;
    bool omitempty = false;
    // Never quoted back: an error about it shows SecretStandIn instead.
    bool secret = false;
};

// A validation failure that describes itself: message, location
// ("query.per_page", "body.parents") and the offending value.
struct ErrorDetail : ErrorData {
    std::string message;
    std::string location;
    std::optional<json> value;
};
Error NewErrorDetail(std::string message, std::string location, std::optional<json> value = std::nullopt);

// What an answer shows of a secret that a client sent, in place of it: the
// member's name and the value's length (or its kind, when it is no text),
// as "(community: 300 characters, not shown)".
json SecretStandIn(std::string_view name, const json& v);

// Any JSON value, written and read as it is.
struct AnyJSON {
    json value;
};

// Handed down through the schema calls: the scalar mappings ignore it, while optional, list and
// map pass it on to the mapping of their element type.
class Schemas;

// Declared without a body, so a type with no specialization fails to compile instead of getting
// some default form. The second parameter is there for enable_if, which picks a specialization by
// a condition on T. Specializations supply the same static functions: read and parse return an
// empty Error on success and fill their out parameter, and check appends to errs, so that one pass
// can collect several failures.
template <class T, class = void>
struct jsontype;

// A record: a type with static void Describe(Fields<T>&) and a name.
template <class T>
concept Record = requires {
    T::kSchemaName;
};

// Counts the characters of UTF-8 text, as schema lengths count them.
int64_t runeCount(std::string_view s);
void checkString(std::string_view v, const FieldOpts& o, const std::string& loc, std::vector<Error>& errs);
void checkNumber(double v, const FieldOpts& o, const std::string& loc, std::vector<Error>& errs);
Error parseInt(std::string_view s, int64_t& out);
Error parseFloat(std::string_view s, double& out);
Error parseBool(std::string_view s, bool& out);
void constrain(json& schema, const FieldOpts& o);
// Writes a JSON tree through the house writer.
void writeJSON(JsonWriter& w, const json& v);

template <>
struct jsontype<std::string> {
    static json schema(Schemas&) { return json{{"type", "string"}}; }
    static void write(JsonWriter& w, const std::string& v) { w.String(v); }
    // Goes through parse, so that a body string gets the same NUL test as a parameter: JSON can
    // carry a NUL as an escape.
    static Error read(const json& j, std::string& v) {
        if (!j.is_string()) return New("expected string");
        return parse(j.get_ref<const std::string&>(), v);
    }
    // A NUL character is refused: PostgreSQL cannot store one and its
    // client would cut the text there, so the text stored would not be
    // the text sent.
    static Error parse(std::string_view s, std::string& v) {
        if (s.find('\0') != std::string_view::npos) return New("expected string without NUL characters");
        v = std::string(s);
        return {};
    }
    static bool empty(const std::string& v) { return v.empty(); }
    static void check(const std::string& v, const FieldOpts& o, const std::string& loc, std::vector<Error>& errs) {
        checkString(v, o, loc, errs);
    }
};

template <>
struct jsontype<bool> {
    static json schema(Schemas&) { return json{{"type", "boolean"}}; }
    static void write(JsonWriter& w, bool v) { w.Bool(v); }
    static Error read(const json& j, bool& v) {
        if (!j.is_boolean()) return New("expected boolean");
        v = j.get<bool>();
        return {};
    }
    static Error parse(std::string_view s, bool& v) { return parseBool(s, v); }
    static bool empty(bool v) { return !v; }
    static void check(bool, const FieldOpts&, const std::string&, std::vector<Error>&) {}
};

// One mapping for the integral types other than bool, which has its own above. Where the condition
// holds, enable_if yields void and so matches the default second parameter.
template <class I>
struct jsontype<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    // The format follows the size alone: an int16_t is announced as int32, like other types of up
    // to four bytes.
    static json schema(Schemas&) { return json{{"type", "integer"}, {"format", sizeof(I) > 4 ? "int64" : "int32"}}; }
    static void write(JsonWriter& w, I v) {
        if constexpr (std::is_signed_v<I>)
            w.Int(v);
        else
            w.Uint(v);
    }
    static Error fit(int64_t x, I& v) {
        if (x < int64_t(std::numeric_limits<I>::min()) || uint64_t(x) > uint64_t(std::numeric_limits<I>::max()))
            return New("integer out of range");
        v = static_cast<I>(x);
        return {};
    }
    static Error read(const json& j, I& v) {
        if (j.is_number_integer()) {
            // Tested before the conversion: get<int64_t> on 9223372036854775808, one above the
            // largest int64_t, would wrap to a negative number. A uint64_t field, too, therefore
            // takes no value above INT64_MAX.
            if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(INT64_MAX)) return New("integer out of range");
            return fit(j.get<int64_t>(), v);
        }
        if (j.is_number_float()) {
            double d = j.get<double>();
            // A number written with a fraction or an exponent is taken if it is whole: 3.0 and 1e3
            // read as 3 and 1000, while 3.5 falls through to the error. The bound lies just under
            // 2^63, about 9.22e18, because casting a double beyond the range of int64_t is
            // undefined.
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return fit(static_cast<int64_t>(d), v);
        }
        return New("expected integer");
    }
    // The text is read as an int64_t whatever the width of I, then narrowed: 3000000000 fits an
    // int64_t but not an int32_t, and fit refuses it there.
    static Error parse(std::string_view s, I& v) {
        int64_t x = 0;
        if (auto err = parseInt(s, x)) return err;
        return fit(x, v);
    }
    static bool empty(I v) { return v == 0; }
    static void check(I v, const FieldOpts& o, const std::string& loc, std::vector<Error>& errs) {
        checkNumber(static_cast<double>(v), o, loc, errs);
    }
};

template <>
struct jsontype<double> {
    static json schema(Schemas&) { return json{{"type", "number"}, {"format", "double"}}; }
    static void write(JsonWriter& w, double v) { w.Double(v); }
    static Error read(const json& j, double& v) {
        if (!j.is_number()) return New("expected number");
        // Whole numbers pass too: 5 reads as 5.0. The finite test follows the assignment, so v may
        // have changed although an error is returned.
        v = j.get<double>();
        if (!std::isfinite(v)) return New("expected a finite number");
        return {};
    }
    static Error parse(std::string_view s, double& v) { return parseFloat(s, v); }
    static bool empty(double v) { return v == 0; }
    static void check(double v, const FieldOpts& o, const std::string& loc, std::vector<Error>& errs) {
        checkNumber(v, o, loc, errs);
    }
};

template <>
struct jsontype<Time> {
    static json schema(Schemas&) { return json{{"type", "string"}, {"format", "date-time"}}; }
    static void write(JsonWriter& w, Time v) { w.String(FormatRFC3339(v)); }
    static Error read(const json& j, Time& v) {
        if (!j.is_string()) return New("expected string");
        return parse(j.get<std::string>(), v);
    }
    static Error parse(std::string_view s, Time& v) {
        auto t = ParseRFC3339(s);
        if (!t) return New("expected date-time (RFC 3339)");
        v = *t;
        return {};
    }
    static bool empty(Time v) { return v.IsZero(); }
    static void check(Time, const FieldOpts&, const std::string&, std::vector<Error>&) {}
};

template <>
struct jsontype<AnyJSON> {
    static json schema(Schemas&) { return json::object(); }
    static void write(JsonWriter& w, const AnyJSON& v) { writeJSON(w, v.value); }
    static Error read(const json& j, AnyJSON& v) {
        v.value = j;
        return {};
    }
    // Parameter text stays text: it is not parsed as JSON, so 5 becomes the string "5" and not a
    // number.
    static Error parse(std::string_view s, AnyJSON& v) {
        v.value = std::string(s);
        return {};
    }
    static bool empty(const AnyJSON& v) { return v.value.is_null(); }
    static void check(const AnyJSON&, const FieldOpts&, const std::string&, std::vector<Error>&) {}
};

template <class U>
struct jsontype<std::optional<U>> {
    static json schema(Schemas& s) { return jsontype<U>::schema(s); }
    static void write(JsonWriter& w, const std::optional<U>& v) {
        if (v)
            jsontype<U>::write(w, *v);
        else
            w.Null();
    }
    // Null is accepted here and clears v, while the string, number, list and map mappings refuse
    // it as the wrong type. Another value is read into a fresh U and moved over only on success,
    // so a failed read leaves v as it was.
    static Error read(const json& j, std::optional<U>& v) {
        if (j.is_null()) {
            v.reset();
            return {};
        }
        U u{};
        if (auto err = jsontype<U>::read(j, u)) return err;
        v = std::move(u);
        return {};
    }
    static Error parse(std::string_view s, std::optional<U>& v) {
        U u{};
        if (auto err = jsontype<U>::parse(s, u)) return err;
        v = std::move(u);
        return {};
    }
    // An optional holding false or 0 is not empty, whereas the bare types call such a value empty.
    // This is how a field tells a zero that was sent from nothing at all.
    static bool empty(const std::optional<U>& v) { return !v.has_value(); }
    static void check(const std::optional<U>& v, const FieldOpts& o, const std::string& loc, std::vector<Error>& errs) {
        if (v) jsontype<U>::check(*v, o, loc, errs);
    }
};

template <class U>
struct jsontype<std::vector<U>> {
    // Lists are plain arrays: never null in an answer.
    static json schema(Schemas& s) { return json{{"type", "array"}, {"items", jsontype<U>::schema(s)}}; }
    static void write(JsonWriter& w, const std::vector<U>& v) {
        w.BeginArray();
        for (const auto& e : v) jsontype<U>::write(w, e);
        w.EndArray();
    }
    // v is emptied first and filled as elements succeed, so after an error it holds those before
    // the bad one: [1, 2, "x"] read as integers fails with 1 and 2 in v.
    static Error read(const json& j, std::vector<U>& v) {
        if (!j.is_array()) return New("expected array");
        v.clear();
        for (const auto& e : j) {
            U u{};
            if (auto err = jsontype<U>::read(e, u)) return err;
            v.push_back(std::move(u));
        }
        return {};
    }
    static Error parse(std::string_view s, std::vector<U>& v) {
        // A parameter list: comma-separated values.
        v.clear();
        // Cuts at each comma: "7,8" gives 7, then 8, where no comma is left and the loop ends. The
        // element is parsed before the end test, so an empty text still parses one empty element,
        // and "a," read as strings gives "a" and an empty string.
        while (true) {
            size_t c = s.find(',');
            U u{};
            if (auto err = jsontype<U>::parse(s.substr(0, c), u)) return err;
            v.push_back(std::move(u));
            if (c == std::string_view::npos) return {};
            s.remove_prefix(c + 1);
        }
    }
    static bool empty(const std::vector<U>& v) { return v.empty(); }
    static void check(const std::vector<U>& v, const FieldOpts& o, const std::string& loc, std::vector<Error>& errs) {
        // Both limits are inclusive and judge the number of elements: with a minItems of 2, a list
        // of one is reported and a list of two is not.
        if (o.minItems && int64_t(v.size()) < *o.minItems)
            errs.push_back(NewErrorDetail(fmt::format("expected array length >= {}", *o.minItems), loc));
        if (o.maxItems && int64_t(v.size()) > *o.maxItems)
            errs.push_back(NewErrorDetail(fmt::format("expected array length <= {}", *o.maxItems), loc));
    }
};

template <class U>
struct jsontype<std::map<std::string, U>> {
    static json schema(Schemas& s) {
        return json{{"type", "object"}, {"additionalProperties", jsontype<U>::schema(s)}};
    }
    static void write(JsonWriter& w, const std::map<std::string, U>& v) {
        w.BeginObject();
        // A std::map iterates in key order, so members are written sorted, whatever order they
        // arrived in.
        for (const auto& [k, e] : v) {
            w.Key(k);
            jsontype<U>::write(w, e);
        }
        w.EndObject();
    }
    static Error read(const json& j, std::map<std::string, U>& v) {
        if (!j.is_object()) return New("expected object");
        v.clear();
        for (const auto& [k, e] : j.items()) {
            U u{};
            if (auto err = jsontype<U>::read(e, u)) return err;
            v[k] = std::move(u);
        }
        return {};
    }
    // A parameter text has no form for an object, so maps work in bodies alone.
    static Error parse(std::string_view, std::map<std::string, U>&) { return New("expected object"); }
    static bool empty(const std::map<std::string, U>& v) { return v.empty(); }
    static void check(const std::map<std::string, U>&, const FieldOpts&, const std::string&, std::vector<Error>&) {}
};

}  // namespace orvo::httpapi
