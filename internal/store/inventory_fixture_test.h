// What the interface, record and view tests share: a migrated store on
// each database, devices made with raw SQL, and interface rows.
#pragma once

#include <fmt/format.h>

#include "store/fixture_test.h"

namespace orvo::store {

class InventoryTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (!store_) return;
        migrate();
    }

    // A live device "Device <slug>" in site "lab".
    int64_t device(const std::string& slug) {
        auto id = insertDevice(q(), slug, clk_->Now(), "[]");
        EXPECT_TRUE(id.ok()) << id.error().message();
        return id.ok() ? *id : 0;
    }

    void exec(const std::string& query, const sqldb::Args& args = {}) {
        auto r = sql().root().Exec(bg(), query, args);
        ASSERT_TRUE(r.ok()) << query << ": " << r.error().message();
    }

    // A valid, lower-case ULID that sorts by n.
    static std::string uid(int n) { return fmt::format("01j{:023d}", n); }

    static Interface iface(const std::string& id, int64_t ifindex, const std::string& name,
                           const std::string& alias = "") {
        Interface i;
        i.ID = id;
        i.IfIndex = ifindex;
        i.IfName = name;
        i.IfDescr = name + " descr";
        i.IfAlias = alias;
        i.IfPhysAddr = "00:11:22:33:44:55";
        i.IfSpeed = 1000000000;
        i.IfHighSpeed = 1000;
        i.IfType = 6;
        i.AdminStatus = 1;
        i.OperStatus = 1;
        i.HasHCCounters = true;
        return i;
    }

    // Moves the fake clock on by whole microseconds, which every database
    // keeps exactly.
    Time advance(Duration d = kHour) {
        clk_->Advance(d);
        return clk_->Now().UTC();
    }
};

}  // namespace orvo::store
