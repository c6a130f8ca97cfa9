/*
 * Builds an OpenAPI 3.1 document as operations are added, serves it as JSON or YAML, also
 * converted to 3.0, and holds the helpers that the header's templates call to parse, check and
 * answer requests. API::add documents one operation and routes it; a request then passes the
 * middleware, a media type check on writes, and the typed handler. Faults gather as ErrorDetail
 * values, which NewError turns by default into a Problem with its echoes cut, and WriteError sends
 * it. Two process-wide states sit behind mutexes: the error hooks, to be set before operations are
 * added, and the count of body bytes being decoded.
 */
#include "httpapi/httpapi.h"

#include <yaml-cpp/yaml.h>

#include <malloc.h>

#include <array>
#include <charconv>

#include "base/mutex.h"
#include "base/quote.h"
#include "base/sync.h"
#include "httpclient/client.h"

namespace orvo::httpapi {

namespace {

// Both hooks are copied out under mu and called after it is released, so a hook may itself make
// errors without waiting on its own lock.
struct settings {
    Mutex mu;
    ErrorConstructor ctor GUARDED_BY(mu);
    std::function<json(Schemas&)> schema GUARDED_BY(mu);
};
// Built on first use, so it is ready even when another static's initialiser calls a setter.
settings& global() {
    static settings s;
    return s;
}

// Case-sensitive: an operation has to name its method in upper case, since API::add decides by
// this whether to demand a JSON media type.
bool isWrite(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

std::string lower(std::string s) {
    // The cast to unsigned char matters: std::tolower is undefined for the negative values that
    // bytes above 127 have where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The result is a view into the argument, so the text behind s has to outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Goes through JsonWriter so that a number in a message or in YAML reads as it does in a JSON
// answer.
std::string fmtNumber(double v) {
    JsonWriter w;
    w.Double(v);
    return w.Take();
}

void convSchema(json& s);

// Walks the parts of the document that are not schemas and hands over to convSchema at each
// "schema" or "schemas" key. It does not go below those itself; convSchema does its own descent.
void convAll(json& node) {
    if (node.is_array()) {
        for (auto& e : node) convAll(e);
        return;
    }
    if (!node.is_object()) return;
    for (auto& [k, v] : node.items()) {
        if (k == "schema") {
            convSchema(v);
        } else if (k == "schemas" && v.is_object()) {
            // The keys here are names of schemas, not keywords, so each value is converted as a
            // schema of its own.
            for (auto& [name, s] : v.items()) convSchema(s);
        } else {
            convAll(v);
        }
    }
}

// Converts one schema in place: its own keywords first, its children last. The order counts,
// because the early steps create allOf and items, and only the loops at the end convert what was
// put there.
void convSchema(json& s) {
    if (!s.is_object()) return;
    // OpenAPI 3.0 ignores whatever stands beside a $ref, so the reference moves into allOf:
    // {"$ref": R, "description": D} becomes {"description": D, "allOf": [{"$ref": R}]}. A $ref on
    // its own stays.
    if (s.contains("$ref") && s.size() > 1) {
        json ref{{"$ref", s["$ref"]}};
        s.erase("$ref");
        s["allOf"] = json::array({ref});
    }
    // Type lists are new in 3.1. ["string", "null"] splits into types = ["string"] and null =
    // true, and comes out as "type": "string" with "nullable": true.
    if (auto it = s.find("type"); it != s.end() && it->is_array()) {
        json types = json::array();
        bool null = false;
        for (const auto& t : *it) {
            if (t == "null")
                null = true;
            else
                types.push_back(t);
        }
        if (types.size() == 1)
            s["type"] = types[0];
        else
            s["type"] = types;
        if (null) s["nullable"] = true;
    }
    // This is the shape constrain gives a nullable reference: the schema first, {"type": "null"}
    // second. Other uses of anyOf are kept.
    if (auto it = s.find("anyOf");
        it != s.end() && it->is_array() && it->size() == 2 && (*it)[1] == json{{"type", "null"}}) {
        // Has to be a copy: the next line destroys the array that it points to.
        json inner = (*it)[0];
        s.erase("anyOf");
        s["allOf"] = json::array({inner});
        s["nullable"] = true;
    }
    // 3.0 has no tuples: the positions' schemas become the one item schema.
    if (auto it = s.find("prefixItems"); it != s.end() && it->is_array()) {
        // An items schema already there wins, and the positions are then dropped. The new items is
        // converted further down like any other child.
        if (!s.contains("items")) s["items"] = json{{"anyOf", *it}};
        s.erase("prefixItems");
    }
    // 3.0 knows a single example, so the first of the list is kept; an empty list just goes.
    if (auto it = s.find("examples"); it != s.end()) {
        if (it->is_array() && !it->empty()) s["example"] = (*it)[0];
        s.erase("examples");
    }
    // 3.0 has no const; an enum of one value accepts the same thing.
    if (auto it = s.find("const"); it != s.end()) {
        s["enum"] = json::array({*it});
        s.erase("const");
    }
    for (const char* k : {"properties"})
        if (auto it = s.find(k); it != s.end() && it->is_object())
            for (auto& [n, p] : it->items()) convSchema(p);
    // additionalProperties may be a boolean, as in the schemas of records; convSchema returns at
    // once for anything but an object.
    for (const char* k : {"items", "additionalProperties", "not"})
        if (auto it = s.find(k); it != s.end()) convSchema(*it);
    for (const char* k : {"allOf", "anyOf", "oneOf"})
        if (auto it = s.find(k); it != s.end() && it->is_array())
            for (auto& p : *it) convSchema(p);
}

// Tells whether s can stand unquoted in YAML and still be read back as the same string.
// "/items/{id}" can; "No" cannot, since YAML 1.1 readers take it for a boolean, nor can "a: b",
// for its colon and blank.
bool plainYAML(const std::string& s) {
    if (s.empty()) return false;
    static const char* kWords[] = {"true", "false", "null", "yes", "no", "on", "off", "y", "n", "~"};
    std::string l = lower(s);
    for (const char* w : kWords)
        if (l == w) return false;
    // A leading digit, sign or dot could make a number of the text. So "404" as a response key and
    // "3.1.0" as a version are quoted and stay strings.
    if (!(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_' || s[0] == '/')) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '/' || c == '{' ||
              c == '}' || c == '+'))
            return false;
    return true;
}

// Recurses once per level of nesting, writing block style throughout except for empty containers.
void emitYAML(YAML::Emitter& e, const json& v) {
    switch (v.type()) {
    case json::value_t::object:
        if (v.empty()) {
            // Block style has no way to write an empty map, so it is written as {}; the empty list
            // below likewise as [].
            e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
            return;
        }
        e << YAML::BeginMap;
        for (const auto& [k, x] : v.items()) {
            e << YAML::Key;
            if (plainYAML(k))
                e << k;
            else
                e << YAML::DoubleQuoted << k;
            e << YAML::Value;
            emitYAML(e, x);
        }
        e << YAML::EndMap;
        return;
    case json::value_t::array:
        if (v.empty()) {
            e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
            return;
        }
        e << YAML::BeginSeq;
        for (const auto& x : v) emitYAML(e, x);
        e << YAML::EndSeq;
        return;
    case json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        if (plainYAML(s))
            e << s;
        else
            e << YAML::DoubleQuoted << s;
        return;
    }
    // Written as a bare word. The string "true" is quoted by plainYAML's rule, so the two stay
    // apart for a reader.
    case json::value_t::boolean: e << (v.get<bool>() ? "true" : "false"); return;
    case json::value_t::number_integer: e << v.get<int64_t>(); return;
    case json::value_t::number_unsigned: e << v.get<uint64_t>(); return;
    case json::value_t::number_float: e << fmtNumber(v.get<double>()); return;
    default: e << YAML::Null; return;
    }
}

}  // namespace

Error NewErrorDetail(std::string message, std::string location, std::optional<json> value) {
    ErrorDetail d;
    // Built before the moves below, which empty message and location. "expected integer" at
    // "query.page" gives the text "expected integer (query.page)".
    d.text = location.empty() ? message : message + " (" + location + ")";
    d.message = std::move(message);
    d.location = std::move(location);
    d.value = std::move(value);
    return MakeError(std::move(d));
}

// Gives the kind of the value and, for a string, its length, but nothing of its content: name
// "token" with the value "abc" gives "(token: 3 characters, not shown)".
json SecretStandIn(std::string_view name, const json& v) {
    std::string what;
    switch (v.type()) {
    case json::value_t::string:
        what = std::to_string(runeCount(v.get_ref<const std::string&>())) + " characters";
        break;
    case json::value_t::object: what = "an object"; break;
    case json::value_t::array: what = "an array"; break;
    case json::value_t::boolean: what = "a boolean"; break;
    case json::value_t::null: what = "null"; break;
    default: what = "a number"; break;
    }
    return "(" + std::string(name) + ": " + what + ", not shown)";
}

void hideSecret(std::vector<Error>& errs, size_t from, const std::string& loc, std::string_view name,
                const json& value) {
    // from is the size errs had before the member was read, so faults found earlier are left as
    // they were.
    for (size_t i = from; i < errs.size(); i++) {
        const auto* d = As<ErrorDetail>(errs[i]);
        // Only faults at exactly loc that quote a value are rebuilt. The message and location are
        // copied into the new error before the assignment lets go of the old one, which d points
        // into.
        if (d && d->location == loc && d->value)
            errs[i] = NewErrorDetail(d->message, d->location, SecretStandIn(name, value));
    }
}

// Counts characters, not bytes: "é" is two bytes and counts once. The loop relies on DecodeRune
// giving a width of at least 1 for any text that is not empty.
int64_t runeCount(std::string_view s) {
    int64_t n = 0;
    while (!s.empty()) {
        auto r = DecodeRune(s);
        s.remove_prefix(static_cast<size_t>(r.width));
        n++;
    }
    return n;
}

// Both length limits are inclusive and counted in characters. The tests do not exclude each other:
// a value too long and outside the enum gives two errors.
void checkString(std::string_view v, const FieldOpts& o, const std::string& loc, std::vector<Error>& errs) {
    // The text is walked only when a length limit is set.
    int64_t n = (o.minLength || o.maxLength) ? runeCount(v) : 0;
    if (o.minLength && n < *o.minLength)
        errs.push_back(NewErrorDetail(fmt::format("expected length >= {}", *o.minLength), loc, std::string(v)));
    if (o.maxLength && n > *o.maxLength)
        errs.push_back(NewErrorDetail(fmt::format("expected length <= {}", *o.maxLength), loc, std::string(v)));
    // An empty list means that no enum was declared, not that no value is allowed.
    if (!o.enumValues.empty()) {
        bool found = false;
        for (const auto& e : o.enumValues) found = found || e == v;
        if (!found) {
            std::string all;
            for (const auto& e : o.enumValues) all += (all.empty() ? "" : ", ") + e;
            errs.push_back(NewErrorDetail("expected value to be one of \"" + all + "\"", loc, std::string(v)));
        }
    }
}

// Both limits are inclusive. A NaN would pass both comparisons; for parameters parseFloat has
// already refused it.
void checkNumber(double v, const FieldOpts& o, const std::string& loc, std::vector<Error>& errs) {
    if (o.minimum && v < *o.minimum)
        errs.push_back(NewErrorDetail("expected number >= " + fmtNumber(*o.minimum), loc, v));
    if (o.maximum && v > *o.maximum)
        errs.push_back(NewErrorDetail("expected number <= " + fmtNumber(*o.maximum), loc, v));
}

// The whole text has to be a decimal integer. out counts only on success: for "12x" it already
// holds 12 when the error is returned.
Error parseInt(std::string_view s, int64_t& out) {
    std::string_view d = s;
    // std::from_chars takes a minus sign but no plus, so "+5" is parsed as "5". A lone "+" leaves
    // nothing and is refused below.
    if (!d.empty() && d.front() == '+') d.remove_prefix(1);
    if (d.empty()) return New("expected integer");
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
    if (ec == std::errc::result_out_of_range) return New("integer out of range");
    if (ec != std::errc() || p != d.data() + d.size()) return New("expected integer");
    return {};
}

// Unlike parseInt this strips no plus sign, so "+1.5" is refused.
Error parseFloat(std::string_view s, double& out) {
    if (s.empty()) return New("expected number");
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc::result_out_of_range) return New("number out of range");
    if (ec != std::errc() || p != s.data() + s.size()) return New("expected number");
    // std::from_chars reads "inf" and "nan" as numbers, and JSON has no way to write either.
    if (!std::isfinite(out)) return New("expected a finite number");
    return {};
}

// Accepts just the listed spellings, so "yes" or "tRUE" is an error. The comma expressions set out
// and then return an empty Error, which means success.
Error parseBool(std::string_view s, bool& out) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t) return out = true, Error();
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f) return out = false, Error();
    return New("expected boolean");
}

