/*
 * Checks a whole apply against the store, from discovered interfaces and tables to stored rows,
 * audit entries, reviews, warnings and the discovery record. A typical case applies a first
 * collection as its baseline, applies a changed one and compares what moved. port(i, n) gives
 * ifIndex i the name, description and address of port n, so an identity can be moved to another
 * index. apply also updates the device object it is given, and ids maps an ifIndex to the stored
 * interface ID.
 */
#include <gtest/gtest.h>

#include "discovery/env_test.h"
#include "store/sql_store.h"
#include "store/store.h"

namespace orvo::discovery {
namespace {

using namespace testing;

// The text with the device's slug in place of SLUG.
std::string slugged(const store::Device& dev, std::string text) {
    for (size_t at; (at = text.find("SLUG")) != std::string::npos;) text.replace(at, 4, dev.Slug);
    return text;
}

class ApplyTest : public StoreEnv {};

TEST_P(ApplyTest, FirstRunThenUnchangedRerun) {
    auto dev = device();
    auto res = collection({port(1, 1), port(2, 2), port(3, 3)}, "SER1");
    auto rep = must(apply(dev, res));
    EXPECT_EQ(rep.New, 3);
    EXPECT_EQ(rep.Matched, 0);
    EXPECT_EQ(rep.Profile, "generic");
    EXPECT_FALSE(rep.Partial);
    EXPECT_TRUE(rep.Reviews.empty());
    EXPECT_EQ(dev.SysName, "sw1");
    EXPECT_EQ(dev.HWSerial, "SER1");  // first serial: stored silently
    EXPECT_EQ(dev.Profile, "generic");
    auto first = ids(dev.ID);
    ASSERT_EQ(first.size(), 3u);
    auto acts = auditActions();
    // One entry per interface, then one for the device's profile moving from empty to generic; the
    // serial adds none.
    EXPECT_EQ(acts, (std::vector<std::string>{"interface.new", "interface.new", "interface.new", "device.profile"}));
    auto a = audit();
    EXPECT_EQ(a[0].Before, "null");
    EXPECT_EQ(
        a[0].After,
        slugged(
            dev,
            R"({"device":"SLUG","ifdescr":"GigabitEthernet1","ifindex":1,"ifname":"gi1","mac":"00:1a:2b:00:00:01"})"));
    EXPECT_EQ(a[0].Object, first[1]);
    EXPECT_EQ(a[3].Before, R"({"profile":""})");
    EXPECT_EQ(a[3].After, R"({"profile":"generic"})");

    auto last = must(store_->LastDiscovery(bg(), dev.ID));
    // Tables appear by name in byte order, and the serial table counts 0 rows here even though a
    // serial was given.
    EXPECT_EQ(last.TablesJSON,
              R"({"entPhysicalSerialNum":{"status":"ok","rows":0},"interfaces":{"status":"ok","rows":3}})");
    EXPECT_FALSE(last.Partial);

    // Nothing changed: every identity stays, nothing is audited or reviewed.
    rep = must(apply(dev, res));
    EXPECT_EQ(rep.Matched, 3);
    EXPECT_EQ(rep.New + rep.Split + rep.Retired + rep.Unretired, 0);
    EXPECT_EQ(ids(dev.ID), first);
    // Still the four entries of the first run: a match whose keys did not change is not audited.
    EXPECT_EQ(audit().size(), 4u);
    EXPECT_TRUE(reviews().empty());
}

TEST_P(ApplyTest, RenumberRetireAndBringBack) {
    auto dev = device();
    must(apply(dev, collection({port(1, 1), port(2, 2), port(3, 3)})));
    auto first = ids(dev.ID);
    size_t before = audit().size();

    // After a reboot the ports come back renumbered, and gi3 is gone.
    auto rep = must(apply(dev, collection({port(11, 1), port(12, 2)})));
    EXPECT_EQ(rep.Matched, 2);
    EXPECT_EQ(rep.Retired, 1);
    auto now = ids(dev.ID);
    EXPECT_EQ(now[11], first[1]);
    EXPECT_EQ(now[12], first[2]);
    auto a = audit();
    // One retirement and two matches whose ifIndex moved, 1 to 11 and 2 to 12; the retirement
    // comes first because it is written before the identity decisions.
    ASSERT_EQ(a.size(), before + 3);
    EXPECT_EQ(a[before].Action, "interface.retired");
    EXPECT_EQ(a[before].Object, first[3]);
    // A retirement has no after value, which reads back as empty text.
    EXPECT_EQ(a[before].After, "");
    EXPECT_EQ(a[before + 1].Action, "interface.matched");
    EXPECT_EQ(a[before + 1].Object, first[1]);
    EXPECT_EQ(
        a[before + 1].Before,
        slugged(
            dev,
            R"({"device":"SLUG","ifdescr":"GigabitEthernet1","ifindex":1,"ifname":"gi1","mac":"00:1a:2b:00:00:01"})"));
    EXPECT_EQ(
        a[before + 1].After,
        slugged(
            dev,
            R"({"device":"SLUG","ifdescr":"GigabitEthernet1","ifindex":11,"ifname":"gi1","mac":"00:1a:2b:00:00:01"})"));

    // The line card returns: gi3 continues its old identity.
    rep = must(apply(dev, collection({port(11, 1), port(12, 2), port(13, 3)})));
    EXPECT_EQ(rep.Unretired, 1);
    EXPECT_EQ(ids(dev.ID)[13], first[3]);
    EXPECT_EQ(audit().back().Action, "interface.unretired");
    // Three rows in all: gi3 got its old row back rather than a fourth one.
    EXPECT_EQ(ifaces(dev.ID, true).size(), 3u);
}

// Takes one ambiguous match through two applies: the first splits off a fresh identity and opens a
// review, the second must settle on that fresh identity.
TEST_P(ApplyTest, AmbiguousGroupOpensOneReviewAndHoldsItsCandidates) {
    auto dev = device();
    // Two stored ports that look alike.
    auto twin = port(2, 1);
    twin.Descr = "GigabitEthernet1";
    must(apply(dev, collection({port(1, 1), twin})));
    auto first = ifaces(dev.ID);
    ASSERT_EQ(first.size(), 2u);

    // One port of that name comes back on another index: which one is it?
    auto res = collection({port(5, 1)});
    auto rep = must(apply(dev, res));
    // Split rather than matched or new: both stored ports fit, so neither is chosen and neither is
    // retired.
    EXPECT_EQ(rep.Split, 1);
    EXPECT_EQ(rep.Retired, 0);
    ASSERT_EQ(rep.Reviews.size(), 1u);
    auto rv = reviews();
    ASSERT_EQ(rv.size(), 1u);
    EXPECT_EQ(rv[0].Kind, "ambiguous_match");
    EXPECT_EQ(rv[0].DeviceID, dev.ID);
    auto now = ifaces(dev.ID);
    ASSERT_EQ(now.size(), 3u);  // the candidates stay as they were, the new one has a row
    std::string fresh;
    for (const auto& i : now)
        if (i.IfIndex == 5) fresh = i.ID;
    // Builds a candidate's JSON from the stored row, its keys in the order reviewCandidates writes
    // them.
    auto cand = [](const store::Interface& i) {
        return fmt::format(R"({{"id":"{}","ifdescr":"{}","ifindex":{},"ifname":"{}","mac":"{}","retired":false}})",
                           i.ID, i.IfDescr, i.IfIndex, i.IfName, i.IfPhysAddr);
    };
    // The candidates keep the order of the stored list, while the key in the evidence is sorted by
    // ID, hence the separate keyIDs.
    EXPECT_EQ(rv[0].Candidates, "[" + cand(first[0]) + "," + cand(first[1]) + "]");
    std::vector<std::string> keyIDs{first[0].ID, first[1].ID};
    std::sort(keyIDs.begin(), keyIDs.end());
    EXPECT_EQ(
        rv[0].Evidence,
        slugged(dev,
                fmt::format(
                    R"({{"found":[{{"device":"SLUG","ifdescr":"GigabitEthernet1","ifindex":5,"ifname":"gi1",)"
                    R"("mac":"00:1a:2b:00:00:01","new_id":"{}"}}],"key":"{},{}","reasons":["multiple_candidates"]}})",
                    fresh, keyIDs[0], keyIDs[1])));
    // The split is the last entry, and its review_group 0 is the group's position in this apply,
    // not the review's ID.
    auto split = audit().back();
    EXPECT_EQ(split.Action, "interface.split");
    EXPECT_EQ(
        split.After,
        slugged(dev,
                fmt::format(
                    R"({{"candidates":["{}","{}"],"device":"SLUG","ifdescr":"GigabitEthernet1","ifindex":5,)"
                    R"("ifname":"gi1","mac":"00:1a:2b:00:00:01","reasons":["multiple_candidates"],"review_group":0}})",
                    first[0].ID, first[1].ID)));

    // While the review is open the candidates are held: the port continues
    // its fresh row and no second review opens.
    rep = must(apply(dev, res));
    // With both old rows held, only the row at ifIndex 5 is left to match, and its keys are
    // unchanged.
    EXPECT_EQ(rep.Matched, 1);
    EXPECT_EQ(rep.Split + rep.Retired, 0);
    EXPECT_TRUE(rep.Reviews.empty());
    EXPECT_EQ(reviews().size(), 1u);
    EXPECT_EQ(ifaces(dev.ID).size(), 3u);
}

// Seeds the reviews by hand, so that holding is tested apart from the apply that would normally
// open them.
TEST_P(ApplyTest, SameCandidatesUnderReviewOpenNothing) {
    auto dev = device();
    auto twin = port(2, 1);
    twin.Descr = "GigabitEthernet1";
    must(apply(dev, collection({port(1, 1), twin})));
    auto first = ifaces(dev.ID);
    // A review of these candidates is open already but its text is from
    // before: the group of this apply opens nothing new...
    std::string key = fmt::format(R"([{{"id":"{}"}},{{"id":"{}"}}])", first[1].ID, first[0].ID);
    // The candidates above are in reverse order and carry nothing but an id: holding needs the ids
    // alone, and the key sorts them.
    auto held = must(store_->CreateIdentityReview(bg(), dev.ID, "ambiguous_match", key, "{}"));
    // ...and a review whose candidates do not decode holds nothing.
    must(store_->CreateIdentityReview(bg(), dev.ID, "ambiguous_match", R"({"id":1})", "{}"));
    auto rep = must(apply(dev, collection({port(5, 1)})));
    // Held candidates are out of both pools: the port is simply new.
    EXPECT_EQ(rep.New, 1);
    // Zero here shows that a held interface missing from the walk is not retired either.
    EXPECT_EQ(rep.Retired, 0);
    EXPECT_TRUE(rep.Reviews.empty());
    EXPECT_EQ(reviews().size(), 2u);
    EXPECT_EQ(reviews()[0].ID, held.ID);
}

// A changed chassis serial is accepted only when the interfaces matched cleanly; otherwise the old
// serial stays stored, and the difference is still there for the next apply.
TEST_P(ApplyTest, HardwareReplacement) {
    struct Case {
        std::string name;
        std::vector<Iface> next;
        bool partial;
        bool review;
    };
    std::vector<Case> cases = {
        {"clean match: review, serial stored", {port(1, 1), port(2, 2)}, false, true},
        {"with a retirement: wait", {port(1, 1)}, false, false},
        {"every interface new: wait", {port(7, 7)}, false, false},
        {"partial interface walk: wait", {port(1, 1), port(2, 2)}, true, false},
    };
    for (const auto& c : cases) {
        // The first ten letters differ between the cases, so each one works on its own device.
        auto dev = device(c.name.substr(0, 10));
        must(apply(dev, collection({port(1, 1), port(2, 2)}, "OLD")));
        auto res = collection(c.next, "NEW");
        if (c.partial) {
            res.IfacePartial = true;
            // Tables[0] is the interfaces table; the flag and its status are set together, as
            // walkInterfaces does.
            res.Tables[0].Status = "partial";
            res.Tables[0].Detail = "more than 2 rows";
        }
        // The store is shared by all cases, so reviews are counted from here.
        size_t before = reviews().size();
        auto rep = must(apply(dev, res));
        EXPECT_EQ(rep.HardwareReplaced, c.review) << c.name;
        EXPECT_EQ(dev.HWSerial, c.review ? "NEW" : "OLD") << c.name;
        EXPECT_EQ(must(store_->GetDeviceByID(bg(), dev.ID)).HWSerial, dev.HWSerial) << c.name;
        EXPECT_EQ(reviews().size(), before + (c.review ? 1 : 0)) << c.name;
        if (!c.review) continue;
        auto rv = reviews().back();
        EXPECT_EQ(rv.Kind, "hardware_replaced");
        // The old serial comes first; interfaces_matched below is 2 because both ports kept their
        // identity.
        EXPECT_EQ(rv.Candidates, R"([{"serial":"OLD"},{"serial":"NEW"}])");
        EXPECT_EQ(rv.Evidence, R"({"interfaces_matched":2,"new_serial":"NEW","old_serial":"OLD"})");
        ASSERT_EQ(rep.Reviews, std::vector<int64_t>{rv.ID});
        auto a = audit().back();
        EXPECT_EQ(a.Action, "device.hardware_replaced");
        EXPECT_EQ(a.Object, dev.Slug);
        EXPECT_EQ(a.Before, R"({"hw_serial":"OLD"})");
        EXPECT_EQ(a.After, R"({"hw_serial":"NEW","interfaces_matched":2})");
    }
}

// A walk cut short must not be read as the device's interfaces: ports 1 and 2 are missing from it
// but stay, and port 9 is read but not stored.
TEST_P(ApplyTest, PartialInterfaceWalkWritesNoInterface) {
    auto dev = device();
    auto slow = port(1, 1);
    slow.HasHC = false;  // 1 Gbit/s on 32-bit counters
    must(apply(dev, collection({slow, port(2, 2)})));
    // The first apply has to raise the warning, or its absence after the partial one would prove
    // nothing.
    ASSERT_EQ(must(store_->GetDeviceByID(bg(), dev.ID)).Warnings.get(),
              std::vector<std::string>{"counter_32bit_fast_link"});
    auto first = ids(dev.ID);
    size_t before = audit().size();

    auto res = collection({port(9, 9)});
    res.IfacePartial = true;
    res.Tables[0].Status = "partial";
    res.Tables[0].Detail = "timeout after 30s";
    auto rep = must(apply(dev, res));
    EXPECT_TRUE(rep.Partial);
    EXPECT_EQ(rep.New + rep.Matched + rep.Retired, 0);
    EXPECT_EQ(ids(dev.ID), first);
    EXPECT_EQ(audit().size(), before);
    // No interface was written to raise the warning.
    EXPECT_TRUE(must(store_->GetDeviceByID(bg(), dev.ID)).Warnings.get().empty());
    auto last = must(store_->LastDiscovery(bg(), dev.ID));
    EXPECT_TRUE(last.Partial);
    // rows is 1 in the record: it counts what was read, not what was stored.
    EXPECT_EQ(last.TablesJSON, R"({"entPhysicalSerialNum":{"status":"ok","rows":0},)"
                               R"("interfaces":{"status":"partial","rows":1,"detail":"timeout after 30s"}})");
}

TEST_P(ApplyTest, InterfaceFlagsAndWarnings) {
    auto dev = device();
    // The seeded warnings are not in alphabetical order, so a rewrite of the list shows below.
    ASSERT_OK(store_->SetPollState(bg(), dev.ID, "degraded", {"zzz_other", "counter_32bit_fast_link", "aaa_other"}));
    auto lo = port(1, 1);
    lo.Name = "lo";
    lo.HasHC = false;  // unreliable, but excluded: no warning from it
    auto capped = port(2, 2);
    capped.HasHC = false;
    // The saturated ifSpeed hands over to HighSpeed: 100 * 1000000 = 100000000 bit/s, exactly the
    // fast-link limit, which counts as fast.
    capped.Speed = 4294967295;
    capped.HighSpeed = 100;  // 100 Mbit/s: unreliable
    auto slow = port(3, 3);
    slow.HasHC = false;
    // 10 Mbit/s lies below the limit, so missing 64-bit counters do not make this port unreliable.
    slow.Speed = 10000000;
    auto rep = must(apply(dev, collection({lo, capped, slow})));
    std::map<int64_t, store::Interface> by;
    for (const auto& i : ifaces(dev.ID)) by[i.IfIndex] = i;
    EXPECT_TRUE(by[1].Excluded);
    EXPECT_TRUE(by[1].Unreliable);
    EXPECT_FALSE(by[2].Excluded);
    EXPECT_TRUE(by[2].Unreliable);
    EXPECT_FALSE(by[3].Unreliable);
    // The report names the warning discovery raised, not the two others kept on the device.
    EXPECT_EQ(rep.Warnings, std::vector<std::string>{"counter_32bit_fast_link"});
    auto stored = must(store_->GetDeviceByID(bg(), dev.ID));
    EXPECT_EQ(stored.PollState, "degraded");
    // The set was already right: its stored order stays as it was.
    EXPECT_EQ(stored.Warnings.get(), (std::vector<std::string>{"zzz_other", "counter_32bit_fast_link", "aaa_other"}));

    // The fast link goes: the warning goes, the others stay.
    capped.HasHC = true;
    rep = must(apply(dev, collection({lo, capped, slow})));
    EXPECT_TRUE(rep.Warnings.empty());
    // Removing one changes the set, and the rewritten list comes out sorted.
    EXPECT_EQ(must(store_->GetDeviceByID(bg(), dev.ID)).Warnings.get(),
              (std::vector<std::string>{"aaa_other", "zzz_other"}));
}

// A pinned profile that is not in the set keeps its name on the device and raises a warning; the
// device is not renamed to generic.
TEST_P(ApplyTest, MissingProfileKeepsThePinnedName) {
    auto dev = device();
    dev.Profile = "vendor-x";
    ASSERT_OK(store_->UpdateDevice(bg(), dev));
    auto res = collection({port(1, 1)});
    res.Profile = builtinProfiles()->Get("vendor-x");
    // Both fields are set the way pickProfile returns them for a name that Lookup does not know.
    res.MissingProfile = "vendor-x";
    auto rep = must(apply(dev, res));
    EXPECT_EQ(rep.Profile, "vendor-x");
    EXPECT_EQ(rep.ProfileMissing, "vendor-x");
    EXPECT_EQ(rep.Warnings, std::vector<std::string>{"profile_missing:vendor-x"});
    EXPECT_EQ(dev.Profile, "vendor-x");

    // The profile is back: the name stays, the warning goes, no audit.
    auto back = collection({port(1, 1)});
    // A copy, so that renaming it leaves the built-in generic profile alone.
    auto prof = std::make_shared<profile::Resolved>(*builtinProfiles()->Get("generic"));
    prof->Name = "vendor-x";
    back.Profile = prof;
    size_t before = audit().size();
    rep = must(apply(dev, back));
    EXPECT_TRUE(rep.Warnings.empty());
    EXPECT_TRUE(must(store_->GetDeviceByID(bg(), dev.ID)).Warnings.get().empty());
    EXPECT_EQ(audit().size(), before);

    // No usable profile at all: an unnamed device becomes generic.
    auto bare = device("bare");
    auto none = collection({});
    none.Profile = nullptr;
    must(apply(bare, none));
    EXPECT_EQ(bare.Profile, "generic");
}

TEST_P(ApplyTest, ComponentsReplacedOnlyFromCompleteTables) {
    auto dev = device();
    auto res = collection({});
    auto comp = [](std::string idx, std::string label) {
        store::Component c;
        c.Idx = std::move(idx);
        c.Label = std::move(label);
        return c;
    };
    // The collection already holds the interfaces and serial tables, so these three follow as
    // Tables[2] to Tables[4].
    res.Tables.push_back(TableResult{"T-ok", "ok", {comp("1", "one"), comp("2", "two")}, "", true});
    res.Tables.push_back(TableResult{"T-err", "ok", {comp("1", "kept")}, "", true});
    res.Tables.push_back(TableResult{"T-skip", "ok", {comp("1", "kept")}, "", true});
    must(apply(dev, res));
    ASSERT_EQ(must(store_->ListComponents(bg(), dev.ID)).size(), 4u);

    auto next = collection({});
    next.Tables.push_back(TableResult{"T-ok", "ok", {comp("2", "two")}, "", true});
    next.Tables.push_back(TableResult{"T-err", "error", {}, "snmp: timeout", true});
    next.Tables.push_back(TableResult{"T-skip", "skipped", {}, "no label column known for this table", true});
    auto rep = must(apply(dev, next));
    EXPECT_TRUE(rep.Partial);
    ASSERT_EQ(rep.Tables.size(), 5u);
    EXPECT_EQ(rep.Tables[2].Name, "T-ok");
    EXPECT_EQ(rep.Tables[2].Rows, 1);
    std::vector<std::string> live;
    for (const auto& c : must(store_->ListComponents(bg(), dev.ID))) live.push_back(c.TableName + "/" + c.Label);
    // T-ok lost "one" because its table was read whole without it; the failed and the skipped
    // table keep what was stored.
    EXPECT_EQ(live, (std::vector<std::string>{"T-err/kept", "T-ok/two", "T-skip/kept"}));
    EXPECT_EQ(must(store_->LastDiscovery(bg(), dev.ID)).TablesJSON,
              R"({"T-err":{"status":"error","rows":0,"detail":"snmp: timeout"},"T-ok":{"status":"ok","rows":1},)"
              R"("T-skip":{"status":"skipped","rows":0,"detail":"no label column known for this table"},)"
              R"("entPhysicalSerialNum":{"status":"ok","rows":0},"interfaces":{"status":"ok","rows":0}})");

    // A skipped table alone is not partial.
    auto skip = collection({});
    skip.Tables.push_back(TableResult{"T-skip", "skipped", {}, "x", true});
    EXPECT_FALSE(must(apply(dev, skip)).Partial);

    // A table read whole but empty retires nothing that is stored (an
    // agent that is starting answers so); one with nothing stored is ok.
    auto empty = collection({});
    empty.Tables.push_back(TableResult{"T-ok", "ok", {}, "", true});
    empty.Tables.push_back(TableResult{"T-none", "ok", {}, "", true});
    rep = must(apply(dev, empty));
    // The empty T-ok makes the run partial because a component is stored for it; T-none has
    // nothing to lose.
    EXPECT_TRUE(rep.Partial);
    live.clear();
    for (const auto& c : must(store_->ListComponents(bg(), dev.ID))) live.push_back(c.TableName + "/" + c.Label);
    EXPECT_EQ(live, (std::vector<std::string>{"T-err/kept", "T-ok/two", "T-skip/kept"}));
    auto json = must(store_->LastDiscovery(bg(), dev.ID)).TablesJSON;
    EXPECT_NE(json.find(R"("T-none":{"status":"ok","rows":0},"T-ok":{"status":"partial","rows":0,"detail":"no rows"})"),
              std::string::npos)
        << json;
}

// An apply is all or nothing, both for the store and for the device object the caller passed in.
TEST_P(ApplyTest, FailureLeavesNothing) {
    auto dev = device();
    must(apply(dev, collection({port(1, 1)})));
    auto first = ids(dev.ID);
    size_t before = audit().size();
    // The apply fails at the warnings step, and all of it rolls back.
    ASSERT_NO_FATAL_FAILURE(refuseWarnings(dev.ID));
    store::Device caller = dev;
    // Success would have added ports 2 and 3, retired port 1 and set the serial; the checks below
    // cover each of these.
    auto r = apply(caller, collection({port(2, 2), port(3, 3)}, "SER"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), store::ErrInvalidArgument)) << r.error().message();
    EXPECT_EQ(ids(dev.ID), first);
    EXPECT_EQ(ifaces(dev.ID, true).size(), 1u);
    EXPECT_EQ(audit().size(), before);
    EXPECT_EQ(caller.HWSerial, "");
    EXPECT_EQ(caller.Kind, "network");

    // A device that does not exist: the store's not-found error.
    store::Device ghost;
    ghost.ID = 987654;
    auto g = apply(ghost, collection({port(1, 1)}));
    ASSERT_FALSE(g.ok());
    EXPECT_TRUE(Is(g.error(), store::ErrNotFound));
}

// TEST_P cases run only once the suite is given parameters; this macro does it for the store's
// dialects.
ORVO_STORE_ALL_DIALECTS(ApplyTest);

}  // namespace
}  // namespace orvo::discovery
