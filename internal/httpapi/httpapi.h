// Typed operations over the router: each operation takes an input record
// (its parameters and body) and answers an output record or an error. The
// records describe their fields once; from that the framework derives the
// OpenAPI schemas, validates every request before the handler runs, and
// writes the answer.
//
//   struct ListInput {
//       int64_t Page = 1;
//       static void Describe(httpapi::Fields<ListInput>& f) {
//           f.Query("page", &ListInput::Page).Minimum(1).Default(1).Doc("1-based page number.");
//       }
//   };
//   struct Meta {
//       static constexpr const char* kSchemaName = "Meta";
//       std::string Version;
//       static void Describe(httpapi::Fields<Meta>& f) { f.Field("version", &Meta::Version); }
//   };
//   httpapi::Register<ListInput, Meta>(api, {.Method = "GET", .Path = "/x", .OperationID = "x"},
//       [](httpapi::OpContext& c, ListInput& in) -> Result<Meta> { ... });
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "httpapi/types.h"
#include "httpserver/router.h"
#include "httpserver/server.h"

namespace orvo::httpapi {

// Named schemas of one document: components/schemas.
class Schemas {
public:
    // {"$ref": "#/components/schemas/<name>"}, registering the schema that
    // make() gives on first use.
    json Ref(const std::string& name, const std::function<json(Schemas&)>& make);
    const json& All() const { return schemas_; }
    const json* Find(const std::string& name) const;

private:
    json schemas_ = json::object();
};

enum class Where { Body, Query, Path };

struct FieldInfo {
    std::string name;
    Where in = Where::Body;
    FieldOpts opts;
    bool optionalType = false;  // a std::optional: absent is allowed
    std::function<json(Schemas&)> schema;
    std::function<void(JsonWriter&, const void*)> write;
    std::function<bool(const void*)> empty;
    std::function<Error(const json&, void*)> read;
    // Reads a body member at loc, one error per fault found: a record's
    // own members each under their own location.
    std::function<void(const json&, void*, const std::string& loc, std::vector<Error>&)> readAt;
    // What a problem may quote of a value sent for the member (see
    // RecordInfo::redacted), and whether it can hold a secret at all.
    std::function<json(const json&)> redact;
    std::function<bool()> holdsSecret;
    std::function<Error(std::string_view, void*)> parse;
    std::function<void(const void*, const FieldOpts&, const std::string&, std::vector<Error>&)> check;
};

template <class V>
struct redactor;
template <class V>
void readValueAt(const json& j, V& v, std::string_view name, const std::string& loc, std::vector<Error>& errs);
// Replaces the values that errs[from:] quote at loc by the stand-in of
// value (the secret member name sent).
void hideSecret(std::vector<Error>& errs, size_t from, const std::string& loc, std::string_view name,
                const json& value);

// The fluent setters of one declared field.
class FieldRef {
public:
    explicit FieldRef(FieldInfo& f) : f_(f) {}
    FieldRef& Doc(std::string d) {
        return set([&] { f_.opts.doc = std::move(d); });
    }
    FieldRef& Example(json e) {
        return set([&] { f_.opts.example = std::move(e); });
    }
    FieldRef& Minimum(double v) {
        return set([&] { f_.opts.minimum = v; });
    }
    FieldRef& Maximum(double v) {
        return set([&] { f_.opts.maximum = v; });
    }
    FieldRef& MinLength(int64_t v) {
        return set([&] { f_.opts.minLength = v; });
    }
    FieldRef& MaxLength(int64_t v) {
        return set([&] { f_.opts.maxLength = v; });
    }
    FieldRef& MinItems(int64_t v) {
        return set([&] { f_.opts.minItems = v; });
    }
    FieldRef& MaxItems(int64_t v) {
        return set([&] { f_.opts.maxItems = v; });
    }
    FieldRef& Enum(std::vector<std::string> v) {
        return set([&] { f_.opts.enumValues = std::move(v); });
    }
    FieldRef& Default(json v) {
        return set([&] { f_.opts.defaultValue = std::move(v); });
    }
    FieldRef& Nullable() {
        return set([&] { f_.opts.nullable = true; });
    }
    FieldRef& Required() {
        return set([&] { f_.opts.required = true; });
    }
    FieldRef& OmitEmpty() {
        return set([&] { f_.opts.omitempty = true; });
    }
    // A secret that clients write and nothing answers: no problem or log
    // quotes it (see SecretStandIn); the schema says writeOnly.
    FieldRef& Secret() {
        return set([&] { f_.opts.secret = true; });
    }

private:
    template <class F>
    FieldRef& set(F f) {
        f();
        return *this;
    }
    FieldInfo& f_;
};

template <class T>
struct RecordInfo;

template <class T>
class Fields {
public:
    explicit Fields(std::vector<FieldInfo>& out) : out_(out) {}

