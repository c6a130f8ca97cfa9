#include "selfmon/registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "base/thread.h"

namespace orvo::selfmon {
namespace {

TEST(Registry, OneSeriesPerNameAndLabels) {
    auto r = New();
    auto c = r->Counter("orvo_pdus_total", {"path", "poll", "type", "get"});
    auto g = r->Gauge("orvo_pdus_total", {"type", "get", "path", "poll"});
    c.Inc();
    c.Add(2.5);
    EXPECT_EQ(g.Value(), 3.5);
    g.Set(10);
    EXPECT_EQ(c.Value(), 10);
    EXPECT_EQ(r->Snapshot(Time()).size(), 1u);

    // A trailing name without a value is ignored.
    auto odd = r->Counter("odd", {"device", "r1", "iface"});
    odd.Inc();
    EXPECT_EQ(r->Counter("odd", {"device", "r1"}).Value(), 1);
    std::vector<std::string> owned{"device", "r1"};
    EXPECT_EQ(r->Gauge("odd", owned).Value(), 1);

    // Other labels, another series.
    EXPECT_EQ(r->Counter("orvo_pdus_total", {"path", "trap", "type", "get"}).Value(), 0);
}

// The sums the poller totals read, beside names that share a prefix and
// sort around the series of the name.
TEST(Registry, SumsTheSeriesOfANameByLabel) {
    auto r = New();
    r->Counter("orvo_pdus_total", {"path", "poll", "type", "get"}).Add(3);
    r->Counter("orvo_pdus_total", {"path", "poll", "type", "getbulk"}).Add(4);
    r->Counter("orvo_pdus_total", {"path", "discovery", "type", "get"}).Add(100);
    r->Counter("orvo_pdus_total").Add(1000);  // no labels: the bare key
    r->Counter("orvo_pdus_total_x", {"path", "poll"}).Add(1e4);
    r->Counter("orvo_pdus_tota", {"path", "poll"}).Add(1e5);
    r->Counter("orvo_pdus_totals", {"path", "poll"}).Add(1e6);
    r->Gauge("orvo_write_queue_depth", {"queue", "hot"}).Set(7.5);
    r->Gauge("orvo_write_queue_depth", {"queue", "long"}).Set(2);
    struct {
        std::string_view name, label, value;
        double want;
    } cases[] = {
        {"orvo_pdus_total", "path", "poll", 7},
        {"orvo_pdus_total", "path", "discovery", 100},
        {"orvo_pdus_total", "path", "trap", 0},
        {"orvo_pdus_total", "", "", 1107},
        {"orvo_pdus_total", "type", "get", 103},
        {"orvo_pdus_total", "missing", "", 0},
        {"orvo_write_queue_depth", "queue", "hot", 7.5},
        {"orvo_write_queue_depth", "", "", 9.5},
        {"orvo_pdus", "", "", 0},
        {"absent", "", "", 0},
        {"", "", "", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(r->Sum(c.name, c.label, c.value), c.want) << c.name << " " << c.label << "=" << c.value;
}

TEST(Registry, SetMaxOnlyRaises) {
    auto r = New();
    auto g = r->Gauge("orvo_write_queue_high_water", {"queue", "hot"});
    struct {
        double v, want;
    } steps[] = {{5, 5}, {3, 5}, {5, 5}, {7.5, 7.5}, {-1, 7.5}};
    for (const auto& s : steps) {
        g.SetMax(s.v);
        EXPECT_EQ(g.Value(), s.want) << s.v;
    }
    // From the initial 0, a negative value does not raise.
    auto fresh = r->Gauge("other");
    fresh.SetMax(-3);
    EXPECT_EQ(fresh.Value(), 0);
}

TEST(Registry, ConcurrentUpdatesLoseNothing) {
    auto r = New();
    constexpr int kThreads = 8, kEach = 20000;
    std::vector<Thread> ts;
    for (int i = 0; i < kThreads; i++)
        ts.emplace_back("inc", [&, i] {
            // Each thread looks the series up itself, as the trap path does.
            auto c = r->Counter("orvo_traps_received_total", {"type", "other"});
            auto g = r->Gauge("peak");
            for (int j = 0; j < kEach; j++) {
                c.Inc();
                g.SetMax(i * kEach + j);
            }
        });
    for (auto& t : ts) t.Join();
    EXPECT_EQ(r->Counter("orvo_traps_received_total", {"type", "other"}).Value(), kThreads * kEach);
    EXPECT_EQ(r->Gauge("peak").Value(), kThreads * kEach - 1);
}

TEST(Registry, SnapshotIsSortedBySeriesKeyAndSharesLabels) {
    auto r = New();
    EXPECT_TRUE(r->Snapshot(Time()).empty());
    r->Gauge("a_b").Set(3);
    r->Gauge("a", {"x", "2"}).Set(2);
    r->Counter("a", {"x", "1"}).Inc();
    const Time ts = Time::FromUnix(1767225600);
    auto snap = r->Snapshot(ts);
    ASSERT_EQ(snap.size(), 3u);
    EXPECT_EQ(snap[0].SeriesKey(), std::string("a\0x=1", 5));
    EXPECT_EQ(snap[1].SeriesKey(), std::string("a\0x=2", 5));
    EXPECT_EQ(snap[2].SeriesKey(), "a_b");
    EXPECT_EQ(snap[0].Value, 1);
    EXPECT_EQ(snap[2].Value, 3);
    for (const auto& s : snap) EXPECT_EQ(s.TS, ts);
    auto again = r->Snapshot(ts);
    EXPECT_TRUE(again[0].Labels.SameAs(snap[0].Labels));
}

TEST(Registry, WritePrometheusInOneWriteWithoutTimestamps) {
    auto r = New();
    int writes = 0;
    std::string got;
    auto sink = [&](std::string_view b) {
        writes++;
        got = b;
        return Error();
    };
    EXPECT_FALSE(r->WritePrometheus(sink));
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(got, "");

    r->Counter("orvo_snmp_timeouts_total", {"path", "poll"}).Add(3);
    r->Gauge("orvo_poll_duration_seconds", {"device", "r 1"}).Set(0.25);
    r->Counter("orvo_traps_rate_limited_total").Inc();
    r->Gauge("orvo_write_queue_depth", {"queue", "hot"}).Set(2e6);
    r->Gauge("orvo_poll_duration_seconds", {"device", "quote\"d"}).Set(-1);
    EXPECT_FALSE(r->WritePrometheus(sink));
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(got,
              "orvo_poll_duration_seconds{device=\"quote\\\"d\"} -1\n"
              "orvo_poll_duration_seconds{device=\"r 1\"} 0.25\n"
              "orvo_snmp_timeouts_total{path=\"poll\"} 3\n"
              "orvo_traps_rate_limited_total 1\n"
              "orvo_write_queue_depth{queue=\"hot\"} 2e+06\n");

    Error broken = orvo::New("sink closed");
    EXPECT_TRUE(Is(r->WritePrometheus([&](std::string_view) { return broken; }), broken));
}

// The text is each series' sample line without its timestamp, in the
// order of a snapshot, also for series made after an earlier text and for
// every kind of value and label.
TEST(Registry, PrometheusTextIsTheSnapshotsLines) {
    auto r = New();
    auto expected = [&] {
        std::string want;
        for (const auto& s : r->Snapshot(Time())) {
            std::string line;
            metrics::AppendPromText(line, s);
            want += line.substr(0, line.rfind(' ', line.size() - 2)) + "\n";
        }
        return want;
    };
    const double values[] = {0,
                             -0.0,
                             1e-7,
                             123456,
                             1e21,
                             -2.5,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min()};
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 500; i++) {
            const std::string dev = fmt::format("d{} \"\\\n\xff{}", round, i);
            r->Gauge("orvo_poll_duration_seconds", {"device", dev}).Set(values[size_t(i) % std::size(values)]);
            r->Counter("orvo_pdus_total", {"type", "get", "path", dev}).Add(i);
        }
        r->Counter("orvo_traps_rate_limited_total").Inc();
        EXPECT_EQ(r->PrometheusText(), expected()) << "round " << round;
    }
    // Values change under lines already made.
    const size_t before = r->Snapshot(Time()).size();
    r->Gauge("orvo_poll_duration_seconds", {"device",
                                            "d0 \"\\\n\xff"
                                            "0"})
        .Set(42);
    EXPECT_EQ(r->Snapshot(Time()).size(), before);
    EXPECT_EQ(r->PrometheusText(), expected());
}

TEST(DefaultRegistry, IsOneRegistry) {
    auto c = DefaultRegistry().Counter("orvo_registry_test_total");
    const double before = c.Value();
    c.Inc();
    EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
    EXPECT_EQ(DefaultRegistry().Counter("orvo_registry_test_total").Value(), before + 1);
}

}  // namespace
}  // namespace orvo::selfmon