// Adds the declared options to s as JSON Schema keywords, in place; an option that was not set
// leaves s as it is.
void constrain(json& s, const FieldOpts& o) {
    if (!o.doc.empty()) s["description"] = o.doc;
    // Limits are held as double but whole ones are written as integers, 1 and not 1.0. A whole
    // limit has to fit in int64_t for the cast.
    if (o.minimum) s["minimum"] = *o.minimum == std::floor(*o.minimum) ? json(int64_t(*o.minimum)) : json(*o.minimum);
    if (o.maximum) s["maximum"] = *o.maximum == std::floor(*o.maximum) ? json(int64_t(*o.maximum)) : json(*o.maximum);
    if (o.minLength) s["minLength"] = *o.minLength;
    if (o.maxLength) s["maxLength"] = *o.maxLength;
    if (o.minItems) s["minItems"] = *o.minItems;
    if (o.maxItems) s["maxItems"] = *o.maxItems;
    if (!o.enumValues.empty()) s["enum"] = o.enumValues;
    if (o.defaultValue) s["default"] = *o.defaultValue;
    // 3.1 takes a list of examples; convSchema turns it back into a single example for 3.0.
    if (o.example) s["examples"] = json::array({*o.example});
    if (o.secret) s["writeOnly"] = true;
    // Has to come last: for a reference, everything written so far moves into the first branch of
    // an anyOf. A plain type "string" becomes ["string", "null"]; a type that is a list already is
    // left alone.
    if (o.nullable) {
        if (auto it = s.find("type"); it != s.end() && it->is_string()) {
            s["type"] = json::array({*it, "null"});
        } else if (s.contains("$ref")) {
            json ref = s;
            s = json{{"anyOf", json::array({ref, json{{"type", "null"}}})}};
        }
    }
}

