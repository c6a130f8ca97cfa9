// The operations that write the inventory, end to end through orvo serve,
// on each database: add (with the reattach offer), list, edit, discover
// and the identity reviews.
#include <set>

#include "api_e2e_fixture_test.h"

namespace orvo::cmd::apie2e {
namespace {

// Sends HTTP requests to a running service and checks the answer together with what stays behind:
// device totals, the credential count, open reviews and audit entries. NEED_SERVE opens each test
// and gives it the service s for its Dialect parameter. The tests of a suite share that service,
// so a test works on its own sites, names and addresses, or compares a count taken before its
// requests with one taken after. Simulated SNMP agents on loopback addresses play the network
// devices, and must be started before their port can go into a request body. The helpers before
// the first test turn listings and reviews into plain vectors that can be compared directly.
class Inventory : public ::testing::TestWithParam<Dialect> {};

// GoogleTest appends this text to the test names, so it has to be made of letters and digits and
// be unique within an instantiation. SQLite is the default branch: a Dialect added later would be
// labelled SQLite until it gets a case of its own.
std::string dialectName(const ::testing::TestParamInfo<Dialect>& p) {
    switch (p.param) {
    case Dialect::Postgres: return "Postgres";
    case Dialect::MySQL: return "MySQL";
    default: return "SQLite";
    }
}

// Reads the number of matches, which does not depend on the page size. The result is -1 when the
// body is no object or has no total, so a broken answer cannot pass for an empty list. The status
// check does not stop the caller.
int64_t totalOf(Serve& s, httpclient::Values q) {
    auto r = s.Get("/api/v1/devices", std::move(q));
    EXPECT_EQ(r.status, 200) << r;
    return r.body.is_object() ? r.body.value("total", int64_t(-1)) : -1;
}

// The names of every listed device (all pages of 1000) for the filter q.
std::vector<std::string> namesOf(Serve& s, httpclient::Values q) {
    // 1000 is the largest page accepted (the paging test sees 1001 refused), and one request is
    // made, so the filter has to match at most 1000 devices for the result to be complete. q is a
    // copy, which leaves the caller's filter as it was.
    q.push_back({"per_page", "1000"});
    auto r = s.Get("/api/v1/devices", q);
    EXPECT_EQ(r.status, 200) << r;
    std::vector<std::string> out;
    // After a failed request the items are not touched and the result is empty: the failure is
    // already recorded, and the test goes on to its next check.
    if (r.status == 200)
        for (const auto& d : r.body["items"]) out.push_back(d["name"]);
    return out;
}
// Works on a copy and orders by byte value. It is used where the names or IDs matter and their
// order does not, since the order of a list comes from the database and may follow other rules
// than std::string does.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The open identity reviews of the device slug, oldest first.
std::vector<njson> reviewsOf(Serve& s, const std::string& slug) {
    // The request takes no device filter, so the reviews of other devices, perhaps left open by
    // earlier tests on this service, arrive too and are dropped here by slug. The order is that of
    // the answer.
    auto r = s.Get("/api/v1/identity-reviews", {{"per_page", "1000"}});
    EXPECT_EQ(r.status, 200) << r;
    std::vector<njson> out;
    if (r.status == 200)
        for (const auto& v : r.body["items"])
            if (v["device"]["slug"] == slug) out.push_back(v);
    return out;
}

// The slug is the whole input, hence the empty body. The call returns when the discovery has
// ended: the answer carries its counts or its failure, so a test can read the device right
// afterwards without waiting.
Answer discover(Serve& s, const std::string& slug) {
    return s.Do("POST", "/api/v1/devices/" + slug + "/discover", {}, "");
}
// The id is a string, not a number, so that malformed ids such as "abc" or "1e3" can be sent
// through the same helper.
Answer resolve(Serve& s, const std::string& id, const njson& body) {
    return s.Post("/api/v1/identity-reviews/" + id + "/resolve", body);
}

// Equal IDs before and after an operation show that the interface rows were kept and not made
// anew. The order of the answer is preserved; callers that do not care about it pass the result
// through sorted(). The device must hold an interfaces array, since a lookup in a const object
// cannot add one.
std::vector<std::string> ifaceIDs(const njson& device) {
    std::vector<std::string> ids;
    for (const auto& i : device["interfaces"]) ids.push_back(i["id"]);
    return ids;
}

// Looks at one add through the answer, the get and list views, the credential count and the audit
// entry, then varies it: the same body again, a mapped address, twelve adds at once, and a vm. The
// order matters for the totals: the vm joins site e2e-add after that site was counted as 2.
TEST_P(Inventory, AddDeviceStoresTheDeviceItsAddressesAndItsFirstDiscovery) {
    NEED_SERVE(GetParam(), s);
    auto a = NewAgent("add-new");
    ASSERT_TRUE(a);
    // A baseline, because earlier tests on the same service may have left credentials behind. The
    // checks below compare the difference, not an absolute number.
    const int64_t creds = s->Credentials();

    njson d = s->AddNetwork("core-sw1", *a, {{"site", "e2e-add"}, {"role", "core"}});
    ASSERT_TRUE(d.is_object());
    const std::string slug = d.value("slug", "");
    ASSERT_FALSE(slug.empty());
    EXPECT_EQ(d["name"], "core-sw1");
    EXPECT_EQ(d["kind"], "network");
    EXPECT_EQ(d["site"], "e2e-add");
    EXPECT_EQ(d["role"], "core");
    EXPECT_EQ(d["enabled"], true);
    EXPECT_EQ(d["mgmt_ip"], a->ip);
    EXPECT_EQ(d["addresses"], njson::array({a->ip}));
    EXPECT_EQ(d["snmp_version"], "v2c");
    EXPECT_EQ(d["sys_name"], "add-new");
    // NewAgent was called without a port count, so the six interfaces are the fixture's default.
    // The figure has to follow if that default changes.
    EXPECT_EQ(d["interfaces"].size(), 6u);
    EXPECT_FALSE(d.contains("community"));
    // The key check above would miss the secret under another name, so the whole serialized device
    // is searched for its value.
    EXPECT_EQ(d.dump().find("kestor"), std::string::npos) << "the community is write-only";
    EXPECT_EQ(s->Credentials(), creds + 1);

    // The same device through get-device and the list.
    auto got = s->Get("/api/v1/devices/" + slug);
    ASSERT_EQ(got.status, 200) << got;
    EXPECT_EQ(got.body["name"], "core-sw1");
    EXPECT_EQ(got.body["sys_name"], "add-new");
    std::vector<std::string> ids, gotIDs;
    for (const auto& i : d["interfaces"]) ids.push_back(i["id"]);
    for (const auto& i : got.body["interfaces"]) gotIDs.push_back(i["id"]);
    // Compared without sorting: the answer to the add and a later read have to show the same rows
    // in the same order.
    EXPECT_EQ(ids, gotIDs);
    auto list = s->Get("/api/v1/devices", {{"site", "e2e-add"}});
    ASSERT_EQ(list.status, 200) << list;
    ASSERT_EQ(list.body["total"], 1);
    EXPECT_EQ(list.body["items"][0]["slug"], slug);

    auto audit = s->Audit(slug);
    // One entry, although the add also ran a discovery: that first discovery is not audited
    // separately.
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].Actor, "anonymous");
    EXPECT_EQ(audit[0].Action, "device.add");
    // Parsed before comparing, so key order and spacing of the stored text do not matter. Site and
    // role were sent as well but are not part of the entry.
    EXPECT_EQ(njson::parse(audit[0].After), (njson{{"addresses", {a->ip}}, {"kind", "network"}, {"name", "core-sw1"}}));

    // The same body again is a second device of its own slug.
    njson again = s->AddNetwork("core-sw1", *a, {{"site", "e2e-add"}});
    // An active device at the same address and with the same sysName does not stop an add. Only a
    // retired match leads to the reattach offer, which another test covers.
    EXPECT_NE(again.value("slug", ""), slug);
    EXPECT_EQ(totalOf(*s, {{"site", "e2e-add"}}), 2);

    // An IPv4-mapped address is stored and answered as the IPv4 address,
    // and the collection goes there.
    auto b = NewAgent("add-mapped");
    ASSERT_TRUE(b);
    auto mapped = s->Post("/api/v1/devices",
                          {{"name", "mapped"},
                           {"addresses", {"::ffff:" + b->ip}},
                           {"snmp", {{"version", "v2c"}, {"community", "kestor"}, {"port", b->port}}}});
    ASSERT_EQ(mapped.status, 201) << mapped;
    EXPECT_EQ(mapped.body["addresses"], njson::array({b->ip}));
    EXPECT_EQ(mapped.body["mgmt_ip"], b->ip);
    EXPECT_EQ(mapped.body["sys_name"], "add-mapped");

    // Adds at the same time, all of one name, half of them discovered:
    // each a device of its own.
    std::vector<std::unique_ptr<Agent>> fleet;
    for (int k = 0; k < 6; k++) {
        fleet.push_back(NewAgent("same-" + std::to_string(k)));
        ASSERT_TRUE(fleet.back());
    }
    // Calls 0 to 5 each use an agent of the fleet and include a discovery, while calls 6 to 11
    // send a vm with nothing to collect. Slow and quick adds therefore compete for a slug derived
    // from one name, at the moment it is chosen as well as at the moment it is stored.
    std::vector<Answer> many = AtOnce(12, [&](size_t k) {
        njson b = {{"name", "same"}, {"kind", "vm"}, {"addresses", {"192.0.2.50"}}, {"site", "e2e-same"}};
        if (k < fleet.size()) {
            const Agent& a = *fleet[k];
            b = {{"name", "same"},
                 {"addresses", {a.ip}},
                 {"site", "e2e-same"},
                 {"snmp", {{"version", "v2c"}, {"community", "kestor"}, {"port", a.port}}}};
        }
        return s->Post("/api/v1/devices", b);
    });
    std::set<std::string> slugs;
    for (const auto& m : many) {
        EXPECT_EQ(m.status, 201) << m;
        if (m.status == 201) slugs.insert(m.body["slug"].get<std::string>());
    }
    // A set drops duplicates and failed adds were not inserted, so the size reaches 12 only if
    // twelve adds succeeded with twelve different slugs.
    EXPECT_EQ(slugs.size(), many.size());
    EXPECT_EQ(totalOf(*s, {{"site", "e2e-same"}}), int64_t(many.size()));

