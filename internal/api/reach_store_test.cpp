// Reachability against the real hot store, on each database: devices of
// every kind of row (enabled or not, each poll state, seen lately, long ago
// or never) with and without up series, listed by state through the
// operation, against the states each device is known to be in, and
// against what the list shows without a state.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "api/fixture_test.h"
#include "api/stores_test.h"
#include "api/views.h"
#include "base/tempdir_test.h"
#include "store/sql_store.h"

namespace orvo::api {
namespace {

using njson = nlohmann::json;
using testing::fixture;
using testing::inventory;

struct member {
    const char* name;
    bool enabled;
    const char* pollState;
    int seenAgo;  // seconds; 0: never seen
    std::optional<double> icmp, snmp;
    const char* state;  // what the device is
};

// With a poll interval of 60 s a device without series is down once it was
// last seen more than 180 s ago.
const member kFleet[] = {
    {"up-polled", true, "ok", 60, std::nullopt, 1, "up"},
    {"up-unpolled", true, "ok", 60, std::nullopt, std::nullopt, "up"},
    {"up-vm", true, "ok", 0, 1, std::nullopt, "up"},
    {"up-seen-long-ago", true, "ok", 600, 1, 1, "up"},
    {"down-polled", true, "ok", 60, std::nullopt, 0, "down"},
    {"down-gone", true, "ok", 600, std::nullopt, std::nullopt, "down"},
    {"down-ping", true, "ok", 0, 0, std::nullopt, "down"},
    {"down-degraded-gone", true, "degraded", 600, std::nullopt, std::nullopt, "down"},
    {"down-backoff", true, "backoff", 60, 0, 0, "down"},
    {"warning-half", true, "ok", 60, 1, 0, "warning"},
    {"warning-degraded", true, "degraded", 60, std::nullopt, 1, "warning"},
    {"warning-backoff-vm", true, "backoff", 0, 1, std::nullopt, "warning"},
    {"warning-degraded-unpolled", true, "degraded", 60, std::nullopt, std::nullopt, "warning"},
    {"warning-backoff-long-ago", true, "backoff", 600, 1, 1, "warning"},
    {"unknown-new", true, "ok", 0, std::nullopt, std::nullopt, "unknown"},
    {"unknown-disabled", false, "ok", 60, std::nullopt, 0, "unknown"},
    {"unknown-disabled-gone", false, "degraded", 600, std::nullopt, std::nullopt, "unknown"},
    {"maintenance", true, "maintenance", 60, std::nullopt, 0, "maintenance"},
    {"maintenance-gone", true, "maintenance", 600, std::nullopt, std::nullopt, "maintenance"},
    {"maintenance-disabled", false, "maintenance", 0, 0, 0, "unknown"},
};

class ReachabilityOnTheStore : public ::testing::TestWithParam<sqldb::Dialect> {
protected:
    void SetUp() override {
        REQUIRE_DIALECT(GetParam());
        stores_.start(dir_ / "data");
        if (IsSkipped() || HasFatalFailure()) return;
        auto inv = inventory::open(GetParam());
        ASSERT_TRUE(inv) << inv.error().message();
        inv_ = std::move(*inv);
        // Safely in the store's past, which hides its newest 30 s.
        now_ = WallNow().Unix() - 120;
        Deps deps;
        deps.Store = inv_->st;
        f_ = std::make_unique<fixture>(deps);
        deps.Querier = StoreQuerier(vmsup::NewQuerier(stores_.supervisor()));
        deps.Clock = f_->clk;
        f_->clk->Advance(Time::FromUnix(now_).Sub(f_->clk->Now()));
        deps.Registry = f_->reg.get();
        deps.Logger = Logger(f_->logs);
        deps.PollInterval = std::chrono::seconds(60);
        f_->h = New(deps);

        const Context ctx = Context::Background();
        std::string text;
        int samples = 0;
        for (int copy = 0; copy < 2; copy++)
            for (const auto& m : kFleet) {
                // Two of each, at sites of their own, so that a filter
                // narrows what the state finds.
                store::Device d;
                d.Name = fmt::format("{}-{}", m.name, copy);
                d.Kind = "network";
                d.Enabled = m.enabled;
                d.Site = copy == 0 ? "ams" : "fra";
                ASSERT_FALSE(inv_->st->CreateDevice(ctx, d));
                ASSERT_FALSE(inv_->st->SetPollState(ctx, d.ID, m.pollState, {}));
                if (m.seenAgo) {
                    ASSERT_FALSE(inv_->st->TouchDevice(ctx, d.ID, Time::FromUnix(now_ - m.seenAgo)));
                }
                for (auto [series, v] : {std::pair{"orvo_icmp_up", m.icmp}, {"orvo_snmp_up", m.snmp}})
                    if (v) {
                        text += fmt::format("{}{{device=\"{}\"}} {} {}\n", series, d.Slug, *v, (now_ - 40) * 1000);
                        samples++;
                    }
                state_[d.Name] = m.state;
            }
        // A retired device that is down, and the series of a device the
        // inventory does not hold, belong to no list.
        store::Device gone;
        gone.Name = "retired-down";
        gone.Kind = "network";
        gone.Enabled = true;
        ASSERT_FALSE(inv_->st->CreateDevice(ctx, gone));
        auto& sql = dynamic_cast<store::SQLStore&>(*inv_->st);
        ASSERT_TRUE(
            sql.root().Exec(ctx, "UPDATE devices SET retired_at = ? WHERE id = ?", {Time::FromUnix(now_), gone.ID}));
        text += fmt::format("orvo_snmp_up{{device=\"{}\"}} 0 {}\n", gone.Slug, (now_ - 40) * 1000);
        text += fmt::format("orvo_snmp_up{{device=\"not-in-the-inventory\"}} 0 {}\n", (now_ - 40) * 1000);
        samples += 2;
        stores_.import("hot", text, "count(last_over_time({__name__=~\"orvo_(icmp|snmp)_up\"}[5m]))", samples,
                       Time::FromUnix(now_));
    }