// Recurses once per level of nesting. Values from request bodies are held to 64 levels, since
// DecodeJSON refuses deeper ones unparsed.
void writeJSON(JsonWriter& w, const json& v) {
    switch (v.type()) {
    case json::value_t::object:
        w.BeginObject();
        for (const auto& [k, x] : v.items()) {
            w.Key(k);
            writeJSON(w, x);
        }
        w.EndObject();
        return;
    case json::value_t::array:
        w.BeginArray();
        for (const auto& x : v) writeJSON(w, x);
        w.EndArray();
        return;
    case json::value_t::string: w.String(v.get_ref<const std::string&>()); return;
    case json::value_t::boolean: w.Bool(v.get<bool>()); return;
    case json::value_t::number_integer: w.Int(v.get<int64_t>()); return;
    case json::value_t::number_unsigned: w.Uint(v.get<uint64_t>()); return;
    case json::value_t::number_float: w.Double(v.get<double>()); return;
    default: w.Null(); return;
    }
}

json fieldSchema(const FieldInfo& f, Schemas& s) {
    json sc = f.schema(s);
    FieldOpts o = f.opts;
    // The description is held back from constrain and set at the end, so that for a nullable
    // reference it stands beside the anyOf and not inside its first branch.
    std::string doc = std::move(o.doc);
    o.doc.clear();
    constrain(sc, o);
    if (!doc.empty()) sc["description"] = doc;
    return sc;
}

