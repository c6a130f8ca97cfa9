/*
 * Exercises the store's device handling: slug and address normalisation as plain functions, then
 * creating, listing, updating, locking, retiring and reattaching devices against a real database.
 * The plain tests need no database; the others run on the DevicesTest fixture, once for each
 * dialect it is instantiated with. Those tests build a Device in memory, pass it through the store
 * and compare what reads back. Where the store offers no way to reach a state, such as an old
 * retirement time, they write the columns with direct SQL. Slug suffixes are random, so a test
 * that needs exact slugs or draw counts installs ScriptedRandom before its first create.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>

#include "base/quote.h"
#include "base/thread.h"
#include "store/address.h"
#include "store/fixture_test.h"
#include "store/slug.h"

namespace orvo::store {
namespace {

// Whether s is the stem, "-" and four suffix characters.
bool slugOf(const std::string& s, const std::string& stem) {
    // The five extra characters are the dash and the suffix. The size check comes first, so the
    // four-character step back from the end below stays inside the string.
    if (s.size() != stem.size() + 5 || s.compare(0, stem.size() + 1, stem + "-") != 0) return false;
    // The suffix alphabet is the 32 characters a-z and 2-7, five bits each, so 0, 1, 8 and 9 do
    // not occur.
    return std::all_of(s.end() - 4, s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

// A stem keeps lower-cased letters and digits and turns each run of other characters into one
// dash, with none at either end. "caf\xC3\xA9 2" shows a run: the accented letter and the space
// together give the single dash of "caf-2". A name with nothing left becomes "device", and a stem
// holds at most 40 bytes.
TEST(Slug, Stem) {
    struct Case {
        std::string name, stem;
    } cases[] = {
        {"Core Router #1", "core-router-1"},
        {"ÄBC", "bc"},  // letters outside a-z are separators, none leads
        {"---", "device"},
        {"***", "device"},
        {"", "device"},
        {"  edge--SW  01 ", "edge-sw-01"},
        {"caf\xC3\xA9 2", "caf-2"},
        {"a\xFF\xFE"
         "b",
         "a-b"},  // invalid bytes are characters too
        {"\xE2\x84\xAA"
         "elvin",
         "kelvin"},            // the Kelvin sign lowers to k
        {"\xC4\xB0x", "i-x"},  // dotted capital I: "i" and a combining dot
        {std::string(60, 'Q'), std::string(40, 'q')},
        // The 40th byte is a separator: it is cut, leaving 39.
        {std::string(39, 'a') + " tail", std::string(39, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(slugBase(c.name), c.stem) << c.name;
}

// Three bytes give 24 bits, of which the top 20 make four characters of five bits. For 0x12 0x34
// 0x56 the groups are 00010 01000 11010 00101, that is 2, 8, 26 and 5. Counting a as 0 and the
// digit 2 as 26, they spell "ci2f".
TEST(Slug, SuffixFromRandomBytes) {
    struct Case {
        std::vector<unsigned char> bytes;
        std::string slug;
    } cases[] = {
        {{0x00, 0x00, 0x00}, "x-aaaa"},
        {{0xff, 0xff, 0xff}, "x-7777"},
        {{0x12, 0x34, 0x56}, "x-ci2f"},
    };
    for (const auto& c : cases) {
        // The random source is passed in, so the suffix is fixed by the case. It is asked for
        // exactly three bytes, and the copy relies on that, since it writes all the case's bytes
        // whatever n is.
        auto s = newSlug("X", [&](unsigned char* b, size_t n) -> Error {
            EXPECT_EQ(n, 3u);
            std::copy(c.bytes.begin(), c.bytes.end(), b);
            return {};
        });
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(*s, c.slug);
    }
    // A failing source ends the call with the source's own error, unwrapped, so a caller can
    // compare against it directly.
    Error broken = New("entropy gone");
    auto s = newSlug("X", [&](unsigned char*, size_t) { return broken; });
    EXPECT_EQ(s.error(), broken);
    // The real source gives a well-formed slug.
    auto real = newSlug("Core Router #1", slugRandom());
    ASSERT_TRUE(real.ok());
    EXPECT_TRUE(slugOf(*real, "core-router-1")) << *real;
}

// Equal addresses must have one spelling, because rows are compared as text. IPv4-mapped IPv6
// becomes plain IPv4, hex is lowered, the longest run of zero groups is shortened (the first of
// two equal runs), and a zone such as %eth0 is dropped. Prefixes, ports and brackets are refused,
// not stripped.
TEST(Addresses, CanonicalText) {
    struct Case {
        std::string in, want;  // want empty: refused
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {" \t10.0.0.1\n", "10.0.0.1"},
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1"},
        {"::2:3", "::2:3"},
        {"fe80::1%eth0", "fe80::1"},
        {"router1", ""},
        {"10.0.0.0/8", ""},
        {"10.0.0.1:161", ""},
        {"[::1]", ""},
        {"", ""},
        {"  ", ""},
    };
    for (const auto& c : cases) {
        auto got = normAddr(c.in);
        if (c.want.empty()) {
            ASSERT_FALSE(got.ok()) << c.in;
            EXPECT_TRUE(Is(got.error(), ErrInvalidArgument));
            // The message quotes the input as it was given, before trimming, so even a blank entry
            // can be seen in it.
            EXPECT_EQ(got.error().message(), "store: invalid argument: address " + Quote(c.in));
        } else {
            ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
            EXPECT_EQ(*got, c.want) << c.in;
        }
    }

    // The second entry normalises to the first and is dropped, so five inputs give four rows in
    // input order. The first IPv6 address is preferred although an IPv4 address precedes it.
    auto list = preferredAddresses(7, {"10.0.0.1", " ::ffff:10.0.0.1", "2001:DB8::1", "fe80::1%eth0", "10.0.0.2"});
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->preferred, "2001:db8::1");
    ASSERT_EQ(list->rows.size(), 4u);
    // Family is 4 or 6, matching the form after normalisation: the mapped address would count as
    // 4.
    std::vector<std::tuple<std::string, int64_t, bool>> rows;
    for (const auto& r : list->rows) {
        EXPECT_EQ(r.DeviceID, 7);
        rows.emplace_back(r.Addr, r.Family, r.Preferred);
    }
    EXPECT_EQ(rows,
              (std::vector<std::tuple<std::string, int64_t, bool>>{
                  {"10.0.0.1", 4, false}, {"2001:db8::1", 6, true}, {"fe80::1", 6, false}, {"10.0.0.2", 4, false}}));
    // Without IPv6 the first address is preferred; none, none.
    list = preferredAddresses(7, {"192.0.2.9", "192.0.2.1"});
    EXPECT_EQ(list->preferred, "192.0.2.9");
    list = preferredAddresses(7, {});
    EXPECT_EQ(list->preferred, "");
    EXPECT_TRUE(list->rows.empty());
}

// Slugs drawn from queued byte triples instead of the secure source.
class ScriptedRandom {
public:
    ScriptedRandom() {
        // Installing the source hands back the one it replaces, which the destructor restores. The
        // lambda holds this, so the object must stay in place and alive while it is installed.
        prev_ = setSlugRandom([this](unsigned char* b, size_t n) -> Error {
            // Counted before the failure check, so a draw that fails is counted as well.
            ++draws_;
            if (fail_) return fail_;
            // Queued triples are used first, in order. Once the queue is empty the counter takes
            // over, so a test only scripts the draws it cares about. At most three bytes can be
            // asked for, as the copy below reads from this array.
            std::array<unsigned char, 3> next{};
            if (!queue_.empty()) {
                next = queue_.front();
                queue_.pop_front();
            } else {
                next = {static_cast<unsigned char>(counter_ >> 16), static_cast<unsigned char>(counter_ >> 8),
                        static_cast<unsigned char>(counter_)};
                // A step of 16 changes the lowest bit that the suffix keeps. The first two counter
                // values, 0x100000 and 0x100010, give "caaa" and "caab"; a step of 1 would repeat
                // one suffix 16 times and cause clashes that no test asked for.
                counter_ += 16;  // the suffix keeps the top 20 bits
            }
            std::copy(next.begin(), next.begin() + static_cast<long>(n), b);
            return {};
        });
    }
    // Puts the former source back, so later tests do not draw from a destroyed object.
    ~ScriptedRandom() { setSlugRandom(std::move(prev_)); }

    void push(int times, std::array<unsigned char, 3> bytes) {
        for (int i = 0; i < times; ++i) queue_.push_back(bytes);
    }
    // While this is set, every draw fails with it and the queue is left as it is.
    Error fail_;
    int draws_ = 0;

private:
    RandomSource prev_;
    std::deque<std::array<unsigned char, 3>> queue_;
    uint32_t counter_ = 0x100000;
};

// Adds a migrated schema to the base fixture, along with helpers that go through the store and
// others that write columns directly.
class DevicesTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The base may leave no store behind; migrating without one must not be tried.
        if (!store_) return;
        migrate();
    }

    // Builds a device that passes validation but is not stored. Slug, port and poll state are left
    // for the store to fill in.
    static Device device(const std::string& name, const std::string& kind = "network") {
        Device d;
        d.Name = name;
        d.Kind = kind;
        d.Enabled = true;
        d.Site = "lab";
        d.Profile = "generic";
        return d;
    }

    // CreateDevice writes the id, slug and defaults into the device it is given, so this works on
    // its own copy and returns it. A failure is recorded but does not stop the test, and the
    // device then comes back without an id.
    Device create(Device d) {
        Error e = store_->CreateDevice(bg(), d);
        EXPECT_FALSE(e) << e.message();
        return d;
    }

    // Runs SQL behind the store's back, so none of its validation or bookkeeping applies. A failed
    // assertion leaves this helper only; the calling test goes on.
    void exec(const std::string& query, const sqldb::Args& args) {
        auto r = sql().root().Exec(bg(), query, args);
        ASSERT_TRUE(r.ok()) << query << ": " << r.error().message();
    }

    // Retiring and purging are two separate columns, and each helper sets just its own. A test
    // that wants a device both retired and purged calls both.
    void retire(int64_t id, Time at) { exec("UPDATE devices SET retired_at = ? WHERE id = ?", {at, id}); }
    void purge(int64_t id, Time at) { exec("UPDATE devices SET purged_at = ? WHERE id = ?", {at, id}); }

    std::vector<std::string> slugs(const Result<std::vector<Device>>& r) {
        EXPECT_TRUE(r.ok()) << r.error().message();
        std::vector<std::string> out;
        if (r.ok())
            for (const auto& d : *r) out.push_back(d.Slug);
        return out;
    }

    // On failure the result is empty and total is untouched, so callers that check total give it a
    // starting value first.
    std::vector<std::string> names(DeviceFilter f, Page p = {}, int64_t* total = nullptr) {
        auto r = store_->ListDevices(bg(), f, p);
        EXPECT_TRUE(r.ok()) << r.error().message();
        std::vector<std::string> out;
        if (!r.ok()) return out;
        if (total) *total = r->Total;
        for (const auto& d : r->Items) out.push_back(d.Name);
        return out;
    }
};

// The caller's id and its retired, last-seen and purged times are ignored, while an empty port and
// poll state get defaults. The device passed in is updated to match the stored row, which the
// comparison below relies on.
TEST_P(DevicesTest, CreateFillsSlugDefaultsAndReadsBack) {
    Device given = device("  Core Router #1 ");
    given.SysName = "core1";
    given.Warnings = StringList({"w1"});
    given.RetiredAt = clk_->Now();  // never taken from the caller
    given.LastSeen = clk_->Now();
    given.PurgedAt = clk_->Now();
    given.ID = 42;
    Device d = create(given);
    EXPECT_GT(d.ID, 0);
    EXPECT_NE(d.ID, 42);
    EXPECT_TRUE(slugOf(d.Slug, "core-router-1")) << d.Slug;
    EXPECT_EQ(d.Name, "  Core Router #1 ");  // stored untrimmed
    EXPECT_EQ(d.SNMPPort, 161);
    EXPECT_EQ(d.PollState, "ok");
    // Holds because the store and the test read the same clock, which does not move between the
    // two reads.
    EXPECT_EQ(d.CreatedAt, clk_->Now());
    EXPECT_FALSE(d.RetiredAt || d.LastSeen || d.PurgedAt);

    // What Create wrote back is what reads back, column for column.
    Device want = d;
    EXPECT_EQ(want.Kind, "network");
    EXPECT_EQ(want.Site, "lab");
    EXPECT_EQ(want.Profile, "generic");
    EXPECT_EQ(want.SysName, "core1");
    EXPECT_TRUE(want.Enabled);
    EXPECT_EQ(want.Warnings.get(), std::vector<std::string>{"w1"});
    EXPECT_FALSE(want.SNMPCredentialID);
    // Both lookups must return the same complete row, so a column left out of either would show
    // here.
    for (auto got : {store_->GetDeviceByID(bg(), d.ID), store_->GetDeviceBySlug(bg(), d.Slug)}) {
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, want);
    }

    // Defaults fill only empty values: a poll state and a port given by the caller are kept.
    Device kept = device("ups", "check_only");
    kept.PollState = "maintenance";
    kept.SNMPPort = 1161;
    kept = create(kept);
    auto got = store_->GetDeviceByID(bg(), kept.ID);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->PollState, "maintenance");
    EXPECT_EQ(got->SNMPPort, 1161);

    // Missing devices are exactly not found.
    EXPECT_EQ(store_->GetDeviceByID(bg(), 9999).error(), ErrNotFound);
    EXPECT_EQ(store_->GetDeviceBySlug(bg(), "nope-aaaa").error(), ErrNotFound);
}

// The suffix is drawn before the device is checked, so even a refused device costs one draw. Kinds
// are matched exactly ("Network" fails), and a name of blanks counts as missing.
TEST_P(DevicesTest, CreateRefusesBadDevicesAfterOneDraw) {
    ScriptedRandom rnd;
    struct Case {
        const char* name;
        const char* kind;
    } cases[] = {{"", "network"}, {" \t ", "vm"}, {"sw1", "Network"}, {"sw1", "router"}, {"sw1", ""}};
    for (const auto& c : cases) {
        Device d = device(c.name, c.kind);
        // One source serves all the cases, so each case measures its own draws as a difference.
        int before = rnd.draws_;
        Error e = store_->CreateDevice(bg(), d);
        EXPECT_TRUE(Is(e, ErrInvalidArgument)) << c.name << "/" << c.kind;
        EXPECT_EQ(e.message(),
                  "store: invalid argument: device needs a name and a kind of network, vm, container or check_only");
        EXPECT_EQ(rnd.draws_ - before, 1);
        // A refused create leaves the caller's device without id or slug, although a suffix had
        // already been drawn.
        EXPECT_EQ(d.ID, 0);
        EXPECT_TRUE(d.Slug.empty());
    }
    Error broken = New("random source down");
    rnd.fail_ = broken;
    Device d = device("sw1");
    EXPECT_EQ(store_->CreateDevice(bg(), d), broken);
    // Covers the refused cases as well as the failed draw: none of them left a row.
    EXPECT_EQ(count("devices"), 0);
}

// Uniqueness is settled by the insert itself: a refused slug leads to another draw, up to ten
// attempts. All zero bytes give "aaaa", so pushing them again repeats the first device's slug.
TEST_P(DevicesTest, SlugClashesRetryWithFreshSuffixes) {
    ScriptedRandom rnd;
    rnd.push(1, {0, 0, 0});
    Device first = create(device("sw"));
    EXPECT_EQ(first.Slug, "sw-aaaa");

    // Two clashes, then a free slug; inside a caller's transaction too,
    // which must survive the refused inserts and commit.
    for (bool inTx : {false, true}) {
        // The first two draws repeat "sw-aaaa" and the third is free. The third differs per pass
        // because the first pass leaves its row behind: ff ff 00 ends in the bits 10000, which is
        // 16 or q, giving "777q", and ff ff ff gives "7777".
        rnd.push(2, {0, 0, 0});
        rnd.push(1, {0xff, 0xff, inTx ? uint8_t(0xff) : uint8_t(0x00)});
        Device d = device("sw");
        Error e;
        if (inTx) {
            // The second create shows that the transaction is still usable after two refused
            // inserts. On a database that aborts a transaction at the first error, it would fail
            // unless each attempt was undone on its own. Its suffix comes from the counter, as the
            // queue is empty by then.
            e = store_->WithTx(bg(), [&](Store& tx) -> Error {
                if (auto err = tx.CreateDevice(bg(), d)) return err;
                Device other = device("other");
                return tx.CreateDevice(bg(), other);
            });
        } else {
            e = store_->CreateDevice(bg(), d);
        }
        ASSERT_FALSE(e) << e.message();
        EXPECT_EQ(d.Slug, inTx ? "sw-7777" : "sw-777q");
        EXPECT_TRUE(store_->GetDeviceBySlug(bg(), d.Slug).ok());
    }
    // The first device, one from the pass without a transaction, and two from the pass with one.
    EXPECT_EQ(count("devices"), 4);

    // Ten clashes in a row give up, in a transaction or not.
    for (bool inTx : {false, true}) {
        // Exactly as many clashes as there are attempts. An eleventh draw would come from the
        // counter, find a free slug and let the create succeed, so the result and the draw count
        // both pin the limit.
        rnd.push(10, {0, 0, 0});
        int before = rnd.draws_;
        Device d = device("sw");
        Error e = inTx ? store_->WithTx(bg(), [&](Store& tx) { return tx.CreateDevice(bg(), d); })
                       : store_->CreateDevice(bg(), d);
        EXPECT_TRUE(Is(e, ErrConflict)) << e.message();
        EXPECT_EQ(e.message(), "store: conflict: no free slug for \"sw\"");
        EXPECT_EQ(rnd.draws_ - before, 10);
    }
    EXPECT_EQ(count("devices"), 4);
}

// One set of devices serves all the filters: two sites, several roles and kinds, and a retired and
// a purged device beside the live ones. Filters combine with "and", and the total must agree with
// the filter as well as the rows.
TEST_P(DevicesTest, ListFiltersSearchesAndPages) {
    auto mk = [&](const std::string& name, const std::string& site, const std::string& role, const std::string& kind,
                  const std::string& sysName = "") {
        Device d = device(name, kind);
        d.Site = site;
        d.Role = role;
        d.SysName = sysName;
        return create(d);
    };
    ScriptedRandom rnd;
    // The top five bits of 0x10 are 00010, which is c, and the rest are zero, so the slug has a
    // known suffix that the search by slug can rely on.
    rnd.push(1, {0x10, 0, 0});
    Device core = mk("Core switch", "hq", "core", "network");  // slug core-switch-caaa
    // The % here and the _ in the next name are wildcards in SQL LIKE. Were _ not escaped, the
    // search "b_" would also find this device, through the "bu" of "busy".
    Device pct = mk("Uplink 50% busy", "hq", "edge", "network");
    Device under = mk("db_1", "dc", "db", "vm", "DB-Host");
    Device vm = mk("app", "dc", "app", "vm");
    Device retired = mk("Core old", "hq", "core", "network");
    Device purged = mk("Core gone", "hq", "core", "network");
    // Also sets the device's management address, which the search for "DB8::5" finds.
    ASSERT_OK(store_->SetAddresses(bg(), vm.ID, {"2001:db8::50"}));
    retire(retired.ID, clk_->Now());
    retire(purged.ID, clk_->Now());
    purge(purged.ID, clk_->Now());

    struct Case {
        const char* what;
        DeviceFilter f;
        std::vector<std::string> want;
    } cases[] = {
        {"all live", {}, {"Core switch", "Uplink 50% busy", "app", "db_1"}},
        {"with retired", {.IncludeRetired = true}, {"Core old", "Core switch", "Uplink 50% busy", "app", "db_1"}},
        {"site", {.Site = "hq"}, {"Core switch", "Uplink 50% busy"}},
        {"role", {.Role = "core", .IncludeRetired = true}, {"Core old", "Core switch"}},
        {"kind", {.Kind = "vm"}, {"app", "db_1"}},
        {"site and kind", {.Site = "dc", .Kind = "network"}, {}},
        {"exact site only", {.Site = "HQ"}, {}},
        {"q in name, any case", {.Q = "CORE"}, {"Core switch"}},
        {"q in slug", {.Q = "switch-caa"}, {"Core switch"}},
        {"q percent is literal", {.Q = "50%"}, {"Uplink 50% busy"}},
        {"q underscore is literal", {.Q = "b_"}, {"db_1"}},
        {"q in sysName", {.Q = "db-h"}, {"db_1"}},
        {"q in management address", {.Q = "DB8::5"}, {"app"}},
        {"q and site", {.Site = "dc", .Q = "core"}, {}},
    };
    for (const auto& c : cases) {
        // Starts at a value that no count can have, so a total that was not filled in fails the
        // check.
        int64_t total = -1;
        auto got = names(c.f, {}, &total);
        std::vector<std::string> want = c.want;
        // Text order is the database's collation.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.what;
        EXPECT_EQ(total, static_cast<int64_t>(c.want.size())) << c.what;
    }
    // A purged device is never listed.
    EXPECT_EQ(names({.Q = "gone", .IncludeRetired = true}), std::vector<std::string>{});

    // Order: name, then id; pages bounded, with the total beside them.
    Device dup = mk("app", "dc", "app", "vm");
    int64_t total = 0;
    auto r = store_->ListDevices(bg(), {.Site = "dc"}, {.Offset = 0, .Limit = 2});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->Items.size(), 2u);
    EXPECT_EQ(r->Items[0].ID, vm.ID);
    EXPECT_EQ(r->Items[1].ID, dup.ID);
    EXPECT_EQ(r->Total, 3);
    EXPECT_EQ(names({.Site = "dc"}, {.Offset = 2, .Limit = 2}, &total), std::vector<std::string>{"db_1"});
    // A page past the end is empty but still carries the full total, which the next check reads.
    EXPECT_EQ(names({.Site = "dc"}, {.Offset = 10, .Limit = 2}, &total), std::vector<std::string>{});
    EXPECT_EQ(total, 3);
    // A negative offset reads from the start, and a limit of zero does not mean no rows: all three
    // devices come back.
    EXPECT_EQ(names({.Site = "dc"}, {.Offset = -5, .Limit = 0}).size(), 3u);
    (void)pct;
    (void)under;
    (void)core;
}

// Retired devices are still named, purged ones are not. Unknown slugs are left out without an
// error, a slug asked for twice gives one entry, and the result is sorted by slug.
TEST_P(DevicesTest, DeviceNamesListTheUnpurgedDevicesAskedForBySlug) {
    EXPECT_EQ(must(store_->DeviceNames(bg(), {})), std::vector<DeviceName>{});
    EXPECT_EQ(must(store_->DeviceNames(bg(), {"nobody"})), std::vector<DeviceName>{});
    // Names whose order differs by byte and by a server's collation (case,
    // punctuation), beside a retired and a purged device.
    std::vector<Device> ds;
    for (const char* name : {"b", "A", "a-c", "ab", "Z 9", "_x", "not asked"}) ds.push_back(create(device(name)));
    retire(ds[1].ID, clk_->Now());
    purge(ds[5].ID, clk_->Now());
    std::vector<std::string> asked{"nobody", "\xff"};  // and a text no slug can be
    std::vector<DeviceName> want;
    // Indexes 0 to 5 are asked for, but 5 is the purged device and is not expected back. Index 6
    // is stored yet not asked for, so a query that ignored the list would show.
    for (size_t i = 0; i < 6; i++) {
        asked.push_back(ds[i].Slug);
        if (i < 5) want.push_back({ds[i].Slug, ds[i].Name});
    }
    asked.push_back(ds[0].Slug);  // twice
    // Suffixes are random, so the expected order has to be worked out from the slugs. Strings
    // compare by byte here, and the store must return that order whatever the server's collation.
    std::sort(want.begin(), want.end(), [](const DeviceName& a, const DeviceName& b) { return a.Slug < b.Slug; });
    EXPECT_EQ(must(store_->DeviceNames(bg(), asked)), want);
}

// A page of the device list is read in the order of an index, with no
// filter and within a site, role or kind: nothing sorts every device.
TEST_P(DevicesTest, ListPagesAreReadInIndexOrder) {
    // Enough devices that a planner prefers the index to sorting them.
    std::vector<sqldb::Args> rows;
    // 7919 shares no factor with 3000, so the products modulo 3000 hit each number once: names are
    // unique but not in insertion order (row 1 is "dev 1919"). Every fiftieth row is retired, and
    // each filter used below still leaves more than 50 live rows.
    for (int i = 0; i < 3000; ++i)
        rows.push_back({fmt::format("d{:04d}-abcd", i), fmt::format("dev {:04d}", (i * 7919) % 3000),
                        i % 4 ? "network" : "vm", fmt::format("site-{}", i % 10), fmt::format("role-{}", i % 5),
                        i % 50 ? sqldb::Value() : sqldb::Value(clk_->Now()), clk_->Now(), true, "ok", "[]", "", "", "",
                        "", "", "", ""});
    ASSERT_OK(sqldb::BulkInsert(bg(), q(), "devices",
                                {"slug", "name", "kind", "site", "role", "retired_at", "created_at", "enabled",
                                 "poll_state", "warnings", "mgmt_ip", "profile", "external_id", "sys_name",
                                 "sys_object_id", "sys_descr", "hw_serial"},
                                rows)
                  .error());
    // Refreshes the planner's statistics, which would otherwise not reflect the rows just inserted
    // in bulk.
    ASSERT_TRUE(q().Exec(bg(), d() == Dialect::MySQL ? "ANALYZE TABLE devices" : "ANALYZE").ok());
    for (const DeviceFilter& f :
         {DeviceFilter{}, DeviceFilter{.Site = "site-3"}, DeviceFilter{.Role = "role-2"}, DeviceFilter{.Kind = "vm"}}) {
        sqldb::Args args;
        // Puts the filter's values into args. The limit and then the offset are appended after
        // them, since the placeholders are filled by position.
        std::string sql = devicePageSQL(f, args);
        args.emplace_back(int64_t{50});
        args.emplace_back(int64_t{0});
        // SQLite's plain EXPLAIN lists bytecode, so it needs the longer form to show which index
        // is used.
        auto plan = q().Query(bg(), (d() == Dialect::SQLite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + sql, args);
        ASSERT_TRUE(plan.ok()) << plan.error().message();
        std::string text;
        for (const auto& r : *plan) {
            // Plans come as rows of mixed cells whose layout depends on the database. Joining just
            // the text cells lets one search serve them all.
            for (size_t i = 0; i < r.size(); ++i)
                if (r[i].kind() == sqldb::Value::Kind::Text) text += r[i].AsText() + " ";
            text += "\n";
        }
        SCOPED_TRACE(f.Site + f.Role + f.Kind + "\n" + text);
        EXPECT_NE(text.find("idx_devices_"), std::string::npos);
        // Each database has its own word for a sort step: a temporary B-tree in SQLite, Sort in
        // PostgreSQL, filesort in MySQL. The search is case-sensitive, so "Sort" does not cover
        // "filesort".
        for (const char* sort : {"TEMP B-TREE", "Sort", "filesort"}) EXPECT_EQ(text.find(sort), std::string::npos);
        // And the page is the one the order asks for.
        auto page = must(store_->ListDevices(bg(), f, {.Offset = 0, .Limit = 50}));
        ASSERT_EQ(page.Items.size(), 50u);
        // The numbers in the names are padded to four digits, so text order is number order, and
        // unique names allow a strict comparison.
        for (size_t i = 1; i < page.Items.size(); ++i) EXPECT_LT(page.Items[i - 1].Name, page.Items[i].Name);
    }
}

TEST_P(DevicesTest, UpdateWritesOnlyTheEditableColumns) {
    Device d = create(device("sw1"));
    // Gives the columns that an update must leave alone values other than their defaults, so that
    // overwriting any of them would be seen. The device is retired too, and can still be edited.
    ASSERT_OK(store_->SetPollState(bg(), d.ID, "degraded", {"slow"}));
    ASSERT_OK(store_->TouchDevice(bg(), d.ID, clk_->Now()));
    retire(d.ID, clk_->Now());
    auto before = store_->GetDeviceByID(bg(), d.ID);
    ASSERT_TRUE(before.ok());

    Device u = *before;
    u.Name = "sw1 renamed";
    u.Kind = "vm";
    u.MgmtIP = "192.0.2.10";
    u.Profile = "linux";
    u.Site = "dc";
    u.Role = "host";
    u.Enabled = false;
    u.ExternalID = "ext-1";
    u.SysName = "sys";
    u.SysObjectID = "1.3.6.1.4.1.8072.3.2.10";
    u.SysDescr = "Linux";
    u.HWSerial = "SN1";
    u.SNMPPort = 0;
    // Not editable here: these stay as stored.
    u.Slug = "changed-aaaa";
    u.PollState = "ok";
    u.Warnings = StringList(std::vector<std::string>{});
    u.CreatedAt = Time::FromUnix(1);
    u.LastSeen.reset();
    u.RetiredAt.reset();
    ASSERT_OK(store_->UpdateDevice(bg(), u));
    // A port of 0 is replaced by the default on update as on create, and the caller's device is
    // corrected along with the row.
    EXPECT_EQ(u.SNMPPort, 161);  // the caller sees the stored port
    auto after = store_->GetDeviceByID(bg(), d.ID);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->Name, "sw1 renamed");
    EXPECT_EQ(after->Kind, "vm");
    EXPECT_EQ(after->MgmtIP, "192.0.2.10");
    EXPECT_EQ(after->Profile, "linux");
    EXPECT_EQ(after->Site, "dc");
    EXPECT_EQ(after->Role, "host");
    EXPECT_FALSE(after->Enabled);
    EXPECT_EQ(after->ExternalID, "ext-1");
    EXPECT_EQ(after->SysName, "sys");
    EXPECT_EQ(after->SysObjectID, "1.3.6.1.4.1.8072.3.2.10");
    EXPECT_EQ(after->SysDescr, "Linux");
    EXPECT_EQ(after->HWSerial, "SN1");
    EXPECT_EQ(after->SNMPPort, 161);
    EXPECT_EQ(after->Slug, before->Slug);
    EXPECT_EQ(after->PollState, "degraded");
    EXPECT_EQ(after->Warnings.get(), std::vector<std::string>{"slow"});
    EXPECT_EQ(after->CreatedAt, before->CreatedAt);
    EXPECT_EQ(after->LastSeen, before->LastSeen);
    EXPECT_EQ(after->RetiredAt, before->RetiredAt);

    // Writing the same values again is still a match, on every database.
    ASSERT_OK(store_->UpdateDevice(bg(), *after));

    // A credential id is written and cleared.
    auto credID = q().InsertID(bg(),
                               "INSERT INTO snmp_credentials (name, version, v3_user, v3_auth_proto, v3_priv_proto, "
                               "v3_context, key_version) VALUES ('c', 'v2c', '', '', '', '', 1)",
                               {}, "id");
    ASSERT_TRUE(credID.ok());
    Device withCred = *after;
    withCred.SNMPCredentialID = *credID;
    ASSERT_OK(store_->UpdateDevice(bg(), withCred));
    EXPECT_EQ(store_->GetDeviceByID(bg(), d.ID)->SNMPCredentialID, *credID);
    withCred.SNMPCredentialID.reset();
    ASSERT_OK(store_->UpdateDevice(bg(), withCred));
    EXPECT_FALSE(store_->GetDeviceByID(bg(), d.ID)->SNMPCredentialID);

    Device missing = *after;
    missing.ID = 9999;
    EXPECT_EQ(store_->UpdateDevice(bg(), missing), ErrNotFound);
    // The same rules as on create, but with another message. The last check of the test confirms
    // that the refused updates wrote nothing.
    for (auto [name, kind] : {std::pair{"", "vm"}, std::pair{"x", "VM"}}) {
        Device bad = *after;
        bad.Name = name;
        bad.Kind = kind;
        Error e = store_->UpdateDevice(bg(), bad);
        EXPECT_TRUE(Is(e, ErrInvalidArgument));
        EXPECT_EQ(e.message(), "store: invalid argument: device needs a name and a valid kind");
    }
    EXPECT_EQ(store_->GetDeviceByID(bg(), d.ID)->Name, "sw1 renamed");
}

// Only the named fields are checked and written. The device therefore carries an invalid name and
// kind without harm until one of them is named.
TEST_P(DevicesTest, UpdateDeviceFieldsWritesOnlyThoseNamed) {
    Device d = create(device("sw1"));
    Device u = d;
    u.Name = "";  // not named: neither checked nor written
    u.Kind = "VM";
    u.SysName = "other";
    u.Site = "ams";
    u.SNMPPort = 0;
    // Naming a field twice is accepted. The port's default applies here as well and is written
    // back to the caller's device.
    ASSERT_OK(store_->UpdateDeviceFields(bg(), u, {DeviceField::Site, DeviceField::SNMPPort, DeviceField::Site}));
    EXPECT_EQ(u.SNMPPort, 161);
    Device want = *store_->GetDeviceByID(bg(), d.ID);
    EXPECT_EQ(want.Name, "sw1");
    EXPECT_EQ(want.Kind, "network");
    EXPECT_EQ(want.SysName, "");
    EXPECT_EQ(want.Site, "ams");
    EXPECT_EQ(want.SNMPPort, 161);

    struct {
        std::vector<DeviceField> fields;
        Error want;
    } refused[] = {
        {{DeviceField::Site, DeviceField::Name}, ErrInvalidArgument},
        {{DeviceField::Kind}, ErrInvalidArgument},
        {{}, ErrInvalidArgument},
    };
    for (const auto& c : refused) EXPECT_TRUE(Is(store_->UpdateDeviceFields(bg(), u, c.fields), c.want));
    u.ID = 9999;
    EXPECT_EQ(store_->UpdateDeviceFields(bg(), u, {DeviceField::Site}), ErrNotFound);
    // The whole row is compared, so a refused call that had written part of its fields would show.
    EXPECT_EQ(*store_->GetDeviceByID(bg(), d.ID), want);
}

// Read-modify-write under LockDevice from several threads and several
// sets of connections (as separate processes would): a counter kept in a
// column loses no increment.
TEST_P(DevicesTest, LockDeviceSerialisesWritersOfOneDevice) {
    Device d = create(device("sw1"));
    // The site column is free text, so it can hold the counter as a decimal number.
    d.Site = "0";
    ASSERT_OK(store_->UpdateDeviceFields(bg(), d, {DeviceField::Site}));
    // A row lock lasts only as long as its transaction, so asking for one outside a transaction is
    // refused.
    EXPECT_TRUE(Is(store_->LockDevice(bg(), d.ID).error(), ErrInvalidArgument));
    EXPECT_EQ(store_->WithTx(bg(), [](Store& tx) { return tx.LockDevice(bg(), 9999).error(); }), ErrNotFound);

    constexpr int kThreads = 4, kRounds = 20;
    // Three stores on one database, each with its own connections. Four threads pick theirs by
    // index modulo three, so threads 0 and 3 share one: writers meet both within a store and
    // across stores.
    std::vector<std::shared_ptr<Store>> stores{store_};
    for (int i = 1; i < 3; i++) {
        auto s = Open(bg(), fresh_->driver(), fresh_->dsn(), nullptr, clk_);
        ASSERT_TRUE(s.ok()) << s.error().message();
        stores.push_back(*s);
    }
    std::vector<Thread> ths;
    for (int t = 0; t < kThreads; t++)
        ths.emplace_back("writer", [&, t] {
            for (int r = 0; r < kRounds; r++) {
                Error e = stores[t % stores.size()]->WithTx(bg(), [&](Store& tx) -> Error {
                    // The read must happen under the lock. If two writers both read 5 without it,
                    // both would write 6 and one increment would be lost.
                    auto cur = tx.LockDevice(bg(), d.ID);
                    if (!cur) return cur.error();
                    cur->Site = std::to_string(std::stoi(cur->Site) + 1);
                    return tx.UpdateDeviceFields(bg(), *cur, {DeviceField::Site});
                });
                // A failed round is reported from the thread and the loop goes on, so the other
                // writers still finish and can be joined.
                if (e) ADD_FAILURE() << e.message();
            }
        });
    for (auto& t : ths) t.Join();
    // Four threads of 20 rounds each make 80; a lost increment leaves a smaller number.
    EXPECT_EQ(store_->GetDeviceByID(bg(), d.ID)->Site, std::to_string(kThreads * kRounds));
    // Starts at 1 because the first entry is the fixture's own store, which this test did not
    // open.
    for (size_t i = 1; i < stores.size(); i++) (void)stores[i]->Close();
}

TEST_P(DevicesTest, PollStateAndLastSeen) {
    Device d = create(device("sw1"));
    ASSERT_OK(store_->SetPollState(bg(), d.ID, "backoff", {"timeout", "<b>&"}));
    auto got = store_->GetDeviceByID(bg(), d.ID);
    EXPECT_EQ(got->PollState, "backoff");
    EXPECT_EQ(got->Warnings.get(), (std::vector<std::string>{"timeout", "<b>&"}));
    auto raw = strings("SELECT warnings FROM devices");
    EXPECT_EQ(raw, std::vector<std::string>{R"(["timeout","\u003cb\u003e\u0026"])"});
    ASSERT_OK(store_->SetPollState(bg(), d.ID, "ok", {}));
    // No warnings are stored as an empty array, not as NULL or empty text.
    EXPECT_EQ(strings("SELECT warnings FROM devices"), std::vector<std::string>{"[]"});
    // The same state again still matches the row.
    ASSERT_OK(store_->SetPollState(bg(), d.ID, "ok", {}));

    for (const char* bad : {"OK", "down", ""}) {
        Error e = store_->SetPollState(bg(), d.ID, bad, {});
        EXPECT_TRUE(Is(e, ErrInvalidArgument));
        EXPECT_EQ(e.message(), fmt::format("store: invalid argument: poll state \"{}\"", bad));
    }
    EXPECT_EQ(store_->SetPollState(bg(), 9999, "ok", {}), ErrNotFound);

    // Five seconds after the clock's time, with a monotonic reading attached. Only the wall time
    // is stored, so the value read back is compared with the UTC form.
    Time seen = Time::WithMono(clk_->Now().UnixNano() + 5000000000, 77);
    ASSERT_OK(store_->TouchDevice(bg(), d.ID, seen));
    // Writing the same time again changes nothing in the row but must still count as found. A
    // check based on changed rows would report a missing device here.
    ASSERT_OK(store_->TouchDevice(bg(), d.ID, seen));
    got = store_->GetDeviceByID(bg(), d.ID);
    ASSERT_TRUE(got->LastSeen);
    EXPECT_EQ(*got->LastSeen, seen.UTC());
    EXPECT_EQ(store_->TouchDevice(bg(), 9999, seen), ErrNotFound);
}

// SetAddresses replaces the whole list and keeps the device's management address equal to the
// preferred entry. The two must change together, which is why each step below checks both.
TEST_P(DevicesTest, AddressesKeepTheManagementAddress) {
    Device d = create(device("sw1"));
    auto list = [&](int64_t id) {
        auto r = store_->ListAddresses(bg(), id);
        EXPECT_TRUE(r.ok()) << r.error().message();
        std::vector<std::tuple<std::string, int64_t, bool>> out;
        if (r.ok())
            for (const auto& a : *r) {
                EXPECT_EQ(a.DeviceID, id);
                out.emplace_back(a.Addr, a.Family, a.Preferred);
            }
        return out;
    };
    using Rows = std::vector<std::tuple<std::string, int64_t, bool>>;
    ASSERT_OK(store_->SetAddresses(bg(), d.ID, {"10.0.0.1", " ::ffff:10.0.0.1", "2001:DB8::1", "fe80::1%eth0"}));
    // The preferred address comes first when the list is read, whatever its place in the input:
    // the IPv4 address given first ends up last.
    EXPECT_EQ(list(d.ID), (Rows{{"2001:db8::1", 6, true}, {"fe80::1", 6, false}, {"10.0.0.1", 4, false}}));
    EXPECT_EQ(store_->GetDeviceByID(bg(), d.ID)->MgmtIP, "2001:db8::1");
    // The same list again is a match, not a miss.
    ASSERT_OK(store_->SetAddresses(bg(), d.ID, {"2001:db8::1", "fe80::1", "10.0.0.1"}));

    // One bad entry refuses the whole list and changes nothing.
    Error e = store_->SetAddresses(bg(), d.ID, {"192.0.2.7", "router1"});
    EXPECT_TRUE(Is(e, ErrInvalidArgument));
    EXPECT_EQ(e.message(), "store: invalid argument: address \"router1\"");
    EXPECT_EQ(list(d.ID).size(), 3u);
    EXPECT_EQ(store_->GetDeviceByID(bg(), d.ID)->MgmtIP, "2001:db8::1");

    ASSERT_OK(store_->SetAddresses(bg(), d.ID, {"192.0.2.7", "192.0.2.1"}));
    EXPECT_EQ(list(d.ID), (Rows{{"192.0.2.7", 4, true}, {"192.0.2.1", 4, false}}));
    EXPECT_EQ(store_->GetDeviceByID(bg(), d.ID)->MgmtIP, "192.0.2.7");

    // An empty list is valid: it removes the rows and clears the management address.
    ASSERT_OK(store_->SetAddresses(bg(), d.ID, {}));
    EXPECT_EQ(list(d.ID), Rows{});
    EXPECT_EQ(store_->GetDeviceByID(bg(), d.ID)->MgmtIP, "");

    EXPECT_EQ(store_->SetAddresses(bg(), 9999, {"192.0.2.1"}), ErrNotFound);
    EXPECT_EQ(count("device_addresses"), 0);
    // Listing the addresses of an unknown device gives an empty list, not an error, unlike setting
    // them.
    EXPECT_EQ(list(9999), Rows{});

    // Inside a caller's transaction that fails, nothing stays.
    e = store_->WithTx(bg(), [&](Store& tx) -> Error {
        if (auto err = tx.SetAddresses(bg(), d.ID, {"192.0.2.1"})) return err;
        return New("later step failed");
    });
    EXPECT_EQ(e.message(), "later step failed");
    EXPECT_EQ(count("device_addresses"), 0);
}

// Addresses that older programs stored and the API now refuses (no single
// agent answers there) are kept and warned on, each in the device's
// warnings beside the others; a warning goes once its address does.
TEST_P(DevicesTest, StoredAddressesNoAgentAnswersAtAreWarnedOn) {
    Device zero = create(device("zero")), multi = create(device("multi")), fine = create(device("fine")),
           gone = create(device("gone"));
    // Written directly, so that no address warning is raised yet and the device holds only a
    // warning of another kind, which must survive.
    exec("UPDATE devices SET mgmt_ip = '0.0.0.0', warnings = ? WHERE id = ?",
         {"[\"counter_32bit_fast_link\"]", zero.ID});
    exec("INSERT INTO device_addresses (device_id, addr, family, preferred) VALUES (?, '0.0.0.0', 4, ?)",
         {zero.ID, true});
    ASSERT_OK(store_->SetAddresses(bg(), multi.ID, {"192.0.2.5", "ff02::1", "::ffff:255.255.255.255"}));
    ASSERT_OK(store_->SetAddresses(bg(), fine.ID, {"192.0.2.6"}));
    // Has an address that would be warned on, but the device is purged, so the scan must pass it
    // over.
    exec("UPDATE devices SET mgmt_ip = '224.0.0.1' WHERE id = ?", {gone.ID});
    purge(gone.ID, clk_->Now());
    auto warnings = [&](int64_t id) { return store_->GetDeviceByID(bg(), id)->Warnings.get(); };
    using W = std::vector<std::string>;
    // SetAddresses warns as it writes.
    EXPECT_EQ(warnings(multi.ID), (W{"address_unusable:ff02::1", "address_unusable:255.255.255.255"}));

    auto bad = store_->MarkUnusableAddresses(bg());
    ASSERT_TRUE(bad.ok()) << bad.error().message();
    std::vector<std::string> got;
    // Cuts the dash and the four random suffix characters, so "multi-ab2c" becomes "multi" and the
    // text can be compared.
    for (const auto& u : *bad) got.push_back(u.Slug.substr(0, u.Slug.size() - 5) + " " + u.Addr + ": " + u.Why);
    // Sorted by slug and then address. The address of "zero" is stored both on the device and in
    // the address table but is reported once.
    EXPECT_EQ(got, (W{"multi 255.255.255.255: the broadcast address", "multi ff02::1: a multicast address",
                      "zero 0.0.0.0: the unspecified address"}));
    // The new warning is added after the one already there.
    EXPECT_EQ(warnings(zero.ID), (W{"counter_32bit_fast_link", "address_unusable:0.0.0.0"}));
    EXPECT_EQ(warnings(fine.ID), W{});
    EXPECT_EQ(warnings(gone.ID), W{});
    // Again: nothing changes.
    ASSERT_TRUE(store_->MarkUnusableAddresses(bg()).ok());
    EXPECT_EQ(warnings(zero.ID), (W{"counter_32bit_fast_link", "address_unusable:0.0.0.0"}));

    // New addresses take the old warnings away, the others stay.
    ASSERT_OK(store_->SetAddresses(bg(), zero.ID, {"192.0.2.9"}));
    EXPECT_EQ(warnings(zero.ID), W{"counter_32bit_fast_link"});
    // Changes the addresses without the store knowing, so the old warnings stay until the next
    // scan, which has to remove them as well as add new ones.
    exec("DELETE FROM device_addresses WHERE device_id = ?", {multi.ID});
    exec("UPDATE devices SET mgmt_ip = '192.0.2.5' WHERE id = ?", {multi.ID});
    bad = store_->MarkUnusableAddresses(bg());
    ASSERT_TRUE(bad.ok());
    EXPECT_TRUE(bad->empty());
    EXPECT_EQ(warnings(multi.ID), W{});
}

// A device matches by its management address, by any row of its address list or by its system
// name, provided it is retired and not purged. The live and the purged device share the searched
// values, so only their state keeps them out.
TEST_P(DevicesTest, RetiredDevicesFoundByAddressOrSysName) {
    auto mk = [&](const std::string& name, const std::string& sysName, const std::string& mgmt) {
        Device d = device(name);
        d.SysName = sysName;
        d.MgmtIP = mgmt;
        return create(d);
    };
    Device byMgmt = mk("a", "", "192.0.2.1");
    Device byRow = mk("b", "", "");
    Device bySys = mk("c", "edge-1", "");
    Device bySysToo = mk("c2", "edge-1", "");
    Device live = mk("live", "edge-1", "192.0.2.1");
    Device purged = mk("gone", "edge-1", "192.0.2.1");
    // Its system name contains "edge-1", so a search by substring would wrongly return it.
    Device substring = mk("d", "edge-10", "");
    ASSERT_OK(store_->SetAddresses(bg(), byRow.ID, {"2001:db8::7", "198.51.100.7"}));
    Time t0 = clk_->Now();
    retire(byMgmt.ID, t0);
    retire(byRow.ID, t0.Add(kHour));
    // These two are retired at the same moment, so only the id can order them.
    retire(bySys.ID, t0.Add(2 * kHour));
    retire(bySysToo.ID, t0.Add(2 * kHour));
    retire(purged.ID, t0.Add(3 * kHour));
    purge(purged.ID, t0.Add(3 * kHour));
    retire(substring.ID, t0);

    auto find = [&](std::vector<std::string> addrs, std::string sys) {
        return slugs(store_->FindRetiredByAddrOrSysName(bg(), std::move(addrs), std::move(sys)));
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(find({"::ffff:192.0.2.1"}, ""), V{byMgmt.Slug});
    EXPECT_EQ(find({"2001:0db8::0:7%eth0"}, ""), V{byRow.Slug});
    // An entry that is not an address is skipped and the rest are still searched, whereas
    // SetAddresses refuses the whole list.
    EXPECT_EQ(find({"198.51.100.7", "not an address"}, ""), V{byRow.Slug});
    // Case-insensitive but exact; newest retirement first, then higher id.
    EXPECT_EQ(find({}, " EDGE-1 "), (V{bySysToo.Slug, bySys.Slug}));
    EXPECT_EQ(find({"192.0.2.1", "2001:db8::7"}, "Edge-1"), (V{bySysToo.Slug, bySys.Slug, byRow.Slug, byMgmt.Slug}));
    // Blank input must match nothing. Some of the retired devices have an empty system name or
    // management address, so comparing blanks with the columns would return them.
    EXPECT_EQ(find({"router1", ""}, "  "), V{});
    EXPECT_EQ(find({}, ""), V{});
    EXPECT_EQ(find({"203.0.113.1"}, "nothing"), V{});
    (void)live;
}

// Lists that come from a request are read a chunk per statement: one
// statement with a parameter per item (twice per address) was more than
// any of the dialects takes.
TEST_P(DevicesTest, LongListsStayWithinStatementLimits) {
    std::vector<std::string> addrs;
    for (int k = 0; k < 40000; k++) addrs.push_back(fmt::format("10.{}.{}.{}", k / 65536, (k / 256) % 256, k % 256));
    Device byMgmt = device("by-mgmt");
    // One device matches the last address, one an address in the middle and one by system name.
    // The matches come from different places in the list, yet must end up in a single order,
    // newest retirement first.
    byMgmt.MgmtIP = addrs.back();
    byMgmt = create(byMgmt);
    Device byRow = create(device("by-row"));
    ASSERT_OK(store_->SetAddresses(bg(), byRow.ID, {addrs[20000]}));
    Device bySys = device("by-sys");
    bySys.SysName = "edge-9";
    bySys = create(bySys);
    Time t0 = clk_->Now();
    retire(byMgmt.ID, t0);
    retire(byRow.ID, t0.Add(kHour));
    retire(bySys.ID, t0.Add(2 * kHour));
    EXPECT_EQ(slugs(store_->FindRetiredByAddrOrSysName(bg(), addrs, "EDGE-9")),
              (std::vector<std::string>{bySys.Slug, byRow.Slug, byMgmt.Slug}));

    std::vector<int64_t> ids;
    // 70,000 ids are more than a 16-bit parameter count can express (65,535). None of them belongs
    // to a device, so the parents are refused as unknown.
    for (int64_t k = 0; k < 70000; k++) ids.push_back(1000000 + k);
    Error e = store_->SetParents(bg(), byRow.ID, "network", ids);
    EXPECT_TRUE(Is(e, ErrNotFound)) << e.message();
    EXPECT_EQ(e.message(), "store: not found: unknown parent device");
    // One real device at the very end of the list. It has no interfaces, and such a device is left
    // out of the result, not listed with a zero.
    ids.push_back(byMgmt.ID);
    auto counts = store_->InterfaceCounts(bg(), ids);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_TRUE(counts->empty());
}

// Reattaching clears the device's retirement and that of the interfaces carrying the same
// retirement time. An interface retired earlier went for its own reasons and stays retired.
TEST_P(DevicesTest, ReattachBringsBackTheInterfacesRetiredWithTheDevice) {
    Device d = create(device("sw1"));
    Time earlier = clk_->Now().Add(kMinute);
    Time t = clk_->Now().Add(kHour);
    // The id doubles as the interface name, and an empty retirement time is stored as NULL, which
    // means live.
    auto iface = [&](const std::string& id, std::optional<Time> retired) {
        exec(
            "INSERT INTO interfaces (id, device_id, ifindex, ifname, ifdescr, ifalias, ifphysaddr, ifspeed, "
            "ifhighspeed, iftype, admin_status, oper_status, has_hc_counters, excluded, unreliable, "
            "counter_discontinuity, retired_at, first_seen, last_discovered) VALUES (?, ?, 1, ?, '', '', '', 0, 0, 6, "
            "1, 1, ?, ?, ?, 0, ?, ?, ?)",
            {id, d.ID, id, true, false, false, retired, clk_->Now(), clk_->Now()});
    };
    iface("01j00000000000000000000001", t);
    iface("01j00000000000000000000002", earlier);
    iface("01j00000000000000000000003", std::nullopt);

    EXPECT_TRUE(Is(store_->Reattach(bg(), d.ID).error(), ErrConflict));
    EXPECT_EQ(store_->Reattach(bg(), d.ID).error().message(),
              "store: conflict: only a retired, unpurged device can be reattached");
    EXPECT_EQ(store_->Reattach(bg(), 9999).error(), ErrNotFound);

    // Must be exactly the time given to the first interface, since equality of the two times ties
    // them together.
    retire(d.ID, t);
    // Addresses can be set on a retired device, and reattaching keeps them.
    ASSERT_OK(store_->SetAddresses(bg(), d.ID, {"192.0.2.1"}));
    auto back = store_->Reattach(bg(), d.ID);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->ID, d.ID);
    EXPECT_FALSE(back->RetiredAt);
    EXPECT_EQ(back->MgmtIP, "192.0.2.1");
    EXPECT_EQ(strings("SELECT id FROM interfaces WHERE retired_at IS NULL"),
              (std::vector<std::string>{"01j00000000000000000000001", "01j00000000000000000000003"}));
    EXPECT_EQ(count("device_addresses"), 1);
    // Live again: a second reattach is a conflict.
    EXPECT_TRUE(Is(store_->Reattach(bg(), d.ID).error(), ErrConflict));

    // Retired again but now purged as well, which rules out a reattach even though the retirement
    // alone would allow it.
    retire(d.ID, t);
    purge(d.ID, t);
    EXPECT_TRUE(Is(store_->Reattach(bg(), d.ID).error(), ErrConflict));
}

// The poller's write: one statement that never replaces "maintenance" and
// leaves the warnings that discovery wrote.
TEST_P(DevicesTest, PollStateUnlessMaintenance) {
    Device d = create(device("sw1"));
    ASSERT_OK(store_->SetPollState(bg(), d.ID, "ok", {"profile_missing"}));
    // The result tells whether the row was changed, so the caller can tell a real transition from
    // a repeat. Warnings are not a parameter and stay as they are.
    auto w = store_->SetPollStateUnlessMaintenance(bg(), d.ID, "degraded");
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_TRUE(*w);
    auto got = store_->GetDeviceByID(bg(), d.ID);
    EXPECT_EQ(got->PollState, "degraded");
    EXPECT_EQ(got->Warnings.get(), std::vector<std::string>{"profile_missing"});
    w = store_->SetPollStateUnlessMaintenance(bg(), d.ID, "degraded");
    ASSERT_TRUE(w.ok());
    EXPECT_FALSE(*w);

    // The general setter may both enter and leave maintenance; only the guarded call respects it.
    ASSERT_OK(store_->SetPollState(bg(), d.ID, "maintenance", {"by hand"}));
    w = store_->SetPollStateUnlessMaintenance(bg(), d.ID, "ok");
    ASSERT_TRUE(w.ok());
    // Blocked by maintenance is a plain false, not an error. A missing device gives an error
    // instead, so the two cases cannot be confused.
    EXPECT_FALSE(*w);
    got = store_->GetDeviceByID(bg(), d.ID);
    EXPECT_EQ(got->PollState, "maintenance");
    EXPECT_EQ(got->Warnings.get(), std::vector<std::string>{"by hand"});

    EXPECT_TRUE(Is(store_->SetPollStateUnlessMaintenance(bg(), 9999, "ok").error(), ErrNotFound));
    // The state is checked even while the device is in maintenance, when nothing would have been
    // written anyway.
    EXPECT_TRUE(Is(store_->SetPollStateUnlessMaintenance(bg(), d.ID, "down").error(), ErrInvalidArgument));
}

// Tests written with TEST_P run only once they are instantiated, so this line is what makes the
// fixture's tests run.
ORVO_STORE_ALL_DIALECTS(DevicesTest);

}  // namespace
}  // namespace orvo::store
