/*
 * Checks the API through whole requests and in parts. Many tests send requests to a fixture and
 * compare the finished response; the fixture also exposes a query client that records its calls
 * and runs an answer set by the test, captured logs, a metrics registry and a clock moved by hand.
 * Others call the internals directly: defaults, error mapping, admission, and the reading and
 * quoting of metric store text. Where a table of cases shares one fixture, its records are cleared
 * or measured as a difference for each case.
 */
#include "api/api.h"
#include "api/fixture_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "base/sync.h"
#include "base/thread.h"
#include "selfmon/registry.h"
#include "snmp/v3.h"
#include "store/store.h"
#include "vmsup/query.h"
#include "vmsup/queue.h"
#include "vmsup/supervisor.h"

namespace orvo::api {
namespace {

using njson = nlohmann::json;

using testing::fakeQuerier;
using testing::fixture;

// No route matches, so problemFallback writes the body itself: title is the status reason, detail
// is method, path and the reason in lower case. For 405 that gives Method Not Allowed and DELETE
// /api/v1/devices/x: method not allowed.
TEST(Fallback, UnroutedRequestsAreProblems) {
    fixture f;
    struct tc {
        std::string method, path;
        int status;
        std::string body, allow;
    };
    for (const auto& c : std::vector<tc>{
             {"GET", "/api/v1/nothing", 404,
              R"({"title":"Not Found","status":404,"detail":"GET /api/v1/nothing: not found"})", ""},
             {"DELETE", "/api/v1/devices/x", 405,
              R"({"title":"Method Not Allowed","status":405,"detail":"DELETE /api/v1/devices/x: method not allowed"})",
              "GET, HEAD, PUT"},
         }) {
        auto w = f.call(c.method, c.path);
        EXPECT_EQ(w.Status, c.status);
        EXPECT_EQ(w.Header.Get("Content-Type"), "application/problem+json");
        // Compared as text, not as JSON, so the order of the members and the closing newline are
        // fixed too.
        EXPECT_EQ(w.Body, c.body + "\n");
        // The fallback sets Allow only when the router names methods for the path; for the 404 it
        // reads as empty.
        EXPECT_EQ(w.Header.Get("Allow"), c.allow);
    }
}

TEST(Docs, PageAndAssets) {
    fixture f;
    auto page = f.call("GET", "/docs");
    EXPECT_EQ(page.Status, 200);
    EXPECT_EQ(page.Header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.Body.find("<title>orvo API</title>"), std::string::npos);
    EXPECT_NE(page.Body.find("id=\"swagger-ui\""), std::string::npos);
    auto init = f.call("GET", "/docs/assets/init.js");
    EXPECT_EQ(init.Status, 200);
    EXPECT_NE(init.Body.find("\"/openapi.json\""), std::string::npos);
    EXPECT_NE(init.Body.find("deepLinking: true"), std::string::npos);
    for (std::string file : {"swagger-ui-bundle.js", "swagger-ui.css", "LICENSE", "NOTICE"}) {
        auto w = f.call("GET", "/docs/assets/" + file);
        EXPECT_EQ(w.Status, 200) << file;
        EXPECT_GT(w.Body.size(), 20u) << file;
    }
    // Leaving the directory, a missing file, the bare directory and an encoded dot-dot must all
    // miss. Only 200 is ruled out, so a redirect to a cleaned path passes as well as a 404.
    for (std::string bad :
         {"/docs/assets/../../etc/passwd", "/docs/assets/nope.js", "/docs/assets/", "/docs/assets/%2e%2e"}) {
        EXPECT_NE(f.call("GET", bad).Status, 200) << bad;
    }
}

TEST(Spec, DocumentHoldsEveryOperation) {
    auto text = Spec();
    ASSERT_TRUE(text) << text.error().message();
    // d is not const, so indexing a missing key yields null and the expectation fails by
    // comparison instead of ending the test.
    njson d = njson::parse(*text);
    EXPECT_EQ(d["openapi"], "3.1.0");
    EXPECT_EQ(d["info"]["title"], "orvo");
    EXPECT_EQ(d["info"]["version"], "1.0.0");
    EXPECT_EQ(text->substr(0, 4), "{\n  ");
    std::set<std::string> ids;
    for (auto& [path, ops] : d["paths"].items())
        for (auto& [method, op] : ops.items()) {
            ids.insert(op["operationId"].get<std::string>());
            EXPECT_TRUE(op["responses"].contains("default")) << op["operationId"];
            // Writes are refused with 415 unless they carry JSON, so their documents must list
            // that answer.
            if (method == "post" || method == "put") {
                EXPECT_TRUE(op["responses"].contains("415")) << op["operationId"];
            }
        }
    std::set<std::string> want{"add-device",
                               "list-devices",
                               "get-device-facets",
                               "get-device",
                               "put-device",
                               "list-interfaces",
                               "get-graph",
                               "discover-device",
                               "get-poller-health",
                               "list-identity-reviews",
                               "resolve-identity-review",
                               "query",
                               "query-range",
                               "get-meta",
                               "metrics"};
    // Equality of sets fails both for a lost operation and for a new id: whoever registers an
    // operation in registerAll adds its id here.
    EXPECT_EQ(ids, want);
    njson problem = d["components"]["schemas"]["Problem"];
    EXPECT_EQ(problem["properties"]["errors"]["type"], "array");
    auto per = d["paths"]["/api/v1/devices"]["get"]["parameters"];
    // Without this flag a document that lost per_page would pass, since the loop would simply find
    // nothing to check.
    bool found = false;
    for (auto& p : per)
        if (p["name"] == "per_page") {
            found = true;
            EXPECT_EQ(p["schema"]["maximum"], 1000);
            EXPECT_EQ(p["description"], "Items per page; at most 1,000.");
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(d["paths"]["/metrics"]["get"]["responses"]["200"]["content"]["text/plain"]["schema"]["type"], "string");
}

// A client that checks its requests and answers against the document
// must be able to send every protocol name the API takes, and read the
// 409 that offers a retired device.
TEST(Spec, ProtocolNamesAndTheReattachOffer) {
    auto text = Spec();
    ASSERT_TRUE(text) << text.error().message();
    njson d = njson::parse(*text);
    njson snmp = d["components"]["schemas"]["SNMPBody"]["properties"];
    // Names a client may send, in several spellings; the empty name is among them, so the enum
    // must list it and the parser must take it.
    struct {
        const char* field;
        std::vector<std::string> names;
    } cases[] = {
        {"v3_priv_proto",
         {"", "DES", "des", "AES", "aes", "AES-128", "AES192", "AES256", "AES192C", "aes192c", "AES256C", "aes256c"}},
        {"v3_auth_proto", {"", "MD5", "md5", "SHA", "sha1", "SHA-1", "SHA256", "sha-256", "SHA512", "sha-512"}},
    };
    for (const auto& c : cases) {
        std::set<std::string> listed;
        for (const auto& n : snmp[c.field]["enum"]) listed.insert(n.get<std::string>());
        for (const auto& n : c.names) EXPECT_TRUE(listed.count(n)) << c.field << " lacks " << n;
        // Nothing listed that the parsers would refuse.
        for (const auto& n : listed) {
            // Each field has its own parser, picked here by the field's name: a third row in cases
            // would be handed to ParseAuthProto unless this changes.
            bool ok = std::string(c.field) == "v3_priv_proto" ? bool(snmp::ParsePrivProto(n))
                                                              : bool(snmp::ParseAuthProto(n));
            EXPECT_TRUE(ok) << c.field << " lists " << n;
        }
    }
    njson conflict =
        d["paths"]["/api/v1/devices"]["post"]["responses"]["409"]["content"]["application/problem+json"]["schema"];
    ASSERT_EQ(conflict["$ref"], "#/components/schemas/ReattachProblem");
    njson rp = d["components"]["schemas"]["ReattachProblem"];
    // With additionalProperties false a validating client refuses members that are not listed, so
    // the schema must repeat the ordinary problem members itself, which the loop below checks.
    EXPECT_EQ(rp["additionalProperties"], false);
    EXPECT_EQ(rp["properties"]["reattach_candidates"]["items"]["$ref"], "#/components/schemas/ReattachCandidate");
    for (const char* k : {"title", "status", "detail", "errors"}) EXPECT_TRUE(rp["properties"].contains(k)) << k;
    EXPECT_EQ(d["components"]["schemas"]["ReattachCandidate"]["required"],
              njson::array({"slug", "name", "retired_at"}));
}

TEST(Meta, RetentionsAndTime) {
    fixture f;
    auto w = f.call("GET", "/api/v1/meta");
    ASSERT_EQ(w.Status, 200) << w.Body;
    njson m = njson::parse(w.Body);
    // Both sides are parsed, so member order does not matter. The durations are the defaults of
    // withDefaults: 720, 2880 and 17520 hours.
    EXPECT_EQ(m["retention"], njson::parse(R"({"hot":"720h0m0s","fiveminute":"2880h0m0s","long":"17520h0m0s"})"));
    // The fixture's clock stands at this instant, Unix second 1767225600, which the range query
    // test uses as now.
    EXPECT_EQ(m["now"], "2026-01-01T00:00:00Z");
    EXPECT_FALSE(m["version"].get<std::string>().empty());
    EXPECT_FALSE(m.contains("$schema"));
    EXPECT_EQ(w.Header.Get("Link"), "");
}

// A store the supervisor gave up on shows, with why and when it is tried
// again; a healthy one shows no reason and no retry time; one that
// answers queries but refuses imports is not healthy, and says why.
TEST(Meta, Stores) {
    Deps d;
    // One store failed, one fully healthy, one that only answers queries. In the answer queries_ok
    // follows Healthy, imports_ok follows TakesImports, and healthy needs both: the third store
    // sets Healthy but not TakesImports, so it reads healthy false and queries_ok true.
    d.StoreStatus = [] {
        return std::vector<vmsup::StoreStatus>{
            {.Name = "hot", .Failed = true, .LastExit = "exited: exit status 1", .RetryAt = Time::FromUnix(1767225900)},
            {.Name = "long", .External = true, .Healthy = true, .TakesImports = true},
            {.Name = "hot",
             .Healthy = true,
             .ImportError = "vmsup: write to hot store: 503 Service Unavailable: the storage is in read-only mode"},
        };
    };
    fixture f(d);
    auto w = f.call("GET", "/api/v1/meta");
    ASSERT_EQ(w.Status, 200) << w.Body;
    // RetryAt 1767225900 is 300 s after midnight, hence 00:05:00Z. Members that do not apply to a
    // store are left out, not null.
    EXPECT_EQ(njson::parse(w.Body)["stores"], njson::parse(R"([
        {"name":"hot","external":false,"healthy":false,"queries_ok":false,"imports_ok":false,"failed":true,
         "reason":"exited: exit status 1","retry_at":"2026-01-01T00:05:00Z"},
        {"name":"long","external":true,"healthy":true,"queries_ok":true,"imports_ok":true,"failed":false},
        {"name":"hot","external":false,"healthy":false,"queries_ok":true,"imports_ok":false,
         "import_error":"vmsup: write to hot store: 503 Service Unavailable: the storage is in read-only mode",
         "failed":false}])"));
    // Without a supervisor the key is left out.
    fixture bare;
    EXPECT_FALSE(njson::parse(bare.call("GET", "/api/v1/meta").Body).contains("stores"));
}

TEST(Deps, OnlyZeroTakesTheDefault) {
    Deps d;
    EXPECT_EQ(withDefaults(d).MaxClientQueries, 4);
    d.MaxClientQueries = -1;
    EXPECT_EQ(withDefaults(d).MaxClientQueries, -1);
    EXPECT_EQ(withDefaults(Deps{}).AdmissionWait, 5 * kSecond);
}

TEST(Problems, StoreErrorsAndSentinels) {
    auto logs = std::make_shared<CaptureHandler>();
    Deps d;
    d.Logger = Logger(logs);
    auto s = newServer(d);
    struct tc {
        Error err;
        int status;
        std::string detail;
    };
    // A sentinel at the start of the message is cut off and the rest is the detail; alone it
    // leaves its own word, conflict. With other text in front, as in add: store: conflict, the
    // whole message stays. The not-found case loses its get device prefix instead.
    for (const auto& c : std::vector<tc>{
             {Errorf("get device: {}", store::ErrNotFound), 404, "not found"},
             {Errorf("{}: review already resolved", store::ErrConflict), 409, "review already resolved"},
             {store::ErrConflict, 409, "conflict"},
             {Errorf("{}: device needs a name and a valid kind", store::ErrInvalidArgument), 422,
              "device needs a name and a valid kind"},
             {Errorf("add: {}", store::ErrConflict), 409, "add: store: conflict"},
         }) {
        Error e = s->storeErr(c.err);
        auto* p = As<Problem>(e);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->Status(), c.status);
        EXPECT_EQ(p->Detail, c.detail);
    }
    // The mapped errors must leave no log record, so that the single record counted below belongs
    // to the unmapped one.
    EXPECT_TRUE(logs->Records().empty());
    // An error with no sentinel becomes 500 with a fixed detail: its own text stays out of the
    // answer, and the event is logged at error level.
    Error e = s->storeErr(orvo::New("connection lost"));
    EXPECT_EQ(As<Problem>(e)->Status(), 500);
    EXPECT_EQ(As<Problem>(e)->Detail, "internal error");
    ASSERT_EQ(logs->Records().size(), 1u);
    EXPECT_EQ(logs->Records()[0].level, Level::Error);
    EXPECT_EQ(logs->Records()[0].msg, "store error");

    httpserver::Response w;
    httpapi::WriteError(w, newProblem(404, "not found"));
    EXPECT_EQ(w.Body, "{\"title\":\"Not Found\",\"status\":404,\"detail\":\"not found\"}\n");
    EXPECT_EQ(w.Header.Get("Content-Type"), "application/problem+json");
    EXPECT_EQ(As<Problem>(newProblem(404, "x"))->ContentType("application/cbor"), "application/cbor");
}

TEST(Writes, NeedJSONContentType) {
    fixture f;
    for (std::string ct : {"", "text/plain", "application/x-www-form-urlencoded"}) {
        auto w = f.call("POST", "/api/v1/devices/core-1/discover", "192.0.2.7:1", ct);
        EXPECT_EQ(w.Status, 415) << ct;
        EXPECT_EQ(w.Header.Get("Content-Type"), "application/problem+json");
    }
    // With the header the request reaches the operation: here its body check.
    auto w = f.call("POST", "/api/v1/devices", "192.0.2.7:1", "application/json");
    // 422 rather than 415 shows that the content type passed and the body was what stopped the
    // request.
    EXPECT_EQ(w.Status, 422) << w.Body;
    // Routing comes first: an unknown path stays 404, a wrong method 405.
    EXPECT_EQ(f.call("POST", "/api/v1/nothing").Status, 404);
    EXPECT_EQ(f.call("PATCH", "/api/v1/devices").Status, 405);
}

// discover-device has no options, but its document says what every write
// needs, so that a client that follows it (the documentation page's "Try it
// out") sends its JSON content type: without a body in the document it sent
// none and was answered 415.
TEST(Writes, DiscoverSaysItTakesJSON) {
    auto text = Spec();
    ASSERT_TRUE(text) << text.error().message();
    const njson doc = njson::parse(*text);
    const njson& body = doc["paths"]["/api/v1/devices/{slug}/discover"]["post"]["requestBody"];
    EXPECT_EQ(body["required"], false);
    EXPECT_EQ(body["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/DiscoverBody");
    const njson& schema = doc["components"]["schemas"]["DiscoverBody"];
    EXPECT_EQ(schema["type"], "object");
    // An object with no properties and none allowed: the only body that fits is an empty object.
    EXPECT_EQ(schema["properties"], njson::object());
    EXPECT_EQ(schema["additionalProperties"], false);
}

TEST(Validation, ParametersOutOfBounds) {
    fixture f;
    auto w = f.call("GET", "/api/v1/devices?per_page=5000");
    EXPECT_EQ(w.Status, 422);
    njson p = njson::parse(w.Body);
    EXPECT_EQ(p["detail"], "validation failed");
    ASSERT_EQ(p["errors"].size(), 1u);
    EXPECT_EQ(p["errors"][0]["location"], "query.per_page");
    // 1e400 overflows a double, the run of nines overflows 64 bits, and NaN and Inf are floating
    // point words that name no page or step; each must be refused, not clamped.
    for (std::string bad : {"/api/v1/devices?page=1e400", "/api/v1/devices?page=99999999999999999999999",
                            "/api/v1/devices?page=NaN", "/api/v1/graph?iface=x&step=Inf"}) {
        auto r = f.call("GET", bad);
        EXPECT_EQ(r.Status, 422) << bad;
    }
    EXPECT_EQ(f.call("GET", "/api/v1/query").Status, 422);
    EXPECT_EQ(f.call("GET", "/api/v1/query?q=").Status, 422);
    EXPECT_EQ(f.call("GET", "/api/v1/query_range?q=up").Status, 422);
}

TEST(Passthrough, InstantQueries) {
    fixture f;
    struct tc {
        std::string query;
        int status;
        int64_t atNanos;  // -1: no call expected
        std::string detail = {};
    };
    // A number is cut to whole milliseconds, not rounded: .1239 becomes .123. 1e300 reads as a
    // number and fails the range, while the year 9999, past the 2262 end of 64-bit nanoseconds,
    // gets the message for a time that cannot be read.
    for (const auto& c : std::vector<tc>{
             {"q=up", 200, 0},
             {"q=up&time=1767225600.1239", 200, 1767225600123000000},
             {"q=up&time=2026-01-01T00:00:00.123Z", 200, 1767225600123000000},
             {"q=up&time=-1.5", 200, -1500000000},
             {"q=up&time=yesterday", 422, -1, "time: want RFC 3339 or Unix seconds"},
             {"q=up&time=NaN", 422, -1, "time: want RFC 3339 or Unix seconds"},
             {"q=up&time=inf", 422, -1, "time: want RFC 3339 or Unix seconds"},
             {"q=up&time=1e300", 422, -1, "time: out of range"},
             {"q=up&time=9999-01-01T00:00:00Z", 422, -1, "time: want RFC 3339 or Unix seconds"},
         }) {
        // The record is shared by all cases, and the size check below must count this case's calls
        // alone.
        f.q->calls.clear();
        auto w = f.call("GET", "/api/v1/query?" + c.query);
        EXPECT_EQ(w.Status, c.status) << c.query << " " << w.Body;
        if (c.atNanos == -1) {
            EXPECT_TRUE(f.q->calls.empty());
            EXPECT_EQ(njson::parse(w.Body)["detail"], c.detail) << c.query;
            continue;
        }
        ASSERT_EQ(f.q->calls.size(), 1u);
        EXPECT_EQ(f.q->calls[0].store, "hot");
        EXPECT_EQ(f.q->calls[0].expr, "up");
        EXPECT_EQ(f.q->calls[0].at.UnixNano(), c.atNanos) << c.query;
        // Only the case without a time parameter may hand the zero Time to the querier; a given
        // time must not collapse into it.
        EXPECT_EQ(c.atNanos == 0, f.q->calls[0].at.IsZero());
        EXPECT_EQ(w.Header.Get("Content-Type"), "application/json");
    }
}

TEST(Passthrough, RangeQueries) {
    fixture f;
    // The fixture clock's instant in Unix seconds: to defaults to it, and from defaults to 3600 s
    // before to.
    const int64_t now = 1767225600;
    struct tc {
        std::string query;
        int status;
        int64_t from = 0, to = 0;
        Duration step{0};
        std::string detail = {};
    };
    // to=1000 without from starts at 1000 - 3600 = -2600. Cases with several bad values fix the
    // order of the checks: to, then from, then step. 1677-09-21T00:12:45Z is less than two seconds
    // above the earliest 64-bit nanosecond time, so the hour before it, the default from, does not
    // fit.
    for (const auto& c : std::vector<tc>{
             {"q=up&step=30s", 200, now - 3600, now, 30 * kSecond},
             {"q=up&step=30", 200, now - 3600, now, 30 * kSecond},
             {"q=up&step=0.5m", 200, now - 3600, now, 30 * kSecond},
             {"q=up&step=1.5&to=1000", 200, 1000 - 3600, 1000, 1500 * kMillisecond},
             {"q=up&step=1m&from=100&to=200", 200, 100, 200, kMinute},
             {"q=up&step=0", 422, 0, 0, {}, "step: must be positive"},
             {"q=up&step=-5s", 422, 0, 0, {}, "step: must be positive"},
             {"q=up&step=soon", 422, 0, 0, {}, "step: want a duration such as 30s or a number of seconds"},
             {"q=up&step=NaN", 422, 0, 0, {}, "step: want a duration such as 30s or a number of seconds"},
             {"q=up&step=1e300", 422, 0, 0, {}, "step: out of range"},
             {"q=up&step=1m&from=200&to=200", 422, 0, 0, {}, "from must be before to"},
             {"q=up&step=bad&from=bad&to=bad", 422, 0, 0, {}, "to: want RFC 3339 or Unix seconds"},
             {"q=up&step=bad&from=bad", 422, 0, 0, {}, "from: want RFC 3339 or Unix seconds"},
             {"q=up&step=1m&to=1677-09-21T00:12:45Z", 422, 0, 0, {}, "to: out of range"},
         }) {
        f.q->calls.clear();
        auto w = f.call("GET", "/api/v1/query_range?" + c.query);
        EXPECT_EQ(w.Status, c.status) << c.query << " " << w.Body;
        if (c.status != 200) {
            EXPECT_TRUE(f.q->calls.empty());
            EXPECT_EQ(njson::parse(w.Body)["detail"], c.detail) << c.query;
            continue;
        }
        ASSERT_EQ(f.q->calls.size(), 1u);
        EXPECT_EQ(f.q->calls[0].start.UnixNano(), c.from * 1000000000) << c.query;
        EXPECT_EQ(f.q->calls[0].end.UnixNano(), c.to * 1000000000) << c.query;
        EXPECT_EQ(f.q->calls[0].step, c.step) << c.query;
    }
}

// A store answer with n empty series: 2 gives {},{} as the result and 0 an empty list. The comma
// goes before each element but the first, which keeps the text valid JSON.
std::string seriesAnswer(int n) {
    std::string s = R"({"status":"success","data":{"resultType":"vector","result":[)";
    for (int i = 0; i < n; i++) s += (i ? ",{}" : "{}");
    return s + "]}}";
}

TEST(Passthrough, AnswersAndStoreFailures) {
    fixture f;
    struct tc {
        std::string name;
        // Run by the fake querier for the request, and once more below to get the expected body of
        // a pass-through, so it must give the same text each time.
        std::function<Result<std::string>(const Context&)> answer;
        int status;
        std::string detail;  // "" for a pass-through
        bool warned = false;
    };
    std::string odd = R"({"whatever":[1,2,3]})";
    // The limit itself is allowed and one more is refused. The error cases fix the mapping: store
    // down to 503, deadline to 504, busy to 429; a 400 Bad Request from the store goes to the
    // client as 422 with its text, and other failures become 502 with the text withheld.
    for (const auto& c : std::vector<tc>{
             {"100000 series", [](const Context&) { return Result<std::string>(seriesAnswer(100000)); }, 200, ""},
             {"100001 series", [](const Context&) { return Result<std::string>(seriesAnswer(100001)); }, 422,
              "query returned 100001 series; the limit is 100000, narrow the selector"},
             {"unusual answer", [&](const Context&) { return Result<std::string>(odd); }, 200, ""},
             {"store down", [](const Context&) { return Result<std::string>(Errorf("{}: hot", vmsup::ErrStoreDown)); },
              503, "the metric store is not available"},
             {"deadline", [](const Context&) { return Result<std::string>(Errorf("query: {}", ErrDeadlineExceeded)); },
              504, "query exceeded 30s"},
             {"bad expression",
              [](const Context&) {
                  return Result<std::string>(orvo::New("vmsup: hot store: 400 Bad Request: cannot parse"));
              },
              422, "vmsup: hot store: 400 Bad Request: cannot parse"},
             {"other failure",
              [](const Context&) { return Result<std::string>(orvo::New("vmsup: hot store: 500 oops")); }, 502,
              "metric store error", true},
             // At its limit of queries the store is busy, not broken: the
             // caller may come back shortly.
             {"store busy",
              [](const Context&) {
                  return Result<std::string>(
                      Wrap("vmsup: hot store: 503 Service Unavailable: cannot handle more than 24 "
                           "concurrent search requests during 10s",
                           {vmsup::ErrStoreBusy}));
              },
              429, "the metric store is busy; try again shortly"},
             // Nobody waits for the answer, and the store is not at fault.
             {"client gone",
              [](const Context&) { return Result<std::string>(Errorf("vmsup: query hot store: {}", ErrCanceled)); },
              502, "metric store error"},
         }) {
        f.q->answer = c.answer;
        // The log keeps growing over the cases, so each one is judged by how much it adds.
        size_t before = f.logs->Records().size();
        auto w = f.call("GET", "/api/v1/query?q=up");
        EXPECT_EQ(w.Status, c.status) << c.name;
        if (c.detail.empty()) {
            EXPECT_EQ(w.Body, *c.answer(Context::Background())) << c.name;
        } else {
            EXPECT_EQ(njson::parse(w.Body)["detail"], c.detail) << c.name;
        }
        // Two cases answer 502 with the same detail; only the log tells a real store failure from
        // a client that left.
        EXPECT_EQ(f.logs->Records().size() - before, c.warned ? 1u : 0u) << c.name;
        if (c.warned) {
            EXPECT_EQ(f.logs->Records().back().msg, "query failed");
        }
    }
}

// The series are counted as the answer is read, without a document; what
// does not decode as an object with data.result counts none.
TEST(Passthrough, CountingSeries) {
    struct tc {
        std::string answer;
        int64_t n;
    };
    // The second case holds six elements: a number, a string, null, true, an array and an object;
    // the result inside that object adds nothing. The last is 100000 open brackets, which must
    // count 0 and would exhaust the stack of a reader that recursed too deep.
    for (const auto& c : std::vector<tc>{
             {seriesAnswer(3), 3},
             {R"({"data":{"result":[1,"a",null,true,[[1,2]],{"metric":{"result":[1,2,3]}}]}})", 6},
             {R"({"data":{"result":[]}})", 0},
             {R"({"status":"success","data":{"resultType":"matrix","result":[{"values":[[1,"2"],[3,"4"]]}]},"x":[1,2]})",
              1},
             // A member named twice counts as the last one.
             {R"({"data":{"result":[1,2]},"data":{"result":[1]}})", 1},
             {R"({"data":{"result":[1,2]},"data":5})", 0},
             {R"({"data":{"result":[1,2],"result":[1,2,3]}})", 3},
             {R"({"data":{"result":[1,2],"result":{}}})", 0},
             // Only data.result at the top counts.
             {R"({"x":{"data":{"result":[1,2]}},"result":[1]})", 0},
             {R"({"data":[{"result":[1,2]}]})", 0},
             {R"({"data":{"x":{"result":[1,2]}}})", 0},
             {R"([{"data":{"result":[1,2]}}])", 0},
             {R"("data")", 0},
             // Broken documents count none, however far they got.
             {R"({"data":{"result":[1,2,3])", 0},
             {R"({"data":{"result":[1,2,3]}} trailing)", 0},
             {"", 0},
             {std::string(100000, '['), 0},
         }) {
        EXPECT_EQ(countSeries(c.answer), c.n) << c.answer.substr(0, 80);
    }
}

TEST(Metrics, RegistryAsPrometheusText) {
    fixture f;
    f.reg->Counter("orvo_pdus_total", {"path", "poll", "type", "get"}).Add(3);
    f.reg->Gauge("orvo_write_queue_depth", {"queue", "hot"}).Set(7);
    auto w = f.call("GET", "/metrics");
    EXPECT_EQ(w.Status, 200);
    EXPECT_EQ(w.Header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // Compared with the registry as it stands after the request, so answering /metrics must not
    // itself change a metric.
    EXPECT_EQ(w.Body, f.reg->PrometheusText());
    EXPECT_NE(w.Body.find("orvo_pdus_total{path=\"poll\",type=\"get\"} 3\n"), std::string::npos) << w.Body;
}

TEST(Admission, PerClientAndGlobalLimits) {
    fixture f;
    Latch release;
    f.q->answer = [&](const Context& ctx) {
        // Holds each query inside the store until release is set. The query's context is waited on
        // too, so a query whose context ends does not hang the test.
        Select({release, ctx.Done()});
        return Result<std::string>(seriesAnswer(0));
    };
    std::vector<Thread> ths;
    // Sized before any thread starts: each thread writes its own element, and a vector that grew
    // would move them.
    std::vector<int> statuses(20);
    auto fire = [&](int i, std::string remote) {
        ths.emplace_back("q", [&, i, remote] { statuses[i] = f.call("GET", "/api/v1/query?q=up", remote).Status; });
    };
    // Sleeps on real time, because the fixture's clock stands still until the test advances it.
    auto waitInside = [&](int n) {
        while (f.q->inside.load() < n) (void)Context::Background().SleepFor(kMillisecond);
    };
    // Four from one host (ports differ), then a fifth is refused at once.
    for (int i = 0; i < 4; i++) fire(i, "192.0.2.1:" + std::to_string(1000 + i));
    waitInside(4);
    // Runs on the test's own thread and must come back at once: if admitted, it would block on
    // release, which is set only further down.
    auto fifth = f.call("GET", "/api/v1/query?q=up", "192.0.2.1:2000");
    EXPECT_EQ(fifth.Status, 429);
    EXPECT_EQ(njson::parse(fifth.Body)["detail"], "too many concurrent queries from 192.0.2.1; the limit is 4");
    // Twelve more hosts fill the sixteen global slots (IPv6 keys have no brackets).
    for (int i = 4; i < 16; i++) fire(i, "[2001:db8::" + std::to_string(i) + "]:443");
    waitInside(16);
    EXPECT_EQ(f.h ? 0 : 1, 0);
    // The seventeenth waits for a slot; after five seconds it is refused.
    f.clk->BlockUntil(16);
    Thread late("late", [&] { statuses[16] = f.call("GET", "/api/v1/query?q=up", "192.0.2.99:1").Status; });
    // Each of the sixteen admitted queries has its own deadline on the clock; the seventeenth
    // timer is the admission wait of late. Advancing before that one is registered would leave
    // late waiting.
    ASSERT_TRUE(f.clk->BlockUntil(17));
    // Reaches the end of the admission wait but not the 30 s deadline of the running queries,
    // which must still finish with 200.
    f.clk->Advance(5 * kSecond);
    late.Join();
    EXPECT_EQ(statuses[16], 429);

    // One that waits while a slot frees is admitted.
    Thread lucky("lucky", [&] { statuses[17] = f.call("GET", "/api/v1/query?q=up", "192.0.2.98:1").Status; });
    // The wait of late has ended and its timer is gone, so seventeen again means that lucky is now
    // waiting.
    ASSERT_TRUE(f.clk->BlockUntil(17));
    // Lets the sixteen finish; each gives its slot back and signals a waiter, and lucky's own
    // query then passes the latch, which stays set.
    release.Set();
    lucky.Join();
    for (auto& t : ths) t.Join();
    EXPECT_EQ(statuses[17], 200);
    for (int i = 0; i < 16; i++) EXPECT_EQ(statuses[i], 200) << i;
}

TEST(Admission, CountsComeBack) {
    auto clk = clock::FakeClock::New();
    admission a(1, 2, 5 * kSecond, clk);
    auto r1 = a.acquire(Context::Background(), "h", true);
    ASSERT_TRUE(r1);
    EXPECT_EQ(a.active("h"), 1);
    // Waits for the one global slot; the deadline refuses it and gives its
    // count back.
    Result<std::function<void()>> r2 = orvo::New("unset");
    Thread t("wait", [&] { r2 = a.acquire(Context::Background(), "h", true); });
    // The first acquire has already cancelled its wait, so the one timer on the clock is the
    // second's.
    ASSERT_TRUE(clk->BlockUntil(1));
    EXPECT_EQ(a.active("h"), 2);
    clk->Advance(5 * kSecond);
    t.Join();
    ASSERT_FALSE(r2);
    EXPECT_EQ(As<Problem>(r2.error())->Detail, "the metric store is busy; try again shortly");
    EXPECT_EQ(a.active("h"), 1);
    // A request that goes away while waiting holds nothing.
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<std::function<void()>> r3 = orvo::New("unset");
    Thread t3("gone", [&, c = ctx] { r3 = a.acquire(c, "g", true); });
    ASSERT_TRUE(clk->BlockUntil(1));
    // The slot is still held by r1 and the clock does not move, so the cancelled context alone
    // ends this wait.
    cancel();
    t3.Join();
    EXPECT_FALSE(r3);
    // Starts true, so the check passes only if active writes false: the entry must be gone, not
    // left at zero.
    bool present = true;
    a.active("g", &present);
    EXPECT_FALSE(present);
    // Without the per-client limit nothing is counted.
    (*r1)();
    // Works only because r1 was released just above; with the slot still held this would wait on a
    // clock nobody moves.
    auto r4 = a.acquire(Context::Background(), "h", false);
    ASSERT_TRUE(r4);
    a.active("h", &present);
    EXPECT_FALSE(present);
    (*r4)();
    // Port and IPv6 brackets are dropped; an address that does not split into host and port is its
    // own key.
    EXPECT_EQ(clientKeyOf("[2001:db8::1]:80"), "2001:db8::1");
    EXPECT_EQ(clientKeyOf("192.0.2.7:5000"), "192.0.2.7");
    EXPECT_EQ(clientKeyOf("garbage"), "garbage");
}

TEST(StoreAnswers, ParseVM) {
    // Times round to the nearest second with halves away from zero: 100.5 gives 101, 100.4 gives
    // 100, -100.5 gives -101. NaN, +Inf and abc keep their place in the list with OK false, so
    // four samples stay four.
    auto r = parseVM(R"({"status":"success","data":{"result":[
        {"metric":{"ifname":"eth0"},"value":[100.5,"12.5"]},
        {"metric":{},"values":[[100.4,"NaN"],[-100.5,"+Inf"],[7,"abc"],[8,"1e3"]]}]}})");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].Metric.at("ifname"), "eth0");
    ASSERT_TRUE((*r)[0].Value);
    EXPECT_EQ((*r)[0].Value->TS, 101);
    EXPECT_EQ((*r)[0].Value->V, 12.5);
    EXPECT_TRUE((*r)[0].Value->OK);
    const auto& v = (*r)[1].Values;
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].TS, 100);
    EXPECT_FALSE(v[0].OK);
    EXPECT_EQ(v[1].TS, -101);
    EXPECT_FALSE(v[1].OK);
    EXPECT_FALSE(v[2].OK);
    EXPECT_TRUE(v[3].OK);
    EXPECT_EQ(v[3].V, 1000);

    // Marked partial by the store (a vmstorage node down), or not.
    for (auto [answer, want] : {std::pair{R"({"status":"success","isPartial":true,"data":{"result":[]}})", true},
                                std::pair{R"({"status":"success","isPartial":false,"data":{"result":[]}})", false},
                                std::pair{R"({"status":"success","isPartial":"yes","data":{"result":[]}})", false},
                                std::pair{R"({"status":"success","data":{"result":[]}})", false}}) {
        // Preset to the opposite of what is expected, so parseVM has to write the flag in both
        // directions. A value that is not a boolean, such as the string yes, counts as false.
        bool partial = !want;
        ASSERT_TRUE(parseVM(answer, &partial)) << answer;
        EXPECT_EQ(partial, want) << answer;
    }

    auto e = parseVM(R"({"status":"error","error":"bad query"})");
    ASSERT_FALSE(e);
    EXPECT_TRUE(Is(e.error(), ErrMetricStoreError));
    EXPECT_EQ(e.error().message(), "metric store reported an error: bad query");
    auto empty = parseVM(R"({"status":"success"})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // In turn: no JSON, a sample value that is a number, a time that is a string, a time past 64
    // bits, and an array at the top level.
    for (std::string bad : {"nope", R"({"status":"success","data":{"result":[{"value":[1,2]}]}})",
                            R"({"status":"success","data":{"result":[{"value":["x","2"]}]}})",
                            R"({"status":"success","data":{"result":[{"value":[1e300,"2"]}]}})", "[]"}) {
        auto b = parseVM(bad);
        ASSERT_FALSE(b) << bad;
        EXPECT_EQ(b.error().message().rfind("decode metric store response: ", 0), 0u) << b.error().message();
    }
}

TEST(StoreAnswers, Quoting) {
    EXPECT_EQ(quote("a\"b\\c\nd\te"), "\"a\\\"b\\\\c\\nd\te\"");
    EXPECT_EQ(quote("x\xff"), "\"x\xef\xbf\xbd\"");
    EXPECT_EQ(quoteMeta("core-sw1.lab"), "core-sw1\\.lab");
    EXPECT_EQ(quoteMeta("\\.+*?()|[]{}^$"), "\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$");
    EXPECT_EQ(regexAlt({"a", "b"}), "a|b");
    // Each name is escaped before the join, so only the bars put in by regexAlt act as
    // alternation.
    EXPECT_EQ(regexAlt({"a.b", "c"}), "a\\.b|c");
    // Two layers of escaping: regexAlt puts one backslash before the dot, and quote doubles it, so
    // that one is left once the string literal has been read.
    EXPECT_EQ(quote(regexAlt({"a.b", "c"})), "\"a\\\\.b|c\"");
    EXPECT_EQ(regexAlt({}), "");
}

}  // namespace
}  // namespace orvo::api