// The first schema registered under a name stays: for a name already there make is not called, so
// two records that share a name share the first one's schema.
json Schemas::Ref(const std::string& name, const std::function<json(Schemas&)>& make) {
    if (!schemas_.contains(name)) {
        schemas_[name] = json::object();  // a record that refers to itself stops here
        json s = make(*this);
        schemas_[name] = std::move(s);
    }
    return json{{"$ref", "#/components/schemas/" + name}};
}

// The pointer leads into schemas_, so it is good only until that changes; null when the name is
// not registered.
const json* Schemas::Find(const std::string& name) const {
    auto it = schemas_.find(name);
    return it == schemas_.end() ? nullptr : &*it;
}

void SetErrorConstructor(ErrorConstructor c) {
    auto& g = global();
    MutexLock l(&g.mu);
    g.ctor = std::move(c);
}

// API::add fetches the schema while it adds an operation, so a later call shows only in the
// operations added after it.
void SetErrorSchema(std::function<json(Schemas&)> s) {
    auto& g = global();
    MutexLock l(&g.mu);
    g.schema = std::move(s);
}

std::function<json(Schemas&)> ErrorSchema() {
    auto& g = global();
    MutexLock l(&g.mu);
    if (g.schema) return g.schema;
    // With no schema set, error answers are documented as an object with no further detail.
    return [](Schemas&) { return json{{"type", "object"}}; };
}

Error NewError(int status, std::string message, std::vector<Error> errs) {
    // The constructor is copied under the lock and called outside it, so it may be slow or come
    // back here itself.
    ErrorConstructor c;
    {
        auto& g = global();
        MutexLock l(&g.mu);
        c = g.ctor;
    }
    if (c) return c(status, std::move(message), std::move(errs));
    return MakeError(MakeProblem(status, std::move(message), errs));
}

namespace {

// The first n characters of UTF-8 text (all of it when shorter).
std::string_view firstRunes(std::string_view s, size_t n) {
    // A byte offset that moves by whole characters, so the cut never falls inside a multi-byte
    // one.
    size_t at = 0;
    for (size_t i = 0; i < n && at < s.size(); i++) at += static_cast<size_t>(DecodeRune(s.substr(at)).width);
    return s.substr(0, at);
}

// Takes the length of the whole text, not of what was cut off: 300 gives "… (300 characters)".
std::string cutMark(int64_t runes) { return "… (" + std::to_string(runes) + " characters)"; }

// The length of the escape at the start of s (it begins with a backslash),
// as %q writes them.
size_t escapeLength(std::string_view s) {
    // Each result is capped by the bytes left, so an escape broken off at the end of the text does
    // not lead past it.
    if (s.size() < 2) return s.size();
    switch (s[1]) {
    case 'x': return std::min<size_t>(4, s.size());
    case 'u': return std::min<size_t>(6, s.size());
    case 'U': return std::min<size_t>(10, s.size());
    // An octal escape such as \101 is four bytes long, a short one such as \n or \" two.
    default: return s[1] >= '0' && s[1] <= '7' ? std::min<size_t>(4, s.size()) : 2;
    }
}

// Measured in characters: with keep = 256, a text of 300 gives its first 256 and then "… (300
// characters)", while one of 256 comes back whole.
std::string cutAt(std::string_view s, size_t keep) {
    int64_t n = runeCount(s);
    if (n <= int64_t(keep)) return std::string(s);
    return std::string(firstRunes(s, keep)) + cutMark(n);
}

}  // namespace

std::string CutText(std::string_view s) { return cutAt(s, kMaxEcho); }