    // A member of a body or an answer, under its JSON name.
    template <class V>
    FieldRef Field(std::string name, V T::*m) {
        return add(std::move(name), Where::Body, m);
    }
    template <class V>
    FieldRef Query(std::string name, V T::*m) {
        return add(std::move(name), Where::Query, m);
    }
    template <class V>
    FieldRef Path(std::string name, V T::*m) {
        auto r = add(std::move(name), Where::Path, m);
        r.Required();
        return r;
    }
    // The request body, a record.
    template <class B>
    void Body(B T::*m, bool required = true) {
        bodySet = true;
        bodyRequired = required;
        bodySchema = [](Schemas& s) { return jsontype<B>::schema(s); };
        bodyRead = [m](const json& j, void* rec, std::vector<Error>& errs) {
            RecordInfo<B>::Get().readInto(j, &(static_cast<T*>(rec)->*m), "body", "body", errs);
        };
    }

    bool bodySet = false;
    bool bodyRequired = false;
    std::function<json(Schemas&)> bodySchema;
    std::function<void(const json&, void*, std::vector<Error>&)> bodyRead;

private:
    template <class V>
    FieldRef add(std::string name, Where in, V T::*m) {
        FieldInfo f;
        f.name = std::move(name);
        f.in = in;
        using J = jsontype<V>;
        f.optionalType = requires(V v) { v.has_value(); };
        f.schema = [](Schemas& s) { return J::schema(s); };
        f.write = [m](JsonWriter& w, const void* r) { J::write(w, static_cast<const T*>(r)->*m); };
        f.empty = [m](const void* r) { return J::empty(static_cast<const T*>(r)->*m); };
        f.read = [m](const json& j, void* r) { return J::read(j, static_cast<T*>(r)->*m); };
        f.readAt = [m, name = f.name](const json& j, void* r, const std::string& loc, std::vector<Error>& errs) {
            readValueAt<V>(j, static_cast<T*>(r)->*m, name, loc, errs);
        };
        f.redact = [name = f.name](const json& v) { return redactor<V>::of(name, v); };
        f.holdsSecret = [] { return redactor<V>::holds(); };
        f.parse = [m](std::string_view s, void* r) { return J::parse(s, static_cast<T*>(r)->*m); };
        f.check = [m](const void* r, const FieldOpts& o, const std::string& loc, std::vector<Error>& errs) {
            J::check(static_cast<const T*>(r)->*m, o, loc, errs);
        };
        out_.push_back(std::move(f));
        return FieldRef(out_.back());
    }
    std::vector<FieldInfo>& out_;
};

// A field's schema with its constraints and documentation.
json fieldSchema(const FieldInfo& f, Schemas& s);

// What a record's Describe declared, gathered once per type.
template <class T>
struct RecordInfo {
    std::vector<FieldInfo> fields;
    bool bodySet = false, bodyRequired = false;
    std::function<json(Schemas&)> bodySchema;
    std::function<void(const json&, void*, std::vector<Error>&)> bodyRead;

