// The poller's numbers end to end: orvo serve polling a simulated SNMPv1
// agent whose 32-bit octet counters wrap every 21 seconds, the live rates
// and the graph read back through the API, across a restart of orvo and a
// reboot of the agent.
#include "api_e2e_fixture_test.h"

namespace orvo::cmd::apie2e {
namespace {

constexpr double kWrap = 4294967296.0;
constexpr double kRate = 200e6;  // octets a second
constexpr double kBPS = 8 * kRate;

// One orvo serve on a data directory that outlives it, started again at
// will; its log in a file.
class restartable {
public:
    ~restartable() { stop(); }

    bool start(std::string& why) {
        log_ = tmp_.path() + "/serve-" + std::to_string(++starts_) + ".log";
        proc_ = StartServe({"serve", "--data-dir", tmp_.path() + "/data", "--insecure-http", "--secret-key-file",
                            tmp_.path() + "/secret.key", "--listen", "127.0.0.1:0", "--trap-listen", "",
                            "--poll-interval", "2s"},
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
    std::string log_, base_;
    std::unique_ptr<Subprocess> proc_;
    int starts_ = 0;
};

// An SNMPv1 agent of one 10 Mbit/s port whose octet counters run at kRate
// from initial and whose uptime from uptime (hundredths).
std::shared_ptr<simagent::Agent> agentAt(const std::string& addr, uint64_t initial, uint64_t uptime) {
    fixturegen::Options fo;
    fo.Name = "wrap32";
    fo.Ports = 1;
    fo.Speed = 10000000;
    fo.SysUpTime = simagent::Dynamic{100, uptime, 0, Duration(0)};
    auto recs = fixturegen::Generic(fo)->Records();
    for (auto& rec : recs)
        if (rec.OID == "1.3.6.1.2.1.2.2.1.10.1" || rec.OID == "1.3.6.1.2.1.2.2.1.16.1")
            rec.Dyn = simagent::Dynamic{kRate, initial, 0, Duration(0)};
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

TEST(PollerEndToEnd, ThirtyTwoBitWrapsRestartsAndRebootsKeepTheRates) {
    if (!std::getenv("ORVO_BIN")) GTEST_SKIP() << "ORVO_BIN is not set";
    restartable s;
    std::string why;
    ASSERT_TRUE(s.start(why)) << why;

    // Its counters wrap 12 s after it starts, then every 21.5 s.
    const std::string ip = NextLoopback();
    auto agent = agentAt(ip + ":0", uint64_t(kWrap - 12 * kRate), 8640000);
    ASSERT_TRUE(agent);
    const int port = agent->Addr().Port;
    const int64_t t0 = unixNow();
    auto added = s.post("/api/v1/devices", {{"name", "wrap32"},
                                            {"addresses", {ip}},
                                            {"snmp", {{"version", "v1"}, {"community", "wrapping"}, {"port", port}}}});
    ASSERT_EQ(added.status, 201) << added.raw;
    const std::string slug = added.body["slug"];
    std::string ifID;
    auto view = s.get("/api/v1/devices/" + slug);
    ASSERT_EQ(view.status, 200) << view.raw;
    ASSERT_EQ(view.body["interfaces"].size(), 1u) << view.raw;
    ifID = view.body["interfaces"][0]["id"];
    ASSERT_FALSE(view.body["interfaces"][0]["unreliable"].get<bool>());

    // Every drawn point and the live rates within 1% of the traffic, and
    // no point above it: over the wraps, the restart and the reboot.
    auto expectRates = [&](int64_t from, double low, const std::string& when) {
        SCOPED_TRACE(when);
        auto g = s.get("/api/v1/graph", {{"iface", ifID},
                                         {"from", FormatRFC3339(Time::FromUnix(from))},
                                         {"to", FormatRFC3339(Time::FromUnix(unixNow()))},
                                         {"step", "10"}});
        ASSERT_EQ(g.status, 200) << g.raw;
        int drawn = 0;
        for (const auto& p : g.body["series"]["in"]) {
            if (p[1].is_null()) continue;
            drawn++;
            const double v = p[1].get<double>();
            EXPECT_LE(v, kBPS * 1.01) << p;
            EXPECT_GE(v, kBPS * low) << p;
        }
        EXPECT_GT(drawn, 0) << g.raw;
        auto d = s.get("/api/v1/devices/" + slug);
        ASSERT_EQ(d.status, 200) << d.raw;
        const auto& in = d.body["interfaces"][0]["in_bps"];
        ASSERT_TRUE(in.is_number()) << d.raw;
        EXPECT_LE(in.get<double>(), kBPS * 1.01);
        EXPECT_GE(in.get<double>(), kBPS * low);
    };

    // orvo restarts a quarter of a minute after the first wrap, well before
    // the next; it continues from what the store holds.
    Eventually([&] { return unixNow() >= t0 + 16; });
    s.stop();
    ASSERT_TRUE(s.start(why)) << why;
    const int64_t restarted = unixNow();
    ASSERT_LT(restarted, t0 + 32) << "the restart took past the second wrap";
    waitPast(t0 + 45);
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
}

}  // namespace
}  // namespace orvo::cmd::apie2e