    // A vm: no credential, nothing collected, the generic profile.
    const int64_t before = s->Credentials();
    njson vm = s->AddVM("vm-1", "192.0.2.10", {{"site", "e2e-add"}});
    EXPECT_EQ(vm["kind"], "vm");
    EXPECT_EQ(vm["profile"], "generic");
    EXPECT_FALSE(vm.contains("snmp_version"));
    EXPECT_EQ(vm["interfaces"], njson::array());
    EXPECT_TRUE(vm["uptime_seconds"].is_null());
    // The baseline was read after the concurrent adds, because the network devices among them
    // stored credentials of their own.
    EXPECT_EQ(s->Credentials(), before);
}

// An agent that answers SNMPv3 to the user "ops" (and v2c to community).
std::unique_ptr<Agent> v3Agent(const std::string& name, const std::string& community = "kestor") {
    // The fields are filled in before Start, which brings the agent up with them. The caller owns
    // the agent and has to keep it for as long as the device is to answer.
    auto a = std::make_unique<Agent>();
    a->ip = NextLoopback();
    a->opts.Name = name;
    a->opts.Ports = 2;
    a->community = community;
    // These values have to agree with v3Body, which sends the same user, protocols and
    // authentication pass phrase. A mismatch would make the discoveries of the SNMPv3 test fail.
    a->v3 = {{.Name = "ops",
              .AuthProto = snmpcodec::AuthProtocol::SHA256,
              .AuthPass = "auth-pass-1",
              .PrivProto = snmpcodec::PrivProtocol::AES,
              .PrivPass = "priv-pass-1"}};
    // An Error is true when something failed. ASSERT macros cannot be used in a function that
    // returns a value, so the failure is added by hand and the caller has to check for nullptr.
    if (Error e = a->Start()) {
        ADD_FAILURE() << e.message();
        return nullptr;
    }
    return a;
}
// Only the privacy pass phrase is left to the caller. Passing another one than v3Agent's gives a
// credential with the right user and authentication but the wrong privacy key, which the test of
// unanswered requests uses.
njson v3Body(const Agent& a, const std::string& priv) {
    return {{"version", "v3"},
            {"v3_user", "ops"},
            {"v3_auth_proto", "SHA256"},
            {"v3_auth_pass", "auth-pass-1"},
            {"v3_priv_proto", "AES"},
            {"v3_priv_pass", priv},
            {"port", a.port}};
}

// SNMPv3 through the API: the user's keys reach the agent, are never
// shown, and the credential can be swapped to v2c and back.
TEST_P(Inventory, AddAndEditADeviceOverSNMPv3) {
    NEED_SERVE(GetParam(), s);
    auto a = v3Agent("v3-dev");
    ASSERT_TRUE(a);
    auto v3 = [&](const std::string& priv) { return v3Body(*a, priv); };
    const int64_t creds = s->Credentials();
    auto r = s->Post("/api/v1/devices", {{"name", "v3-dev"}, {"addresses", {a->ip}}, {"snmp", v3("priv-pass-1")}});
    ASSERT_EQ(r.status, 201) << r;
    EXPECT_EQ(r.body["snmp_version"], "v3");
    EXPECT_EQ(r.body["sys_name"], "v3-dev");
    // "pass-1" is the common end of "auth-pass-1" and "priv-pass-1", so one search covers both
    // secrets.
    EXPECT_EQ(r.raw.find("pass-1"), std::string::npos) << "pass phrases are write-only";
    const std::string slug = r.body["slug"];
    EXPECT_EQ(discover(*s, slug).status, 200);

    // Replaced by a v2c credential, then back to v3: each is the one used.
    a->Stop();
    // Changed while the agent is stopped, so that the restart takes it up. The new community
    // differs from the fixture's usual one, so a default left in the request would not be
    // accepted.
    a->community = "v2-only";
    // Start returns an Error, which is false on success; hence ASSERT_FALSE for a start that has
    // to work.
    ASSERT_FALSE(a->Start());
    ASSERT_EQ(s->Put("/api/v1/devices/" + slug,
                     {{"snmp", {{"version", "v2c"}, {"community", "v2-only"}, {"port", a->port}}}})
                  .status,
              200);
    auto d2 = discover(*s, slug);
    EXPECT_EQ(d2.status, 200) << d2;
    auto back = s->Put("/api/v1/devices/" + slug, {{"snmp", v3("priv-pass-1")}});
    ASSERT_EQ(back.status, 200) << back;
    EXPECT_EQ(back.body["snmp_version"], "v3");
    auto d3 = discover(*s, slug);
    EXPECT_EQ(d3.status, 200) << d3;
    // One add and two replacements leave one more credential than before: a replaced credential
    // does not stay behind as an extra row.
    EXPECT_EQ(s->Credentials(), creds + 1);
}

// Hostile and broken bodies: each refused with its status, none stores
// anything.
TEST_P(Inventory, AddDeviceRefusesBadBodies) {
    NEED_SERVE(GetParam(), s);
    // The valid remainder of a body, without its opening brace. Each case puts its own name field
    // in front and the closing brace behind, so that the name or the content type is the thing at
    // fault.
    const std::string ok = R"("addresses":["192.0.2.1"],"snmp":{"version":"v2c","community":"c"})";
    struct Case {
        std::string name, contentType, body;
        int status;
        std::string detail;  // a part of the detail; empty: not checked
    };
    // The cases follow the stages of a request. A wrong content type ends in 415 before the body
    // is looked at, broken JSON in 422, and a schema breach in "validation failed". Values the
    // schema lets through then meet checks with their own wording: port 0 stops at the schema,
    // while "not-an-ip" is a proper string and is refused later with its text quoted. The site of
    // 2 << 20 bytes, 2 MiB, goes over the body limit and gives 413.
    const std::vector<Case> cases = {
        {"no content type", "", R"({"name":"x",)" + ok + "}", 415, "Content-Type must be application/json"},
        {"a form", "application/x-www-form-urlencoded", "name=x", 415, ""},
        {"text", "text/plain", R"({"name":"x",)" + ok + "}", 415, ""},
        {"not JSON", "application/json", R"({"name":"x",)", 422, ""},
        {"empty body", "application/json", "", 422, ""},
        {"an array", "application/json", "[]", 422, ""},
        {"name a number", "application/json", R"({"name":5,)" + ok + "}", 422, "validation failed"},
        {"name missing", "application/json", "{" + ok + "}", 422, "validation failed"},
        {"name empty", "application/json", R"({"name":"",)" + ok + "}", 422, "validation failed"},
        {"name too long", "application/json", R"({"name":")" + std::string(256, 'n') + "\"," + ok + "}", 422,
         "validation failed"},
        {"addresses a string", "application/json",
         R"({"name":"x","addresses":"192.0.2.1","snmp":{"version":"v2c","community":"c"}})", 422, "validation failed"},
        {"no address", "application/json", R"({"name":"x","addresses":[],"snmp":{"version":"v2c","community":"c"}})",
         422, "validation failed"},
        {"unknown field", "application/json", R"({"name":"x","colour":"red",)" + ok + "}", 422, "validation failed"},
        {"unknown kind", "application/json", R"({"name":"x","kind":"router",)" + ok + "}", 422, "validation failed"},
        {"port 0", "application/json",
         R"({"name":"x","addresses":["192.0.2.1"],"snmp":{"version":"v2c","community":"c","port":0}})", 422,
         "validation failed"},
        {"port 65536", "application/json",
         R"({"name":"x","addresses":["192.0.2.1"],"snmp":{"version":"v2c","community":"c","port":65536}})", 422,
         "validation failed"},
        {"port a string", "application/json",
         R"({"name":"x","addresses":["192.0.2.1"],"snmp":{"version":"v2c","community":"c","port":"161"}})", 422,
         "validation failed"},
        {"version v4", "application/json", R"({"name":"x","addresses":["192.0.2.1"],"snmp":{"version":"v4"}})", 422,
         "validation failed"},
        {"address not an IP", "application/json",
         R"({"name":"x","addresses":["192.0.2.1","not-an-ip"],"snmp":{"version":"v2c","community":"c"}})", 422,
         "address \"not-an-ip\" is not an IP address"},
        {"network without snmp", "application/json", R"({"name":"x","addresses":["192.0.2.1"]})", 422,
         "snmp credentials are required for kind network"},
        {"v2c without community", "application/json",
         R"({"name":"x","addresses":["192.0.2.1"],"snmp":{"version":"v2c","community":""}})", 422,
         "snmp.community is required for v2c"},
        {"v3 without user", "application/json", R"({"name":"x","addresses":["192.0.2.1"],"snmp":{"version":"v3"}})",
         422, "snmp.v3_user is required for v3"},
        {"v3 unknown auth protocol", "application/json",
         R"({"name":"x","addresses":["192.0.2.1"],"snmp":{"version":"v3","v3_user":"u","v3_auth_proto":"ROT13"}})", 422,
         "validation failed"},
        {"reattach without candidates", "application/json",
         R"({"name":"x","kind":"vm","addresses":["192.0.2.1"],"reattach":"nobody"})", 422,
         "reattach: nobody is not a retired device matching this address or sysName"},
        {"oversized", "application/json", R"({"name":"x","site":")" + std::string(2 << 20, 's') + "\"," + ok + "}", 413,
         ""},
        {"deeply nested", "application/json", R"({"name":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
         422, ""},
        {"invalid UTF-8", "application/json", "{\"name\":\"\xff\xfe\"," + ok + "}", 422, ""},
        {"a NUL and more after the value", "application/json",
         R"({"name":"x","kind":"vm","addresses":["192.0.2.1"]})" + std::string(1, '\0') + R"({"name":"y")", 422,
         "validation failed"},
    };
    // Both counts are taken once before the loop and compared once after it, so a row stored by
    // any of the refused bodies shows up at the end.
    const int64_t creds = s->Credentials(), all = totalOf(*s, {});
    for (const auto& c : cases) {
        // Do sends the text as it is, with the content type of the case, so broken JSON and a
        // missing header can be expressed. A body may hold a NUL: it is joined as std::string(1,
        // '\0'), which keeps its length where a plain literal would end.
        auto r = s->Do("POST", "/api/v1/devices", {}, c.body, c.contentType);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r;
        // Also what the server refuses before the API sees it (an
        // oversized body) is a problem.
        EXPECT_EQ(r.contentType, "application/problem+json") << c.name;
        if (!c.detail.empty()) {
            EXPECT_NE(r.detail().find(c.detail), std::string::npos) << c.name << ": " << r;
        }
    }
    EXPECT_EQ(totalOf(*s, {}), all);
    EXPECT_EQ(s->Credentials(), creds);
}