    static const RecordInfo& Get() {
        static const RecordInfo info = [] {
            RecordInfo r;
            Fields<T> f(r.fields);
            T::Describe(f);
            r.bodySet = f.bodySet;
            r.bodyRequired = f.bodyRequired;
            r.bodySchema = f.bodySchema;
            r.bodyRead = f.bodyRead;
            return r;
        }();
        return info;
    }

    // As in answers: a field is present unless it is omitted when empty.
    bool required(const FieldInfo& f) const { return f.opts.required || !f.opts.omitempty; }

    json schema(Schemas& s) const {
        json props = json::object();
        json req = json::array();
        for (const auto& f : fields) {
            if (f.in != Where::Body) continue;
            props[f.name] = fieldSchema(f, s);
            if (required(f)) req.push_back(f.name);
        }
        json out{{"type", "object"}, {"additionalProperties", false}, {"properties", props}};
        if (!req.empty()) out["required"] = req;
        return out;
    }

    void write(JsonWriter& w, const T& v) const {
        w.BeginObject();
        for (const auto& f : fields) {
            if (f.in != Where::Body) continue;
            if (f.opts.omitempty && f.empty(&v)) continue;
            w.Key(f.name);
            f.write(w, &v);
        }
        w.EndObject();
    }

    const FieldInfo* member(std::string_view name) const {
        for (const auto& f : fields)
            if (f.in == Where::Body && f.name == name) return &f;
        return nullptr;
    }

    // Whether a value of this record can hold a secret: a member marked
    // secret, or a record member that holds one.
    bool holdsSecret() const {
        for (const auto& f : fields)
            if (f.in == Where::Body && (f.opts.secret || f.holdsSecret())) return true;
        return false;
    }

    // v as a problem may quote it when v was sent for this record (name:
    // the member it was sent as): in a record that holds secrets, each
    // secret member and each member it does not know (a misspelt secret
    // is still a secret) is shown by its stand-in, and what is not an
    // object at all by its own.
    json redacted(std::string_view name, const json& v) const {
        if (!holdsSecret()) return v;
        if (!v.is_object()) return SecretStandIn(name, v);
        json out = json::object();
        for (const auto& [k, e] : v.items()) {
            const FieldInfo* f = member(k);
            out[k] = !f || f->opts.secret ? SecretStandIn(k, e) : f->redact(e);
        }
        return out;
    }

