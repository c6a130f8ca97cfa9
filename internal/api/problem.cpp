/*
 * Builds the API's error answers and the schemas that describe them. Errors from the store pass
 * through storeErr, which picks the HTTP status by the kind of error, and slugErr refines the
 * not-found case for lookups by slug. configureFramework gives the HTTP framework the same
 * constructor and schema, so its own errors look like those of the handlers.
 */
#include <algorithm>
#include <cctype>
#include <mutex>

#include "api/internal.h"
#include "store/store.h"

namespace orvo::api {

namespace {

json problemSchema(httpapi::Schemas& s) {
    // ErrorDetail comes first because the Problem schema below captures the reference to it and
    // uses it for the items of errors.
    json detail = s.Ref("ErrorDetail", [](httpapi::Schemas&) {
        return json{{"type", "object"},
                    {"additionalProperties", false},
                    {"properties",
                     {{"message", {{"type", "string"}, {"description", "Error message text."}}},
                      {"location",
                       {{"type", "string"},
                        {"description", "Where the error occurred, e.g. query.per_page or body.parents."}}},
                      {"value", {{"description", "The offending value."}}}}},
                    {"required", json::array({"message"})}};
    });
    return s.Ref("Problem", [detail](httpapi::Schemas&) {
        return json{{"type", "object"},
                    {"additionalProperties", false},
                    {"properties",
                     {{"type",
                       {{"type", "string"},
                        {"format", "uri-reference"},
                        {"description", "URI reference identifying the problem type; about:blank when absent."}}},
                      {"title", {{"type", "string"}, {"examples", json::array({"Not Found"})}}},
                      {"status",
                       {{"type", "integer"},
                        {"format", "int64"},
                        {"description", "HTTP status code."},
                        {"examples", json::array({404})}}},
                      {"detail", {{"type", "string"}, {"description", "Explanation specific to this occurrence."}}},
                      {"instance", {{"type", "string"}, {"format", "uri-reference"}}},
                      {"errors",
                       {{"type", "array"},
                        {"items", detail},
                        {"description", "Individual errors, e.g. one per invalid parameter."}}}}},
                    {"required", json::array({"title", "status"})}};
    });
}

}  // namespace

Error newProblem(int status, std::string message, std::vector<Error> errs) {
    return MakeError(httpapi::MakeProblem(status, std::move(message), errs));
}

void configureFramework() {
    // The constructor and schema are set for the whole process, so call_once lets several servers
    // or threads call this and still sets them a single time.
    static std::once_flag once;
    std::call_once(once, [] {
        httpapi::SetErrorConstructor([](int status, std::string message, std::vector<Error> errs) {
            return newProblem(status, std::move(message), std::move(errs));
        });
        httpapi::SetErrorSchema(problemSchema);
    });
}

// Problem allows no additional properties, so an answer that carries candidates needs a schema of
// its own. It is derived from Problem and picks up changes made there.
json reattachProblemSchema(httpapi::Schemas& schemas) {
    return schemas.Ref("ReattachProblem", [](httpapi::Schemas& s) {
        // Called for its effect of registering Problem, without which the lookup on the next line
        // might find nothing.
        problemSchema(s);
        // This is a copy: the property added below does not show up in Problem itself. The list of
        // required members is taken over unchanged, so the candidates stay optional.
        json p = *s.Find("Problem");
        json cand = s.Ref("ReattachCandidate", [](httpapi::Schemas&) {
            return json{{"type", "object"},
                        {"additionalProperties", false},
                        {"properties",
                         {{"slug", {{"type", "string"}, {"description", "Send it as reattach to restore this device."}}},
                          {"name", {{"type", "string"}}},
                          {"retired_at", {{"type", json::array({"string", "null"})}, {"format", "date-time"}}}}},
                        {"required", json::array({"slug", "name", "retired_at"})}};
        });
        p["properties"]["reattach_candidates"] = {
            {"type", "array"},
            {"items", cand},
            {"description",
             "Retired devices with this address or sysName, newest retirement first; only when one "
             "matches."}};
        return p;
    });
}

void WriteProblem(httpserver::Response& w, int status, std::string_view detail) {
    httpapi::WriteError(w, newProblem(status, std::string(detail)));
}

void addDefaultProblem(httpapi::Schemas& schemas, json& op) {
    auto& responses = op["responses"];
    // An operation that describes its own default answer keeps it.
    if (responses.contains("default")) return;
    responses["default"] = json{{"description", "RFC 9457 problem details"},
                                {"content", {{"application/problem+json", {{"schema", problemSchema(schemas)}}}}}};
}

// Strips the internal prefix from a message meant for clients. If the sentinel reads "store:
// conflict", then "store: conflict: name is taken" becomes "name is taken". The longer prefix is
// tried first, since cutting only "store: " would leave "conflict: " in place.
std::string trimSentinel(const Error& err, const Error& sentinel) {
    const std::string& text = err.message();
    std::string prefix = sentinel.message() + ": ";
    if (text.starts_with(prefix)) return text.substr(prefix.size());
    // 7 is the length of "store: ".
    if (text.starts_with("store: ")) return text.substr(7);
    return text;
}

// Maps a store error to an HTTP answer by its sentinel. Conflicts and invalid arguments pass their
// text on to the client; an unknown error is logged in full and answered with a bare 500, so
// internal details stay in the log.
Error server::storeErr(const Error& err) const {
    if (Is(err, store::ErrNotFound)) return newProblem(404, "not found");
    if (Is(err, store::ErrConflict)) return newProblem(409, trimSentinel(err, store::ErrConflict));
    if (Is(err, store::ErrInvalidArgument)) return newProblem(422, trimSentinel(err, store::ErrInvalidArgument));
    // The client went away (or the server is stopping): nothing failed.
    if (Is(err, ErrCanceled)) return newProblem(httpapi::kClientClosed, "client closed request");
    if (Is(err, store::ErrUnavailable))
        return unavailable("inventory unavailable: " + store::UnavailableCause(err), err);
    log().Error("store error", {{"err", err}});
    return newProblem(500, "internal error");
}

Error server::unavailable(std::string detail, const Error& err) const {
    // Logged before the text is moved into the problem on the next line.
    log().Warn(detail, {{"err", err}});
    httpapi::Problem p = httpapi::MakeProblem(503, std::move(detail), {});
    p.RetryAfterSeconds = kRetryAfterSeconds;
    return MakeError(std::move(p));
}

namespace {

// Whether a and b are the same text when ASCII letters are folded.
bool equalFold(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal would otherwise read past the end of a
    // shorter b. The casts matter as well: tolower is undefined for negative values, which bytes
    // outside ASCII have where char is signed.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Errors other than not-found go straight to storeErr. For a missing slug the device names are
// searched, and the 404 lists the slugs of devices that bear the text as their name.
Error server::slugErr(const Context& ctx, const std::string& slug, const Error& err) const {
    if (!Is(err, store::ErrNotFound)) return storeErr(err);
    // Slugs carry a suffix of their own; a newcomer types the name.
    store::DeviceFilter f;
    f.Q = slug;
    // This lookup only improves the message. If it fails, the plain 404 is sent, and names beyond
    // the 50 devices asked for are not considered.
    auto named = deps.Store->ListDevices(ctx, f, {0, 50});
    std::vector<std::string> slugs;
    if (named)
        for (const auto& d : named->Items)
            if (!d.PurgedAt && equalFold(d.Name, slug)) slugs.push_back(d.Slug);
    if (slugs.empty()) return newProblem(404, "not found");
    std::string list;
    // Joins the slugs with commas, as in "core-a1, core-b2".
    for (const auto& s : slugs) list += (list.empty() ? "" : ", ") + s;
    return newProblem(404, "not found; " + quote(slug) + " is the name of device" + (slugs.size() > 1 ? "s " : " ") +
                               list + (slugs.size() > 1 ? ": use one of their slugs" : ": use its slug"));
}

}  // namespace orvo::api