json CutValue(const json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // A shortcut by bytes: a character takes at least one, so a text of at most kMaxEcho bytes
        // cannot be too long. CutText counts properly for the rest.
        return s.size() <= kMaxEcho ? v : json(CutText(s));
    }
    // Numbers, booleans and null are short whatever was sent.
    if (!v.is_array() && !v.is_object()) return v;
    JsonWriter w;
    writeJSON(w, v);
    std::string text = w.Take();
    return text.size() <= kMaxEcho ? v : json(CutText(text));
}

// Copies the message piece by piece: the text up to an opening quote, then the quoted value, whole
// or cut. i marks the first byte not yet copied.
std::string CutMessage(std::string_view m) {
    std::string out;
    size_t i = 0;
    while (i < m.size()) {
        size_t open = m.find('"', i);
        if (open == std::string_view::npos) break;
        out.append(m.substr(i, open + 1 - i));
        // The quoted text, escapes kept whole, up to its closing quote.
        size_t j = open + 1, kept = std::string_view::npos;
        int64_t runes = 0;
        while (j < m.size() && m[j] != '"') {
            // Marks the byte where character 257 begins, which is where a cut would fall. With
            // exactly 256 characters the loop ends first and kept stays unset.
            if (runes == int64_t(kMaxEcho)) kept = j;
            // An escape counts as one character and is stepped over whole, so \" does not end the
            // value and a cut never splits an escape.
            size_t step = m[j] == '\\' ? escapeLength(m.substr(j)) : size_t(DecodeRune(m.substr(j)).width);
            // At least one byte each round, so that the loop is sure to end.
            j += std::max<size_t>(step, 1);
            runes++;
        }
        if (kept != std::string_view::npos && runes > int64_t(kMaxEcho)) {
            out.append(m.substr(open + 1, kept - open - 1));
            // The closing quote goes between the ellipsis and the count, so that the count reads
            // as a remark and not as part of the value: "abc…" (300 characters).
            out.append("…\"");
            // cutMark begins with the ellipsis just written, so its bytes are skipped here.
            out.append(cutMark(runes).substr(std::string_view("…").size()));
        } else {
            // Takes the closing quote along; the minimum covers a value whose quote is never
            // closed.
            out.append(m.substr(open + 1, std::min(j + 1, m.size()) - open - 1));
        }
        i = j + 1;
    }
    // After an unclosed quote i is past the end, where substr would throw.
    if (i < m.size()) out.append(m.substr(i));
    // Four times kMaxEcho is 1,024 characters, for messages with many quoted values or much text
    // outside quotes.
    return cutAt(out, 4 * kMaxEcho);
}

Problem MakeProblem(int status, std::string message, const std::vector<Error>& errs) {
    Problem p;
    p.StatusCode = status;
    p.Title = std::string(httpclient::StatusReason(status));
    p.Detail = CutMessage(message);
    // The text of the error as seen by the program: the detail, or the standard title when there
    // is none.
    p.text = p.Detail.empty() ? p.Title : p.Detail;
    size_t faults = 0;
    for (const auto& e : errs) {
        // Empty entries are neither listed nor counted.
        if (!e) continue;
        // Counting goes on past the limit for the closing entry: 40 faults give 32 entries and
        // then "and 8 more errors not listed".
        if (++faults > kMaxErrors) continue;
        if (auto* d = As<ErrorDetail>(e)) {
            std::optional<json> value;
            if (d->value) value = CutValue(*d->value);
            p.Errors.push_back(ProblemDetail{CutMessage(d->message), CutText(d->location), std::move(value)});
        } else {
            p.Errors.push_back(ProblemDetail{CutMessage(e.message()), "", std::nullopt});
        }
        // The cause is kept as it came, uncut, and only for the faults that are listed.
        p.causes.push_back(e);
    }
    // A body of many faults would be answered with more than it sent.
    if (faults > kMaxErrors)
        p.Errors.push_back(ProblemDetail{fmt::format("and {} more errors not listed", faults - kMaxErrors), "", {}});
    return p;
}

std::string Problem::ContentType(std::string_view negotiated) const {
    return negotiated == "application/json" ? "application/problem+json" : std::string(negotiated);
}

// Title and status are written even when empty or 0; the other members are left out when empty.
void Problem::WriteJSON(JsonWriter& w) const {
    w.BeginObject();
    if (!Type.empty()) w.Key("type").String(Type);
    w.Key("title").String(Title).Key("status").Int(StatusCode);
    if (!Detail.empty()) w.Key("detail").String(Detail);
    if (!Instance.empty()) w.Key("instance").String(Instance);
    if (!Errors.empty()) {
        w.Key("errors").BeginArray();
        for (const auto& e : Errors) {
            w.BeginObject().Key("message").String(e.Message);
            if (!e.Location.empty()) w.Key("location").String(e.Location);
            // A missing value, null and "" are left out, while 0, false and [] are written.
            if (e.Value && !e.Value->is_null() &&
                !(e.Value->is_string() && e.Value->get_ref<const std::string&>().empty())) {
                w.Key("value");
                writeJSON(w, *e.Value);
            }
            w.EndObject();
        }
        w.EndArray();
    }
    // Called before the object is closed, so that what a derived problem adds becomes a member of
    // the same object.
    WriteExtra(w);
    w.EndObject();
}