    // Reads an object into v, one error per fault under loc (name: the
    // member it was sent as).
    void readInto(const json& j, T* v, std::string_view name, const std::string& loc, std::vector<Error>& errs) const {
        if (!j.is_object()) {
            errs.push_back(NewErrorDetail("expected object", loc, redacted(name, j)));
            return;
        }
        const bool secrets = holdsSecret();
        for (const auto& [k, e] : j.items())
            if (!member(k))
                errs.push_back(NewErrorDetail("unexpected property", loc + "." + k, secrets ? SecretStandIn(k, e) : e));
        for (const auto& f : fields) {
            if (f.in != Where::Body) continue;
            std::string at = loc + "." + f.name;
            auto it = j.find(f.name);
            if (it == j.end()) {
                if (f.opts.required || (required(f) && !f.opts.defaultValue))
                    errs.push_back(NewErrorDetail("expected required property " + f.name + " to be present", loc,
                                                  redacted(name, j)));
                else if (f.opts.defaultValue)
                    (void)f.read(*f.opts.defaultValue, v);
                continue;
            }
            if (it->is_null() && f.opts.nullable) continue;
            const size_t before = errs.size();
            f.readAt(*it, v, at, errs);
            if (errs.size() == before) f.check(v, f.opts, at, errs);
            if (f.opts.secret) hideSecret(errs, before, at, f.name, *it);
        }
    }
};

// What a record member of type V sent as name may show of its value v:
// records (also in optionals, lists and maps) as RecordInfo::redacted
// shows them, any other value as it is.
template <class V>
struct redactor {
    static json of(std::string_view, const json& v) { return v; }
    static bool holds() { return false; }
};
template <Record T>
struct redactor<T> {
    static json of(std::string_view name, const json& v) { return RecordInfo<T>::Get().redacted(name, v); }
    static bool holds() { return RecordInfo<T>::Get().holdsSecret(); }
};
template <class U>
struct redactor<std::optional<U>> {
    static json of(std::string_view name, const json& v) { return v.is_null() ? v : redactor<U>::of(name, v); }
    static bool holds() { return redactor<U>::holds(); }
};
template <class U>
struct redactor<std::vector<U>> {
    static json of(std::string_view name, const json& v) {
        if (!holds()) return v;
        if (!v.is_array()) return SecretStandIn(name, v);
        json out = json::array();
        for (const auto& e : v) out.push_back(redactor<U>::of(name, e));
        return out;
    }
    static bool holds() { return redactor<U>::holds(); }
};
template <class U>
struct redactor<std::map<std::string, U>> {
    static json of(std::string_view name, const json& v) {
        if (!holds()) return v;
        if (!v.is_object()) return SecretStandIn(name, v);
        json out = json::object();
        for (const auto& [k, e] : v.items()) out[k] = redactor<U>::of(k, e);
        return out;
    }
    static bool holds() { return redactor<U>::holds(); }
};

template <class V>
void readValueAt(const json& j, V& v, std::string_view name, const std::string& loc, std::vector<Error>& errs) {
    if constexpr (Record<V>) {
        RecordInfo<V>::Get().readInto(j, &v, name, loc, errs);
    } else if constexpr (requires {
                             typename V::value_type;
                             v.has_value();
                         }) {
        if (j.is_null()) {
            v.reset();
            return;
        }
        typename V::value_type u{};
        const size_t before = errs.size();
        readValueAt(j, u, name, loc, errs);
        if (errs.size() == before) v = std::move(u);
    } else if (auto err = jsontype<V>::read(j, v)) {
        errs.push_back(NewErrorDetail(err.message(), loc, redactor<V>::of(name, j)));
    }
}

template <Record T>
struct jsontype<T> {
    static json schema(Schemas& s) {
        return s.Ref(T::kSchemaName, [](Schemas& s2) { return RecordInfo<T>::Get().schema(s2); });
    }
    static void write(JsonWriter& w, const T& v) { RecordInfo<T>::Get().write(w, v); }
    static Error read(const json& j, T& v) {
        std::vector<Error> errs;
        RecordInfo<T>::Get().readInto(j, &v, "", "", errs);
        if (errs.empty()) return {};
        auto* d = As<ErrorDetail>(errs.front());
        return New(d ? d->message + (d->location.empty() ? "" : " at " + d->location.substr(1))
                     : errs.front().message());
    }
    static Error parse(std::string_view, T&) { return New("expected object"); }
    static bool empty(const T&) { return false; }
    static void check(const T&, const FieldOpts&, const std::string&, std::vector<Error>&) {}
};

// An input without parameters or body.
struct NoInput {
    static void Describe(Fields<NoInput>&) {}
};

// An answer written as it is, not as JSON of a record.
struct Raw {
    int Status = 200;
    std::string ContentType;
    std::string Body;
};

// An error that carries its HTTP status and writes its own body.
struct StatusError : ErrorData {
    virtual int Status() const = 0;
    // Seconds after which a retry may succeed (sent as Retry-After); 0: none.
    virtual int RetryAfter() const { return 0; }
    // The content type for the negotiated one ("application/json").
    virtual std::string ContentType(std::string_view negotiated) const = 0;
    virtual void WriteJSON(JsonWriter& w) const = 0;
};

// The problem-details answer (RFC 9457) of every error. Members left empty
// are left out; the system never sets type or instance.
struct ProblemDetail {
    std::string Message;
    std::string Location;
    std::optional<json> Value;
};
struct Problem : StatusError {
    std::string Type;
    std::string Title;
    int StatusCode = 0;
    std::string Detail;
    std::string Instance;
    std::vector<ProblemDetail> Errors;
    int RetryAfterSeconds = 0;  // not a member of the document: a header