// The steps build on each other: retire two devices, get them offered, name a wrong slug, add
// beside them, reattach one, and close the review left on the other. One body is changed from step
// to step; reattach and create_new are erased again so that a request carries at most one of them.
TEST_P(Inventory, AddDeviceOffersRetiredDevicesAndReattachesOne) {
    NEED_SERVE(GetParam(), s);
    // Two devices that later retire: one at the address that comes back,
    // one elsewhere with the same sysName.
    auto a = NewAgent("reattach-me"), b = NewAgent("reattach-me");
    ASSERT_TRUE(a && b);
    njson first = s->AddNetwork("edge-1", *a, {{"site", "e2e-reattach"}});
    njson twin = s->AddNetwork("edge-1-twin", *b, {{"site", "e2e-reattach"}});
    const std::string slug = first.value("slug", ""), twinSlug = twin.value("slug", "");
    ASSERT_FALSE(slug.empty() || twinSlug.empty());
    const std::vector<std::string> ids = ifaceIDs(first);
    // An ASSERT that fails inside a called function ends only that function, so the wrapper is
    // needed to stop this test when retiring fails.
    for (const auto& sl : {slug, twinSlug}) ASSERT_NO_FATAL_FAILURE(s->Retire(sl));
    auto retired = s->Get("/api/v1/devices/" + slug);
    ASSERT_EQ(retired.status, 200) << retired;
    EXPECT_TRUE(retired.body["retired_at"].is_string());
    // Retired devices leave the list but can still be read by slug, as the request above shows.
    // Edits and discoveries answer 409, not 404, for the same reason: the device exists but is in
    // the wrong state.
    EXPECT_EQ(totalOf(*s, {{"site", "e2e-reattach"}}), 0);
    auto put = s->Put("/api/v1/devices/" + slug, {{"site", "x"}});
    EXPECT_EQ(put.status, 409) << put;
    EXPECT_EQ(put.detail(), "device is retired; reattach it before editing");
    auto disc = discover(*s, slug);
    EXPECT_EQ(disc.status, 409) << disc;
    EXPECT_EQ(disc.detail(), "device is retired or has no SNMP credential; nothing to discover");

    // The offer: both candidates, one review each, however often asked.
    njson body = {{"name", "edge-1-new"},
                  {"addresses", {a->ip}},
                  {"snmp", {{"version", "v2c"}, {"community", "kestor"}, {"port", a->port}}}};
    const int64_t creds = s->Credentials();
    // The second round has to find the open reviews of the first. If it opened new ones, the size
    // checks after the loop would see two for each device.
    for (int round = 0; round < 2; round++) {
        auto r = s->Post("/api/v1/devices", body);
        ASSERT_EQ(r.status, 409) << r;
        EXPECT_EQ(r.detail(),
                  "a retired device has this address or sysName; send reattach: <slug> to restore it or create_new: "
                  "true to add a new device");
        std::set<std::string> offered;
        for (const auto& c : r.body["reattach_candidates"]) {
            offered.insert(c["slug"].get<std::string>());
            EXPECT_TRUE(c["retired_at"].is_string()) << c;
        }
        // The request names no sysName, yet the twin is offered because of it: the agent is asked
        // before the search for candidates, while nothing of the new device is stored. A set is
        // compared, since the order of the offer is not fixed here.
        EXPECT_EQ(offered, (std::set<std::string>{slug, twinSlug})) << r;
    }
    EXPECT_EQ(s->Credentials(), creds) << "an offer stores no credential";
    EXPECT_EQ(totalOf(*s, {{"q", "edge-1-new"}}), 0);
    for (const auto& sl : {slug, twinSlug}) {
        auto rv = reviewsOf(*s, sl);
        ASSERT_EQ(rv.size(), 1u) << sl;
        EXPECT_EQ(rv[0]["kind"], "reattach_candidate");
        // Candidates are interface rows, as the test of renamed ports shows. This review is about
        // the device as a whole, so the list is empty and the reason is found in the evidence.
        EXPECT_EQ(rv[0]["candidates"], njson::array());
        EXPECT_EQ(rv[0]["evidence"],
                  njson::array({"addresses: [\"" + a->ip + "\"]", "name: edge-1-new", "sys_name: reattach-me"}));
    }

    // A slug that is not offered is refused.
    body["reattach"] = twinSlug + "-not";
    auto wrong = s->Post("/api/v1/devices", body);
    EXPECT_EQ(wrong.status, 422) << wrong;
    EXPECT_EQ(wrong.detail(),
              "reattach: " + twinSlug + "-not is not a retired device matching this address or sysName");

    // create_new adds a device of its own beside the retired ones.
    body.erase("reattach");
    body["create_new"] = true;
    // This leaves an active device at the same address with the same sysName, so the reattachment
    // that follows also shows that such a device does not stand in its way.
    auto fresh = s->Post("/api/v1/devices", body);
    ASSERT_EQ(fresh.status, 201) << fresh;
    EXPECT_NE(fresh.body["slug"], slug);
    EXPECT_NE(fresh.body["slug"], twinSlug);

    // reattach restores the retired device: its slug, its interface ids,
    // its site, the new name.
    body.erase("create_new");
    body["name"] = "edge-1-back";
    body["reattach"] = slug;
    auto back = s->Post("/api/v1/devices", body);
    ASSERT_EQ(back.status, 201) << back;
    EXPECT_EQ(back.body["slug"], slug);
    EXPECT_EQ(back.body["name"], "edge-1-back");
    EXPECT_EQ(back.body["site"], "e2e-reattach");
    EXPECT_FALSE(back.body.contains("retired_at"));
    // The old interface rows are in use again instead of new ones, so whatever refers to their IDs
    // still fits. The order may differ, hence the sorting.
    EXPECT_EQ(sorted(ifaceIDs(back.body)), sorted(ids));
    for (const auto& i : back.body["interfaces"]) EXPECT_TRUE(i["retired_at"].is_null()) << i;
    // One name, although three devices stem from this test: the twin is still retired, and the
    // device added with create_new was sent without a site.
    EXPECT_EQ(namesOf(*s, {{"site", "e2e-reattach"}}), std::vector<std::string>{"edge-1-back"});
    auto audit = s->Audit(slug);
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit.back().Action, "device.reattach");

    // The offer's reviews are closed by keep_both; merge is for ambiguous
    // interface matches only.
    auto rv = reviewsOf(*s, twinSlug);
    ASSERT_EQ(rv.size(), 1u);
    const std::string id = rv[0]["id"];
    // ids[0] is an interface of the other device, yet the refusal speaks of the kind of review:
    // the kind is checked before keep is looked at.
    auto merge = resolve(*s, id, {{"action", "merge"}, {"keep", ids[0]}});
    EXPECT_EQ(merge.status, 422) << merge;
    EXPECT_EQ(merge.detail(),
              "merge applies to ambiguous_match reviews; use keep_both to close a reattach_candidate review");
    auto kept = resolve(*s, id, {{"action", "keep_both"}});
    ASSERT_EQ(kept.status, 200) << kept;
    EXPECT_EQ(kept.body["kind"], "reattach_candidate");
    EXPECT_EQ(kept.body["device"]["slug"], twinSlug);
    EXPECT_TRUE(reviewsOf(*s, twinSlug).empty());
}

