// The poller's numbers end to end: orvo serve polling simulated SNMPv1
// agents, one whose 32-bit octet counters wrap every 21 seconds and one
// whose counter is cleared near its top, the live rates and the graph read
// back through the API, across a restart of orvo, a reboot of the agent
// and the clear.
#include "api_e2e_fixture_test.h"
#include "snmptest/relay.h"
#include "snmptest/require_test.h"
#include "snmptest/snmpd.h"

namespace orvo::cmd::apie2e {
namespace {

constexpr double kWrap = 4294967296.0;
constexpr double kRate = 200e6;  // octets a second
constexpr double kBPS = 8 * kRate;

// One orvo serve on a data directory that outlives it, started again at
// will; its log in a file.
class restartable {
public:
    explicit restartable(std::string interval = "2s") : interval_(std::move(interval)) {}
    ~restartable() { stop(); }

    bool start(std::string& why) {
        log_ = tmp_.path() + "/serve-" + std::to_string(++starts_) + ".log";
        proc_ = StartServe({"serve", "--data-dir", tmp_.path() + "/data", "--insecure-http", "--secret-key-file",
                            tmp_.path() + "/secret.key", "--listen", "127.0.0.1:0", "--trap-listen", "",
                            "--poll-interval", interval_},
                           log_, base_, why);
        return proc_ != nullptr;
    }

    void stop() {
        if (!proc_) return;
        proc_->Signal(SIGTERM);
        const int st = proc_->Reap();
        proc_.reset();
        const std::string text = readFile(log_);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "orvo serve ended with " << st << "\n" << text;
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    }

    Answer get(const std::string& path, httpclient::Values q = {}) { return call("GET", path, std::move(q), ""); }
    Answer post(const std::string& path, const njson& body) { return call("POST", path, {}, body.dump()); }

private:
    Answer call(const std::string& method, const std::string& path, httpclient::Values q, std::string body) {
        httpclient::Client hc({.Timeout = 60 * kSecond, .MaxIdle = 1});
        httpclient::Request r;
        r.Method = method;
        r.URL = base_ + path;
        r.Query = std::move(q);
        if (method != "GET") r.Headers.push_back({"Content-Type", "application/json"});
        r.Body = std::move(body);
        Answer a;
        auto resp = hc.Do(Context::Background(), r);
        if (!resp) return a;
        a.status = resp->Status;
        a.raw = resp->Body;
        a.body = njson::parse(a.raw, nullptr, false);
        return a;
    }