    int Status() const override { return StatusCode; }
    int RetryAfter() const override { return RetryAfterSeconds; }
    // "application/problem+json" for plain JSON; any other type unchanged.
    std::string ContentType(std::string_view negotiated) const override;
    void WriteJSON(JsonWriter& w) const override;
    // Members written after errors by problems that carry more.
    virtual void WriteExtra(JsonWriter&) const {}
};
// A Problem of status with the standard title, message as detail, and one
// entry per error: an ErrorDetail's own message, location and value, else
// the error's text. The detail, the messages and the values are cut
// (CutMessage, CutValue), and the entries held to kMaxErrors.
Problem MakeProblem(int status, std::string message, const std::vector<Error>& errs);

// Problems quote at most a short prefix of a value a client sent, however
// much it sent: kMaxEcho characters, then "…" and the value's length.
inline constexpr size_t kMaxEcho = 256;
// Of the faults of one request, those listed at most; one more entry says
// how many were left out.
inline constexpr size_t kMaxErrors = 32;
// s itself when it has at most kMaxEcho characters, else its first
// kMaxEcho and "… (N characters)".
std::string CutText(std::string_view s);
// The same for a value of a problem: a longer string is cut as text; an
// array or object whose JSON text is longer becomes that text, cut.
json CutValue(const json& v);
// A message with every double-quoted value in it of more than kMaxEcho
// characters cut as CutText cuts, and then, were it still longer than four
// times that, the whole message cut.
std::string CutMessage(std::string_view m);

// Makes every error answer: status, detail, underlying errors.
using ErrorConstructor = std::function<Error(int status, std::string message, std::vector<Error> errs)>;
// Process-wide settings: set once, before any API is made.
void SetErrorConstructor(ErrorConstructor c);
// The schema of error answers, registered in each document on first use.
void SetErrorSchema(std::function<json(Schemas&)> s);
std::function<json(Schemas&)> ErrorSchema();
Error NewError(int status, std::string message, std::vector<Error> errs = {});
inline Error Error404(std::string m) { return NewError(404, std::move(m)); }
inline Error Error409(std::string m) { return NewError(409, std::move(m)); }
inline Error Error422(std::string m, std::vector<Error> e = {}) { return NewError(422, std::move(m), std::move(e)); }
inline Error Error500(std::string m) { return NewError(500, std::move(m)); }
inline Error Error502(std::string m) { return NewError(502, std::move(m)); }
inline Error Error503(std::string m) { return NewError(503, std::move(m)); }
inline Error Error504(std::string m) { return NewError(504, std::move(m)); }

// Writes err as the answer: its own status and body when it carries a
// status, else a 500 with "unexpected error occurred".
// The status of a request whose client went away before its answer (or
// half-closed its side): no fault of the server's, and nobody may read it.
inline constexpr int kClientClosed = 499;
void WriteError(httpserver::Response& w, const Error& err);

// One request as the operation's handler and middleware see it.
struct OpContext {
    Context Ctx;
    httpserver::Request& Req;
    std::map<std::string, std::string> Values;
};
using Middleware = std::function<void(OpContext&, const std::function<void(OpContext&)>& next)>;

// An explicit response of an operation's document.
struct ResponseDoc {
    int Status = 200;
    std::string Description;
    std::string ContentType;
    json Schema;
};

// The template of an operation.
struct Operation {
    std::string Method;
    std::string Path;
    std::string OperationID;
    std::string Summary;
    std::string Description;
    int DefaultStatus = 0;  // 0: 200, or 201 for POST creating
    std::vector<std::string> Tags;
    std::vector<int> Errors;
    std::vector<ResponseDoc> Responses;
    size_t MaxBodyBytes = 0;  // 0: the server's default
    // The handler answers from memory and never blocks (see RouteOptions).
    bool Inline = false;
    // The handler waits on a service of its own (the metric stores), not
    // on what the other operations wait on: it runs on the server's
    // separate handler threads (see RouteOptions).
    bool Separate = false;
};

struct Config {
    std::string Title;
    std::string Version;
    std::string Description;
    std::string OpenAPIPath = "/openapi";
    std::string SchemasPath = "/schemas";
    // Run whenever an operation is added to the document.
    std::vector<std::function<void(Schemas& schemas, json& op)>> OnAddOperation;
    // How long a request of an operation on the server's main handler
    // threads (neither Inline nor Separate) may wait for one, from its
    // arrival; past it the server answers 503. 0: no limit.
    Duration QueueLimit{0};
};

class API {
public:
    // Serves the documents under OpenAPIPath and SchemasPath (when not
    // empty) on r; operations are added by Register.
    API(httpserver::Router* r, Config c);
    API(const API&) = delete;
    API& operator=(const API&) = delete;