TEST_P(Inventory, ListDevicesFiltersPagesAndTallies) {
    NEED_SERVE(GetParam(), s);
    const std::string site = "e2e-list";
    // The names differ in the characters that SQL's LIKE treats as wildcards. Without escaping,
    // "_" would match any single character and return the other devices of the site as well;
    // matched literally it finds lab_two and not labXtwo.
    s->AddVM("lab%one", "192.0.2.21", {{"site", site}, {"role", "db"}});
    s->AddVM("lab_two", "192.0.2.22", {{"site", site}, {"role", "web"}});
    s->AddVM("labXtwo", "192.0.2.23", {{"site", site}, {"role", "web"}});
    s->AddVM("ctr", "192.0.2.25", {{"site", site}, {"kind", "container"}});
    s->AddVM("other", "192.0.2.24", {{"site", site + "-b"}, {"role", "web"}});
    auto a = NewAgent("list-net");
    ASSERT_TRUE(a);
    njson net = s->AddNetwork("lab-net", *a, {{"site", site}, {"role", "core"}});

    using names = std::vector<std::string>;
    struct Case {
        std::string name;
        httpclient::Values q;
        names want;  // sorted
    };
    // The expected names are in byte order, as sorted() gives them: '%' comes before '-', then
    // 'X', then '_', so lab%one, lab-net, labXtwo, lab_two. The cases also show that q looks at
    // the name, the address and the sysName.
    const std::vector<Case> cases = {
        {"site", {{"site", site}}, {"ctr", "lab%one", "lab-net", "labXtwo", "lab_two"}},
        {"site and role", {{"site", site}, {"role", "web"}}, {"labXtwo", "lab_two"}},
        {"role across sites", {{"role", "web"}, {"q", "t"}}, {"labXtwo", "lab_two", "other"}},
        {"kind container", {{"site", site}, {"kind", "container"}}, {"ctr"}},
        {"kind network", {{"site", site}, {"kind", "network"}}, {"lab-net"}},
        {"q percent is literal", {{"site", site}, {"q", "%"}}, {"lab%one"}},
        {"q underscore is literal", {{"site", site}, {"q", "_"}}, {"lab_two"}},
        {"q ignores case", {{"site", site}, {"q", "LAB"}}, {"lab%one", "lab-net", "labXtwo", "lab_two"}},
        {"q the address", {{"q", "192.0.2.23"}}, {"labXtwo"}},
        {"q the sysName", {{"site", site}, {"q", "list-net"}}, {"lab-net"}},
        {"q nothing", {{"site", site}, {"q", "zzz"}}, {}},
    };
    // Once polled, the network device is up.
    EXPECT_TRUE(Eventually([&] {
        // Polling runs in the background, so the condition is tried until it holds. The later
        // check that "unknown" returns exactly the four disabled devices depends on the network
        // device being up by then.
        return namesOf(*s, {{"site", site}, {"state", "up"}}) == names{"lab-net"};
    })) << s->Get("/api/v1/devices/" + net.value("slug", "")).raw;
    for (const auto& c : cases) EXPECT_EQ(sorted(namesOf(*s, c.q)), c.want) << c.name;
    // Disabled devices are unknown whatever was probed (the vms answer no
    // pings, which reads down or unknown depending on whether the host
    // lets the poller ping).
    const names disabled = {"ctr", "lab%one", "labXtwo", "lab_two"};
    // The page is fetched once and then walked, so the edits in the loop do not disturb what it
    // iterates over. Three vms and one container are disabled, which gives the total of 4 further
    // down.
    auto sitePage = s->Get("/api/v1/devices", {{"site", site}});
    for (const auto& d : sitePage.body["items"]) {
        if (d["kind"] != "network") {
            ASSERT_EQ(s->Put("/api/v1/devices/" + d["slug"].get<std::string>(), {{"enabled", false}}).status, 200);
        }
    }
    EXPECT_EQ(sorted(namesOf(*s, {{"site", site}, {"state", "unknown"}})), disabled);
    for (const char* other : {"down", "warning", "maintenance"}) {
        EXPECT_EQ(namesOf(*s, {{"site", site}, {"state", other}}), names{}) << other;
    }

    // Pages partition the list in the store's order.
    const names all = namesOf(*s, {{"site", site}});
    names paged;
    for (int page = 1; page <= 4; page++) {
        auto r = s->Get("/api/v1/devices", {{"site", site}, {"per_page", "2"}, {"page", std::to_string(page)}});
        ASSERT_EQ(r.status, 200) << r;
        EXPECT_EQ(r.body["total"], 5);
        EXPECT_EQ(r.body["page"], page);
        EXPECT_EQ(r.body["per_page"], 2);
        // Five devices at two a page give 2, 2 and 1 items. Page 4 lies past the end and is empty,
        // while the total stays 5.
        EXPECT_EQ(r.body["items"].size(), page <= 2 ? 2u : page == 3 ? 1u : 0u) << r;
        for (const auto& d : r.body["items"]) paged.push_back(d["name"]);
    }
    // Equality in order shows that no device is repeated or skipped between pages, which needs an
    // order without undecided ties.
    EXPECT_EQ(paged, all);
    // Four devices match, so page 2 at three a page holds one. If the state were applied after
    // cutting the page, the total and the item count would come out differently.
    auto st = s->Get("/api/v1/devices", {{"site", site}, {"state", "unknown"}, {"per_page", "3"}, {"page", "2"}});
    ASSERT_EQ(st.status, 200) << st;
    EXPECT_EQ(st.body["total"], 4);
    EXPECT_EQ(st.body["items"].size(), 1u);

    // Paging bounds; pages far past the end are empty, not errors.
    struct Bound {
        httpclient::Values q;
        int status;
        std::string detail;
    };
    // These are 2^63 - 1 and 2^62. The rows to skip are (page - 1) * per_page: the largest page at
    // 1000 a page does not fit in 64 bits and is refused, but at 1 a page it skips 2^63 - 2, which
    // fits. 2^62 at 2 a page skips the same 2^63 - 2, although page * per_page itself would
    // overflow.
    const std::string maxPage = "9223372036854775807", halfPage = "4611686018427387904";
    for (const auto& b : std::vector<Bound>{
             {{{"per_page", "0"}}, 422, "validation failed"},
             {{{"per_page", "1001"}}, 422, "validation failed"},
             {{{"page", "0"}}, 422, "validation failed"},
             {{{"page", "-1"}}, 422, "validation failed"},
             {{{"page", "x"}}, 422, "validation failed"},
             {{{"page", "99999999999999999999"}}, 422, "validation failed"},
             {{{"state", "sideways"}}, 422, "validation failed"},
             {{{"kind", "router"}}, 422, "validation failed"},
             {{{"page", maxPage}, {"per_page", "1000"}}, 422, "page: out of range"},
             {{{"page", maxPage}, {"per_page", "1"}}, 200, ""},
             {{{"page", halfPage}, {"per_page", "2"}}, 200, ""},
             {{{"page", halfPage}, {"per_page", "2"}, {"state", "unknown"}}, 200, ""},
             {{{"page", maxPage}, {"per_page", "1"}, {"state", "unknown"}}, 200, ""},
         }) {
        httpclient::Values q = b.q;
        // Appended at the end, so that q[0] is still the parameter under test when a failure
        // message names it. The site makes sure that the total is above zero even where the page
        // is empty.
        q.push_back({"site", site});
        auto r = s->Get("/api/v1/devices", q);
        std::string what = r.raw.substr(0, 300);
        ASSERT_EQ(r.status, b.status) << q[0].first << "=" << q[0].second << ": " << r;
        if (b.status == 200) {
            EXPECT_EQ(r.body["items"], njson::array()) << what;
            EXPECT_GT(r.body["total"].get<int64_t>(), 0) << what;
        } else {
            EXPECT_EQ(r.detail(), b.detail) << what;
        }
    }

    // Tallies: the active, not excluded interfaces, and those admin up but
    // not oper up, as get-device shows them.
    auto got = s->Get("/api/v1/devices/" + net.value("slug", ""));
    ASSERT_EQ(got.status, 200) << got;
    // Counted here from the single interfaces, so the list's figures are compared with an
    // independent count. In the interface status values 1 means up: a port with admin 1 and oper 2
    // counts as down, one with admin 2 does not.
    int64_t total = 0, down = 0;
    for (const auto& i : got.body["interfaces"]) {
        if (!i["retired_at"].is_null() || i["excluded"] == true) continue;
        total++;
        if (i["admin_status"] == 1 && i["oper_status"] != 1) down++;
    }
    // Without a port that is down, the comparison below could hold as 0 == 0 and prove nothing.
    EXPECT_GT(down, 0) << "the fixture has a port down";
    auto lr = s->Get("/api/v1/devices", {{"site", site}, {"kind", "network"}});
    ASSERT_EQ(lr.status, 200) << lr;
    ASSERT_EQ(lr.body["items"].size(), 1u);
    const njson& sum = lr.body["items"][0];
    EXPECT_EQ(sum["interfaces_total"], total);
    EXPECT_EQ(sum["interfaces_down"], down);
    EXPECT_EQ(sum["mgmt_ip"], a->ip);
    EXPECT_EQ(sum["warnings"], njson::array());
    auto vms = s->Get("/api/v1/devices", {{"site", site}, {"kind", "vm"}});
    ASSERT_EQ(vms.status, 200) << vms;
    // The container is a kind of its own and not among the vms, which leaves three of the four
    // devices that were disabled above.
    EXPECT_EQ(vms.body["items"].size(), 3u);
    for (const auto& d : vms.body["items"]) {
        EXPECT_EQ(d["interfaces_total"], 0);
        EXPECT_EQ(d["interfaces_down"], 0);
        EXPECT_TRUE(d["last_seen"].is_null());
    }

    // Facets: the distinct values of active devices, empty ones left out.
    auto f = s->Get("/api/v1/devices/facets");
    ASSERT_EQ(f.status, 200) << f;
    // Asks whether a value is present and does not compare the whole facet, because devices of
    // other tests on this service add values of their own.
    auto has = [&](const char* key, const std::string& v) {
        for (const auto& x : f.body[key])
            if (x == v) return true;
        return false;
    };
    for (const auto& v : {site, site + "-b"}) EXPECT_TRUE(has("sites", v)) << v << f;
    for (const auto& v : {"db", "web", "core"}) EXPECT_TRUE(has("roles", v)) << v << f;
    for (const auto& v : {"vm", "container", "network"}) EXPECT_TRUE(has("kinds", v)) << v << f;
    EXPECT_FALSE(has("sites", "")) << f;
    // The container was added without a role, so there is an empty role among the active devices
    // that the facet has to leave out.
    EXPECT_FALSE(has("roles", "")) << f;
}