    njson get(const std::string& target) {
        auto r = f_->call("GET", target);
        EXPECT_EQ(r.Status, 200) << target << " " << r.Body.substr(0, 300);
        return njson::parse(r.Body, nullptr, false);
    }
    // The names the list shows, in its order, and each one's reachability.
    std::vector<std::pair<std::string, std::string>> list(const std::string& query, int64_t* total = nullptr) {
        const std::string paging = query.find("per_page=") == std::string::npos ? "per_page=1000&" : "";
        njson page = get("/api/v1/devices?" + paging + query);
        if (total) *total = page.value("total", int64_t(-1));
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& it : page["items"]) out.emplace_back(it["name"], it["reachability"]);
        return out;
    }

    orvo::testing::TempDir dir_{"orvo-reach-"};
    testing::stores stores_;
    std::unique_ptr<inventory> inv_;
    std::unique_ptr<fixture> f_;
    std::map<std::string, std::string> state_;  // by name
    int64_t now_ = 0;
};

TEST_P(ReachabilityOnTheStore, EachStateListsItsDevicesAsTheListShowsThem) {
    // The list without a state, each page asked of the store by name.
    auto all = list("");
    ASSERT_EQ(all.size(), 2 * std::size(kFleet));
    for (const auto& [name, got] : all) EXPECT_EQ(got, state_[name]) << name;

    for (const auto& state : kReachabilityStates) {
        SCOPED_TRACE(state);
        std::vector<std::pair<std::string, std::string>> want;
        for (const auto& d : all)
            if (d.second == state) want.push_back(d);
        int64_t total = -1;
        EXPECT_EQ(list("state=" + state, &total), want);
        EXPECT_EQ(total, int64_t(want.size()));
        // Pages of two, and a filter beside the state.
        for (size_t at = 0; at < want.size(); at += 2) {
            auto page = list(fmt::format("state={}&per_page=2&page={}", state, at / 2 + 1));
            EXPECT_EQ(page, (std::vector(want.begin() + long(at), want.begin() + long(std::min(want.size(), at + 2)))));
        }
        std::vector<std::pair<std::string, std::string>> fra;
        for (const auto& d : want)
            if (d.first.ends_with("-1")) fra.push_back(d);
        EXPECT_EQ(list("site=fra&state=" + state), fra);
    }
}

// With the store gone every device falls back to its last poll, through
// the state filter as through the list.
TEST_P(ReachabilityOnTheStore, WithoutTheStoreEachStateFallsBackToTheLastPoll) {
    stores_.stop();
    auto all = list("");
    ASSERT_EQ(all.size(), 2 * std::size(kFleet));
    std::map<std::string, std::string> by(all.begin(), all.end());
    EXPECT_EQ(by["down-polled-0"], "up");  // seen a minute ago
    EXPECT_EQ(by["up-vm-0"], "unknown");   // never seen
    EXPECT_EQ(by["warning-degraded-0"], "warning");
    EXPECT_EQ(by["down-gone-0"], "down");
    for (const auto& state : kReachabilityStates) {
        SCOPED_TRACE(state);
        std::vector<std::pair<std::string, std::string>> want;
        for (const auto& d : all)
            if (d.second == state) want.push_back(d);
        EXPECT_EQ(list("state=" + state), want);
    }
}

INSTANTIATE_TEST_SUITE_P(AllDialects, ReachabilityOnTheStore,
                         ::testing::Values(sqldb::Dialect::SQLite, sqldb::Dialect::Postgres, sqldb::Dialect::MySQL),
                         [](const auto& info) { return std::string(sqldb::DialectName(info.param)); });

}  // namespace
}  // namespace orvo::api
