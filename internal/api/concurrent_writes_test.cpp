// Writers of one device running at once: edits through the API, discovery's
// apply, also from a second set of connections (as another process would),
// and the poller's state. Every round counts what one writer lost.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "api/fixture_test.h"
#include "base/thread.h"
#include "discovery/apply.h"
#include "store/store.h"

namespace orvo::api {
namespace {

using njson = nlohmann::json;

Context bg() { return Context::Background(); }

constexpr int kRounds = 20;
// Enough interfaces that an apply's transaction spans several edits.
constexpr int kIfaces = 200;

class ConcurrentWritesTest : public testing::InventoryTest {
protected:
    void SetUp() override {
        InventoryTest::SetUp();
        if (!inv_) return;
        auto o = inv_->client();
        ASSERT_TRUE(o.ok()) << o.error().message();
        other_ = *o;
    }
    void TearDown() override {
        if (other_) (void)other_->Close();  // teardown
        InventoryTest::TearDown();
    }

    // What the device answers in a round: the same interfaces (one of them
    // a fast 32-bit link on odd rounds, which flips the device's warnings),
    // and the round's sysName and chassis serial.
    static discovery::Collection seen(int round) {
        discovery::Collection r;
        r.SysName = "sys-" + std::to_string(round);
        r.SysDescr = "switch";
        r.HWSerial = "serial-" + std::to_string(round);
        for (int i = 1; i <= kIfaces; i++) {
            discovery::Iface f;
            f.IfIndex = i;
            f.Name = "ge-0/0/" + std::to_string(i);
            f.Descr = f.Name;
            f.PhysAddr = fmt::format("00:11:22:33:{:02x}:{:02x}", i / 256, i % 256);
            f.Speed = 1000000000;
            f.HasHC = !(i == 1 && round % 2 == 1);
            f.Admin = f.Oper = 1;
            r.Ifaces.push_back(f);
        }
        r.Tables.push_back({std::string(discovery::kIfacesTable), std::string(discovery::kStatusOK), {}, "", false});
        return r;
    }

    httpserver::Response put(const std::string& slug, const std::string& body) {
        return f_->call("PUT", "/api/v1/devices/" + slug, "192.0.2.7:5000", "application/json", bg(), body);
    }