// One network device and two vms are edited in a fixed order: first plain fields, then parents,
// then the credential. The parent edits build the chain A to B to C, which the refused edit of C
// needs in order to close a cycle.
TEST_P(Inventory, PutDeviceChangesWhatIsPresentParentsAndTheCredential) {
    NEED_SERVE(GetParam(), s);
    auto a = NewAgent("edit-me");
    ASSERT_TRUE(a);
    const std::string A = s->AddNetwork("edit-a", *a, {{"site", "e2e-edit"}, {"role", "access"}}).value("slug", "");
    const std::string B = s->AddVM("edit-b", "192.0.2.31", {{"site", "e2e-edit"}}).value("slug", "");
    const std::string C = s->AddVM("edit-c", "192.0.2.32", {{"site", "e2e-edit"}}).value("slug", "");
    ASSERT_FALSE(A.empty() || B.empty() || C.empty());
    auto put = [&](const std::string& slug, const njson& body) { return s->Put("/api/v1/devices/" + slug, body); };

    // Only what is present changes.
    auto r = put(A, {{"role", "core"}});
    ASSERT_EQ(r.status, 200) << r;
    EXPECT_EQ(r.body["role"], "core");
    EXPECT_EQ(r.body["site"], "e2e-edit");
    EXPECT_EQ(r.body["name"], "edit-a");
    EXPECT_EQ(r.body["enabled"], true);
    EXPECT_EQ(r.body["snmp_version"], "v2c");
    // An empty object is a valid edit that changes nothing. It is still audited, with an empty
    // After.
    r = put(A, njson::object());
    ASSERT_EQ(r.status, 200) << r;
    EXPECT_EQ(r.body["role"], "core");
    EXPECT_EQ(s->Audit(A).back().After, "{}");
    // An empty string is a value and clears the site, unlike a missing key, which leaves the field
    // alone. The audit entry below lists just the two keys that were sent.
    r = put(A, {{"enabled", false}, {"site", ""}});
    ASSERT_EQ(r.status, 200) << r;
    EXPECT_EQ(r.body["enabled"], false);
    EXPECT_EQ(r.body["site"], "");
    EXPECT_EQ(r.body["role"], "core");
    EXPECT_EQ(njson::parse(s->Audit(A).back().After), (njson{{"enabled", false}, {"site", ""}}));

    // Parents by slug, each once; a cycle is refused naming its path.
    r = put(A, {{"parents", {B, B}}});
    ASSERT_EQ(r.status, 200) << r;
    EXPECT_EQ(r.body["parents"], (njson::array({{{"slug", B}, {"name", "edit-b"}}})));
    // The device keeps one parent, but the audit entry holds the list as it was sent, with B
    // twice.
    EXPECT_EQ(njson::parse(s->Audit(A).back().After), (njson{{"parents", {B, B}}}));
    r = put(B, {{"parents", {C}}});
    ASSERT_EQ(r.status, 200) << r;
    struct Refused {
        std::string slug;
        njson body;
        int status;
        std::string detail;
    };
    // With A under B and B under C, giving C the parent A closes the loop; the message starts and
    // ends at the edited device. The two empty names are refused at different stages: "" breaks
    // the schema's minimum length, while three spaces pass it and are caught by the later check.
    for (const auto& c : std::vector<Refused>{
             {C,
              {{"parents", {A}}},
              422,
              "parents would create a dependency cycle: " + C + " -> " + A + " -> " + B + " -> " + C},
             {A, {{"parents", {A}}}, 422, "parents would create a dependency cycle: " + A + " -> " + A},
             {A, {{"parents", {"no\"such"}}}, 422, "parents: no active device with slug \"no\\\"such\""},
             {A, {{"name", "   "}}, 422, "name must not be empty"},
             {A, {{"name", ""}}, 422, "validation failed"},
             {A, {{"enabled", "yes"}}, 422, "validation failed"},
             {A, {{"colour", "red"}}, 422, "validation failed"},
             {A, {{"snmp", {{"version", "v2c"}}}}, 422, "snmp.community is required for v2c"},
             {B, {{"snmp", {{"version", "v2c"}, {"community", "c"}}}}, 422, "snmp applies to network devices only"},
             {"no-such-device", njson::object(), 404, "not found"},
         }) {
        auto x = put(c.slug, c.body);
        EXPECT_EQ(x.status, c.status) << c.body << ": " << x;
        EXPECT_EQ(x.detail(), c.detail) << c.body;
    }
    auto noType = s->Do("PUT", "/api/v1/devices/" + A, {}, "{}", "");
    EXPECT_EQ(noType.status, 415) << noType;
    // C was the device whose edit would have closed the cycle, so a parent left here would mean
    // that the edit was written before it was checked.
    EXPECT_EQ(s->Get("/api/v1/devices/" + C).body["parents"], njson::array()) << "nothing of a refused edit stays";
    // A null counts as not sent. Removing the parents takes an empty array, as the next request
    // does.
    r = put(A, {{"parents", nullptr}});
    ASSERT_EQ(r.status, 200) << r;
    EXPECT_EQ(r.body["parents"].size(), 1u) << "null changes nothing";
    r = put(A, {{"parents", njson::array()}});
    ASSERT_EQ(r.status, 200) << r;
    EXPECT_EQ(r.body["parents"], njson::array());

    // The credential is replaced, the old one deleted, no secret shown.
    const int64_t creds = s->Credentials();
    // The agent was not told of this community, yet the edit succeeds: an edit stores a credential
    // without asking the agent whether it works. A wrong one shows up at the next discovery.
    r = put(A, {{"enabled", true}, {"snmp", {{"version", "v2c"}, {"community", "other-one"}, {"port", a->port}}}});
    ASSERT_EQ(r.status, 200) << r;
    EXPECT_EQ(r.raw.find("other-one"), std::string::npos);
    EXPECT_EQ(r.body["snmp_version"], "v2c");
    EXPECT_EQ(s->Credentials(), creds);
    // The audit entry says that the credential was replaced and gives version and port, but holds
    // no community, so the secret does not reach the audit log either.
    EXPECT_EQ(njson::parse(s->Audit(A).back().After),
              (njson{{"enabled", true}, {"snmp", {{"port", a->port}, {"replaced", true}, {"version", "v2c"}}}}));
}

// The agent is not touched between the add and the discovery, so the report has to be that of no
// change: as many interfaces matched as the add returned, and zero for everything new, retired,
// split or revived.
TEST_P(Inventory, DiscoverDeviceReportsWhatChanged) {
    NEED_SERVE(GetParam(), s);
    auto a = NewAgent("disc-me");
    ASSERT_TRUE(a);
    njson dev = s->AddNetwork("disc-a", *a);
    const std::string slug = dev.value("slug", "");
    const std::string vm = s->AddVM("disc-vm", "192.0.2.41").value("slug", "");

    auto r = discover(*s, slug);
    ASSERT_EQ(r.status, 200) << r;
    EXPECT_EQ(r.body["profile"], dev["profile"]);
    // The key is absent when the profile was found, not present as false, so clients have to test
    // for its presence.
    EXPECT_FALSE(r.body.contains("profile_missing"));
    EXPECT_EQ(r.body["partial"], false);
    EXPECT_TRUE(r.body["tables"].is_array());
    EXPECT_EQ(r.body["interfaces_matched"], dev["interfaces"].size());
    for (const char* k : {"interfaces_new", "interfaces_retired", "interfaces_split", "interfaces_unretired",
                          "identity_reviews_opened"})
        EXPECT_EQ(r.body[k], 0) << k;
    EXPECT_EQ(r.body["hardware_replaced"], false);
    EXPECT_EQ(r.body["warnings"], njson::array());

    // A disabled device is discovered on demand too.
    ASSERT_EQ(s->Put("/api/v1/devices/" + slug, {{"enabled", false}}).status, 200);
    EXPECT_EQ(discover(*s, slug).status, 200);

    auto v = discover(*s, vm);
    // The vm exists but has no credential, which is a conflict with its state. An unknown slug
    // gives 404 instead.
    EXPECT_EQ(v.status, 409) << v;
    EXPECT_EQ(v.detail(), "device is retired or has no SNMP credential; nothing to discover");
    auto none = discover(*s, "no-such-device");
    EXPECT_EQ(none.status, 404) << none;
    EXPECT_EQ(none.detail(), "not found");
}

