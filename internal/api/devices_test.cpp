/*
 * Checks the device, interface, poller-health and identity-review endpoints of an HTTP API against
 * an inventory database and a fake metrics store, and the rules beneath them for reachability,
 * selector splitting and live rates. A test writes rows straight to st_, sends requests through f_
 * and reads the JSON back; f_->q answers each store query by its expression or context and records
 * it in calls, so what was asked can be checked too. Time is the fixture's clock, moved by hand,
 * except in WritesTest, which builds a fixture on real time around a simulated SNMP agent. Where a
 * store answer must hang, the request runs on its own thread and the test waits until its queries
 * are inside the store before it moves the clock.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/fixture_test.h"
#include "api/internal.h"
#include "api/views.h"
#include "base/sync.h"
#include "base/thread.h"
#include "secrets/secrets.h"
#include "store/store.h"
#include "ulid/ulid.h"
#include "vmsup/queue.h"

namespace orvo::api {
namespace {

using njson = nlohmann::json;
using testing::fixture;
using testing::setPollerStatus;

Context bg() { return Context::Background(); }

// Builds the JSON that the metrics store gives for an instant query: one entry for each pair of
// label set and value. Values are strings, so "NaN" can be passed as well as a number. Each entry
// carries the same sample time, the fixture's starting second; how fresh a rate is comes from the
// value of its "seen" series instead.
std::string vector(const std::vector<std::pair<std::map<std::string, std::string>, std::string>>& series) {
    // Starting from an explicit array makes an empty series list print as [] and not as null.
    njson res = njson::array();
    // The braces rely on nlohmann's rule that a list of pairs that each start with a string
    // becomes an object. The two named pairs make an object, while the time and value pair starts
    // with a number and so stays a two-element array.
    for (const auto& [labels, v] : series) res.push_back({{"metric", labels}, {"value", {1767225600, v}}});
    return njson{{"status", "success"}, {"data", {{"resultType", "vector"}, {"result", res}}}}.dump();
}

// A sample time ten seconds before the fixture's clock, in Unix seconds.
const std::string kJustSeen = "1767225590";

// Runs once for each SQL dialect given at the instantiation below. The helpers write through st_
// and read through f_, so a test sees its rows only as the API shows them.
class DevicesTest : public testing::InventoryTest {
protected:
    // Stores an enabled device and returns it as CreateDevice left it. The ID and Slug that later
    // calls use are set by the store, so a test must take them from the returned value and not
    // derive the slug from the name.
    store::Device device(std::string name, std::string kind = "network", std::string site = "", std::string role = "") {
        store::Device d;
        d.Name = std::move(name);
        d.Kind = std::move(kind);
        d.Site = std::move(site);
        d.Role = std::move(role);
        d.Enabled = true;
        // An Error tests true when it holds a failure, hence EXPECT_FALSE for success throughout.
        // ASSERT cannot be used here because it returns void and this helper returns a device.
        EXPECT_FALSE(st_->CreateDevice(bg(), d));
        return d;
    }
    // Makes an interface without storing it, so that a test can change its fields before
    // UpsertInterfaces. The flags hc and unreliable decide which counter series may supply its
    // rates.
    store::Interface iface(int64_t dev, int64_t idx, bool hc, bool unreliable = false) {
        store::Interface i;
        // Each device and index gets a second of its own, so the IDs differ and sort by device and
        // then by index while the index stays below 100. Device 2 with index 1 gets 1767225000 + 1
        // + 200 = 1767225201.
        i.ID = ulid::New(Time::FromUnix(1767225000 + idx + dev * 100));
        i.DeviceID = dev;
        i.IfIndex = idx;
        i.IfName = "ge-0/0/" + std::to_string(idx);
        i.AdminStatus = 1;
        // Index 2 is the interface that is down (2 in IF-MIB, where 1 is up). Tests that count
        // interfaces that are down depend on this.
        i.OperStatus = idx == 2 ? 2 : 1;
        i.HasHCCounters = hc;
        i.Unreliable = unreliable;
        i.IfSpeed = 1000000000;
        return i;
    }
    // Sends a GET through the current f_ and checks its status. Parsing runs with exceptions off,
    // so a body that is not JSON gives a discarded value and failed expectations where an
    // exception would end the test at once.
    njson get(const std::string& target, int want = 200) {
        auto r = f_->call("GET", target);
        EXPECT_EQ(r.Status, want) << target << " " << r.Body;
        return njson::parse(r.Body, nullptr, false);
    }
};

// Stores one device with a credential, three addresses, a parent and three kinds of interface, and
// reads it back in a single view. The fake store offers a value for each interface, and the view
// must choose which of them to show.
TEST_P(DevicesTest, OneDeviceWithRelationsRatesAndReachability) {
    store::SNMPCredential c;
    c.Name = "c1";
    c.Version = "v2c";
    // The text is picked to be easy to find: the check further down searches the whole answer for
    // its first part.
    c.Community = "sekret-community";
    ASSERT_FALSE(st_->CreateCredential(bg(), c));
    store::Device core = device("core");
    store::Device sw = device("Edge Switch");
    sw.SNMPCredentialID = c.ID;
    ASSERT_FALSE(st_->UpdateDevice(bg(), sw));
    ASSERT_FALSE(st_->SetAddresses(bg(), sw.ID, {"192.0.2.7", "2001:db8::7", "192.0.2.8"}));
    // The same device is made a parent by both relations. The view must still list it once, which
    // the comparison with a one-element array checks.
    ASSERT_FALSE(st_->SetParents(bg(), sw.ID, "network", {core.ID}));
    ASSERT_FALSE(st_->SetParents(bg(), sw.ID, "hosted_on", {core.ID}));
    // One interface has 64-bit counters, one has only 32-bit ones and one is marked unreliable.
    // They take the in_hc series, the in_32 series and no series at all.
    auto hc = iface(sw.ID, 1, true), old = iface(sw.ID, 2, false), bad = iface(sw.ID, 3, false, true);
    ASSERT_FALSE(st_->UpsertInterfaces(bg(), sw.ID, {hc, old, bad}));
    ASSERT_FALSE(st_->SetPollState(bg(), sw.ID, "maintenance", {}));
    f_->q->byExpr = [&](const std::string& expr) -> Result<std::string> {
        // The rates query is known by its opening label_set(. Other expressions, the reachability
        // queries among them, get an empty vector below, so the device's reachability here rests
        // on its inventory row.
        if (expr.starts_with("label_set("))
            return vector({{{{"k", "in_hc"}, {"iface", hc.ID}}, "800"},
                           {{{"k", "out_hc"}, {"iface", hc.ID}}, "NaN"},
                           {{{"k", "in_32"}, {"iface", old.ID}}, "16"},
                           {{{"k", "in_err"}, {"iface", old.ID}}, "0.5"},
                           {{{"k", "in_32"}, {"iface", bad.ID}}, "99"},
                           {{{"k", "seen"}, {"iface", hc.ID}}, kJustSeen},
                           {{{"k", "seen"}, {"iface", old.ID}}, kJustSeen},
                           {{{"k", "seen"}, {"iface", bad.ID}}, kJustSeen},
                           {{{"k", "uptime"}}, "3600"}});
        return vector({});
    };
    njson v = get("/api/v1/devices/" + sw.Slug);
    EXPECT_EQ(v["slug"], sw.Slug);
    // The view has an order of its own: the IPv6 address was stored second and comes first.
    EXPECT_EQ(v["addresses"], njson({"2001:db8::7", "192.0.2.7", "192.0.2.8"}));
    EXPECT_EQ(v["snmp_version"], "v2c");
    // Searches the printed form of the whole answer, so the community would be found in whatever
    // member it appeared.
    EXPECT_EQ(v.dump().find("sekret"), std::string::npos);
    EXPECT_EQ(v["parents"], njson::parse(R"([{"slug":")" + core.Slug + R"(","name":"core"}])"));
    EXPECT_EQ(v["groups"], njson::array());
    // The row's poll state was set to maintenance, yet poll_state reads ok: maintenance is shown
    // through reachability, on the next line.
    EXPECT_EQ(v["poll_state"], "ok");
    EXPECT_EQ(v["reachability"], "maintenance");
    EXPECT_EQ(v["uptime_seconds"], 3600);
    // An active device has no such member at all, which is not the same as a null one.
    EXPECT_FALSE(v.contains("retired_at"));
    ASSERT_EQ(v["interfaces"].size(), 3u);
    // The value goes through unchanged at 800: the factor of 8 from octets to bits is part of the
    // query's expression and is not applied to the answer.
    EXPECT_EQ(v["interfaces"][0]["in_bps"], 800);
    // JSON has no NaN, so a rate the store could not compute becomes null.
    EXPECT_TRUE(v["interfaces"][0]["out_bps"].is_null());
    EXPECT_EQ(v["interfaces"][1]["in_bps"], 16);
    EXPECT_EQ(v["interfaces"][1]["in_errors_ps"], 0.5);
    // The store did answer 99 for this interface, but it is marked unreliable and its rates stay
    // null, errors included.
    for (const char* k : {"in_bps", "out_bps", "in_errors_ps", "out_errors_ps"})
        EXPECT_TRUE(v["interfaces"][2][k].is_null());
    // One rates query for the whole device.
    int rates = 0;
    // Counts by prefix, since the reachability queries are recorded in the same list.
    for (const auto& call : f_->q->calls) rates += call.expr.starts_with("label_set(") ? 1 : 0;
    EXPECT_EQ(rates, 1);

    njson missing = get("/api/v1/devices/nope", 404);
    EXPECT_EQ(missing["detail"], "not found");
}

// A name where a slug belongs is answered with the slug to use, by every
// operation that takes one.
TEST_P(DevicesTest, NotFoundNamesTheSlugOfADeviceOfThatName) {
    store::Device one = device("core-sw1");
    // The two names differ only in case. A lookup by name that ignores case finds both for EDGE,
    // and the answer must then name both slugs.
    store::Device twin1 = device("Edge"), twin2 = device("edge");
    device("core-sw10");  // a longer name is no match
    // The rest of the test needs this: were the slug equal to the name, the request would find the
    // device and there would be no hint to check.
    EXPECT_NE(one.Slug, "core-sw1");
    const std::string hint = "not found; \"core-sw1\" is the name of device " + one.Slug + ": use its slug";
    EXPECT_EQ(get("/api/v1/devices/core-sw1", 404)["detail"], hint);
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"PUT", "/api/v1/devices/core-sw1"},
                                                          {"POST", "/api/v1/devices/core-sw1/discover"}}) {
        // An empty object is a valid body for both operations, so the 404 comes from the slug and
        // not from a refused body.
        auto r = f_->call(method, path, "192.0.2.7:5000", "application/json", bg(), "{}");
        EXPECT_EQ(r.Status, 404) << path << " " << r.Body;
        EXPECT_EQ(njson::parse(r.Body, nullptr, false)["detail"], hint) << path;
    }
    // The slugs are looked for one by one, which leaves their order in the sentence open.
    std::string both = get("/api/v1/devices/EDGE", 404)["detail"];
    EXPECT_TRUE(both.starts_with("not found; \"EDGE\" is the name of devices ")) << both;
    EXPECT_NE(both.find(twin1.Slug), std::string::npos) << both;
    EXPECT_NE(both.find(twin2.Slug), std::string::npos) << both;
    EXPECT_TRUE(both.ends_with(": use one of their slugs")) << both;
}

// A rates query has nothing to select when a device has no interfaces, so the view must leave it
// out and still answer with an empty list and a null uptime.
TEST_P(DevicesTest, AVMWithoutInterfacesMakesNoRatesQuery) {
    store::Device vm = device("vm1", "vm");
    njson v = get("/api/v1/devices/" + vm.Slug);
    EXPECT_TRUE(v["uptime_seconds"].is_null());
    EXPECT_EQ(v["interfaces"], njson::array());
    EXPECT_FALSE(v.contains("snmp_version"));
    // Other queries are allowed here, such as those for reachability; only the rates prefix is
    // refused.
    for (const auto& call : f_->q->calls) EXPECT_FALSE(call.expr.starts_with("label_set(")) << call.expr;
    EXPECT_EQ(v["reachability"], "unknown");  // never seen
}

// The hot store's queries run beside the inventory's reads; whatever the
// store does, the views answer. Down: rates and uptime null (logged),
// reachability from the inventory. Slow: the rates and reachability
// queries end at the views' short deadline, and the view answers without
// live data.
TEST_P(DevicesTest, HotStoreDownOrSlowNeverFailsTheViews) {
    store::Device sw = device("sw");
    ASSERT_FALSE(st_->UpsertInterfaces(bg(), sw.ID, {iface(sw.ID, 1, true)}));
    // What both failures must look like: the inventory's part of the view is there, and the live
    // part is null. The device was never polled, so the fallback to its last poll gives unknown.
    // The ASSERT inside leaves the lambda only, not the test.
    auto nullRates = [](const njson& v) {
        EXPECT_TRUE(v["uptime_seconds"].is_null()) << v.dump();
        EXPECT_EQ(v["reachability"], "unknown");  // never seen
        ASSERT_EQ(v["interfaces"].size(), 1u);
        for (const char* k : {"in_bps", "out_bps", "in_errors_ps", "out_errors_ps"})
            EXPECT_TRUE(v["interfaces"][0][k].is_null()) << k;
    };

    // answer looks at the query's context and not at its expression, so each query of the request
    // fails alike.
    f_->q->answer = [](const Context&) { return Result<std::string>(orvo::New("connection refused")); };
    nullRates(get("/api/v1/devices/" + sw.Slug));
    EXPECT_EQ(get("/api/v1/devices")["items"][0]["reachability"], "unknown");
    // The failure is hidden from the client, which makes the log record the one trace of it; the
    // test therefore requires it.
    bool logged = false;
    for (const auto& r : f_->logs->Records()) logged = logged || r.msg == "live rates unavailable";
    EXPECT_TRUE(logged);

    // Slow: each query waits for its context or for the test.
    Latch release;
    // Each query blocks until its own context ends or the test sets release. Because it returns an
    // error in both cases, the view gets no live data from it.
    f_->q->answer = [&](const Context& ctx) {
        Select({release, ctx.Done()});
        return Result<std::string>(orvo::New("timed out"));
    };
    httpserver::Response resp;
    // The request needs a thread of its own: it cannot finish until this thread moves the clock.
    Thread req("req", [&] { resp = f_->call("GET", "/api/v1/devices/" + sw.Slug); });
    // The rates and the first reachability query are in the store at once.
    auto waitInside = [&](int n) {
        // The limit of 30 seconds is measured on the real monotonic clock, because the fixture's
        // clock stands still until the test advances it.
        const int64_t until = MonoNow() + (30 * kSecond).count();
        while (f_->q->inside.load() != n && MonoNow() < until) (void)bg().SleepFor(kMillisecond);
        // Reads the counter again, so a wait that ran out of time reports false.
        return f_->q->inside.load() == n;
    };
    EXPECT_TRUE(waitInside(2));
    // Must come after both queries are inside. If the clock moved before a query had set its
    // deadline, that deadline would lie ahead of a clock that stands still, and the request would
    // not end.
    f_->clk->Advance(kViewQueryTimeout);
    // Joining before release is set shows that the deadline ended the queries. It also makes resp
    // ready to read, since the thread has finished writing it.
    req.Join();
    release.Set();
    ASSERT_EQ(resp.Status, 200) << resp.Body;
    nullRates(njson::parse(resp.Body));
}

// The views' own store queries never wait for admission: with every
// admitted slot held by clients' queries, a device view still gets its
// rates, and the list its reachability, at once.
TEST_P(DevicesTest, TheViewsNeverWaitBehindAdmittedQueries) {
    store::Device sw = device("sw");
    ASSERT_FALSE(st_->UpsertInterfaces(bg(), sw.ID, {iface(sw.ID, 1, true)}));
    Latch release;
    // Three kinds of answer: the clients' query blocks, the ICMP query says the device is up, and
    // the rest get the last line. That line also answers the SNMP reachability query, with an 8
    // for the device, which is not below 1 and so does not count as failing.
    f_->q->byExpr = [&](const std::string& expr) -> Result<std::string> {
        if (expr == "held") {
            // The wait has a real limit of 60 seconds, so a test that stops early does not leave
            // these calls blocked for good.
            release.WaitUntil(MonoAfter(60 * kSecond));
            return vector({});
        }
        if (expr.starts_with("last_over_time(orvo_icmp_up")) return vector({{{{"device", sw.Slug}}, "1"}});
        return vector({{{{"device", sw.Slug}, {"iface", "x"}, {"k", "in_hc"}}, "8"}});
    };
    std::vector<Thread> held;
    for (int i = 0; i < 16; i++)
        held.emplace_back("held", [&, i] {
            (void)f_->call("GET", "/api/v1/query?q=held", "192.0.2." + std::to_string(i + 1) + ":1");
        });
    // Waits on the real clock until the sixteen queries are in the store. Going on sooner would
    // let the next client take a free slot, and the test would prove nothing.
    const int64_t until = MonoNow() + (30 * kSecond).count();
    while (f_->q->inside.load() < 16 && MonoNow() < until) (void)bg().SleepFor(kMillisecond);
    ASSERT_EQ(f_->q->inside.load(), 16);
    // A seventeenth client waits for a slot (beside the sixteen deadlines)...
    Thread waiting("waiting", [&] { (void)f_->call("GET", "/api/v1/query?q=up", "192.0.2.99:1"); });
    ASSERT_TRUE(f_->clk->BlockUntil(17));
    // ...the views do not.
    njson one, list;
    // Tells the main thread that the views are done without joining them, so views that hang show
    // up as a failed expectation with a message and not as a stuck test.
    Latch viewed;
    Thread views("views", [&] {
        one = get("/api/v1/devices/" + sw.Slug);
        list = get("/api/v1/devices");
        viewed.Set();
    });
    // The fixture's clock does not move during this wait, so no deadline can have freed the views:
    // they answered while the slots were still taken.
    EXPECT_TRUE(viewed.WaitUntil(MonoAfter(30 * kSecond))) << "the views waited for admission";
    f_->clk->Advance(5 * kSecond);
    // The two results are written on the views' thread, so they may be read only after this join.
    views.Join();
    EXPECT_EQ(one["reachability"], "up");
    EXPECT_EQ(list["items"][0]["reachability"], "up");
    f_->clk->Advance(5 * kSecond);
    waiting.Join();
    // The held queries watch this latch and not their contexts, so it must be set before their
    // threads are joined; otherwise each join could last until the 60 second limit.
    release.Set();
    for (auto& t : held) t.Join();
}

// An inventory read that fails while the hot store's answers are on their
// way fails the view, and nothing outlives the request.
TEST_P(DevicesTest, InventoryFailureBesideTheStoreQueries) {
    // A credential sealed under a key that the API's inventory lacks: its
    // read fails after the device's.
    auto other = std::make_shared<const secrets::Keyring>(std::vector<std::pair<int, secrets::Key>>{{7, {1}}});
    // A second handle on the same database that differs in its keyring. What it seals under key 7
    // can be linked to from st_ but not opened there.
    auto w = store::Open(bg(), inv_->fresh->driver(), inv_->fresh->dsn(), other, nullptr);
    ASSERT_TRUE(w.ok()) << w.error().message();
    store::SNMPCredential c;
    c.Name = "sealed";
    c.Version = "v2c";
    c.Community = "x";
    ASSERT_FALSE((*w)->CreateCredential(bg(), c));
    EXPECT_FALSE((*w)->Close());
    store::Device sw = device("sw");
    sw.SNMPCredentialID = c.ID;
    // Linking stores the credential's ID only and does not open the credential, so the update
    // succeeds and the failure waits for the view.
    ASSERT_FALSE(st_->UpdateDevice(bg(), sw));
    // Atomic because the view's queries run beside each other and may count at the same time.
    std::atomic<int> answered{0};
    f_->q->answer = [&](const Context&) {
        answered++;
        return Result<std::string>(vector({}));
    };
    njson p = get("/api/v1/devices/" + sw.Slug, 500);
    // The client gets a general text and learns nothing about the key or the credential.
    EXPECT_EQ(p["detail"], "internal error");
    // The rates and both reachability queries ended before the answer.
    EXPECT_EQ(answered.load(), 3);
    // Without this the request could have answered while a query was still using what belongs to
    // it.
    EXPECT_EQ(f_->q->inside.load(), 0);
}

// Thirty devices whose properties follow from their number: every third is a vm, the first ten are
// in ams and the rest in fra, and the odd ones have the role edge. The totals below can be worked
// out from these rules.
TEST_P(DevicesTest, ListsFiltersTalliesAndStates) {
    std::vector<store::Device> devs;
    for (int i = 0; i < 30; ++i)
        devs.push_back(device(fmt::format("dev{:02}", i), i % 3 == 0 ? "vm" : "network", i < 10 ? "ams" : "fra",
                              i % 2 ? "edge" : ""));
    // The interface with index 2 is down, so dev01 tallies two interfaces with one of them down.
    ASSERT_FALSE(st_->UpsertInterfaces(bg(), devs[1].ID, {iface(devs[1].ID, 1, true), iface(devs[1].ID, 2, true)}));
    // Every fourth device answers ICMP down, the others up.
    f_->q->byExpr = [&](const std::string& expr) -> Result<std::string> {
        // SNMP queries get no series, so a device is judged by its ICMP value alone.
        if (!expr.starts_with("last_over_time(orvo_icmp_up")) return vector({});
        std::vector<std::pair<std::map<std::string, std::string>, std::string>> s;
        // A multiple of 4 answers 0 and so is down: 0, 4, 8 and so on up to 28, eight devices in
        // all.
        for (size_t i = 0; i < devs.size(); ++i) s.push_back({{{"device", devs[i].Slug}}, i % 4 == 0 ? "0" : "1"});
        return vector(s);
    };
    njson all = get("/api/v1/devices?per_page=7&page=2");
    EXPECT_EQ(all["total"], 30);
    EXPECT_EQ(all["page"], 2);
    EXPECT_EQ(all["per_page"], 7);
    ASSERT_EQ(all["items"].size(), 7u);
    // Page 2 of 7 skips the first seven devices, dev00 to dev06. The two-digit numbers make the
    // order by name the same as the order by number.
    EXPECT_EQ(all["items"][0]["name"], "dev07");

    // The search ignores case. It finds one device because the names have two digits, so no other
    // name contains dev01.
    njson one = get("/api/v1/devices?q=DEV01");
    ASSERT_EQ(one["items"].size(), 1u);
    EXPECT_EQ(one["items"][0]["interfaces_total"], 2);
    EXPECT_EQ(one["items"][0]["interfaces_down"], 1);
    EXPECT_EQ(one["items"][0]["reachability"], "up");
    EXPECT_EQ(one["items"][0]["warnings"], njson::array());

    // Among the first ten devices the vms are 0, 3, 6 and 9.
    EXPECT_EQ(get("/api/v1/devices?site=ams&kind=vm")["total"], 4);
    // The odd numbers from 11 to 29 are ten devices with the role edge in fra.
    EXPECT_EQ(get("/api/v1/devices?role=edge&site=fra")["total"], 10);

    // The state is worked out from live data, and pages are cut after filtering. The down devices
    // are 0, 4, 8, then 12, 16, 20, then 24, 28, so page 2 of 3 starts with dev12.
    njson down = get("/api/v1/devices?state=down&per_page=3&page=2");
    EXPECT_EQ(down["total"], 8);
    ASSERT_EQ(down["items"].size(), 3u);
    EXPECT_EQ(down["items"][0]["name"], "dev12");
    for (const auto& it : down["items"]) EXPECT_EQ(it["reachability"], "down");
    // A page past the end is no error: it has no items and keeps the true total.
    njson beyond = get("/api/v1/devices?state=down&per_page=3&page=9");
    EXPECT_EQ(beyond["items"], njson::array());
    EXPECT_EQ(beyond["total"], 8);

    njson facets = get("/api/v1/devices/facets");
    EXPECT_EQ(facets["sites"], njson({"ams", "fra"}));
    // Half the devices have no role, and the empty role is not offered as a facet.
    EXPECT_EQ(facets["roles"], njson({"edge"}));
    EXPECT_EQ(facets["kinds"], njson({"network", "vm"}));

    get("/api/v1/devices?page=9223372036854775807&per_page=1000", 422);
}

// GoogleTest runs every test of the suite for each dialect, also those defined further down in
// this file. The dialect's name becomes the last part of the test's name.
INSTANTIATE_TEST_SUITE_P(AllDialects, DevicesTest,
                         ::testing::Values(sqldb::Dialect::SQLite, sqldb::Dialect::Postgres, sqldb::Dialect::MySQL),
                         [](const auto& info) { return std::string(sqldb::DialectName(info.param)); });

// Pins the rule that turns a device row and its two optional series into a state. A disabled
// device is unknown even when both series say up, and maintenance holds even when both say down.
// Otherwise the series decide, and the time of the last poll decides when there are none.
TEST(Reachability, Rules) {
    Time now = Time::FromUnix(1767225600);
    // With a poll interval of 60 seconds a device counts as stale after three intervals, 180
    // seconds: the cases seen 120 and 181 seconds ago lie on either side.
    Duration iv = std::chrono::seconds(60);
    auto dev = [&](std::string state, bool enabled = true, std::optional<Time> seen = std::nullopt) {
        store::Device d;
        d.Enabled = enabled;
        d.PollState = std::move(state);
        d.LastSeen = seen;
        return d;
    };
    // Each case gives the row, the ICMP value, the SNMP value and the state expected. An empty
    // optional means the store has no series, which is not the same as 0: ICMP 1 with SNMP 0 is a
    // warning, while ICMP 1 with no SNMP series is up.
    struct {
        store::Device d;
        std::optional<double> icmp, snmp;
        std::string want;
    } cases[] = {
        {dev("ok"), 1, 1, "up"},
        {dev("ok"), 1, 0, "warning"},
        {dev("ok"), 0, 0, "down"},
        {dev("ok"), 1, std::nullopt, "up"},
        {dev("degraded"), 1, std::nullopt, "warning"},
        {dev("backoff"), 1, 1, "warning"},
        {dev("ok"), 0.5, std::nullopt, "down"},
        {dev("ok", false), 1, 1, "unknown"},
        {dev("maintenance"), 0, 0, "maintenance"},
        {dev("ok", true, now.Add(-std::chrono::seconds(120))), std::nullopt, std::nullopt, "up"},
        {dev("degraded", true, now.Add(-std::chrono::seconds(120))), std::nullopt, std::nullopt, "warning"},
        {dev("ok", true, now.Add(-std::chrono::seconds(181))), std::nullopt, std::nullopt, "down"},
        {dev("ok"), std::nullopt, std::nullopt, "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(reachabilityOf(c.d, c.icmp, c.snmp, now, iv), c.want) << c.d.PollState;
}

// Past a certain number of devices a list of names costs more than it saves, so 201 devices are
// asked for with an empty selector and 2 devices by name.
TEST(Reachability, SelectorOfManyDevicesIsDropped) {
    fixture f;
    auto src = newPersistedReachability(f.q, f.clk, std::chrono::seconds(60));
    std::vector<store::Device> devs(201);
    // Only the slugs matter here, since the test looks at the queries and not at the states.
    for (size_t i = 0; i < devs.size(); ++i) devs[i].Slug = "d" + std::to_string(i);
    (void)src->Reachability(bg(), devs);
    // One query for ICMP and one for SNMP. The second round adds two more in the same order, so
    // calls[3] further down is the SNMP query for the two named devices.
    ASSERT_EQ(f.q->calls.size(), 2u);
    EXPECT_EQ(f.q->calls[0].expr, "last_over_time(orvo_icmp_up{}[5m])");
    devs.resize(2);
    (void)src->Reachability(bg(), devs);
    EXPECT_EQ(f.q->calls[3].expr, "last_over_time(orvo_snmp_up{device=~\"d0|d1\"}[5m])");
}

// The alternatives of a selector, as regexAlt wrote them.
std::string altsOf(const std::string& selector, std::string_view label) {
    // The text before the alternatives. For the selector iface=~"a|b" it has 8 of the 12
    // characters, and dropping the closing quote as well leaves 12 - 8 - 1 = 3 characters, a|b.
    const std::string head = std::string(label) + "=~\"";
    // Prints the first 40 characters only, since a selector can run to thousands.
    EXPECT_TRUE(selector.starts_with(head)) << selector.substr(0, 40);
    return selector.substr(head.size(), selector.size() - head.size() - 1);
}

// altSelectors divides a list of values over several selectors, so that each finished query stays
// within kMaxQueryLen. The test checks three things: each selector fits, no selector stops earlier
// than it must, and together they hold every value once and in order.
TEST(StoreAnswers, SelectorsSplitToFitTheQueryLimit) {
    std::vector<std::string> ulids;
    // Five characters and 21 digits make 26, the length of a real ULID, so the sizes are those of
    // real interface IDs.
    for (int i = 0; i < 1000; i++) ulids.push_back(fmt::format("01kcq{:021d}", i));
    // Measures the rates expression itself: its length with an empty selector, and how much one
    // more character of selector adds to it. That growth is the number of places where the
    // selector is repeated.
    const size_t ratesFixed = ratesExpr("", false).size(), ratesCopies = ratesExpr("x", false).size() - ratesFixed;
    // The sizes fixed and copies describe the query around the selector, whose length is fixed +
    // copies * selector. The case with escapes has values that get longer when written out, so
    // counting their raw bytes would give too little. In the last case the long value stands
    // alone, and as order is kept, a and c cannot share a selector either: three in all.
    struct {
        const char* name;
        std::vector<std::string> values;
        size_t fixed, copies, want;  // want: selectors
    } cases[] = {
        {"none", {}, 0, 1, 0},
        {"one", {"a"}, 0, 1, 1},
        {"a page of 100 interfaces' rates", {ulids.begin(), ulids.begin() + 100}, ratesFixed, ratesCopies, 2},
        {"a page of 1000", ulids, ratesFixed, ratesCopies, 0},
        {"escapes count as written", std::vector<std::string>(300, std::string(40, '.') + "\\\xff"), 40, 1, 0},
        {"a value too long alone", {"a", std::string(20000, 'b'), "c"}, 0, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sels = altSelectors("iface", c.values, c.fixed, c.copies);
        // A want of 0 leaves the number of selectors unchecked; the checks below apply all the
        // same.
        if (c.want) {
            EXPECT_EQ(sels.size(), c.want);
        }
        std::vector<std::string> alts;
        size_t pos = 0;  // the first value of the selector at hand
        for (size_t i = 0; i < sels.size(); i++) {
            alts.push_back(altsOf(sels[i], "iface"));
            // The 20,000-character value cannot be divided, so its selector is let through above
            // the limit. Any other selector must fit.
            if (sels[i].size() < 20000) {
                EXPECT_LE(c.fixed + c.copies * sels[i].size(), kMaxQueryLen);
            }
            // Finds how many values this selector holds by writing out one value, then two, and so
            // on from pos until the text is the same. If nothing matches, n runs past the end of
            // the values and the checks that follow fail.
            size_t n = 1;
            while (pos + n <= c.values.size() &&
                   "iface=~" + quote(regexAlt({c.values.begin() + long(pos), c.values.begin() + long(pos + n)})) !=
                       sels[i])
                n++;
            pos += n;
            // Each is as full as it can be: the next value would not fit.
            if (i + 1 < sels.size()) {
                ASSERT_LT(pos, c.values.size());
                const std::string next = quote(quoteMeta(c.values[pos]));
                // Works out the query's length with one more value: a bar, then the next value as
                // written, less the two quotes that the selector already has. With iface=~"a" and
                // the next value c that is 10 + 1 + 3 - 2 = 12, the length of iface=~"a|c".
                EXPECT_GT(c.fixed + c.copies * (sels[i].size() + 1 + next.size() - 2), kMaxQueryLen);
            }
        }
        // Together they select exactly the values, in order.
        std::string joined;
        // Joining the alternatives of all selectors must give the text that a single selector for
        // the whole list would have had, so nothing is lost, repeated or moved.
        for (const auto& a : alts) joined += (joined.empty() ? "" : "|") + a;
        EXPECT_EQ("iface=~\"" + joined + "\"",
                  c.values.empty() ? "iface=~\"\"" : "iface=~" + quote(regexAlt(c.values)));
    }
}

// A store that refuses what is longer than its limit, as the real one does,
// and otherwise says every device it is asked about is up.
Result<std::string> upToTheLimit(const std::string& expr) {
    if (expr.size() > kMaxQueryLen)
        return Errorf("vmsup: hot store: 422 Unprocessable Entity: too long query; got {} bytes", expr.size());
    std::string body = R"({"status":"success","data":{"resultType":"vector","result":[)";
    // A query that names no device gets an empty result, so devices can only be up here if they
    // were asked for by name.
    const size_t at = expr.find("device=~\"");
    if (at != std::string::npos) {
        // The 9 is the length of device=~" and the alternatives run up to the closing quote and
        // brace. They are copied as written, which is enough for slugs that need no escaping.
        std::string alts = expr.substr(at + 9, expr.find("\"}", at) - at - 9);
        bool first = true;
        // The bound is inclusive so that the last name is taken too. For d0|d1, of length 5, the
        // loop takes d0 up to the bar at 2, then d1 from 3 up to 5, and stops when from becomes 6.
        for (size_t from = 0; from <= alts.size();) {
            size_t bar = std::min(alts.find('|', from), alts.size());
            body += std::string(first ? "" : ",") + R"({"metric":{"device":")" + alts.substr(from, bar - from) +
                    R"("},"value":[1767225600,"1"]})";
            first = false;
            from = bar + 1;
        }
    }
    return body + "]}}";
}

// Two hundred devices are few enough to be named, but their slugs are too long for one query: 200
// times 100 characters and 199 bars make 20,199 bytes. The names must be divided over several
// queries and the answers put together again.
TEST(Reachability, ManyLongSlugsAreAskedInQueriesThatFit) {
    fixture f;
    f.q->byExpr = upToTheLimit;
    auto src = newPersistedReachability(f.q, f.clk, std::chrono::seconds(60));
    std::vector<store::Device> devs(200);
    for (size_t i = 0; i < devs.size(); ++i) {
        // Pads the number with zeros on the left to 100 characters, so the slugs have equal length
        // and stay distinct.
        devs[i].Slug = fmt::format("{:0>100}", i);
        // A disabled device is unknown whatever its series say, which would hide the answers this
        // test looks for.
        devs[i].Enabled = true;
    }
    auto got = src->Reachability(bg(), devs);
    ASSERT_EQ(got.size(), devs.size());
    // One part refused by the store would show here as devices that are not up.
    for (const auto& d : devs) EXPECT_EQ(got[d.Slug], "up") << d.Slug;
    // Two would be one query for each metric, so more than two means that the names were divided.
    EXPECT_GT(f.q->calls.size(), 2u);
    for (const auto& c : f.q->calls) EXPECT_LE(c.expr.size(), kMaxQueryLen);
}

// Whether device d meets the conditions, as the inventory reads them.
bool meets(const store::DeviceSubset::Conditions& c, const store::Device& d) {
    auto in = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), d.PollState) != v.end(); };
    // A condition that is not set lets every device through; those that are set must all hold.
    if (c.Enabled && *c.Enabled != d.Enabled) return false;
    if (!c.PollStates.empty() && !in(c.PollStates)) return false;
    if (!c.NotPollStates.empty() && in(c.NotPollStates)) return false;
    // The cutoff is exclusive: a device seen exactly at SeenBefore does not match. A device never
    // seen has no time to compare and matches only if NeverSeen is set as well, which widens the
    // condition.
    if (c.SeenBefore && !(d.LastSeen ? *d.LastSeen < *c.SeenBefore : c.NeverSeen)) return false;
    // Without SeenBefore, NeverSeen narrows instead: it takes only the devices that were never
    // seen.
    if (!c.SeenBefore && c.NeverSeen && d.LastSeen) return false;
    // This cutoff is inclusive, the counterpart of the exclusive one above, so the same time used
    // for both puts each seen device on exactly one side.
    if (c.SeenSince && !(d.LastSeen && !(*d.LastSeen < *c.SeenSince))) return false;
    return true;
}

// The plan of each state finds exactly the devices that the rules put in
// it, whatever a device's row and series: a device in the state is a
// candidate or in the rest, and nothing else is taken.
TEST(Reachability, EachStatesPlanHoldsWhatTheRulesSay) {
    const Time now = Time::FromUnix(1767225600);
    const Duration iv = std::chrono::seconds(60);
    const Time staleBefore = now.Add(-3 * iv);
    // Holds both sides of the stale limit, 180 seconds ago: exactly at it and one nanosecond
    // before it, where an inclusive comparison in place of an exclusive one would show.
    const std::vector<std::optional<Time>> seens = {std::nullopt, now.Add(-std::chrono::seconds(600)),
                                                    now.Add(-std::chrono::seconds(60)), staleBefore,
                                                    staleBefore.Add(-std::chrono::nanoseconds(1))};
    // No series, down, partly down and up. A value of 0.5 counts as failing, as anything below 1
    // does.
    const std::vector<std::optional<double>> ups = {std::nullopt, 0, 0.5, 1};
    int checked = 0;
    for (const auto& state : kReachabilityStates) {
        const statePlan plan = planState(state, staleBefore);
        for (bool enabled : {true, false})
            for (const char* ps : {"ok", "degraded", "backoff", "maintenance"})
                for (const auto& seen : seens)
                    for (const auto& icmp : ups)
                        for (const auto& snmp : ups) {
                            store::Device d;
                            d.Enabled = enabled;
                            d.PollState = ps;
                            d.LastSeen = seen;
                            // The rule itself is the measure: the plan is compared with what
                            // reachabilityOf says for the same row and series.
                            const bool truth = reachabilityOf(d, icmp, snmp, now, iv) == state;
                            // What a query ending in < 1 would return. A missing series is not
                            // failing, because the store has nothing to return for it.
                            const bool failing = (icmp && *icmp < 1) || (snmp && *snmp < 1);
                            // A candidate may be wrong, as its series are read and judged
                            // afterwards. A plan may name too many candidates, but it must not
                            // miss one.
                            const bool candidate = (plan.failing && failing) ||
                                                   (plan.candidates && meets(*plan.candidates, d));
                            // The rest is taken from the inventory without looking at its series,
                            // apart from leaving out the failing devices when the plan says so.
                            const bool rest = plan.rest && meets(*plan.rest, d) && !(plan.restExceptFailing && failing);
                            // Candidates count only when the rule confirms them, while the rest
                            // counts as it is. The equality therefore fails when a device in the
                            // state is missed and when a device in the rest does not belong there.
                            EXPECT_EQ((candidate && truth) || rest, truth)
                                << state << ": enabled " << enabled << ", " << ps << ", seen "
                                << (seen ? FormatRFC3339(*seen) : "never") << ", icmp " << icmp.value_or(-1)
                                << ", snmp " << icmp.value_or(-1) << (candidate ? ", a candidate" : "")
                                << (rest ? ", in the rest" : "");
                            checked++;
                        }
    }
    // The product is 3,200 combinations: states, enabled or not, poll states, last polls, and the
    // two series. It guards against a loop that runs over too little and passes without checking.
    EXPECT_EQ(checked, 5 * 2 * 4 * 5 * 4 * 4);
}

// Pages and states are asked of the store in queries that name what they
// need, not every device: a page of 1,000 in named parts, a state by its
// failing devices and its candidates alone.
TEST_P(DevicesTest, ListsAskTheStoreWithoutReadingTheFleet) {
    // Last polls are set relative to the fixture's clock, because the API judges their age by that
    // clock.
    const Time now = f_->clk->Now();
    std::vector<store::Device> devs;
    // Every 110th device from dev0000 to dev0990 is stale, ten in all. Numbers 1, 221, 441, 661
    // and 881 fail SNMP, which makes 15 devices down, all within the first 1,000.
    for (int i = 0; i < 1100; ++i) {
        store::Device d = device(fmt::format("dev{:04}", i));
        // Ten devices are stale, the rest seen a minute ago.
        ASSERT_FALSE(st_->TouchDevice(bg(), d.ID, now.Add(-std::chrono::seconds(i % 110 == 0 ? 600 : 60))));
        devs.push_back(d);
    }
    // Five devices answer SNMP no longer; the stale ones have no series.
    f_->q->byExpr = [&](const std::string& expr) -> Result<std::string> {
        if (!expr.starts_with("last_over_time(orvo_snmp_up")) return vector({});
        std::vector<std::pair<std::map<std::string, std::string>, std::string>> s;
        for (size_t i = 0; i < devs.size(); ++i) {
            const bool stale = i % 110 == 0, down = i % 220 == 1;
            // Behaves as the store would: a stale device has no series, and a query ending in < 1
            // returns only the failing ones.
            if (stale || (expr.ends_with(" < 1") && !down)) continue;
            // A query that names devices gets only those it names. Answering with more would hide
            // a query that forgot a device.
            if (expr.find("device=~") != std::string::npos && expr.find(devs[i].Slug) == std::string::npos) continue;
            s.push_back({{{"device", devs[i].Slug}}, down ? "0" : "1"});
        }
        return vector(s);
    };
    // The names in a selector are separated by bars, so there is one more name than there are
    // bars.
    auto namedIn = [](const std::string& expr) { return std::count(expr.begin(), expr.end(), '|') + 1; };

    njson page = get("/api/v1/devices?per_page=1000&page=1");
    // The whole page must come back: divided queries must not shorten it.
    ASSERT_EQ(page["items"].size(), 1000u);
    int down = 0, unnamed = 0;
    for (const auto& it : page["items"]) down += it["reachability"] == "down";
    EXPECT_EQ(down, 5 + 10);  // dev0001, dev0221, ... and the ten stale ones
    for (const auto& c : f_->q->calls) {
        if (c.expr.find("device=~") == std::string::npos)
            unnamed++;
        else
            EXPECT_LE(namedIn(c.expr), int64_t(kNamedDevices)) << c.expr.substr(0, 80);
    }
    EXPECT_EQ(unnamed, 0) << "a page asked for every device's series";

    // Forgets the queries of the page above, so that the checks below see those of the state
    // filter alone.
    f_->q->calls.clear();
    njson st = get("/api/v1/devices?state=down&per_page=4&page=2");
    EXPECT_EQ(st["total"], 15);
    ASSERT_EQ(st["items"].size(), 4u);
    std::vector<std::string> names;
    for (const auto& it : st["items"]) names.push_back(it["name"]);
    // In order of name the down devices begin 0000, 0001, 0110, 0220; the next four make up page
    // 2.
    EXPECT_EQ(names, (std::vector<std::string>{"dev0221", "dev0330", "dev0440", "dev0441"}));
    for (const auto& c : f_->q->calls) {
        // The whole store only for who is failing; then the candidates by
        // name: the failing and the stale devices.
        if (c.expr.find("device=~") == std::string::npos)
            EXPECT_TRUE(c.expr.ends_with(" < 1")) << c.expr.substr(0, 80);
        else
            EXPECT_LE(namedIn(c.expr), 15) << c.expr.substr(0, 80);
    }
    // The remaining 1,085 devices have an SNMP value of 1 and no ICMP series, which is enough for
    // up.
    EXPECT_EQ(get("/api/v1/devices?state=up&per_page=1")["total"], 1100 - 15);
}

// A state the store cannot tell is answered 503 naming the store, never
// with a list that leaves out what the store did not say: state=down
// answered 200 and no item while its failing devices' query was past its
// deadline. A store that is down is another matter: every view answers
// from each device's last poll, and the state filter with them.
TEST_P(DevicesTest, AStateTheStoreCannotTellIsUnavailableNotEmpty) {
    const Time now = f_->clk->Now();
    std::vector<store::Device> devs;
    // A hundred devices polled a minute ago, well within the stale limit, so their last poll alone
    // would call each of them up. This is what separates the live answers from the fallback below.
    for (int i = 0; i < 100; ++i) {
        store::Device d = device(fmt::format("dev{:03}", i));
        ASSERT_FALSE(st_->TouchDevice(bg(), d.ID, now.Add(-std::chrono::seconds(60))));
        devs.push_back(d);
    }
    device("new-1");
    device("new-2");  // never seen
    // Every tenth device answers SNMP no longer.
    std::function<Result<std::string>(const std::string&)> fails;
    f_->q->byExpr = [&](const std::string& expr) -> Result<std::string> {
        // An installed failure is asked first. An error or a non-empty text from it takes the
        // place of the answer; an empty text lets the query through to the usual answer.
        if (fails)
            if (auto r = fails(expr); !r || *r != "") return r;
        if (!expr.starts_with("last_over_time(orvo_snmp_up")) return vector({});
        std::vector<std::pair<std::map<std::string, std::string>, std::string>> s;
        for (size_t i = 0; i < devs.size(); ++i) {
            const bool down = i % 10 == 0;
            if (expr.ends_with(kFailing) && !down) continue;
            if (expr.find("device=~") != std::string::npos && expr.find(devs[i].Slug) == std::string::npos) continue;
            s.push_back({{{"device", devs[i].Slug}}, down ? "0" : "1"});
        }
        return vector(s);
    };
    // Asks for each state in turn and keeps only the totals. The states divide the fleet between
    // them, so the totals should add up to all 102 devices.
    auto totals = [&] {
        std::map<std::string, int64_t> out;
        for (const auto& state : kReachabilityStates) out[state] = get("/api/v1/devices?state=" + state)["total"];
        return out;
    };
    // Ten devices fail SNMP, ninety are up, and the two that were never seen are unknown.
    EXPECT_EQ(totals(), (std::map<std::string, int64_t>{
                            {"down", 10}, {"up", 90}, {"warning", 0}, {"unknown", 2}, {"maintenance", 0}}));

    const Error late = Errorf("query: {}", ErrDeadlineExceeded);
    struct tc {
        std::string name;
        std::function<Result<std::string>(const std::string&)> fails;  // "": answered as usual
        std::set<std::string> unavailable;                             // the states answered 503
    };
    // Each case breaks one kind of query and lists the states that depend on it. Down, up and
    // warning need to know which devices fail. Unknown only needs its candidates by name, so it
    // holds out until those queries break. Maintenance is known from the inventory and answers in
    // all three cases. In the second case a single unreadable answer, for SNMP, is enough.
    for (const auto& c : std::vector<tc>{
             {"the failing devices past the deadline",
              [&](const std::string& e) -> Result<std::string> {
                  if (e.ends_with(kFailing)) return late;
                  return std::string();
              },
              {"down", "up", "warning"}},
             {"the failing devices unreadable",
              [&](const std::string& e) -> Result<std::string> {
                  return std::string(e.ends_with(kFailing) && e.find("snmp") != std::string::npos ? "{" : "");
              },
              {"down", "up", "warning"}},
             {"the candidates past the deadline",
              [&](const std::string& e) -> Result<std::string> {
                  if (e.find("device=~") != std::string::npos && e.find("icmp") != std::string::npos) return late;
                  return std::string();
              },
              {"down", "up", "warning", "unknown"}},
         }) {
        SCOPED_TRACE(c.name);
        // Takes effect on the next query, since the fake store looks at this variable each time.
        fails = c.fails;
        for (const auto& state : kReachabilityStates) {
            auto r = f_->call("GET", "/api/v1/devices?state=" + state);
            if (!c.unavailable.count(state)) {
                EXPECT_EQ(r.Status, 200) << state << " " << r.Body;
                continue;
            }
            EXPECT_EQ(r.Status, 503) << state << " " << r.Body;
            // Tells the client to try again in five seconds: the state is unavailable for now, and
            // the request itself was in order.
            EXPECT_EQ(r.Header.Get("Retry-After"), "5") << state;
            EXPECT_EQ(njson::parse(r.Body)["detail"],
                      "state filter unavailable: the hot store cannot say which devices are up or down")
                << state;
        }
        // The list without a state falls back to the last poll.
        EXPECT_EQ(get("/api/v1/devices?per_page=1000")["total"], 102);
    }
    // The store down: every state from the last poll, as the list shows it.
    fails = [](const std::string&) -> Result<std::string> { return Errorf("{}: hot", vmsup::ErrStoreDown); };
    // With the store down the ten failing devices count as up, since their last poll was a minute
    // ago. Only the two never seen stay unknown.
    EXPECT_EQ(totals(), (std::map<std::string, int64_t>{
                            {"down", 0}, {"up", 100}, {"warning", 0}, {"unknown", 2}, {"maintenance", 0}}));

    // Past kNamedCandidates never-seen devices, the candidates are judged
    // by every device's series in one query: past its deadline, unknown.
    for (size_t i = 0; i < kNamedCandidates; ++i) device(fmt::format("never{:04}", i));
    // Takes the failure away again, so the next request shows the large candidate set working
    // before it is broken.
    fails = nullptr;
    // The devices just added and the two from the beginning. One item a page is enough, as only
    // the total is checked.
    EXPECT_EQ(get("/api/v1/devices?state=unknown&per_page=1")["total"], int64_t(kNamedCandidates) + 2);
    // Hits only the query that neither names devices nor asks for the failing ones, which is the
    // one used when there are too many candidates to name.
    fails = [&](const std::string& e) -> Result<std::string> {
        if (e.find("device=~") == std::string::npos && !e.ends_with(kFailing)) return late;
        return std::string();
    };
    auto r = f_->call("GET", "/api/v1/devices?state=unknown");
    EXPECT_EQ(r.Status, 503) << r.Body.substr(0, 300);
    EXPECT_EQ(njson::parse(r.Body, nullptr, false)["detail"],
              "state filter unavailable: the hot store cannot say which devices are up or down");
}

TEST(LiveRates, ExpressionAndIndex) {
    // The selector is pasted in as it stands. Octets per second times 8 gives bits per second, and
    // the label k marks each part of the union so that the parts can be told apart in one answer.
    EXPECT_TRUE(
        ratesExpr("device=\"core-sw1\"", false)
            .starts_with("label_set(rate(ifHCInOctets{device=\"core-sw1\"}[5m])*8, \"k\", \"in_hc\") or label_set("));
    // The second argument adds the uptime of the device to the same query, which saves a second
    // one.
    EXPECT_NE(
        ratesExpr("x=\"y\"", true).find(" or label_set(last_over_time(sysUpTime{x=\"y\"}[10m]), \"k\", \"uptime\")"),
        std::string::npos);
    // The time of the newest octet sample, taken from the 64-bit counter or else the 32-bit one.
    // Views use it to tell live rates from old ones.
    EXPECT_NE(ratesExpr("x=\"y\"", false)
                  .find(" or label_set(tlast_over_time(ifHCInOctets{x=\"y\"}[5m]) or tlast_over_time(ifInOctets{x=\"y\"}"
                        "[5m]), \"k\", \"seen\")"),
              std::string::npos);
    // Sample times are Unix seconds; what cannot be one is no time.
    auto idx = indexRates({{{{"k", "seen"}, {"iface", "a"}}, vmPoint{0, 1767225590.5, true}, {}},
                           {{{"k", "seen"}, {"iface", "b"}}, vmPoint{0, 1e300, true}, {}}});
    // The half second is kept: 1767225590.5 seconds become 1767225590500000000 nanoseconds.
    EXPECT_EQ(idx.byIface["a"].seen, Time::FromUnixNano(1767225590500000000));
    // 1e300 does not fit a 64-bit integer, and converting it anyway would be undefined behaviour,
    // so the sample has no time.
    EXPECT_FALSE(idx.byIface["b"].seen);
}

}  // namespace
}  // namespace orvo::api

namespace orvo::api {
namespace {

// Searches interfaces across devices. The three differ in which field matches and in which
// counters they have, and the last one is unreliable.
TEST_P(DevicesTest, InterfaceSearchWithRates) {
    store::Device a = device("alpha"), b = device("beta");
    auto i1 = iface(a.ID, 1, true), i2 = iface(a.ID, 2, false), i3 = iface(b.ID, 1, false, true);
    i1.IfName = "eth0";
    // This interface keeps the name ge-0/0/2 and is found through its alias, in another case. The
    // percent sign and underscore are wildcards in SQL LIKE, and the searches below need them
    // taken as plain characters.
    i2.IfAlias = "uplink-ETH 100%_x";
    i3.IfName = "eth9";
    // ifHighSpeed counts in millions of bits per second, so 10000 gives the 10000000000 expected
    // below. It wins over the 1000000000 that iface() set in IfSpeed.
    i3.IfHighSpeed = 10000;
    ASSERT_FALSE(st_->UpsertInterfaces(bg(), a.ID, {i1, i2}));
    ASSERT_FALSE(st_->UpsertInterfaces(bg(), b.ID, {i3}));
    f_->q->byExpr = [&](const std::string& expr) -> Result<std::string> {
        if (!expr.starts_with("label_set(")) return vector({});
        return vector({{{{"k", "in_hc"}, {"iface", i1.ID}}, "10"},
                       {{{"k", "in_32"}, {"iface", i2.ID}}, "20"},
                       {{{"k", "in_32"}, {"iface", i3.ID}}, "30"},
                       {{{"k", "seen"}, {"iface", i1.ID}}, kJustSeen},
                       {{{"k", "seen"}, {"iface", i2.ID}}, kJustSeen},
                       {{{"k", "seen"}, {"iface", i3.ID}}, kJustSeen}});
    };
    njson r = get("/api/v1/interfaces?q=ETH");
    EXPECT_EQ(r["total"], 3);
    ASSERT_EQ(r["items"].size(), 3u);
    EXPECT_EQ(r["items"][0]["device"]["slug"], a.Slug);
    EXPECT_EQ(r["items"][0]["in_bps"], 10);
    EXPECT_EQ(r["items"][1]["in_bps"], 20);
    EXPECT_TRUE(r["items"][2]["in_bps"].is_null());  // unreliable
    EXPECT_EQ(r["items"][2]["speed_bps"], 10000000000LL);
    // Decodes to 100%_ and is found as written in the alias.
    EXPECT_EQ(get("/api/v1/interfaces?q=100%25_")["total"], 1);
    // Decodes to x%. The alias ends in x with nothing after it, so there is no match; a percent
    // sign taken as a wildcard would have found it.
    EXPECT_EQ(get("/api/v1/interfaces?q=x%25")["total"], 0);
    // Without a search text every interface is listed, those of alpha before that of beta, so the
    // third one is alone on page 2.
    njson page = get("/api/v1/interfaces?page=2&per_page=2");
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["ifname"], "eth9");
    // Remembers the number of queries so far, since the list holds those of the earlier requests
    // as well.
    size_t before = f_->q->calls.size();
    EXPECT_EQ(get("/api/v1/interfaces?q=nothing")["items"], njson::array());
    EXPECT_EQ(f_->q->calls.size(), before);  // no rates query for an empty page
}

// The views show traffic only while it is live: an interface's rates need
// a sample newer than twice its device's poll interval, and a device that
// is down shows no rate and an unknown status on any of its ports.
TEST_P(DevicesTest, LiveRatesAreFreshAndADownDeviceShowsNoStatus) {
    store::Device fast = device("fast"), plain = device("plain");
    auto f1 = iface(fast.ID, 1, true), p1 = iface(plain.ID, 1, true);
    // The shared name lets one search find both ports.
    f1.IfName = p1.IfName = "uplink";
    ASSERT_FALSE(st_->UpsertInterfaces(bg(), fast.ID, {f1}));
    ASSERT_FALSE(st_->UpsertInterfaces(bg(), plain.ID, {p1}));
    // The poller polls fast every 30 s; plain is not in its status, so the
    // service's 60 s holds for it.
    std::vector<poller::DeviceStatus> polled(1);
    polled[0].Device = fast.Slug;
    polled[0].Interval = std::chrono::seconds(30);
    // The poller's status is handed over when a fixture is built, so this test makes its own f
    // over the same st_ and leaves f_ alone.
    Deps d;
    d.Store = st_;
    setPollerStatus(d, polled);
    fixture f(d);
    // Fast's rates are live up to 2 * 30 + 5 = 65 seconds and plain's up to 2 * 60 + 5 = 125, so
    // ages of 50, 70 and 130 seconds fall in the three different ranges. Atomic, because queries
    // may be answered on other threads.
    std::atomic<int64_t> sampled = 1767225600 - 50;  // the newest counter sample of both
    std::atomic<bool> fastDown{false};
    f.q->byExpr = [&](const std::string& expr) -> Result<std::string> {
        // One answer serves both the ICMP and the SNMP query, so fast goes down by both at once.
        if (expr.starts_with("last_over_time(orvo_"))
            return vector({{{{"device", fast.Slug}}, fastDown ? "0" : "1"}, {{{"device", plain.Slug}}, "1"}});
        return vector({{{{"k", "in_hc"}, {"iface", f1.ID}}, "800"},
                       {{{"k", "seen"}, {"iface", f1.ID}}, std::to_string(sampled.load())},
                       {{{"k", "in_hc"}, {"iface", p1.ID}}, "900"},
                       {{{"k", "seen"}, {"iface", p1.ID}}, std::to_string(sampled.load())}});
    };
    auto view = [&](const store::Device& dev) {
        auto r = f.call("GET", "/api/v1/devices/" + dev.Slug);
        EXPECT_EQ(r.Status, 200) << r.Body;
        return njson::parse(r.Body)["interfaces"][0];
    };
    // Keyed by slug, so the checks do not depend on the order of the hits.
    auto search = [&] {
        auto r = f.call("GET", "/api/v1/interfaces?q=uplink");
        EXPECT_EQ(r.Status, 200) << r.Body;
        std::map<std::string, njson> bySlug;
        // Kept in a variable on purpose: looping over a member of a temporary would leave the loop
        // with a reference to a destroyed value.
        const njson page = njson::parse(r.Body);
        for (const auto& h : page["items"]) bySlug[h["device"]["slug"]] = h;
        return bySlug;
    };

    // 50 s old: live for both.
    EXPECT_EQ(view(fast)["in_bps"], 800);
    EXPECT_EQ(view(plain)["in_bps"], 900);
    EXPECT_EQ(search()[fast.Slug]["in_bps"], 800);

    // 70 s old: past twice fast's 30 s (and the 5 s a sample may take to
    // reach the store), within twice plain's 60 s.
    f.clk->Advance(std::chrono::seconds(20));
    EXPECT_TRUE(view(fast)["in_bps"].is_null());
    // Old rates alone do not touch the status: the device is still up, so its port shows what was
    // discovered.
    EXPECT_EQ(view(fast)["oper_status"], 1);
    EXPECT_EQ(view(plain)["in_bps"], 900);
    auto hits = search();
    EXPECT_TRUE(hits[fast.Slug]["in_bps"].is_null());
    EXPECT_EQ(hits[plain.Slug]["in_bps"], 900);

    // 130 s old: past twice plain's 60 s too.
    f.clk->Advance(std::chrono::seconds(60));
    EXPECT_TRUE(view(plain)["in_bps"].is_null());

    // Fresh samples again, but fast is down: its ports' status is unknown
    // and shows no traffic; plain's are as discovered and live.
    sampled = 1767225600 + 80 - 10;
    fastDown = true;
    njson down = view(fast);
    // In IF-MIB 4 means unknown. The stored status is still 1, but nobody can vouch for it while
    // the device is down.
    EXPECT_EQ(down["oper_status"], 4);
    // The administrative status is what was configured, and an unreachable device does not change
    // that.
    EXPECT_EQ(down["admin_status"], 1);
    EXPECT_TRUE(down["in_bps"].is_null());
    hits = search();
    EXPECT_EQ(hits[fast.Slug]["oper_status"], 4);
    EXPECT_TRUE(hits[fast.Slug]["in_bps"].is_null());
    EXPECT_EQ(hits[plain.Slug]["oper_status"], 1);
    EXPECT_EQ(hits[plain.Slug]["in_bps"], 900);
}

// Feeds the endpoint a status made by hand and counters set directly, so that each figure in the
// answer can be traced to its source.
TEST_P(DevicesTest, PollerHealthRowsAndTotals) {
    store::Device a = device("Alpha");
    std::vector<poller::DeviceStatus> st(2);
    st[0].Device = a.Slug;
    st[0].State = "ok";
    // Twice the base interval below. The row reports ok, but an interval above its base means the
    // poller has backed off, and the answer says backoff.
    st[0].Interval = std::chrono::seconds(120);
    st[0].BaseInterval = std::chrono::seconds(60);
    st[0].LastCycleDuration = std::chrono::milliseconds(1250);
    // No stored device has this slug. The row is still listed, with an empty name.
    st[1].Device = "gone";
    st[1].State = "ok";
    // The answer gives whole seconds, so 90.5 is shown as 90. The base is equal, so this row does
    // not count as backed off.
    st[1].Interval = std::chrono::milliseconds(90500);
    st[1].BaseInterval = std::chrono::milliseconds(90500);
    // One minute after the fixture's start, hence 00:01:00 in the answer. The first row has no
    // next cycle and shows null.
    st[1].NextCycle = Time::FromUnix(1767225660);
    Deps d;
    d.Store = st_;
    setPollerStatus(d, st);
    fixture f(d);
    auto pdus = f.reg->Counter(selfmon::kPDUsTotal, {"path", "poll", "type", "get"});
    // PDUs of discovery are counted under another path and must stay out of the poller's rate; a
    // thousand of them would stand out in the total.
    f.reg->Counter(selfmon::kPDUsTotal, {"path", "discovery", "type", "getbulk"}).Add(1000);
    // The answer drops the fraction, and the 5 of the long queue is not added to it.
    f.reg->Gauge(selfmon::kWriteQueueDepth, {"queue", "hot"}).Set(1500000.7);
    f.reg->Gauge(selfmon::kWriteQueueDepth, {"queue", "long"}).Set(5);
    f.clk->Advance(std::chrono::seconds(30));
    // 600 PDUs over the 30 seconds just passed are 600 * 60 / 30 = 1200 a minute. The clock has to
    // move first, as a rate needs time between its two readings.
    pdus.Add(600);
    auto r = f.call("GET", "/api/v1/poller/health");
    ASSERT_EQ(r.Status, 200) << r.Body;
    njson h = njson::parse(r.Body);
    ASSERT_EQ(h["devices"].size(), 2u);
    EXPECT_EQ(h["devices"][0]["name"], "Alpha");
    EXPECT_EQ(h["devices"][0]["state"], "backoff");
    EXPECT_EQ(h["devices"][0]["last_cycle_s"], 1.25);
    EXPECT_TRUE(h["devices"][0]["next_cycle"].is_null());
    EXPECT_EQ(h["devices"][1]["name"], "");
    EXPECT_EQ(h["devices"][1]["interval_s"], 90);
    EXPECT_EQ(h["devices"][1]["next_cycle"], "2026-01-01T00:01:00Z");
    EXPECT_EQ(h["totals"]["pdus_per_min"], 1200);
    // The row that is backed off counts as degraded although its own state says ok.
    EXPECT_EQ(h["totals"]["devices_degraded"], 1);
    EXPECT_EQ(h["totals"]["write_queue_depth"], 1500000);
    EXPECT_EQ(h["totals"]["write_queue_capacity"], 2000000);
    f.clk->Advance(std::chrono::seconds(120));
    h = njson::parse(f.call("GET", "/api/v1/poller/health").Body);
    // Two minutes pass without a PDU, so the old burst no longer counts.
    EXPECT_EQ(h["totals"]["pdus_per_min"], 0);
}

}  // namespace
}  // namespace orvo::api

#include "fixturegen/fixturegen.h"
#include "simagent/agent.h"
#include "store/sql_store.h"

namespace orvo::api {
namespace {

// Takes the poller's place and counts how often the API asks it to reload the devices.
struct refresher : Refresher {
    std::atomic<int> n{0};
    void Refresh() override { ++n; }
};

// Adds a simulated SNMP agent on the local host, so that adding and discovering a device run
// against real datagrams. SetUp replaces the f_ of the base class, which means that get() and
// device() work unchanged on the new fixture and the same store.
class WritesTest : public DevicesTest {
protected:
    void SetUp() override {
        DevicesTest::SetUp();
        // A skip in the base class only ends the base class's SetUp, so this one has to stop by
        // itself; without the check it would go on and use an inventory that was not set up.
        if (IsSkipped()) return;
        fixturegen::Options o;
        o.Name = "agent-sw";
        o.Ports = 4;
        o.HC = true;
        simagent::Config cfg;
        cfg.Recording = fixturegen::Generic(o);
        // Port 0 lets the system choose a free one, so tests can run side by side. snmp() reads
        // the chosen port back from the agent.
        cfg.Addr = "127.0.0.1:0";
        auto a = simagent::Start(bg(), cfg);
        ASSERT_TRUE(a) << a.error().message();
        agent_ = *a;
        auto set = profile::Load("");
        ASSERT_TRUE(set);
        ref_ = std::make_shared<refresher>();
        Deps d;
        d.Store = st_;
        d.Profiles = *set;
        d.Poller = ref_;
        // Keeps the case with a wrong community short: nothing answers it, so the discovery lasts
        // until this limit.
        d.DiscoveryTimeout = std::chrono::seconds(1);
        hooked_ = std::make_shared<std::vector<int64_t>>();
        // The hook holds its own share of the list, so the list lives as long as either the
        // fixture or the test needs it.
        d.AfterDiscover = [h = hooked_](int64_t id) { h->push_back(id); };
        d.Clock = clock::Real();  // SNMP waits and the discovery limit run on real time
        f_ = std::make_unique<fixture>(d);
    }
    httpserver::Response post(const std::string& target, const std::string& body) { return send("POST", target, body); }
    // Builds the request itself and hands it to the handler. The target is used as the path too,
    // so it must not carry a query string; requests with one go through f_->call.
    httpserver::Response send(const std::string& method, const std::string& target, const std::string& body) {
        httpserver::Request r;
        r.Method = method;
        r.Target = target;
        r.Path = target;
        r.Body = body;
        r.RemoteAddr = "192.0.2.7:5000";
        r.Header.Set("Content-Type", "application/json");
        httpserver::Response w;
        f_->h->Serve(r, w);
        return w;
    }
    // Gives a single member without outer braces, to be joined into a larger body. The default
    // community is the one the agent answers to; another one makes the discovery fail.
    std::string snmp(const std::string& community = "kestor") {
        return R"("snmp":{"version":"v2c","community":")" + community + R"(","port":)" +
               std::to_string(agent_->Addr().Port) + "}";
    }
    std::shared_ptr<simagent::Agent> agent_;
    std::shared_ptr<refresher> ref_;
    std::shared_ptr<std::vector<int64_t>> hooked_;
};

// Adds a device through a real discovery, discovers it again, then sends a row of bodies that must
// be refused and checks that they left nothing behind.
TEST_P(WritesTest, AddDiscoverAndRefuse) {
    auto r = post("/api/v1/devices", R"({"name":"edge 1","addresses":["::ffff:127.0.0.1"],)" + snmp() + "}");
    ASSERT_EQ(r.Status, 201) << r.Body;
    njson v = njson::parse(r.Body);
    // The address was sent in its IPv4-mapped IPv6 form and is kept as plain IPv4. Otherwise one
    // host could be stored under two spellings.
    EXPECT_EQ(v["mgmt_ip"], "127.0.0.1");
    EXPECT_EQ(v["sys_name"], "agent-sw");
    EXPECT_EQ(v["snmp_version"], "v2c");
    EXPECT_GE(v["interfaces"].size(), 4u);
    EXPECT_EQ(r.Body.find("kestor"), std::string::npos);
    // The poller is told once, so the new device is polled without a restart.
    EXPECT_EQ(ref_->n, 1);
    auto audit = st_->ListAudit(bg(), {0, 10});
    ASSERT_TRUE(audit);
    int adds = 0;
    for (const auto& e : audit->Items) adds += e.Action == "device.add" && e.Actor == "anonymous" ? 1 : 0;
    EXPECT_EQ(adds, 1);

    auto d = post("/api/v1/devices/" + v["slug"].get<std::string>() + "/discover", "");
    ASSERT_EQ(d.Status, 200) << d.Body;
    njson dv = njson::parse(d.Body);
    // The same agent answers with the same ports, so the interfaces are matched to the stored ones
    // and not added again.
    EXPECT_EQ(dv["interfaces_new"], 0);
    EXPECT_EQ(dv["identity_reviews_opened"], 0);
    EXPECT_EQ(dv["warnings"], njson::array());
    // The hook ran for the explicit discovery alone; the one that was part of the add did not call
    // it.
    EXPECT_EQ(hooked_->size(), 1u);
    // The empty object the document offers as its body, as the
    // documentation page sends it; anything in it is refused.
    EXPECT_EQ(post("/api/v1/devices/" + v["slug"].get<std::string>() + "/discover", "{}").Status, 200);
    auto opts = post("/api/v1/devices/" + v["slug"].get<std::string>() + "/discover", R"({"force":true})");
    EXPECT_EQ(opts.Status, 422) << opts.Body;
    // Two discoveries were accepted. The refused one must not have reached the hook.
    EXPECT_EQ(hooked_->size(), 2u);

    // A vm needs no SNMP credential and is stored without asking an agent. With nothing to
    // discover it gets the generic profile, and the discover request below answers 409.
    auto vm = post("/api/v1/devices", R"({"name":"vm 1","kind":"vm","addresses":["192.0.2.9"]})");
    ASSERT_EQ(vm.Status, 201) << vm.Body;
    EXPECT_EQ(njson::parse(vm.Body)["profile"], "generic");
    auto vmDisc = post("/api/v1/devices/" + njson::parse(vm.Body)["slug"].get<std::string>() + "/discover", "");
    EXPECT_EQ(vmDisc.Status, 409);
    EXPECT_EQ(njson::parse(vmDisc.Body)["detail"], "device is retired or has no SNMP credential; nothing to discover");

    // The detail is the beginning of the expected text, as some messages go on with a cause; an
    // empty one accepts any text.
    struct {
        std::string body;
        int status;
        std::string detail;
    } refused[] = {
        {R"({"name":"x","addresses":["nope"]})", 422, "address \"nope\" is not an IP address"},
        {R"({"name":"x","addresses":["192.0.2.1"]})", 422, "snmp credentials are required for kind network"},
        {R"({"name":"x","addresses":["192.0.2.1"],"snmp":{"version":"v2c"}})", 422,
         "snmp.community is required for v2c"},
        {R"({"name":"x","addresses":["192.0.2.1"],"snmp":{"version":"v3"}})", 422, "snmp.v3_user is required for v3"},
        {R"({"name":"x","addresses":["192.0.2.1"],"snmp":{"version":"v3","v3_user":"u","v3_auth_proto":"XX"}})", 422,
         ""},
        // Only the spellings the document lists: as written and lower case.
        {R"({"name":"x","addresses":["192.0.2.1"],"snmp":{"version":"v3","v3_user":"u","v3_priv_proto":"Aes256C"}})",
         422, ""},
        // Pass phrases too short for SNMPv3 are the caller's to mend, refused
        // before the agent is asked (which would answer 502).
        {R"({"name":"x","addresses":["127.0.0.1"],"snmp":{"version":"v3","v3_user":"u","v3_auth_pass":"1234567"}})",
         422, "snmp.v3_auth_pass must be at least 8 characters"},
        {R"({"name":"x","addresses":["127.0.0.1"],"snmp":{"version":"v3","v3_user":"u","v3_auth_pass":"12345678",)"
         R"("v3_priv_pass":"short"}})",
         422, "snmp.v3_priv_pass must be at least 8 characters"},
        {R"({"name":"x","addresses":["127.0.0.1"],)" + snmp("wrong") + "}", 502, "discovery of 127.0.0.1 failed: "},
    };
    for (const auto& c : refused) {
        auto w = post("/api/v1/devices", c.body);
        EXPECT_EQ(w.Status, c.status) << c.body << " " << w.Body;
        // Searching backwards from position 0 can match only at the start, so this is a test for a
        // prefix.
        EXPECT_EQ(njson::parse(w.Body)["detail"].get<std::string>().rfind(c.detail, 0), 0u) << w.Body;
    }
    // Nothing of the refused adds was stored.
    auto all = st_->ListDevices(bg(), {}, {0, 100});
    ASSERT_TRUE(all);
    // The device and the vm added above.
    EXPECT_EQ(all->Total, 2);
}

// A retired device that looks like the new one is first offered to the caller, who then has to say
// that it should be taken up again. The test follows the offer from the 409 to the closed review.
TEST_P(WritesTest, RetiredDeviceIsOfferedThenReattached) {
    auto first = post("/api/v1/devices", R"({"name":"old","addresses":["127.0.0.1"],)" + snmp() + "}");
    ASSERT_EQ(first.Status, 201) << first.Body;
    std::string slug = njson::parse(first.Body)["slug"];
    // Needed for the plain SQL below. A cast to a reference throws if the store is of another
    // type, so the test cannot go on with a null pointer.
    auto& sql = dynamic_cast<store::SQLStore&>(*st_);
    auto dev = st_->GetDeviceBySlug(bg(), slug);
    ASSERT_TRUE(dev);
    ASSERT_TRUE(sql.root()
                    .Exec(bg(), "UPDATE devices SET retired_at = ? WHERE id = ?", {Time::FromUnix(1767220000), dev->ID})
                    .ok());
    // The closing brace is left off so that a reattach member can be added further down.
    std::string body = R"({"name":"new","addresses":["127.0.0.1"],)" + snmp();
    auto offer = post("/api/v1/devices", body + "}");
    ASSERT_EQ(offer.Status, 409) << offer.Body;
    njson p = njson::parse(offer.Body);
    ASSERT_EQ(p["reattach_candidates"].size(), 1u);
    EXPECT_EQ(p["reattach_candidates"][0]["slug"], slug);
    // The caller asks again without choosing. The answer is the same, and the count below shows
    // that no second review was opened for it.
    EXPECT_EQ(post("/api/v1/devices", body + "}").Status, 409);
    auto reviews = st_->ListOpenIdentityReviews(bg(), {0, 10});
    ASSERT_TRUE(reviews);
    EXPECT_EQ(reviews->Total, 1);  // offered once
    // The slug must be that of a device that can be reattached; another one is refused, and the
    // offer stays open.
    EXPECT_EQ(post("/api/v1/devices", body + R"(,"reattach":"nope"})").Status, 422);
    auto back = post("/api/v1/devices", body + R"(,"reattach":")" + slug + "\"}");
    ASSERT_EQ(back.Status, 201) << back.Body;
    // The old device came back with its slug, where a new device would have had a slug of its own.
    EXPECT_EQ(njson::parse(back.Body)["slug"], slug);
    EXPECT_FALSE(njson::parse(back.Body).contains("retired_at"));
    // The reattachment answered the offer.
    auto closed = st_->GetIdentityReview(bg(), reviews->Items[0].ID);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->ResolvedAt);
    EXPECT_EQ(closed->ResolvedBy, "anonymous");
    EXPECT_EQ(st_->ListOpenIdentityReviews(bg(), {0, 10})->Total, 0);
}

// Search texts and address lists reach the database only within their
// caps: past them SQLite refused the pattern and PostgreSQL the statement.
TEST_P(WritesTest, SearchTextsAndAddressListsAreCapped) {
    for (const std::string path : {"/api/v1/devices", "/api/v1/interfaces"}) {
        for (size_t n : {size_t(256), size_t(257), size_t(30000)}) {
            auto w = f_->call("GET", path + "?q=" + std::string(n, 'a'));
            // 256 characters are the longest text taken. The much longer one checks that the cap
            // is applied before the text gets to the database.
            EXPECT_EQ(w.Status, n <= 256 ? 200 : 422) << path << " " << n << " " << w.Body.substr(0, 200);
            if (n > 256) {
                EXPECT_NE(w.Body.find(R"("location":"query.q")"), std::string::npos) << path;
            }
        }
    }
    // Spreads the number over the last three parts of the address, so no two are equal: 300 gives
    // 10.0.1.44. Distinct addresses matter for the accepted list, which must come back with all
    // 256.
    auto addresses = [](size_t n) {
        njson list = njson::array();
        for (size_t k = 0; k < n; k++) list.push_back(fmt::format("10.{}.{}.{}", k / 65536, (k / 256) % 256, k % 256));
        return list;
    };
    for (size_t n : {size_t(257), size_t(40000)}) {
        auto w = post("/api/v1/devices", njson{{"name", "many"}, {"kind", "vm"}, {"addresses", addresses(n)}}.dump());
        EXPECT_EQ(w.Status, 422) << n << " " << w.Body.substr(0, 300);
        // The answer writes the less-than sign as a JSON escape. The raw string compares the body
        // before parsing, so it has to hold the escape as sent.
        EXPECT_NE(w.Body.find(R"({"message":"expected array length \u003c= 256","location":"body.addresses"})"),
                  std::string::npos)
            << w.Body.substr(0, 300);
    }
    auto most = post("/api/v1/devices", njson{{"name", "most"}, {"kind", "vm"}, {"addresses", addresses(256)}}.dump());
    ASSERT_EQ(most.Status, 201) << most.Body.substr(0, 300);
    EXPECT_EQ(njson::parse(most.Body)["addresses"].size(), 256u);
    auto all = st_->ListDevices(bg(), {}, {0, 100});
    ASSERT_TRUE(all);
    // The one device with 256 addresses; the refused requests stored nothing.
    EXPECT_EQ(all->Total, 1);
}

// A community, user, pass phrase or context longer than an agent takes and
// an address that reaches no single agent are refused before any packet:
// the community went out and failed as "Message too long", 0.0.0.0
// reached the local host's agent and was stored as the device's address,
// and 0.1.2.3 and 240.0.0.1, which name no host, were each sent the three
// datagrams of a discovery.
TEST_P(WritesTest, CredentialsAndAddressesNoAgentTakesAreRefusedFirst) {
    // Puts the port of the test's agent into each body, so that a packet sent too early to the
    // local host would arrive there and be counted.
    auto body = [&](const njson& addresses, const njson& snmp) {
        njson s = snmp;
        s["port"] = agent_->Addr().Port;
        return njson{{"name", "x"}, {"addresses", addresses}, {"snmp", s}}.dump();
    };
    const njson v2c = {{"version", "v2c"}, {"community", "kestor"}};
    // Starts from a small valid v3 credential and sets one member, which may also replace the
    // user.
    auto v3 = [](const char* key, const std::string& value) {
        njson s = {{"version", "v3"}, {"v3_user", "u"}};
        s[key] = value;
        return s;
    };
    auto community = [](const std::string& c) { return njson{{"version", "v2c"}, {"community", c}}; };
    const std::string e2 = "\xc3\xa9";  // "é": one character, two bytes
    auto repeat = [](const std::string& s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; i++) out += s;
        return out;
    };
    // Two checks stand behind each other. The schema counts characters and names the field, while
    // a later check counts bytes: 128 two-byte characters pass the schema's cap of 255 but are 256
    // bytes, and 17 of them are 34 bytes where a user may have 32. An empty field marks the cases
    // that the schema lets through.
    struct {
        std::string name, body, detail;
        std::string field;  // named by the schema's error, when the schema refuses it
    } refused[] = {
        {"unspecified", body({"0.0.0.0"}, v2c), "address \"0.0.0.0\" is the unspecified address", ""},
        {"unspecified v6", body({"::"}, v2c), "address \"::\" is the unspecified address", ""},
        {"unspecified, mapped", body({"::ffff:0.0.0.0"}, v2c), "address \"::ffff:0.0.0.0\" is the unspecified address",
         ""},
        {"broadcast", body({"255.255.255.255"}, v2c), "address \"255.255.255.255\" is the broadcast address", ""},
        {"broadcast, mapped", body({"::ffff:255.255.255.255"}, v2c),
         "address \"::ffff:255.255.255.255\" is the broadcast address", ""},
        {"multicast", body({"224.0.0.1"}, v2c), "address \"224.0.0.1\" is a multicast address", ""},
        {"multicast, highest", body({"239.255.255.255"}, v2c), "address \"239.255.255.255\" is a multicast address", ""},
        {"multicast v6", body({"ff02::1"}, v2c), "address \"ff02::1\" is a multicast address", ""},
        {"multicast, mapped", body({"::ffff:224.0.0.251"}, v2c),
         "address \"::ffff:224.0.0.251\" is a multicast address", ""},
        {"behind a good address", body({"127.0.0.1", "0.0.0.0"}, v2c), "address \"0.0.0.0\" is the unspecified address",
         ""},
        {"this network", body({"0.1.2.3"}, v2c), "address \"0.1.2.3\" is a reserved address (0.0.0.0/8)", ""},
        {"this network, highest", body({"0.255.255.255"}, v2c),
         "address \"0.255.255.255\" is a reserved address (0.0.0.0/8)", ""},
        {"this network, mapped", body({"::ffff:0.1.2.3"}, v2c),
         "address \"::ffff:0.1.2.3\" is a reserved address (0.0.0.0/8)", ""},
        {"reserved", body({"240.0.0.1"}, v2c), "address \"240.0.0.1\" is a reserved address (240.0.0.0/4)", ""},
        {"reserved, highest", body({"255.255.255.254"}, v2c),
         "address \"255.255.255.254\" is a reserved address (240.0.0.0/4)", ""},
        {"reserved, mapped", body({"::ffff:240.0.0.1"}, v2c),
         "address \"::ffff:240.0.0.1\" is a reserved address (240.0.0.0/4)", ""},
        {"reserved behind a good address", body({"127.0.0.1", "240.0.0.1"}, v2c),
         "address \"240.0.0.1\" is a reserved address (240.0.0.0/4)", ""},
        {"community past the cap", body({"127.0.0.1"}, community(std::string(256, 'c'))), "validation failed",
         "community"},
        {"community of 100,000", body({"127.0.0.1"}, community(std::string(100000, 'c'))), "validation failed",
         "community"},
        {"community of 128 two-byte characters", body({"127.0.0.1"}, community(repeat(e2, 128))),
         "snmp.community must be at most 255 bytes", ""},
        {"user past 32", body({"127.0.0.1"}, v3("v3_user", std::string(33, 'u'))), "validation failed", "v3_user"},
        {"user of 17 two-byte characters", body({"127.0.0.1"}, v3("v3_user", repeat(e2, 17))),
         "snmp.v3_user must be at most 32 bytes", ""},
        {"auth pass phrase", body({"127.0.0.1"}, v3("v3_auth_pass", std::string(256, 'p'))), "validation failed",
         "v3_auth_pass"},
        {"priv pass phrase", body({"127.0.0.1"}, v3("v3_priv_pass", std::string(256, 'p'))), "validation failed",
         "v3_priv_pass"},
        {"priv pass phrase in bytes", body({"127.0.0.1"}, v3("v3_priv_pass", repeat(e2, 128))),
         "snmp.v3_priv_pass must be at most 255 bytes", ""},
        {"context", body({"127.0.0.1"}, v3("v3_context", std::string(33, 'x'))), "validation failed", "v3_context"},
    };
    // This registry is shared by the whole process and may hold counts from earlier tests, so the
    // test compares with a reading taken before its own requests.
    const double discoveryPDUs = selfmon::DefaultRegistry().Sum(selfmon::kPDUsTotal, "path", "discovery");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto w = post("/api/v1/devices", c.body);
        EXPECT_EQ(w.Status, 422) << w.Body.substr(0, 300);
        njson p = njson::parse(w.Body, nullptr, false);
        EXPECT_EQ(p["detail"], c.detail) << w.Body.substr(0, 300);
        if (!c.field.empty()) {
            ASSERT_TRUE(p["errors"].is_array());
            EXPECT_EQ(p["errors"][0]["location"], "body.snmp." + c.field);
            EXPECT_TRUE(p["errors"][0]["message"].get<std::string>().starts_with("expected length <= ")) << p["errors"];
        }
    }
    const simagent::Stats seen = agent_->Statistics();
    // Requests that could not be decoded are part of the sum, so a malformed packet would be
    // noticed as well.
    EXPECT_EQ(seen.Get + seen.Next + seen.Bulk + seen.Disc + seen.Invalid, 0u) << "the agent was asked";
    // Nor anyone else: no discovery request went out at all.
    EXPECT_EQ(selfmon::DefaultRegistry().Sum(selfmon::kPDUsTotal, "path", "discovery"), discoveryPDUs);
    EXPECT_EQ(st_->ListDevices(bg(), {}, {0, 10})->Total, 0);
    // The unicast addresses beside the blocks are taken.
    auto edges = post("/api/v1/devices",
                      njson{{"name", "edges"}, {"kind", "vm"}, {"addresses", {"1.0.0.0", "223.255.255.255"}}}.dump());
    EXPECT_EQ(edges.Status, 201) << edges.Body;

    // An edit's credential has the same caps, counted to the byte.
    store::Device d = device("sw");
    // 255 bytes are the most that is taken, so the first length is accepted and the next one
    // refused.
    for (auto [n, status] : {std::pair{size_t(255), 200}, {size_t(256), 422}, {size_t(100000), 422}}) {
        auto w = send("PUT", "/api/v1/devices/" + d.Slug, njson{{"snmp", community(std::string(n, 'c'))}}.dump());
        EXPECT_EQ(w.Status, status) << n << " " << w.Body.substr(0, 300);
    }
    // 34 bytes in 17 characters again: the byte check applies to edits as it does to adds.
    auto w = send("PUT", "/api/v1/devices/" + d.Slug, njson{{"snmp", v3("v3_user", repeat(e2, 17))}}.dump());
    EXPECT_EQ(w.Status, 422);
    EXPECT_EQ(njson::parse(w.Body)["detail"], "snmp.v3_user must be at most 32 bytes");
}

// A device's name, site and role are at most 255 characters on every
// database, as the document says: past it the API answers 422 naming the
// field and the limit (MariaDB answered with its own "Data too long", the
// others stored it); at it, four-byte characters included, all three keep
// the text whole.
TEST_P(WritesTest, NameSiteAndRoleHaveOneLimitOnEveryDatabase) {
    const std::string wide = "\xf0\x9f\x93\xa1";  // one character of four bytes
    auto repeat = [](const std::string& s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; i++) out += s;
        return out;
    };
    // The answer must come from the schema check, with the field and the limit in it, and read the
    // same on each database.
    auto refused = [&](const httpserver::Response& w, const std::string& field) {
        EXPECT_EQ(w.Status, 422) << w.Body.substr(0, 300);
        njson p = njson::parse(w.Body, nullptr, false);
        EXPECT_EQ(p["detail"], "validation failed") << w.Body.substr(0, 300);
        ASSERT_TRUE(p["errors"].is_array()) << w.Body.substr(0, 300);
        EXPECT_EQ(p["errors"][0]["location"], "body." + field);
        EXPECT_EQ(p["errors"][0]["message"], "expected length <= 255");
    };
    for (const char* field : {"name", "site", "role"}) {
        SCOPED_TRACE(field);
        njson body = {{"name", "x"}, {"kind", "vm"}, {"addresses", {"192.0.2.9"}}};
        // One more than the limit in plain characters; the 300 wide ones after it are 1,200 bytes.
        body[field] = std::string(256, 'a');
        refused(post("/api/v1/devices", body.dump()), field);
        body[field] = repeat(wide, 300);
        refused(post("/api/v1/devices", body.dump()), field);
    }
    EXPECT_EQ(st_->ListDevices(bg(), {}, {0, 10})->Total, 0);

    // 255 characters of four bytes are 1,020 bytes. This is accepted, which shows that the limit
    // counts characters and that the columns can hold them.
    const std::string most = repeat(wide, 255);
    auto w = post(
        "/api/v1/devices",
        njson{{"name", most}, {"site", most}, {"role", most}, {"kind", "vm"}, {"addresses", {"192.0.2.9"}}}.dump());
    ASSERT_EQ(w.Status, 201) << w.Body.substr(0, 300);
    njson v = njson::parse(w.Body);
    // Compares the whole text, since a database could also shorten it without an error.
    for (const char* field : {"name", "site", "role"}) EXPECT_EQ(v[field], most) << field;

    const std::string slug = v["slug"];
    for (const char* field : {"name", "site", "role"}) {
        SCOPED_TRACE(field);
        // A PUT with just one member leaves the others as they are, so each field is checked
        // alone.
        refused(send("PUT", "/api/v1/devices/" + slug, njson{{field, std::string(256, 'b')}}.dump()), field);
        auto ok = send("PUT", "/api/v1/devices/" + slug, njson{{field, std::string(255, 'b')}}.dump());
        EXPECT_EQ(ok.Status, 200) << ok.Body.substr(0, 300);
        EXPECT_EQ(njson::parse(ok.Body)[field], std::string(255, 'b'));
    }

    // The published document must state the limit that the requests above met.
    njson doc = njson::parse(f_->call("GET", "/openapi.json").Body);
    for (const char* schema : {"AddDeviceBody", "PutDeviceBody"})
        for (const char* field : {"name", "site", "role"})
            EXPECT_EQ(doc["components"]["schemas"][schema]["properties"][field]["maxLength"], 255)
                << schema << "." << field;
}

// No answer or log record of add-device or put-device quotes the
// community or a pass phrase, whatever is wrong around it: a 422 for an
// unknown member of snmp quoted the whole object with both pass phrases,
// and a community past its cap was quoted (its first 256 characters).
TEST_P(WritesTest, SecretsAreNeverQuotedBack) {
    const std::string community = "c0mmunity-" + std::string(300, 'c'), auth = "auth-s3cret-phrase",
                      priv = "priv-s3cret-phrase";
    // Only the beginning of the community is searched for, so a quote that was cut short would be
    // found too.
    const std::vector<std::string> secrets{community.substr(0, 16), auth, priv};
    // Starts from a credential with both pass phrases, then adds or replaces members. What is
    // wrong lies beside the secrets in most cases, and the error must not carry them along.
    auto v3 = [&](njson extra) {
        njson s{{"version", "v3"}, {"v3_user", "u"}, {"v3_auth_pass", auth}, {"v3_priv_pass", priv}};
        s.update(extra);
        return s;
    };
    struct tc {
        std::string name;
        njson snmp;
        std::string location;  // of the first error
    };
    // Each case is wrong in one way: a member too many, one missing, a wrong value or type, too
    // long, or a text where an object belongs. In the last case the secret is the whole value of
    // snmp.
    const std::vector<tc> cases = {
        {"an unknown member", v3({{"colour", "red"}}), "body.snmp.colour"},
        {"a misspelt pass phrase", v3({{"v3_authpass", auth}}), "body.snmp.v3_authpass"},
        {"the version missing", njson{{"v3_user", "u"}, {"v3_auth_pass", auth}, {"v3_priv_pass", priv}}, "body.snmp"},
        {"a bad version", v3({{"version", "v4"}}), "body.snmp.version"},
        {"a pass phrase of another type", v3({{"v3_priv_pass", njson::array({priv})}}), "body.snmp.v3_priv_pass"},
        {"a pass phrase past its cap", v3({{"v3_auth_pass", auth + std::string(300, 'p')}}), "body.snmp.v3_auth_pass"},
        {"a community past its cap", njson{{"version", "v2c"}, {"community", community}}, "body.snmp.community"},
        {"a community with a NUL", njson{{"version", "v2c"}, {"community", community.substr(0, 20) + '\0'}},
         "body.snmp.community"},
        {"snmp a text", njson(community), "body.snmp"},
    };
    store::Device d = device("edited");
    for (const auto& c : cases) {
        // Both operations read the same snmp object, so each case is sent to both.
        for (const auto& [method, target, body] :
             {std::tuple{"POST", std::string("/api/v1/devices"),
                         njson{{"name", "x"}, {"addresses", {"127.0.0.1"}}, {"snmp", c.snmp}}},
              {"PUT", "/api/v1/devices/" + d.Slug, njson{{"snmp", c.snmp}}}}) {
            SCOPED_TRACE(c.name + ", " + method);
            auto w = send(method, target, body.dump());
            EXPECT_EQ(w.Status, 422) << w.Body.substr(0, 300);
            for (const auto& secret : secrets) EXPECT_EQ(w.Body.find(secret), std::string::npos) << w.Body;
            njson p = njson::parse(w.Body, nullptr, false);
            ASSERT_TRUE(p.is_object()) << w.Body;
            EXPECT_EQ(p["errors"][0]["location"], c.location) << w.Body;
        }
    }
    // Runs after the requests, so it covers what each of them logged. The attributes are joined to
    // the message because a secret could sit in either.
    for (const auto& r : f_->logs->Records()) {
        std::string text = r.msg;
        for (const auto& [k, v] : r.attrs) text += " " + k + "=" + v;
        for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    // The device made for the edits; none of the refused adds stored another.
    EXPECT_EQ(st_->ListDevices(bg(), {}, {0, 10})->Total, 1);
    // The stand-in names the member and its length.
    auto w = post("/api/v1/devices", njson{{"name", "x"},
                                           {"addresses", {"127.0.0.1"}},
                                           {"snmp", {{"version", "v2c"}, {"community", community}}}}
                                         .dump());
    // The community is 10 characters and 300 more, so the length in the text is 310.
    EXPECT_EQ(njson::parse(w.Body)["errors"][0]["value"], "(community: 310 characters, not shown)") << w.Body;
}

// The derived class does not take over the dialects of DevicesTest and needs its own list. The
// tests inherited from are not run again here, as they belong to the other suite.
INSTANTIATE_TEST_SUITE_P(AllDialects, WritesTest,
                         ::testing::Values(sqldb::Dialect::SQLite, sqldb::Dialect::Postgres, sqldb::Dialect::MySQL),
                         [](const auto& info) { return std::string(sqldb::DialectName(info.param)); });

}  // namespace
}  // namespace orvo::api

namespace orvo::api {
namespace {

// Edits are checked in three steps: an empty one, those that must be refused, and one that changes
// several fields at once. The audit log then has to show exactly the accepted ones.
TEST_P(WritesTest, EditFieldsParentsAndCredential) {
    auto put = [&](const std::string& slug, const std::string& body) {
        return send("PUT", "/api/v1/devices/" + slug, body);
    };
    store::Device a = device("a"), b = device("b"), vm = device("vm", "vm");
    store::SNMPCredential old;
    old.Name = "old";
    old.Version = "v2c";
    old.Community = "x";
    ASSERT_FALSE(st_->CreateCredential(bg(), old));
    a.SNMPCredentialID = old.ID;
    ASSERT_FALSE(st_->UpdateDevice(bg(), a));
    // Makes b the parent of a, so that asking for a as the parent of b closes a circle.
    ASSERT_FALSE(st_->SetParents(bg(), a.ID, "network", {b.ID}));

    auto empty = put(a.Slug, "{}");
    ASSERT_EQ(empty.Status, 200) << empty.Body;
    // Even an edit without changes tells the poller.
    EXPECT_EQ(ref_->n, 1);

    // Three spaces pass the schema, which asks for a length only, and are refused by a later
    // check; the empty name fails in the schema, hence the different texts. The message for a
    // cycle names the whole way round, and a device as its own parent is the shortest one.
    struct {
        std::string slug, body;
        int status;
        std::string detail;
    } refused[] = {
        {a.Slug, R"({"name":"   "})", 422, "name must not be empty"},
        {a.Slug, R"({"name":""})", 422, "validation failed"},
        {b.Slug, R"({"parents":[")" + a.Slug + R"("]})", 422,
         "parents would create a dependency cycle: " + b.Slug + " -> " + a.Slug + " -> " + b.Slug},
        {b.Slug, R"({"parents":[")" + b.Slug + R"("]})", 422,
         "parents would create a dependency cycle: " + b.Slug + " -> " + b.Slug},
        {a.Slug, R"({"parents":["nope"]})", 422, "parents: no active device with slug \"nope\""},
        {vm.Slug, R"({"snmp":{"version":"v2c","community":"c"}})", 422, "snmp applies to network devices only"},
        {"nope", "{}", 404, "not found"},
    };
    for (const auto& c : refused) {
        auto w = put(c.slug, c.body);
        EXPECT_EQ(w.Status, c.status) << c.body << " " << w.Body;
        EXPECT_EQ(njson::parse(w.Body)["detail"], c.detail) << c.body;
    }

    // The same parent is given twice. The device ends up with one link, while the audit entry
    // below keeps the list as it was sent.
    auto ok = put(a.Slug, R"({"name":"a2","site":"ams","enabled":false,"parents":[")" + vm.Slug + R"(",")" + vm.Slug +
                              R"("],"snmp":{"version":"v2c","community":"new-secret","port":1161}})");
    ASSERT_EQ(ok.Status, 200) << ok.Body;
    njson v = njson::parse(ok.Body);
    EXPECT_EQ(v["name"], "a2");
    EXPECT_EQ(v["site"], "ams");
    EXPECT_EQ(v["enabled"], false);
    ASSERT_EQ(v["parents"].size(), 1u);
    EXPECT_EQ(v["parents"][0]["slug"], vm.Slug);
    EXPECT_EQ(ok.Body.find("new-secret"), std::string::npos);
    // The edit brought a new credential, and the one it replaced is deleted so that no unused
    // secret stays in the database.
    EXPECT_TRUE(Is(st_->GetCredential(bg(), old.ID).error(), store::ErrNotFound));
    auto audit = st_->ListAudit(bg(), {0, 100});
    ASSERT_TRUE(audit);
    std::vector<std::string> changes;
    for (const auto& e : audit->Items)
        if (e.Action == "device.edit") changes.push_back(e.After);
    // The refused edits left no entry.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], "{}");
    // The entry says that the credential was replaced and with which port and version, but does
    // not hold the community.
    EXPECT_EQ(changes[1], R"({"enabled":false,"name":"a2","parents":[")" + vm.Slug + R"(",")" + vm.Slug +
                              R"("],"site":"ams","snmp":{"port":1161,"replaced":true,"version":"v2c"}})");
    // A vm's parents use the hosted_on relation; [] removes them.
    ASSERT_EQ(put(vm.Slug, R"({"parents":[")" + b.Slug + R"("]})").Status, 200);
    // Reads the relation straight from the store, because the API shows parents without saying
    // which relation they use.
    auto links = st_->ListParents(bg(), vm.ID, "hosted_on");
    ASSERT_TRUE(links);
    EXPECT_EQ(links->size(), 1u);
    ASSERT_EQ(put(vm.Slug, R"({"parents":[]})").Status, 200);
    EXPECT_TRUE(st_->ListParents(bg(), vm.ID, "")->empty());
}

}  // namespace
}  // namespace orvo::api

namespace orvo::api {
namespace {

// Opens three reviews of different kinds, reads them as the API lists them, then resolves two and
// checks the interfaces and the audit log.
TEST_P(WritesTest, IdentityReviewsListedAndResolved) {
    store::Device d = device("sw");
    // A and B are the candidates that could not be told apart, and N is the interface that was
    // found and matched both. A merge keeps one of the three and retires the others.
    auto A = iface(d.ID, 1, true), B = iface(d.ID, 2, true), N = iface(d.ID, 3, true);
    ASSERT_FALSE(st_->UpsertInterfaces(bg(), d.ID, {A, B, N}));
    std::string cands = R"([{"id":")" + A.ID + R"(","ifname":"ge-0/0/1"},{"id":")" + B.ID +
                        R"(","ifname":"ge-0/0/2"}])";
    std::string ev = R"({"found":[{"ifname":"ge-0/0/9","new_id":")" + N.ID +
                     R"("}],"key":"mac 00:11","reasons":["a","b"]})";
    auto amb = st_->CreateIdentityReview(bg(), d.ID, "ambiguous_match", cands, ev);
    ASSERT_TRUE(amb) << amb.error().message();
    auto hw = st_->CreateIdentityReview(bg(), d.ID, "hardware_replaced", std::nullopt,
                                        R"({"new_serial":"B","old_serial":"A"})");
    ASSERT_TRUE(hw);
    // The plainest review possible: no device, no candidates, and evidence that is an array where
    // the others have an object.
    auto raw = st_->CreateIdentityReview(bg(), std::nullopt, "reattach_candidate", std::nullopt,
                                         R"(["not an object"])");
    ASSERT_TRUE(raw);

    njson list = get("/api/v1/identity-reviews?per_page=2");
    EXPECT_EQ(list["total"], 3);
    ASSERT_EQ(list["items"].size(), 2u);
    njson first = list["items"][0];
    EXPECT_EQ(first["kind"], "ambiguous_match");
    EXPECT_EQ(first["device"]["slug"], d.Slug);
    ASSERT_EQ(first["candidates"].size(), 2u);
    EXPECT_EQ(first["candidates"][1]["ifname"], "ge-0/0/2");
    // Evidence is turned into one line for each member, in order of the names. A text value is
    // shown without quotes and anything else as compact JSON.
    EXPECT_EQ(first["evidence"], njson({R"(found: [{"ifname":"ge-0/0/9","new_id":")" + N.ID + R"("}])",
                                        "key: mac 00:11", R"(reasons: ["a","b"])"}));
    EXPECT_EQ(list["items"][1]["candidates"], njson::array());
    njson last = get("/api/v1/identity-reviews?page=2&per_page=2");
    // Evidence that is not an object has no names to show and becomes a single line.
    EXPECT_EQ(last["items"][0]["evidence"], njson({R"(["not an object"])"}));
    // A review without a device still has a device member, with an empty slug.
    EXPECT_EQ(last["items"][0]["device"]["slug"], "");

    auto resolve = [&](int64_t id, const std::string& body) {
        return post("/api/v1/identity-reviews/" + std::to_string(id) + "/resolve", body);
    };
    // The refusals come before anything is changed, so the same reviews can still be resolved
    // below.
    struct {
        int64_t id;
        std::string body;
        int status;
        std::string detail;
    } refused[] = {
        {hw->ID, R"({"action":"merge","keep":"x"})", 422,
         "merge applies to ambiguous_match reviews; use keep_both to close a hardware_replaced review"},
        {amb->ID, R"({"action":"merge"})", 422, "merge needs keep: the interface ID to keep"},
        {amb->ID, R"({"action":"merge","keep":"nope"})", 422, "keep nope is not one of this review's interfaces"},
        {999999, R"({"action":"keep_both"})", 404, "not found"},
    };
    for (const auto& c : refused) {
        auto w = resolve(c.id, c.body);
        EXPECT_EQ(w.Status, c.status) << c.body << " " << w.Body;
        EXPECT_EQ(njson::parse(w.Body)["detail"], c.detail);
    }
    // An ID that is not a number names no review, so the answer is the same as for one that does
    // not exist.
    EXPECT_EQ(post("/api/v1/identity-reviews/abc/resolve", R"({"action":"keep_both"})").Status, 404);

    ASSERT_FALSE(st_->RetireInterface(bg(), N.ID));  // a loser already retired is passed over
    // Keeps A and retires B. N would have been retired as well, but already is.
    auto merged = resolve(amb->ID, R"({"action":"merge","keep":")" + A.ID + "\"}");
    ASSERT_EQ(merged.Status, 200) << merged.Body;
    EXPECT_TRUE(st_->GetInterface(bg(), B.ID)->RetiredAt.has_value());
    EXPECT_FALSE(st_->GetInterface(bg(), A.ID)->RetiredAt.has_value());
    // A review is resolved once; a second answer is a conflict, even with another action.
    EXPECT_EQ(resolve(amb->ID, R"({"action":"keep_both"})").Status, 409);
    // keep has no effect here: nothing is retired, and the text goes into the audit entry as it
    // was sent.
    auto kept = resolve(hw->ID, R"({"action":"keep_both","keep":"whatever"})");
    ASSERT_EQ(kept.Status, 200) << kept.Body;
    auto audit = st_->ListAudit(bg(), {0, 100});
    ASSERT_TRUE(audit);
    std::vector<std::string> afters;
    for (const auto& e : audit->Items)
        if (e.Action.starts_with("identity_review.")) afters.push_back(e.Action + " " + e.After);
    // Lists only B as retired, because N was not retired by this merge. The refused requests left
    // no entries.
    EXPECT_EQ(afters, (std::vector<std::string>{"identity_review.merge {\"kept\":\"" + A.ID + "\",\"retired\":[\"" +
                                                    B.ID + "\"]}",
                                                "identity_review.keep_both {\"kept\":\"whatever\",\"retired\":null}"}));
    // The review without a device is the one still open.
    EXPECT_EQ(get("/api/v1/identity-reviews")["total"], 1);
}

}  // namespace
}  // namespace orvo::api