    void Use(Middleware m) { middleware_.push_back(std::move(m)); }

    // The OpenAPI 3.1 document, and its conversion to 3.0.
    json Document() const;
    json Document30() const;
    Schemas& Registry() { return schemas_; }

    // Adds op to the document and its route (op's handler: reads, checks
    // and runs; the caller gives the typed part).
    void add(const Operation& op, json params, std::optional<json> body, bool bodyRequired, json okSchema,
             std::function<void(OpContext&, httpserver::Response&)> run);
    void runMiddleware(OpContext& c, const std::function<void(OpContext&)>& last, size_t i = 0) const;
    // Parameters of an input record as OpenAPI parameter objects.
    template <class In>
    json parametersOf();

private:
    httpserver::Router* router_;
    Config cfg_;
    json doc_;
    Schemas schemas_;
    std::vector<Middleware> middleware_;
};

// Reads the parameters and body of req into in; the faults found.
template <class In>
std::vector<Error> bindInput(httpserver::Request& req, In& in);

// A parsed JSON document costs many times its text, and requests decode on
// many handler threads at once: the body bytes being decoded at one time
// across the process are held to kDecodeBudget (a larger body waits until it
// decodes alone). The memory a large decode leaves free is handed back to
// the system when nothing else decodes.
inline constexpr size_t kDecodeBudget = size_t(4) << 20;
class DecodeLease {
public:
    DecodeLease() = default;
    DecodeLease(DecodeLease&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)) {}
    DecodeLease& operator=(DecodeLease&&) = delete;
    ~DecodeLease();

private:
    friend Result<DecodeLease> AcquireDecode(const Context& ctx, size_t bytes);
    size_t bytes_ = 0;
};
// Waits for room to decode bytes; ctx's error when it ends first.
Result<DecodeLease> AcquireDecode(const Context& ctx, size_t bytes);

// What makes a JSON text too costly to parse, "" when nothing does: arrays
// and objects nested deeper than any request body needs (64 levels), or an
// object of more members than one needs (1,000). Such a body is refused
// unparsed: copying or writing a parsed value recurses once per level, so a
// small body of brackets would exhaust a thread's stack; and each member of
// a parsed object is first looked for among those before it, so a megabyte
// of members would hold a thread for minutes.
std::string JSONTooCostly(std::string_view text);
// The one JSON value of a request body, with nothing but white space after
// it; else why not: "invalid JSON", or what follows it.
Result<json> DecodeJSON(std::string_view text);
std::vector<std::pair<std::string, std::string>> queryOf(httpserver::Request& req, std::vector<Error>& errs);

template <class In>
json API::parametersOf() {
    json out = json::array();
    for (const auto& f : RecordInfo<In>::Get().fields) {
        if (f.in == Where::Body) continue;
        json p{{"name", f.name}, {"in", f.in == Where::Query ? "query" : "path"}};
        if (!f.opts.doc.empty()) p["description"] = f.opts.doc;
        if (f.in == Where::Path || f.opts.required) p["required"] = true;
        json s = fieldSchema(f, schemas_);
        s.erase("description");
        p["schema"] = s;
        if (f.opts.example) p["example"] = *f.opts.example;
        out.push_back(p);
    }
    return out;
}