// What fails because an agent does not answer (each waits out the SNMP
// time-out, so they run at once): nothing is stored or changed.
TEST_P(Inventory, AgentsThatDoNotAnswerFailWithoutChangingAnything) {
    NEED_SERVE(GetParam(), s);
    auto gone = NewAgent("gone"), stopped = NewAgent("stopped"), refusing = NewAgent("refusing");
    ASSERT_TRUE(gone && stopped && refusing);
    // The agent had to run first to get a port; after the stop, that address and port belong to
    // nobody who answers. The agent named stopped is halted only after its add, so that it has
    // stored interfaces that a failed discovery could damage.
    gone->Stop();
    njson dev = s->AddNetwork("stopped", *stopped);
    const std::string slug = dev.value("slug", ""), other = s->AddNetwork("refusing", *refusing).value("slug", "");
    ASSERT_FALSE(slug.empty() || other.empty());
    stopped->Stop();
    auto secret = v3Agent("v3-wrong");
    ASSERT_TRUE(secret);
    // The credential is replaced by one the agent refuses: it is the one used.
    ASSERT_EQ(s->Put("/api/v1/devices/" + other,
                     {{"snmp", {{"version", "v2c"}, {"community", "wrong-one"}, {"port", refusing->port}}}})
                  .status,
              200);
    // Taken after the preparations, since the two adds and the replaced credential would otherwise
    // count as changes.
    const int64_t creds = s->Credentials(), all = totalOf(*s, {});

    auto answers = AtOnce(4, [&](size_t k) {
        if (k == 1) return discover(*s, slug);
        if (k == 2) return discover(*s, other);
        if (k == 3)
            return s->Post("/api/v1/devices", {{"name", "v3-wrong"},
                                               {"addresses", {secret->ip}},
                                               {"snmp", v3Body(*secret, "not-the-pass")}});
        return s->Post("/api/v1/devices",
                       {{"name", "gone"},
                        {"addresses", {gone->ip}},
                        {"snmp", {{"version", "v2c"}, {"community", "kestor"}, {"port", gone->port}}}});
    });
    // AtOnce returns the answers by call number, not by the order in which they ended. These names
    // have to follow the branches of the lambda: 0 adds, 1 and 2 discover, 3 adds with the wrong
    // privacy pass phrase.
    const Answer &add = answers[0], &disc = answers[1], &refused = answers[2], &wrongV3 = answers[3];
    EXPECT_EQ(add.status, 502) << add;
    EXPECT_EQ(add.contentType, "application/problem+json");
    // rfind with position 0 tests for a prefix. The text after the colon depends on how the
    // request failed and is left open. A failed add is named by its address, as there is no slug
    // yet; a failed discovery is named by the slug.
    EXPECT_EQ(add.detail().rfind("discovery of " + gone->ip + " failed: ", 0), 0u) << add;
    EXPECT_EQ(totalOf(*s, {}), all);
    EXPECT_EQ(totalOf(*s, {{"q", "gone"}}), 0);
    EXPECT_EQ(wrongV3.status, 502) << wrongV3;
    EXPECT_EQ(wrongV3.detail().rfind("discovery of " + secret->ip + " failed: ", 0), 0u) << wrongV3;
    EXPECT_EQ(totalOf(*s, {{"q", "v3-wrong"}}), 0);
    EXPECT_EQ(s->Credentials(), creds);

    EXPECT_EQ(disc.status, 502) << disc;
    EXPECT_EQ(disc.detail().rfind("discovery of " + slug + " failed: ", 0), 0u) << disc;
    // The search begins at position 1, past the prefix just checked, so a second match would mean
    // that the error was wrapped twice.
    EXPECT_EQ(disc.detail().find("discovery of ", 1), std::string::npos) << "said twice: " << disc;
    auto after = s->Get("/api/v1/devices/" + slug);
    // An agent that is silent is not the same as a device without ports. If it were taken for
    // that, the interfaces would be retired here.
    EXPECT_EQ(ifaceIDs(after.body), ifaceIDs(dev));
    for (const auto& i : after.body["interfaces"]) EXPECT_TRUE(i["retired_at"].is_null()) << i;

    EXPECT_EQ(refused.status, 502) << refused;
    EXPECT_EQ(refused.detail().rfind("discovery of " + other + " failed: ", 0), 0u) << refused;
    // The right community again, and discovery works.
    ASSERT_EQ(s->Put("/api/v1/devices/" + other,
                     {{"snmp", {{"version", "v2c"}, {"community", "kestor"}, {"port", refusing->port}}}})
                  .status,
              200);
    auto ok = discover(*s, other);
    EXPECT_EQ(ok.status, 200) << ok;
}

// Reviews made by real discoveries: the agent comes back on its address
// with every port renamed (same ifIndex and MAC), which only a person can
// decide.
TEST_P(Inventory, IdentityReviewsOfRenamedPortsAreResolvedOnce) {
    NEED_SERVE(GetParam(), s);
    auto a = NewAgent("rev-me", 6, "ge-0/0/%d");
    ASSERT_TRUE(a);
    njson dev = s->AddNetwork("rev-a", *a);
    const std::string slug = dev.value("slug", "");
    std::map<std::string, std::string> oldName;  // id -> ifname
    for (const auto& i : dev["interfaces"]) oldName[i["id"]] = i["ifname"];

    // The agent restarts with another name format, while the stored credential still points to its
    // old address and port. The next discovery therefore meets what looks like the same device
    // with other port names.
    a->Stop();
    a->opts.PortFormat = "xe-1/0/%d";
    ASSERT_FALSE(a->Start());
    auto r = discover(*s, slug);
    ASSERT_EQ(r.status, 200) << r;
    const int64_t opened = r.body["identity_reviews_opened"];
    // Three reviews are used up below: one by the race, one by merge and one by keep_both. ASSERT
    // stops the test here, before rs[2] would be read out of range.
    ASSERT_GE(opened, 3) << r;
    EXPECT_EQ(r.body["interfaces_split"], opened) << r;

    auto reviews = reviewsOf(*s, slug);
    ASSERT_EQ(int64_t(reviews.size()), opened);
    // Each: the stored port it may continue, and the fresh row made for the
    // discovered one.
    struct review {
        std::string id, candidate, fresh;
    };
    std::vector<review> rs;
    for (const auto& v : reviews) {
        EXPECT_EQ(v["kind"], "ambiguous_match") << v;
        EXPECT_EQ(v["device"]["name"], "rev-a");
        ASSERT_EQ(v["candidates"].size(), 1u) << v;
        const std::string cand = v["candidates"][0]["iface_id"];
        // The candidate has to be a row known before the renaming, which ties the review to a
        // stored port and not to one created by this discovery.
        ASSERT_TRUE(oldName.count(cand)) << v;
        EXPECT_EQ(v["candidates"][0]["ifname"], oldName[cand]);
        std::string fresh;
        for (const auto& line : v["evidence"]) {
            std::string l = line;
            if (l.rfind("found: ", 0) == 0)
                for (const auto& f : njson::parse(l.substr(7))) fresh = f.value("new_id", "");
            if (l.rfind("reasons: ", 0) == 0) {
                EXPECT_EQ(l, "reasons: [\"renamed\"]");
            }
        }
        ASSERT_FALSE(fresh.empty()) << v;
        rs.push_back({v["id"], cand, fresh});
    }

    // Two clients resolve the same review at once: exactly one wins.
    auto both = AtOnce(2, [&](size_t) { return resolve(*s, rs[0].id, {{"action", "keep_both"}}); });
    // A multiset, because either client may win; it still requires exactly one 200 and one 409,
    // where a plain set could not tell two equal answers from one.
    std::multiset<int> statuses{both[0].status, both[1].status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << both[0] << "\n" << both[1];
    for (const auto& b : both) {
        if (b.status == 409) {
            EXPECT_EQ(b.detail(), "review already resolved");
        }
    }
    // Repeating the action that succeeded is refused as well: resolving is not idempotent.
    EXPECT_EQ(resolve(*s, rs[0].id, {{"action", "keep_both"}}).status, 409);

    // Refusals change nothing.
    for (const auto& [body, detail] : std::vector<std::pair<njson, std::string>>{
             {{{"action", "merge"}}, "merge needs keep: the interface ID to keep"},
             {{{"action", "merge"}, {"keep", rs[2].fresh}},
              "keep " + rs[2].fresh + " is not one of this review's interfaces"},
             {{{"action", "delete"}}, "validation failed"},
             {njson::object(), "validation failed"},
         }) {
        // The refused requests go to rs[1], which is merged further down; if one of them had
        // closed it, that merge would get 409. rs[2].fresh is a real interface of the same device,
        // so its refusal shows that keep is checked against the review and not just for existence.
        auto x = resolve(*s, rs[1].id, body);
        EXPECT_EQ(x.status, 422) << body << ": " << x;
        EXPECT_EQ(x.detail(), detail) << body;
    }
    // Malformed ids get the same 404 as the well-formed but unknown 99999999. "1e3" must not be
    // read as 1 or as 1000, which could resolve some other review.
    for (const std::string& id : std::vector<std::string>{"abc", "99999999", "-1", "1e3"}) {
        auto x = resolve(*s, id, {{"action", "keep_both"}});
        EXPECT_EQ(x.status, 404) << id << ": " << x;
    }

    // merge keeping the stored port retires the fresh row; keep_both
    // retires nothing.
    auto m = resolve(*s, rs[1].id, {{"action", "merge"}, {"keep", rs[1].candidate}});
    ASSERT_EQ(m.status, 200) << m;
    EXPECT_EQ(m.body["kind"], "ambiguous_match");
    // A keep that is no interface ID at all does not matter for keep_both: it is read for merge
    // only.
    auto k = resolve(*s, rs[2].id, {{"action", "keep_both"}, {"keep", "anything"}});
    ASSERT_EQ(k.status, 200) << k;
    auto got = s->Get("/api/v1/devices/" + slug);
    ASSERT_EQ(got.status, 200) << got;
    std::map<std::string, bool> retired;
    // A merged row is not deleted. It stays in the device's interfaces with retired_at set, so the
    // map can tell the two apart.
    for (const auto& i : got.body["interfaces"]) retired[i["id"]] = !i["retired_at"].is_null();
    EXPECT_TRUE(retired[rs[1].fresh]);
    EXPECT_FALSE(retired[rs[1].candidate]);
    auto graph = s->Get("/api/v1/graph", {{"iface", rs[1].fresh}});
    EXPECT_EQ(graph.status, 200) << "a retired interface is drawn like any other: " << graph;
    EXPECT_FALSE(retired[rs[2].fresh]);
    EXPECT_FALSE(retired[rs[2].candidate]);
    auto left = reviewsOf(*s, slug);
    // The three are rs[0] from the race, rs[1] from the merge and rs[2] from keep_both. The
    // requests refused in between must not have closed any of the others.
    EXPECT_EQ(int64_t(left.size()), opened - 3);
    for (const auto& v : left) EXPECT_TRUE(v["id"] != rs[0].id && v["id"] != rs[1].id && v["id"] != rs[2].id) << v;
    auto audit = s->Audit("identity_review:" + rs[1].id);
    // One entry, although four requests for this review were refused before: a refusal is not
    // audited.
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].Action, "identity_review.merge");
    EXPECT_EQ(njson::parse(audit[0].After), (njson{{"kept", rs[1].candidate}, {"retired", {rs[1].fresh}}}));

    // The review list pages like the others.
    auto p = s->Get("/api/v1/identity-reviews", {{"per_page", "1"}, {"page", "2"}});
    ASSERT_EQ(p.status, 200) << p;
    EXPECT_EQ(p.body["items"].size(), 1u);
    EXPECT_EQ(p.body["per_page"], 1);
    EXPECT_EQ(p.body["page"], 2);
    // A lower bound, because the list covers the reviews of the whole service, and other tests may
    // have left some open.
    EXPECT_GE(p.body["total"].get<int64_t>(), opened - 3);
}