    std::shared_ptr<store::Store> other_;
};

TEST_P(ConcurrentWritesTest, EditsDiscoveriesAndPollStateOfOneDeviceLoseNothing) {
    store::Device dev;
    dev.Name = "core";
    dev.Kind = "network";
    dev.Enabled = true;
    ASSERT_FALSE(st_->CreateDevice(bg(), dev));
    {
        auto first = discovery::Apply(bg(), *st_, dev, seen(0), nullptr);
        ASSERT_TRUE(first) << first.error().message();
    }

    int lostEdits = 0, lostDiscoveries = 0, lostStates = 0, edits = 0;
    for (int round = 1; round <= kRounds; round++) {
        // Two discoveries of the same answer, as a scheduled one and one
        // asked for through the API would be: one hardware review between them.
        std::atomic<int> applied{0};
        Error applyErr[2];
        auto discover = [&](int k) {
            store::Device d{dev};
            auto r = discovery::Apply(bg(), k ? *other_ : *st_, d, seen(round), nullptr);
            if (!r) applyErr[k] = r.error();
            applied++;
        };
        Thread disc("apply", [&] { discover(0); }), disc2("apply", [&] { discover(1); });
        std::string lastState;
        Thread poller("poll state", [&] {
            for (int k = 0; k < 4; k++) {
                std::string s = k % 2 ? "ok" : "backoff";
                auto w = other_->SetPollStateUnlessMaintenance(bg(), dev.ID, s);
                if (!w) {
                    ADD_FAILURE() << w.error().message();
                    return;
                }
                lastState = s;
            }
        });
        // Edits until the discovery has been applied, a few at least.
        std::string site;
        for (int k = 0; k < 3 || (applied < 2 && k < 12); k++) {
            site = fmt::format("site-{}-{}", round, k);
            auto w = put(dev.Slug, njson{{"site", site}, {"role", "role-" + std::to_string(k)}}.dump());
            ASSERT_EQ(w.Status, 200) << w.Body;
            edits++;
        }
        disc.Join();
        disc2.Join();
        poller.Join();
        for (const auto& e : applyErr) ASSERT_FALSE(e) << e.message();

        auto row = st_->GetDeviceByID(bg(), dev.ID);
        ASSERT_TRUE(row) << row.error().message();
        if (row->Site != site) lostEdits++;
        if (row->SysName != "sys-" + std::to_string(round) || row->HWSerial != "serial-" + std::to_string(round))
            lostDiscoveries++;
        if (row->PollState != lastState) lostStates++;
    }
    EXPECT_EQ(lostEdits, 0) << "of " << kRounds << " rounds";
    EXPECT_EQ(lostDiscoveries, 0) << "of " << kRounds << " rounds";
    EXPECT_EQ(lostStates, 0) << "of " << kRounds << " rounds";

    // Each new serial was reviewed once and audited once; seeing the last
    // serial again opens nothing.
    auto again = discovery::Apply(bg(), *st_, dev, seen(kRounds), nullptr);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->HardwareReplaced);
    auto reviews = st_->ListOpenIdentityReviews(bg(), {0, 1000});
    ASSERT_TRUE(reviews);
    int hwReviews = 0;
    for (const auto& r : reviews->Items) hwReviews += r.Kind == "hardware_replaced";
    EXPECT_EQ(hwReviews, kRounds);
    std::map<std::string, int> actions;
    for (int64_t off = 0;; off += 1000) {
        auto page = st_->ListAudit(bg(), {off, 1000});
        ASSERT_TRUE(page);
        for (const auto& e : page->Items) actions[e.Action]++;
        if (off + 1000 >= page->Total) break;
    }
    EXPECT_EQ(actions["device.hardware_replaced"], kRounds);
    EXPECT_EQ(actions["device.edit"], edits);
}

// A merge resolving an ambiguous match while its device is discovered: the
// interfaces the merge retires stay retired, unless the discovery brings
// them back afterwards and says so in the audit.
TEST_P(ConcurrentWritesTest, MergesAndDiscoveriesOfOneDeviceLoseNothing) {
    int lost = 0;
    for (int round = 1; round <= kRounds; round++) {
        store::Device dev;
        dev.Name = "sw-" + std::to_string(round);
        dev.Kind = "network";
        dev.Enabled = true;
        ASSERT_FALSE(st_->CreateDevice(bg(), dev));
        ASSERT_TRUE(discovery::Apply(bg(), *st_, dev, seen(0), nullptr));
        auto ifs = st_->ListInterfaces(bg(), dev.ID, false);
        ASSERT_TRUE(ifs);
        const std::string a = (*ifs)[0].ID, b = (*ifs)[1].ID, n = (*ifs)[2].ID;
        auto review = st_->CreateIdentityReview(
            bg(), dev.ID, "ambiguous_match", njson::array({{{"id", a}}, {{"id", b}}}).dump(),
            njson{{"found", njson::array({{{"new_id", n}}})}, {"key", a + "," + b}, {"reasons", njson::array()}}.dump());
        ASSERT_TRUE(review);

        Error applyErr;
        Thread disc("apply", [&] {
            store::Device d{dev};
            if (auto r = discovery::Apply(bg(), *other_, d, seen(0), nullptr); !r) applyErr = r.error();
        });
        auto w = f_->call("POST", "/api/v1/identity-reviews/" + std::to_string(review->ID) + "/resolve",
                          "192.0.2.7:5000", "application/json", bg(), njson{{"action", "merge"}, {"keep", a}}.dump());
        disc.Join();
        ASSERT_EQ(w.Status, 200) << w.Body;
        ASSERT_FALSE(applyErr) << applyErr.message();

        auto merged = st_->GetInterface(bg(), n);
        ASSERT_TRUE(merged);
        if (merged->RetiredAt) continue;
        bool unretired = false;
        for (int64_t off = 0;; off += 1000) {
            auto page = st_->ListAudit(bg(), {off, 1000});
            ASSERT_TRUE(page);
            for (const auto& e : page->Items) unretired |= e.Action == "interface.unretired" && e.Object == n;
            if (off + 1000 >= page->Total) break;
        }
        lost += !unretired;
    }
    EXPECT_EQ(lost, 0) << "of " << kRounds << " rounds";
}

INSTANTIATE_TEST_SUITE_P(AllDialects, ConcurrentWritesTest,
                         ::testing::Values(sqldb::Dialect::SQLite, sqldb::Dialect::Postgres, sqldb::Dialect::MySQL),
                         [](const auto& info) { return std::string(sqldb::DialectName(info.param)); });

}  // namespace
}  // namespace orvo::api