template <class In>
std::vector<Error> bindInput(httpserver::Request& req, In& in) {
    std::vector<Error> errs;
    const auto& info = RecordInfo<In>::Get();
    auto query = queryOf(req, errs);
    for (const auto& f : info.fields) {
        if (f.in == Where::Body) continue;
        std::string where = f.in == Where::Query ? "query" : "path";
        std::string loc = where + "." + f.name;
        std::optional<std::string> text;
        if (f.in == Where::Path) {
            auto it = req.PathValues.find(f.name);
            if (it != req.PathValues.end()) text = it->second;
        } else {
            for (const auto& [k, v] : query)
                if (k == f.name) {
                    text = v;
                    break;
                }
        }
        if (!text) {
            if (f.opts.required || f.in == Where::Path) {
                errs.push_back(NewErrorDetail("required " + where + " parameter is missing", loc));
            } else if (f.opts.defaultValue) {
                (void)f.read(*f.opts.defaultValue, &in);
            }
            continue;
        }
        const size_t before = errs.size();
        if (auto err = f.parse(*text, &in))
            errs.push_back(NewErrorDetail(err.message(), loc, *text));
        else
            f.check(&in, f.opts, loc, errs);
        if (f.opts.secret) hideSecret(errs, before, loc, f.name, *text);
    }
    if (info.bodySet) {
        if (req.Body.empty()) {
            if (info.bodyRequired) errs.push_back(NewErrorDetail("request body is required", "body"));
        } else if (auto lease = AcquireDecode(req.Ctx, req.Body.size()); !lease) {
            errs.push_back(lease.error());
        } else if (auto j = DecodeJSON(req.Body); !j) {
            errs.push_back(NewErrorDetail(j.error().message(), "body"));
        } else {
            info.bodyRead(*j, &in, errs);
        }
    }
    return errs;
}

// Registers a typed operation: In describes parameters and body, Out is a
// record written as JSON or Raw written as it is.
template <class In, class Out>
void Register(API& api, Operation op, std::function<Result<Out>(OpContext&, In&)> h) {
    json params = api.parametersOf<In>();
    const auto& info = RecordInfo<In>::Get();
    std::optional<json> body;
    if (info.bodySet) body = info.bodySchema(api.Registry());
    json ok;
    if constexpr (!std::is_same_v<Out, Raw>) ok = jsontype<Out>::schema(api.Registry());
    int status = op.DefaultStatus ? op.DefaultStatus : 200;
    api.add(op, std::move(params), std::move(body), info.bodyRequired, std::move(ok),
            [h = std::move(h), status](OpContext& c, httpserver::Response& w) {
                In in{};
                auto errs = bindInput(c.Req, in);
                if (!errs.empty() && Is(c.Ctx.Err(), ErrCanceled))
                    return WriteError(w, NewError(kClientClosed, "client closed request"));
                if (!errs.empty()) return WriteError(w, NewError(422, "validation failed", std::move(errs)));
                Result<Out> r = h(c, in);
                if (!r) {
                    // Whatever failed for it, a request abandoned by its
                    // client is not the server's fault (no 500).
                    if (Is(c.Ctx.Err(), ErrCanceled) && Is(r.error(), ErrCanceled))
                        return WriteError(w, NewError(kClientClosed, "client closed request"));
                    return WriteError(w, r.error());
                }
                if constexpr (std::is_same_v<Out, Raw>) {
                    (void)status;  // a raw answer brings its own
                    w.Status = r->Status;
                    if (!r->ContentType.empty()) w.Header.Set("Content-Type", r->ContentType);
                    w.Body = std::move(r->Body);
                } else {
                    JsonWriter jw;
                    jsontype<Out>::write(jw, *r);
                    w.Status = status;
                    w.Header.Set("Content-Type", "application/json");
                    w.Body = jw.Take();
                    w.Body.push_back('\n');
                }
            });
}

// The document as JSON text indented by two blanks, or as YAML.
std::string ToJSONText(const json& doc);
Result<std::string> ToYAML(const json& doc);
// The conversion of a 3.1 document to 3.0.
json ConvertTo30(const json& doc);

}  // namespace orvo::httpapi
