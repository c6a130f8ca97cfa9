// What the discovery tests share: a migrated inventory on SQLite,
// PostgreSQL and MariaDB (one fresh database per test), the built-in
// profiles, and helpers that read back what an apply wrote.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "discovery/apply.h"
#include "discovery/collect.h"
#include "profile/set.h"
#include "secrets/secrets.h"
#include "store/fixture_test.h"
#include "store/store.h"

namespace orvo::discovery::testing {

using store::bg;
using sqldb::Dialect;

inline std::shared_ptr<const profile::Set> builtinProfiles() {
    static auto set = [] {
        auto s = profile::Load("");
        if (!s) abort();
        return *s;
    }();
    return set;
}

inline std::string mac(int n) { return fmt::format("00:1a:2b:00:{:02x}:{:02x}", n / 256, n % 256); }

// An interface as a simple switch reports it: gi<n>, 64-bit counters.
inline Iface port(int64_t ifindex, int n) {
    Iface f;
    f.IfIndex = ifindex;
    f.Name = fmt::format("gi{}", n);
    f.Descr = fmt::format("GigabitEthernet{}", n);
    f.PhysAddr = mac(n);
    f.Speed = 1000000000;
    f.HighSpeed = 1000;
    f.Type = 6;
    f.Admin = 1;
    f.Oper = 1;
    f.HasHC = true;
    return f;
}

// A clean collection of these interfaces with the generic profile.
inline Collection collection(std::vector<Iface> ifaces, std::string serial = "") {
    Collection r;
    r.SysDescr = "test switch";
    r.SysObjectID = "1.3.6.1.4.1.99999.1";
    r.SysName = "sw1";
    r.Ifaces = std::move(ifaces);
    r.HWSerial = std::move(serial);
    r.Profile = builtinProfiles()->Get("generic");
    TableResult t{std::string(kIfacesTable), std::string(kStatusOK), {}, "", false};
    t.Rows.resize(r.Ifaces.size());
    r.Tables.push_back(t);
    r.Tables.push_back(TableResult{std::string(kEntityTable), std::string(kStatusOK), {}, "", false});
    r.StartedAt = Time::FromUnix(1792656000);
    r.FinishedAt = Time::FromUnix(1792656002);
    return r;
}

// The store's own fixture, opened again with a keyring so that
// credentials can be stored.
class StoreEnv : public store::StoreTest {
protected:
    void SetUp() override {
        store::StoreTest::SetUp();
        if (!store_) return;
        ASSERT_OK(store_->Close());
        keyring_ = std::make_shared<const secrets::Keyring>(std::vector<std::pair<int, secrets::Key>>{{1, {}}});
        auto s = store::Open(bg(), fresh_->driver(), fresh_->dsn(), keyring_, clk_);
        ASSERT_TRUE(s.ok()) << s.error().message();
        store_ = *s;
        migrate();
    }

    // A network device with the address 127.0.0.1.
    store::Device device(const std::string& name = "sw1") {
        store::Device d;
        d.Name = name;
        d.Kind = "network";
        d.MgmtIP = "127.0.0.1";
        d.Enabled = true;
        EXPECT_OK(store_->CreateDevice(bg(), d));
        return d;
    }

    // Leaves the device with a poll state the store refuses to write back
    // once its warnings change: the next apply fails at its warnings step,
    // after the interface and device steps have written.
    void refuseWarnings(int64_t dev) {
        ASSERT_TRUE(
            sql()
                .root()
                .Exec(bg(), "UPDATE devices SET poll_state = 'bogus', warnings = '[\"profile_missing:x\"]' WHERE id = ?",
                      {dev})
                .ok());
    }

    Result<Report> apply(store::Device& d, const Collection& r) {
        clk_->Advance(kSecond);
        return Apply(bg(), *store_, d, r, clk_);
    }

    std::vector<store::Interface> ifaces(int64_t dev, bool retired = false) {
        return must(store_->ListInterfaces(bg(), dev, retired));
    }
    // The interface ids by ifIndex of the active interfaces.
    std::map<int64_t, std::string> ids(int64_t dev) {
        std::map<int64_t, std::string> m;
        for (const auto& i : ifaces(dev)) m[i.IfIndex] = i.ID;
        return m;
    }
    std::vector<store::AuditEntry> audit() {
        std::vector<store::AuditEntry> out;
        for (int64_t off = 0;; off += 1000) {
            auto p = must(store_->ListAudit(bg(), store::Page{off, 1000}));
            out.insert(out.end(), p.Items.begin(), p.Items.end());
            if (off + 1000 >= p.Total) return out;
        }
    }
    std::vector<std::string> auditActions() {
        std::vector<std::string> out;
        for (const auto& a : audit()) out.push_back(a.Action);
        return out;
    }
    std::vector<store::IdentityReview> reviews() {
        return must(store_->ListOpenIdentityReviews(bg(), store::Page{0, 1000})).Items;
    }

    std::shared_ptr<const secrets::Keyring> keyring_;
};

}  // namespace orvo::discovery::testing