// Values each database must store exactly as sent, or refuse with a clear
// error and store nothing; never a 500.
TEST_P(Inventory, AddDeviceStoresValuesExactlyOrRefusesThem) {
    NEED_SERVE(GetParam(), s);
    std::vector<std::string> many;
    for (int k = 0; k < 9000; k++) many.push_back(fmt::format("10.{}.{}.{}", k / 65536, (k / 256) % 256, k % 256));
    std::string accents;
    // Each of these letters takes two bytes in UTF-8, so the name has 255 characters and 510
    // bytes. It has to be accepted, which shows that the limit of 255 counts characters.
    for (int k = 0; k < 255; k++) accents += "\xc3\xa9";
    struct Case {
        std::string name;
        njson body;
        int status;  // 0: stored exactly or refused with 422
    };
    // Strings with a NUL are built with an explicit length, as the literal would otherwise end at
    // it. Status 0 is used where the databases may differ in how much they can hold.
    const std::vector<Case> cases = {
        {"a NUL character", {{"name", std::string("a\0b", 3)}, {"addresses", {"192.0.2.60"}}}, 422},
        {"a NUL character in the site",
         {{"name", "nul-site"}, {"addresses", {"192.0.2.60"}}, {"site", std::string("\0", 1)}},
         422},
        {"white space only", {{"name", "   "}, {"addresses", {"192.0.2.63"}}}, 422},
        {"255 two-byte letters", {{"name", accents}, {"addresses", {"192.0.2.64"}}}, 201},
        {"emoji", {{"name", "\xf0\x9f\x98\x80 core"}, {"addresses", {"192.0.2.62"}}}, 201},
        {"a zoned address", {{"name", "zoned"}, {"addresses", {"fe80::1%eth0"}}}, 201},
        {"a site of 100 kB",
         {{"name", "long-site"}, {"addresses", {"192.0.2.61"}}, {"site", std::string(100000, 's')}},
         0},
        {"9000 addresses", {{"name", "many-addresses"}, {"addresses", many}}, 0},
    };
    for (auto c : cases) {
        // The loop variable is a copy so that the kind can be added. As vms, the devices need
        // neither an agent nor a credential, and the stored value is all that is tested.
        c.body["kind"] = "vm";
        // Read anew for each case, since the accepted cases before it have raised the total.
        const int64_t all = totalOf(*s, {});
        auto r = s->Post("/api/v1/devices", c.body);
        if (c.status != 0) {
            EXPECT_EQ(r.status, c.status) << c.name << ": " << r;
        } else {
            EXPECT_TRUE(r.status == 201 || r.status == 422) << c.name << ": " << r;
        }
        if (r.status != 201) {
            EXPECT_EQ(totalOf(*s, {}), all) << c.name;
            continue;
        }
        auto got = s->Get("/api/v1/devices/" + r.body.value("slug", ""));
        ASSERT_EQ(got.status, 200) << got;
        EXPECT_EQ(got.body["name"], c.body["name"]) << c.name;
        EXPECT_EQ(got.body["site"], c.body.value("site", "")) << c.name;
        // The zoned address comes back without its zone and is checked after the loop. The long
        // list is not compared address by address.
        if (c.body["addresses"].size() == 1 && c.name != "a zoned address") {
            EXPECT_EQ(got.body["addresses"], c.body["addresses"]) << c.name;
        }
    }
    auto zoned = s->Get("/api/v1/devices", {{"q", "zoned"}});
    ASSERT_EQ(zoned.body["items"].size(), 1u) << zoned;
    EXPECT_EQ(zoned.body["items"][0]["mgmt_ip"], "fe80::1");
}

// What no agent takes is refused before a packet is sent: an address that
// reaches no single agent (0.0.0.0 reached the local host's agent and was
// stored) and credentials past their caps (a community of 100,000 went out
// and failed as "send: Message too long"); the documents state the caps.
TEST_P(Inventory, AddressesAndCredentialsNoAgentTakesAreRefusedBeforeAnyPacket) {
    NEED_SERVE(GetParam(), s);
    Agent local;  // where a request to the unspecified address lands
    local.ip = "127.0.0.1";
    local.opts.Name = "local-host";
    local.opts.Ports = 2;
    ASSERT_FALSE(local.Start());
    auto body = [&](const njson& addresses, njson snmp) {
        snmp["port"] = local.port;
        return njson{{"name", "nowhere"}, {"addresses", addresses}, {"snmp", snmp}};
    };
    const njson v2c = {{"version", "v2c"}, {"community", local.community}};
    struct Case {
        std::string name;
        njson body;
        std::string detail, message;  // message: of the schema's error entry, when there is one
    };
    // The address cases pass the schema and are refused by later checks, whose message quotes the
    // address as it was sent. For the mapped broadcast address that means the long form, although
    // the rule concerns the IPv4 address inside it. The length cases stop at the schema, with the
    // limit in the error entry.
    const std::vector<Case> cases = {
        {"unspecified", body({"0.0.0.0"}, v2c), "address \"0.0.0.0\" is the unspecified address", ""},
        {"unspecified v6", body({"::"}, v2c), "address \"::\" is the unspecified address", ""},
        {"broadcast, mapped", body({"::ffff:255.255.255.255"}, v2c),
         "address \"::ffff:255.255.255.255\" is the broadcast address", ""},
        {"multicast", body({"224.0.0.251"}, v2c), "address \"224.0.0.251\" is a multicast address", ""},
        {"multicast v6", body({"ff02::1"}, v2c), "address \"ff02::1\" is a multicast address", ""},
        {"a community of 100,000", body({local.ip}, {{"version", "v2c"}, {"community", std::string(100000, 'c')}}),
         "validation failed", "expected length <= 255"},
        {"a user of 33", body({local.ip}, {{"version", "v3"}, {"v3_user", std::string(33, 'u')}}), "validation failed",
         "expected length <= 32"},
        {"this network", body({"0.1.2.3"}, v2c), "address \"0.1.2.3\" is a reserved address (0.0.0.0/8)", ""},
        {"reserved", body({"240.0.0.1"}, v2c), "address \"240.0.0.1\" is a reserved address (240.0.0.0/4)", ""},
    };
    const int64_t all = totalOf(*s, {}), creds = s->Credentials();
    for (const auto& c : cases) {
        auto r = s->Post("/api/v1/devices", c.body);
        EXPECT_EQ(r.status, 422) << c.name << ": " << r;
        EXPECT_EQ(r.detail(), c.detail) << c.name << ": " << r;
        if (!c.message.empty()) {
            EXPECT_EQ(r.body["errors"][0]["message"], c.message) << c.name << ": " << r;
        }
        // A secret is never quoted back, not even its first characters.
        EXPECT_EQ(r.raw.find(std::string(16, 'c')), std::string::npos) << c.name << ": " << r;
    }
    const simagent::Stats seen = local.agent->Statistics();
    // The counters are added up, invalid packets included, because even a request the agent could
    // not read would show that something was sent.
    EXPECT_EQ(seen.Get + seen.Next + seen.Bulk + seen.Disc + seen.Invalid, 0u) << "the agent was asked";
    EXPECT_EQ(totalOf(*s, {}), all);
    EXPECT_EQ(s->Credentials(), creds);

    // An edit's credential is held to the same caps.
    auto a = NewAgent("caps-edit", 2);
    ASSERT_TRUE(a);
    const std::string slug = s->AddNetwork("caps-edit", *a).value("slug", "");
    auto put = s->Put("/api/v1/devices/" + slug,
                      {{"snmp", {{"version", "v2c"}, {"community", std::string(100000, 'c')}}}});
    EXPECT_EQ(put.status, 422) << put;
    EXPECT_EQ(put.raw.find(std::string(16, 'c')), std::string::npos) << put;
    // The one extra credential is that of the add just above; the refused edit neither stored a
    // new one nor removed the old.
    EXPECT_EQ(s->Credentials(), creds + 1);
    // Nor is a body taken that has more after its JSON (after a NUL byte,
    // the decoder had stopped reading).
    put = s->Do("PUT", "/api/v1/devices/" + slug, {}, R"({"site":"x"})" + std::string(1, '\0') + R"({"site":"other")");
    EXPECT_EQ(put.status, 422) << put;
    // The part before the NUL is a complete and valid edit on its own. A site of "x" here would
    // mean that it was applied and the rest ignored.
    EXPECT_EQ(s->Get("/api/v1/devices/" + slug).body["site"], "");

    for (const char* doc : {"/openapi.json", "/openapi-3.0.json"}) {
        auto d = s->Get(doc);
        // Both documents are checked because a client may read either. 255 and 32 are the limits
        // that the refusals above reported, so the enforced and the documented values have to
        // change together.
        ASSERT_EQ(d.status, 200) << doc;
        const njson& props = d.body["components"]["schemas"]["SNMPBody"]["properties"];
        EXPECT_EQ(props["community"]["maxLength"], 255) << doc;
        EXPECT_EQ(props["v3_user"]["maxLength"], 32) << doc;
        EXPECT_EQ(props["v3_context"]["maxLength"], 32) << doc;
        EXPECT_EQ(props["v3_auth_pass"]["maxLength"], 255) << doc;
        EXPECT_EQ(props["v3_priv_pass"]["maxLength"], 255) << doc;
    }
}