    orvo::testing::TempDir tmp_{"orvo-poller-e2e-"};
    std::string interval_;
    std::string log_, base_;
    std::unique_ptr<Subprocess> proc_;
    int starts_ = 0;
};

// An SNMPv1 agent of one port of speed bits a second (0: it says none)
// whose octet counters run at rate from initial, and whose uptime runs
// from uptime (hundredths).
std::shared_ptr<simagent::Agent> agentAt(const std::string& addr, uint64_t initial, uint64_t uptime,
                                         double rate = kRate, uint64_t speed = 0) {
    fixturegen::Options fo;
    fo.Name = "wrap32";
    fo.Ports = 1;
    fo.Speed = speed;
    fo.SysUpTime = simagent::Dynamic{100, uptime, 0, Duration(0)};
    auto recs = fixturegen::Generic(fo)->Records();
    for (auto& rec : recs) {
        if (rec.OID == "1.3.6.1.2.1.2.2.1.10.1" || rec.OID == "1.3.6.1.2.1.2.2.1.16.1")
            rec.Dyn = simagent::Dynamic{rate, initial, 0, Duration(0)};
        // ifSpeed and ifHighSpeed
        if (speed == 0 && (rec.OID == "1.3.6.1.2.1.2.2.1.5.1" || rec.OID == "1.3.6.1.2.1.31.1.1.1.15.1"))
            rec.V = simagent::Value(uint32_t(0));
    }
    simagent::Config c;
    c.Addr = addr;
    c.Recording = simagent::NewRecording(recs);
    c.Community = "wrapping";
    auto a = simagent::Start(Context::Background(), c);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : nullptr;
}

int64_t unixNow() { return WallNow().Unix(); }

// Waits until t and a moment for the store to take in what came by then.
void waitPast(int64_t t) {
    Eventually([&] { return unixNow() >= t + 3; }, (t + 5 - unixNow()) * kSecond);
}

// The lowest and highest of what was drawn and read live, as shares of a
// rate.
struct drawn {
    double graphLow = INFINITY, graphHigh = 0, live = 0;
    int points = 0;
};

// A device added to s on the agent's port, and its interface's id.
std::pair<std::string, std::string> addDevice(restartable& s, const std::string& name, const std::string& ip,
                                              int port) {
    auto added = s.post("/api/v1/devices", {{"name", name},
                                            {"addresses", {ip}},
                                            {"snmp", {{"version", "v1"}, {"community", "wrapping"}, {"port", port}}}});
    EXPECT_EQ(added.status, 201) << added.raw;
    if (added.status != 201) return {};
    const std::string slug = added.body["slug"];
    auto view = s.get("/api/v1/devices/" + slug);
    EXPECT_EQ(view.status, 200) << view.raw;
    EXPECT_EQ(view.body["interfaces"].size(), 1u) << view.raw;
    if (view.body["interfaces"].size() != 1) return {};
    EXPECT_FALSE(view.body["interfaces"][0]["unreliable"].get<bool>());
    return {slug, view.body["interfaces"][0]["id"]};
}

// The graph of the interface from `from` to now at a 10 s step, and its
// live rate, against bps.
drawn measure(restartable& s, const std::string& slug, const std::string& ifID, int64_t from, double bps) {
    drawn out;
    auto g = s.get("/api/v1/graph", {{"iface", ifID},
                                     {"from", FormatRFC3339(Time::FromUnix(from))},
                                     {"to", FormatRFC3339(Time::FromUnix(unixNow()))},
                                     {"step", "10"}});
    EXPECT_EQ(g.status, 200) << g.raw;
    for (const auto& p : g.body["series"]["in"]) {
        if (p[1].is_null()) continue;
        out.points++;
        out.graphLow = std::min(out.graphLow, p[1].get<double>() / bps);
        out.graphHigh = std::max(out.graphHigh, p[1].get<double>() / bps);
    }
    EXPECT_GT(out.points, 0) << g.raw;
    auto d = s.get("/api/v1/devices/" + slug);
    EXPECT_EQ(d.status, 200) << d.raw;
    const auto& in = d.body["interfaces"][0]["in_bps"];
    EXPECT_TRUE(in.is_number()) << d.raw;
    if (in.is_number()) out.live = in.get<double>() / bps;
    return out;
}

TEST(PollerEndToEnd, ThirtyTwoBitWrapsRestartsRebootsAndClearsKeepTheRates) {
    if (!std::getenv("ORVO_BIN")) GTEST_SKIP() << "ORVO_BIN is not set";
    restartable s;
    std::string why;
    ASSERT_TRUE(s.start(why)) << why;

    // A port that names no speed: its wraps are judged by their pace. Its
    // counters wrap 12 s after it starts, then every 21.5 s.
    const std::string ip = NextLoopback();
    auto agent = agentAt(ip + ":0", uint64_t(kWrap - 12 * kRate), 8640000);
    ASSERT_TRUE(agent);
    const int port = agent->Addr().Port;
    const int64_t t0 = unixNow();
    // Named, not bound: clang cannot capture a structured binding.
    const auto added = addDevice(s, "wrap32", ip, port);
    const std::string &slug = added.first, &ifID = added.second;
    ASSERT_FALSE(ifID.empty());

    // Every drawn point and the live rate within 1% of the traffic.
    auto expectRates = [&](int64_t from, double low, const std::string& when) {
        SCOPED_TRACE(when);
        const drawn d = measure(s, slug, ifID, from, kBPS);
        std::printf("%s: graph %.4f to %.4f of the traffic over %d points, live %.4f\n", when.c_str(), d.graphLow,
                    d.graphHigh, d.points, d.live);
        EXPECT_LE(d.graphHigh, 1.01);
        EXPECT_GE(d.graphLow, low);
        EXPECT_LE(d.live, 1.01);
        EXPECT_GE(d.live, low);
    };

    // orvo stops 2.5 s before the second wrap and starts again after it:
    // it continues from what the store holds, at the stored pace.
    Eventually([&] { return unixNow() >= t0 + 31; });
    s.stop();
    ASSERT_TRUE(s.start(why)) << why;
    const int64_t restarted = unixNow();
    ASSERT_LT(restarted, t0 + 50) << "the restart took past the third wrap";
    waitPast(restarted + 20);
    expectRates(t0 - 60, 0.99, "wraps and a restart");

    // The agent reboots: uptime and counters start again from 0.
    agent.reset();
    agent = agentAt(ip + ":" + std::to_string(port), 0, 0);
    ASSERT_TRUE(agent);
    const int64_t rebooted = unixNow();
    waitPast(rebooted + 8);
    // A window that holds the reboot lacks what the agent counted between
    // the last poll before it and the reboot: up to one poll's traffic.
    expectRates(rebooted - 180, 0.9, "a reboot");

    // A 10 Mbit/s port at 99% of its line, cleared without a reboot 5 s
    // before its counters would wrap: nothing is drawn above the line.
    constexpr double kLine = 10e6, kSlow = 0.99 * kLine / 8;
    const std::string ip2 = NextLoopback();
    const uint64_t uptime2 = 8640000;
    auto cleared = agentAt(ip2 + ":0", uint64_t(kWrap - 50 * kSlow), uptime2, kSlow, uint64_t(kLine));
    ASSERT_TRUE(cleared);
    const int64_t t2 = unixNow();
    const int port2 = cleared->Addr().Port;
    const auto added2 = addDevice(s, "cleared32", ip2, port2);
    const std::string &slug2 = added2.first, &ifID2 = added2.second;
    ASSERT_FALSE(ifID2.empty());
    ASSERT_LT(unixNow(), t2 + 40) << "the device took too long to add";
    Eventually([&] { return unixNow() >= t2 + 45; });
    cleared.reset();
    // Its uptime a second ahead rather than back.
    cleared = agentAt(ip2 + ":" + std::to_string(port2), 0, uptime2 + 100 * uint64_t(unixNow() - t2 + 1), kSlow,
                      uint64_t(kLine));
    ASSERT_TRUE(cleared);
    const int64_t clearedAt = unixNow();
    waitPast(clearedAt + 20);
    const drawn d = measure(s, slug2, ifID2, t2, kLine);
    std::printf("a cleared counter: graph %.4f to %.4f of the line over %d points, live %.4f\n", d.graphLow,
                d.graphHigh, d.points, d.live);
    EXPECT_LE(d.graphHigh, 1.001);
    EXPECT_LE(d.live, 1.001);
}

// net-snmp's agent behind a path that loses every GET of more than 10
// varbinds, polled every 10 s: a cycle ends at 5 s, before a request's
// three attempts of 2 s have. The requests the deadline cuts short count
// as time-outs, so the device finds a size that passes in its first cycles
// and stays "ok", and the time-outs show in poller health and /metrics.
TEST(PollerEndToEnd, ATenSecondIntervalBehindAPathThatLosesLargeGets) {
    if (!std::getenv("ORVO_BIN")) GTEST_SKIP() << "ORVO_BIN is not set";
    REQUIRE_NETSNMP();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
    auto sd = snmptest::Snmpd::Start(ctx, snmptest::Config{});
    cancel();
    ASSERT_TRUE(sd.ok()) << sd.error().message();
    auto relay = snmptest::DropLargeGets::Start(static_cast<uint16_t>((*sd)->Port()), 10);
    ASSERT_TRUE(relay.ok()) << relay.error().message();
    restartable s("10s");
    std::string why;
    ASSERT_TRUE(s.start(why)) << why;
    auto added = s.post("/api/v1/devices",
                        {{"name", "relayed"},
                         {"addresses", {"127.0.0.1"}},
                         {"snmp", {{"version", "v2c"}, {"community", "public"}, {"port", (*relay)->Port()}}}});
    ASSERT_EQ(added.status, 201) << added.raw;
    const std::string slug = added.body["slug"];

    // Seven cycles, read every second.
    njson row, totals;
    int worst = 0;
    const int64_t until = MonoNow() + (72 * kSecond).count();
    while (MonoNow() < until) {
        auto h = s.get("/api/v1/poller/health");
        ASSERT_EQ(h.status, 200) << h.raw;
        for (const auto& d : h.body["devices"])
            if (d["slug"] == slug) row = d;
        totals = h.body["totals"];
        (void)Context::Background().SleepFor(kSecond);
        if (!row.is_object()) continue;  // the poller takes it on
        EXPECT_EQ(row["state"], "ok") << row.dump();
        worst = std::max(worst, row["consecutive_failures"].get<int>());
    }
    ASSERT_TRUE(row.is_object()) << "never polled";
    EXPECT_LE(worst, 2);
    EXPECT_EQ(row["consecutive_failures"], 0) << row.dump();
    EXPECT_LE(row["varbinds"].get<int>(), 10) << row.dump();
    EXPECT_GT(totals["timeouts_per_min"].get<double>(), 0) << totals.dump();
    auto m = s.get("/metrics");
    EXPECT_NE(m.raw.find("orvo_snmp_timeouts_total{path=\"poll\"}"), std::string::npos);
    EXPECT_GT((*relay)->Dropped(), 0);
    EXPECT_LE((*relay)->LargestPassed(), 10u);
    std::printf("behind the relay at 10 s: %s; worst consecutive failures %d; timeouts_per_min %.2f\n",
                row.dump().c_str(), worst, totals["timeouts_per_min"].get<double>());
}

}  // namespace
}  // namespace orvo::cmd::apie2e