void WriteError(httpserver::Response& w, const Error& err) {
    // se points into the error that e holds, so e has to live until the answer is written.
    Error e = err;
    const StatusError* se = As<StatusError>(e);
    if (!se) {
        // A constructor given to SetErrorConstructor has to return a StatusError, because se is
        // used below without another test.
        e = NewError(500, "unexpected error occurred", {err});
        se = As<StatusError>(e);
    }
    JsonWriter jw;
    se->WriteJSON(jw);
    w.Status = se->Status();
    w.Header.Set("Content-Type", se->ContentType("application/json"));
    // 0 means that no retry time is known, and no header is sent.
    if (int s = se->RetryAfter(); s > 0) w.Header.Set("Retry-After", std::to_string(s));
    w.Body = jw.Take();
    w.Body.push_back('\n');
}

// After a query that does not parse, the list is empty and one error is added. bindInput still
// goes on, so required query parameters are then reported as missing too.
std::vector<std::pair<std::string, std::string>> queryOf(httpserver::Request& req, std::vector<Error>& errs) {
    auto q = httpserver::ParseQuery(req.RawQuery);
    if (!q) {
        errs.push_back(NewErrorDetail("invalid query string: " + q.error().message(), "query", req.RawQuery));
        return {};
    }
    return std::move(*q);
}

// The handlers registered here hold this, so the API has to outlive the router's use of them.
API::API(httpserver::Router* r, Config c) : router_(r), cfg_(std::move(c)) {
    doc_ = json{{"openapi", "3.1.0"},
                {"info", {{"title", cfg_.Title}, {"version", cfg_.Version}}},
                {"paths", json::object()}};
    if (!cfg_.Description.empty()) doc_["info"]["description"] = cfg_.Description;
    // Without a router the API only builds its document.
    if (!router_) return;
    // Makes the handler for one pairing of version and format. The document is put together anew
    // for each request.
    auto serveDoc = [this](bool v30, bool yaml) {
        return [this, v30, yaml](httpserver::Request&, httpserver::Response& w) {
            json d = v30 ? Document30() : Document();
            if (yaml) {
                auto y = ToYAML(d);
                if (!y) return WriteError(w, NewError(500, "unexpected error occurred", {y.error()}));
                w.Header.Set("Content-Type", "application/openapi+yaml");
                w.Body = std::move(*y);
            } else {
                w.Header.Set("Content-Type", "application/openapi+json");
                w.Body = ToJSONText(d);
            }
        };
    };
    // The documents come from memory: they never wait behind handlers that do.
    const httpserver::RouteOptions fromMemory{.Reserved = true};
    // With the default "/openapi" the paths are /openapi.json, /openapi.yaml, /openapi-3.0.json
    // and /openapi-3.0.yaml; an empty path turns all four off.
    if (!cfg_.OpenAPIPath.empty()) {
        router_->Handle("GET " + cfg_.OpenAPIPath + ".json", serveDoc(false, false), fromMemory);
        router_->Handle("GET " + cfg_.OpenAPIPath + ".yaml", serveDoc(false, true), fromMemory);
        router_->Handle("GET " + cfg_.OpenAPIPath + "-3.0.json", serveDoc(true, false), fromMemory);
        router_->Handle("GET " + cfg_.OpenAPIPath + "-3.0.yaml", serveDoc(true, true), fromMemory);
    }
    if (!cfg_.SchemasPath.empty()) {
        router_->Handle(
            "GET " + cfg_.SchemasPath + "/{schema}",
            [this](httpserver::Request& q, httpserver::Response& w) {
                std::string name = q.PathValue("schema");
                // The suffix is optional: "Meta" and "Meta.json" find the same schema.
                if (name.ends_with(".json")) name.resize(name.size() - 5);
                const json* s = schemas_.Find(name);
                if (!s) return WriteError(w, NewError(404, "schema " + Quote(name) + " not found"));
                w.Header.Set("Content-Type", "application/schema+json");
                w.Body = ToJSONText(*s);
            },
            fromMemory);
    }
}

// The schemas are joined in only here, because schemas_ grows with each operation added. No lock
// guards doc_ or schemas_, so operations have to be added before requests are served.
json API::Document() const {
    json d = doc_;
    d["components"] = json{{"schemas", schemas_.All()}};
    return d;
}

json API::Document30() const { return ConvertTo30(Document()); }

// Each middleware gets a next that runs the rest of the chain from i + 1: with A and B, A's next
// runs B, whose next runs last. A middleware that does not call next ends the request there.
void API::runMiddleware(OpContext& c, const std::function<void(OpContext&)>& last, size_t i) const {
    if (i >= middleware_.size()) return last(c);
    // next refers to locals of this call, so it must be called before the middleware returns, not
    // stored.
    middleware_[i](c, [&](OpContext& next) { runMiddleware(next, last, i + 1); });
}