// Edits at the same time: two that would together close a cycle (one of
// them is refused), and two of different fields of one device (both stay).
TEST_P(Inventory, ConcurrentEditsNeitherCloseACycleNorUndoEachOther) {
    NEED_SERVE(GetParam(), s);
    const std::string X = s->AddVM("cyc-x", "192.0.2.70").value("slug", "");
    const std::string Y = s->AddVM("cyc-y", "192.0.2.71").value("slug", "");
    ASSERT_FALSE(X.empty() || Y.empty());
    // The pair follows the order of the arguments, not the order in which the requests ended, so
    // the caller knows which answer belongs to which edit.
    auto both = [&](const std::string& s1, const njson& b1, const std::string& s2, const njson& b2) {
        auto r = AtOnce(2, [&](size_t k) {
            return k == 0 ? s->Put("/api/v1/devices/" + s1, b1) : s->Put("/api/v1/devices/" + s2, b2);
        });
        return std::make_pair(r[0], r[1]);
    };
    // Whether two requests really overlap is a matter of timing, so one round could pass by luck.
    // Repeating gives the race several chances.
    for (int round = 0; round < 8; round++) {
        auto [a, b] = both(X, {{"parents", {Y}}}, Y, {{"parents", {X}}});
        // Each edit is valid alone. Two answers of 200 would mean that both were checked against
        // the state before the other was written, and X and Y would be parents of each other.
        EXPECT_EQ((std::multiset<int>{a.status, b.status}), (std::multiset<int>{200, 422})) << a << "\n" << b;
        const Answer& refused = a.status == 422 ? a : b;
        EXPECT_EQ(refused.detail().rfind("parents would create a dependency cycle: ", 0), 0u) << refused;
        // Both are cleared, as either may have won. A parent left over would make the first edit
        // of the next round fail whatever the timing.
        ASSERT_EQ(s->Put("/api/v1/devices/" + X, {{"parents", njson::array()}}).status, 200);
        ASSERT_EQ(s->Put("/api/v1/devices/" + Y, {{"parents", njson::array()}}).status, 200);

        const std::string name = "cyc-x-" + std::to_string(round), role = "role-" + std::to_string(round);
        // An edit that wrote back the whole device as read earlier would undo the other's field.
        // The values carry the round number, so one left from the round before cannot pass for the
        // new one.
        auto [n, r] = both(X, {{"name", name}}, X, {{"role", role}});
        ASSERT_EQ(n.status, 200) << n;
        ASSERT_EQ(r.status, 200) << r;
        auto got = s->Get("/api/v1/devices/" + X);
        EXPECT_EQ(got.body["name"], name);
        EXPECT_EQ(got.body["role"], role);
    }
}

// Search texts are matched literally, whatever characters they hold, by
// the device list and the interface search alike.
TEST_P(Inventory, SearchTextsMatchLiterally) {
    NEED_SERVE(GetParam(), s);
    const std::string site = "e2e-literal";
    // Each name, and the part of it that a pattern language would read.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"back\\slash", "\\"}, {"quote'd", "'"},   {"dquote\"d", "\""}, {"brack[et]", "[et]"}, {"star*s", "*"},
        {"caret^", "^"},       {"dollar$", "$"},   {"paren(s)", "(s)"}, {"pipe|d", "|"},       {"brace{s}", "{s}"},
        {"plus+", "+"},        {"question?", "?"}, {"semi;colon", ";"}};
    for (size_t k = 0; k < cases.size(); k++)
        s->AddVM(cases[k].first, fmt::format("192.0.2.{}", 100 + k), {{"site", site}});
    for (const auto& [name, part] : cases) {
        // Each special part occurs in a single name of this site, so exactly one hit is right. A
        // case added later must not contain the part of another.
        EXPECT_EQ(namesOf(*s, {{"site", site}, {"q", part}}), std::vector<std::string>{name}) << part;
        EXPECT_EQ(namesOf(*s, {{"site", site}, {"q", name}}), std::vector<std::string>{name}) << name;
    }
    // Texts meant to upset quoting or escaping: a lone escape character, an escape before a
    // wildcard, an unclosed quote. Some of them do match a name, so only the status is compared
    // here.
    for (const std::string& q :
         std::vector<std::string>{"\\", "\\%", "%\\", "\\_", "[", "]", "'", "''", "\\\\", "' OR '1'='1", "%%", "__"}) {
        auto r = s->Get("/api/v1/devices", {{"site", site}, {"q", q}});
        EXPECT_EQ(r.status, 200) << q << ": " << r;
        auto f = s->Get("/api/v1/interfaces", {{"q", q}});
        EXPECT_EQ(f.status, 200) << q << ": " << f;
    }
    // If the quote ended the text within the statement, the condition would be true for each row
    // and list the whole site. An empty result shows that it was searched for as plain text.
    EXPECT_EQ(namesOf(*s, {{"site", site}, {"q", "' OR '1'='1"}}), std::vector<std::string>{});
}

// Writes of one device at the same time: two reattachments (one wins),
// and discoveries (each applies; the interfaces stay one per port).
TEST_P(Inventory, ConcurrentReattachmentsAndDiscoveriesOfOneDevice) {
    NEED_SERVE(GetParam(), s);
    auto a = NewAgent("twice");
    ASSERT_TRUE(a);
    njson dev = s->AddNetwork("twice", *a);
    const std::string slug = dev.value("slug", "");
    ASSERT_FALSE(slug.empty());

    auto disc = AtOnce(3, [&](size_t) { return discover(*s, slug); });
    for (const auto& d : disc) EXPECT_EQ(d.status, 200) << d;
    auto got = s->Get("/api/v1/devices/" + slug);
    // Compared in order and with duplicates: had two of the discoveries each created a row for the
    // same port, the list would be longer.
    EXPECT_EQ(ifaceIDs(got.body), ifaceIDs(dev));

    ASSERT_NO_FATAL_FAILURE(s->Retire(slug));
    njson body = {{"name", "twice-back"},
                  {"addresses", {a->ip}},
                  {"reattach", slug},
                  {"snmp", {{"version", "v2c"}, {"community", "kestor"}, {"port", a->port}}}};
    // Read after the device was retired, so that the difference is what the two reattachments
    // stored.
    const int64_t creds = s->Credentials();
    auto back = AtOnce(2, [&](size_t) { return s->Post("/api/v1/devices", body); });
    // The other is refused: no longer retired (409), or no longer offered
    // when its search came after the first one's commit (422).
    std::multiset<int> st{back[0].status, back[1].status};
    EXPECT_TRUE(st == std::multiset<int>({201, 409}) || st == std::multiset<int>({201, 422})) << back[0] << "\n"
                                                                                              << back[1];
    EXPECT_EQ(s->Credentials(), creds + 1) << "the refused one stored no credential";
    // Neither the three discoveries nor the refused reattachment left an entry, so the log shows
    // the two changes that took place.
    EXPECT_EQ(s->Audit(slug).size(), 2u) << "device.add and one device.reattach";
    got = s->Get("/api/v1/devices/" + slug);
    EXPECT_FALSE(got.body.contains("retired_at"));
    EXPECT_EQ(sorted(ifaceIDs(got.body)), sorted(ifaceIDs(dev)));
    EXPECT_EQ(s->Audit(slug).back().Action, "device.reattach");
}

// Texts a device sends that are not valid UTF-8 or hold a NUL are stored
// as valid text on every database, and the rest of them kept.
TEST_P(Inventory, DeviceTextsAreStoredAsValidText) {
    NEED_SERVE(GetParam(), s);
    // \xe9 is the letter é in Latin-1, but in UTF-8 it would have to be followed by further bytes.
    // The second text is given the length 11, which takes in the literal's closing NUL: it holds
    // one NUL in the middle and one at the end, and both have to go to leave "nulinside".
    for (const std::string& descr : {std::string("caf\xe9 latin-1"), std::string("nul\0inside", 11)}) {
        // Built by hand and not through NewAgent, because the description has to be set before the
        // agent starts.
        auto a = std::make_unique<Agent>();
        a->ip = NextLoopback();
        a->opts.Name = "texts";
        a->opts.Ports = 2;
        a->opts.SysDescr = descr;
        ASSERT_FALSE(a->Start());
        njson d = s->AddNetwork("texts", *a);
        ASSERT_TRUE(d.is_object()) << d;
        auto got = s->Get("/api/v1/devices/" + d.value("slug", ""));
        ASSERT_EQ(got.status, 200) << got;
        const std::string stored = got.body["sys_descr"];
        EXPECT_EQ(stored.find('\0'), std::string::npos) << stored;
        // What takes the place of the invalid byte is left open: the text has to begin with "caf"
        // and end with " latin-1". The NUL case is compared in full, since there the characters
        // are dropped and nothing is put in their place.
        EXPECT_TRUE(stored.rfind("caf", 0) == 0 || stored == "nulinside") << stored;
        EXPECT_TRUE(stored.ends_with(" latin-1") || stored == "nulinside") << stored;
    }
}

// One suite per database, so that each runs its tests on one service.
INSTANTIATE_TEST_SUITE_P(SQLite, Inventory, ::testing::Values(Dialect::SQLite), dialectName);
// The first argument becomes the prefix of the test names and dialectName adds the suffix, as in
// Postgres/Inventory.SearchTextsMatchLiterally/Postgres. A filter on the prefix therefore runs the
// tests of one database.
INSTANTIATE_TEST_SUITE_P(Postgres, Inventory, ::testing::Values(Dialect::Postgres), dialectName);
INSTANTIATE_TEST_SUITE_P(MySQL, Inventory, ::testing::Values(Dialect::MySQL), dialectName);

}  // namespace
}  // namespace orvo::cmd::apie2e