// Writes the operation into doc_ first and then registers its route. okSchema is null for an
// operation with a raw answer.
void API::add(const Operation& op, json params, std::optional<json> body, bool bodyRequired, json okSchema,
              std::function<void(OpContext&, httpserver::Response&)> run) {
    json o = json::object();
    o["operationId"] = op.OperationID;
    if (!op.Summary.empty()) o["summary"] = op.Summary;
    if (!op.Description.empty()) o["description"] = op.Description;
    if (!op.Tags.empty()) o["tags"] = op.Tags;
    if (!params.empty()) o["parameters"] = std::move(params);
    bool write = isWrite(op.Method);
    if (body) {
        o["requestBody"] = json{{"required", bodyRequired}, {"content", {{"application/json", {{"schema", *body}}}}}};
    }
    json responses = json::object();
    int status = op.DefaultStatus ? op.DefaultStatus : 200;
    // A response object needs a description, so a status without a standard reason gets its
    // number.
    auto reason = [](int s) {
        std::string r(httpclient::StatusReason(s));
        return r.empty() ? std::to_string(s) : r;
    };
    bool explicitOK = false;
    for (const auto& r : op.Responses) {
        json rd{{"description", r.Description}};
        if (!r.ContentType.empty()) rd["content"] = json{{r.ContentType, {{"schema", r.Schema}}}};
        responses[std::to_string(r.Status)] = rd;
        // A response declared for the success status takes the place of the derived one.
        explicitOK = explicitOK || r.Status == status;
    }
    if (!explicitOK) {
        json rd{{"description", reason(status)}};
        // A 204 has no body, and for a raw answer there is no schema to show.
        if (!okSchema.is_null() && status != 204) rd["content"] = json{{"application/json", {{"schema", okSchema}}}};
        responses[std::to_string(status)] = rd;
    }
    // A copy, to which the framework's own statuses are added before it is sorted.
    std::vector<int> errs = op.Errors;
    // Writes need application/json, so that no cross-site form can make one.
    if (write) errs.push_back(415);
    // The server's own answers before the handler runs: a body too large,
    // not received in time, in a transfer coding it does not implement, or
    // without room among the bodies in flight; no handler thread in time.
    if (body) errs.insert(errs.end(), {408, 413, 501, 503});
    // Inline and separate operations do not wait for a main handler thread, so the limit does not
    // apply to them.
    const Duration queueLimit = op.Inline || op.Separate ? Duration(0) : cfg_.QueueLimit;
    if (queueLimit > Duration(0)) errs.push_back(503);
    // std::unique drops only neighbours, so the sort has to come first. A POST with a body, a
    // queue limit and a declared 404 gathers 404, 415, 408, 413, 501, 503, 503 and ends as 404,
    // 408, 413, 415, 501, 503.
    std::sort(errs.begin(), errs.end());
    errs.erase(std::unique(errs.begin(), errs.end()), errs.end());
    auto errSchema = ErrorSchema();
    for (int e : errs) {
        std::string key = std::to_string(e);
        // A response the operation describes itself is not overwritten.
        if (responses.contains(key)) continue;
        responses[key] = json{{"description", reason(e)},
                              {"content", {{"application/problem+json", {{"schema", errSchema(schemas_)}}}}}};
    }
    o["responses"] = std::move(responses);
    // Hooks see the finished operation and may still change it, as it is stored only afterwards.
    for (const auto& hook : cfg_.OnAddOperation) hook(schemas_, o);
    // OpenAPI names methods in lower case. Adding the same path and method again replaces the
    // entry.
    doc_["paths"][op.Path][lower(op.Method)] = std::move(o);

    if (!router_) return;
    router_->Handle(
        op.Method + " " + op.Path,
        [this, write, run = std::move(run)](httpserver::Request& req, httpserver::Response& w) {
            OpContext c{req.Ctx, req, {}};
            runMiddleware(c, [&](OpContext& cc) {
                // Checked inside the chain, so a middleware that answers by itself does so before
                // any 415.
                if (write) {
                    std::string ct = req.Header.Get("Content-Type");
                    // Parameters, blanks and case do not count: "Application/JSON ; charset=utf-8"
                    // is cut at the semicolon, trimmed and lowered to "application/json".
                    std::string media = lower(std::string(trim(std::string_view(ct).substr(0, ct.find(';')))));
                    if (media != "application/json")
                        return WriteError(w, NewError(415, "Content-Type must be application/json"));
                }
                run(cc, w);
            });
        },
        httpserver::RouteOptions{
            .BodyLimit = op.MaxBodyBytes, .Inline = op.Inline, .Separate = op.Separate, .QueueLimit = queueLimit});
}

namespace {

// Bodies at least this large give their memory back when decoded.
constexpr size_t kTrimAfter = size_t(256) << 10;

// The sums over all leases now held, shared by the whole process.
struct decoding {
    Mutex mu;
    Notifier changed;  // told when bytes falls
    size_t bytes GUARDED_BY(mu) = 0;
    size_t large GUARDED_BY(mu) = 0;  // of which bodies of kTrimAfter or more
};
decoding& decoder() {
    static decoding d;
    return d;
}

}  // namespace

// Testing for room and taking it are one step under mu, so two requests cannot both claim the same
// free bytes.
Result<DecodeLease> AcquireDecode(const Context& ctx, size_t bytes) {
    auto& d = decoder();
    int idx = Select({ctx.Done(), Case{&d.changed, [&] {
                                           MutexLock l(&d.mu);
                                           // The test for 0 lets a body larger than the whole
                                           // budget through once it is alone. With 3 MiB of the 4
                                           // taken, a 2 MiB body waits; a 6 MiB one waits until
                                           // nothing else is held.
                                           if (d.bytes != 0 && d.bytes + bytes > kDecodeBudget) return false;
                                           d.bytes += bytes;
                                           if (bytes >= kTrimAfter) d.large += bytes;
                                           return true;
                                       }}});
    if (idx == 0) return ctx.Err() ? ctx.Err() : ErrCanceled;
    DecodeLease l;
    // Set only once the room is taken, so the destructor gives back exactly that. Moving the lease
    // out leaves 0 behind, and nothing is given back twice.
    l.bytes_ = bytes;
    return l;
}

DecodeLease::~DecodeLease() {
    // A default or moved-from lease holds nothing.
    if (bytes_ == 0) return;
    auto& d = decoder();
    bool trim = false;
    {
        MutexLock l(&d.mu);
        d.bytes -= bytes_;
        if (bytes_ >= kTrimAfter) {
            d.large -= bytes_;
            // Handed back at once: each handler thread allocates from an
            // arena of its own, which keeps what it freed, so that decodes
            // taking turns on many threads would each leave theirs behind.
            trim = true;
        }
    }
    // Told after mu is released, since a waiter has to take mu to test for room again.
    d.changed.Notify();
    if (trim) malloc_trim(0);
}

// One pass without recursion that looks only at strings, brackets and commas. Malformed text may
// pass here; the parser refuses it afterwards.
std::string JSONTooCostly(std::string_view text) {
    constexpr int kMaxDepth = 64;
    constexpr int kMaxMembers = 1000;
    // Per open level: members seen so far, -1 for an array.
    std::array<int, kMaxDepth + 1> members{};
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        // Brackets and commas inside strings do not count. escaped skips the character after a
        // backslash, so \" does not end the string.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return "nested deeper than " + std::to_string(kMaxDepth) + " levels";
            // An object starts at 1 because commas stand between members: 1,000 members have 999
            // commas and pass, and one more comma makes 1,001 and is refused. In an array the -1
            // keeps commas from being counted.
            members[size_t(depth)] = c == '{' ? 1 : -1;
        } else if (c == ']' || c == '}') {
            // Held at 0 so that stray closing brackets cannot make the index negative.
            depth = std::max(depth - 1, 0);
        } else if (c == ',' && depth > 0 && members[size_t(depth)] > 0 && ++members[size_t(depth)] > kMaxMembers) {
            return "an object of more than " + std::to_string(kMaxMembers) + " members";
        }
    }
    return "";
}

Result<json> DecodeJSON(std::string_view text) {
    // Has to come before the parse, whose cost it is there to prevent.
    if (std::string costly = JSONTooCostly(text); !costly.empty()) return New("invalid JSON: " + costly);
    // The parser takes a NUL byte for the end of its input and would leave
    // whatever follows one unread; no JSON text holds one, not even in a
    // string.
    if (size_t nul = text.find('\0'); nul != std::string_view::npos)
        return New(fmt::format("invalid JSON: a NUL byte at offset {}", nul));
    // The last argument turns exceptions off: a text that does not parse gives a discarded value,
    // tested next.
    json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return New("invalid JSON");
    return j;
}

std::string ToJSONText(const json& doc) {
    JsonWriter w("  ");
    writeJSON(w, doc);
    return w.Take();
}

// Failure comes in two ways and both end as an Error: the emitter records its own faults, which
// good() shows, and whatever is thrown is caught.
Result<std::string> ToYAML(const json& doc) {
    try {
        YAML::Emitter e;
        e.SetIndent(2);
        emitYAML(e, doc);
        if (!e.good()) return Errorf("yaml: {}", e.GetLastError());
        // Copies the text, which belongs to the emitter and goes with it.
        std::string out = e.c_str();
        out.push_back('\n');
        return out;
    } catch (const std::exception& ex) {
        return Errorf("yaml: {}", ex.what());
    }
}

json ConvertTo30(const json& doc) {
    json d = doc;
    d["openapi"] = "3.0.3";
    d.erase("jsonSchemaDialect");
    d.erase("webhooks");
    convAll(d);
    return d;
}

}  // namespace orvo::httpapi
