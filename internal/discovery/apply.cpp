/*
 * Writes one collection to the inventory as a single transaction. Apply opens it and runs an
 * applier, whose steps follow the order in run and stop at the first error. The steps hand results
 * on through shared members: load fills dev_ and match_, later steps edit dev_ and add to rep_,
 * and recordDiscovery stores the summary. The report and the device row reach the caller once the
 * transaction has succeeded.
 */
#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "discovery/apply_internal.h"
#include "ulid/ulid.h"

namespace orvo::discovery {

namespace {

// {"key":"value"}
std::string oneKey(std::string_view key, std::string_view value) {
    JsonWriter w;
    w.BeginObject().Key(key).String(value).EndObject();
    return w.Take();
}

bool incomplete(std::string_view status) { return status == kStatusPartial || status == kStatusError; }

}  // namespace

// The three prefixed warnings carry a name or a count after the prefix, so only the fast-link one
// is compared whole.
bool isDiscoveryWarning(std::string_view w) {
    return w == kFastLinkWarning || w.starts_with(kProfileMissingPrefix) || w.starts_with(kRowsSkippedPrefix) ||
           w.starts_with(kValuesMistypedPrefix);
}

std::string tablesJSON(const std::vector<TableReport>& tables) {
    // The sorted map gives the names in byte order. It holds pointers into tables, which outlives
    // it.
    std::map<std::string, const TableReport*> byName;
    for (const auto& t : tables) byName[t.Name] = &t;
    JsonWriter w;
    w.BeginObject();
    for (const auto& [name, t] : byName) {
        w.Key(name).BeginObject().Key("status").String(t->Status).Key("rows").Int(t->Rows);
        if (!t->Detail.empty()) w.Key("detail").String(t->Detail);
        w.EndObject();
    }
    w.EndObject();
    return w.Take();
}

// Walks the open reviews page by page. fn should not close reviews: the offsets of the later pages
// would shift and some reviews could be skipped.
Error eachOpenReview(const Context& ctx, store::Store& s, const std::function<void(const store::IdentityReview&)>& fn) {
    for (int64_t offset = 0;;) {
        auto page = s.ListOpenIdentityReviews(ctx, store::Page{offset, kReviewPage});
        if (!page) return page.error();
        for (const auto& r : page->Items) fn(r);
        offset += kReviewPage;
        // An empty page ends the walk even if Total claims more.
        if (offset >= page->Total || page->Items.empty()) return {};
    }
}

Error applier::run(const Context& ctx) {
    using Step = Error (applier::*)(const Context&);
    // The order matters: load must come first, checkHardwareReplaced sets the serial that
    // updateDevice stores, and recordDiscovery needs the outcomes that writeComponents collects.
    static constexpr Step steps[] = {
        &applier::load,
        &applier::writeInterfaces,
        &applier::retireInterfaces,
        &applier::auditIdentityDecisions,
        &applier::openReviews,
        &applier::checkHardwareReplaced,
        &applier::updateDevice,
        &applier::updateWarnings,
        &applier::writeComponents,
        &applier::recordDiscovery,
    };
    for (auto step : steps)
        if (auto e = (this->*step)(ctx)) return e;
    return {};
}

Error applier::load(const Context& ctx) {
    // Held to the commit: an edit, the poller or another discovery of this
    // device meanwhile would otherwise be undone by what is written below.
    auto dev = store_.LockDevice(ctx, id_);
    if (!dev) return dev.error();
    dev_ = std::move(*dev);
    auto ifaces = store_.ListInterfaces(ctx, id_, true);
    if (!ifaces) return ifaces.error();
    std::set<std::string> held;
    if (auto e = openAmbiguous(ctx, held)) return e;
    // One time stamp per apply: the generator orders the ids of one
    // millisecond by its counter.
    const Time now = clock_->Now();
    // A partial interface table is not matched, since an interface absent from it may still exist.
    if (!res_.IfacePartial) match_ = Match(*ifaces, res_.Ifaces, held, [now] { return ulid::New(now); });
    return {};
}

// A changed serial counts as a hardware replacement only when the interfaces still show the same
// device. It then opens a review, writes an audit entry and takes over the new serial.
Error applier::checkHardwareReplaced(const Context& ctx) {
    const std::string& fresh = res_.HWSerial;
    const std::string old = dev_.HWSerial;
    if (fresh.empty() || fresh == old) return {};
    // A device without a stored serial takes the first one seen, with no review and no audit
    // entry.
    if (old.empty()) {
        dev_.HWSerial = fresh;
        return {};
    }
    // Only a clean interface picture can vouch for the same device in a new
    // chassis; otherwise the question waits for the next discovery.
    if (res_.IfacePartial || !match_.Groups.empty() || !match_.Retire.empty()) return {};
    const int64_t c = rep_.Matched + rep_.Unretired;
    // Without one recognised interface the old serial stays in dev_, so the next collection with
    // the new serial raises the question again.
    if (c < 1) return {};

    JsonWriter cand;
    cand.BeginArray();
    cand.BeginObject().Key("serial").String(old).EndObject();
    cand.BeginObject().Key("serial").String(fresh).EndObject();
    cand.EndArray();
    JsonWriter ev;
    ev.BeginObject().Key("interfaces_matched").Int(c).Key("new_serial").String(fresh).Key("old_serial").String(old);
    ev.EndObject();
    auto r = store_.CreateIdentityReview(ctx, id_, std::string(kKindHardware), cand.Take(), ev.Take());
    if (!r) return r.error();
    rep_.Reviews.push_back(r->ID);
    rep_.HardwareReplaced = true;
    JsonWriter after;
    after.BeginObject().Key("hw_serial").String(fresh).Key("interfaces_matched").Int(c).EndObject();
    if (auto e = store_.AppendAudit(ctx, std::string(kActor), "device.hardware_replaced", dev_.Slug,
                                    oneKey("hw_serial", old), after.Take()))
        return e;
    dev_.HWSerial = fresh;
    return {};
}

Error applier::updateDevice(const Context& ctx) {
    // Kept for the audit entry, which is written only if the name really changes.
    const std::string was = dev_.Profile;
    if (!res_.KeepSysDescr) dev_.SysDescr = res_.SysDescr;
    if (!res_.KeepSysObjectID) dev_.SysObjectID = res_.SysObjectID;
    if (!res_.KeepSysName) dev_.SysName = res_.SysName;
    // A device pinned to a profile the set lacks keeps its pinned name.
    if (res_.Profile && res_.MissingProfile.empty()) dev_.Profile = res_.Profile->Name;
    if (dev_.Profile.empty()) dev_.Profile = "generic";
    using F = store::DeviceField;
    if (auto e = store_.UpdateDeviceFields(ctx, dev_,
                                           {F::SysDescr, F::SysObjectID, F::SysName, F::Profile, F::HWSerial}))
        return e;
    if (dev_.Profile != was) {
        if (auto e = store_.AppendAudit(ctx, std::string(kActor), "device.profile", dev_.Slug, oneKey("profile", was),
                                        oneKey("profile", dev_.Profile)))
            return e;
    }
    rep_.Profile = dev_.Profile;
    rep_.ProfileMissing = res_.MissingProfile;
    return {};
}

// Rebuilds the warnings discovery owns from this collection and leaves the others as they are, so
// a fast-link, skipped or mistyped warning whose cause is gone disappears. A table "x" with 3
// skipped rows gives "rows_skipped:x:3".
Error applier::updateWarnings(const Context& ctx) {
    const std::vector<std::string> current = dev_.Warnings.get();
    std::vector<std::string> desired;
    for (const auto& w : current) {
        if (w == kFastLinkWarning) continue;
        // While the collection has no profile, an earlier profile_missing warning is kept.
        if (res_.Profile && std::string_view(w).starts_with(kProfileMissingPrefix)) continue;
        if (std::string_view(w).starts_with(kRowsSkippedPrefix)) continue;
        if (std::string_view(w).starts_with(kValuesMistypedPrefix)) continue;
        desired.push_back(w);
    }
    if (fastLink_) desired.emplace_back(kFastLinkWarning);
    for (const auto& t : res_.Tables) {
        if (t.Skipped > 0) desired.push_back(fmt::format("{}{}:{}", kRowsSkippedPrefix, t.Name, t.Skipped));
        if (t.Mistyped > 0) desired.push_back(fmt::format("{}{}:{}", kValuesMistypedPrefix, t.Name, t.Mistyped));
    }
    if (!res_.MissingProfile.empty()) desired.push_back(std::string(kProfileMissingPrefix) + res_.MissingProfile);
    // Both lists are sorted before the comparison, so a mere difference in order causes no write.
    std::sort(desired.begin(), desired.end());
    std::vector<std::string> sorted = current;
    std::sort(sorted.begin(), sorted.end());
    if (desired != sorted) {
        // SetPollState takes the state together with the warnings, so the current state is passed
        // back; an empty one becomes "ok".
        std::string state = dev_.PollState.empty() ? "ok" : dev_.PollState;
        if (auto e = store_.SetPollState(ctx, id_, state, desired)) return e;
        dev_.Warnings = store::StringList(desired);
    }
    rep_.Warnings.clear();
    for (const auto& w : dev_.Warnings.get())
        if (isDiscoveryWarning(w)) rep_.Warnings.push_back(w);
    return {};
}

Error applier::writeComponents(const Context& ctx) {
    // Live components per table, read only when a table comes back empty.
    std::optional<std::map<std::string, int64_t>> live;
    for (const auto& t : res_.Tables) {
        // Interfaces are held in res_.Ifaces rather than in the table's own rows, so their count
        // comes from there.
        int64_t rows = t.Name == kIfacesTable ? int64_t(res_.Ifaces.size()) : int64_t(t.Rows.size());
        std::string status = t.Status, detail = t.Detail;
        // An agent that is starting answers an empty table: that retires
        // nothing stored, as a partial table would not.
        if (t.Components && status == kStatusOK && t.Rows.empty()) {
            // Read once at first need; later empty tables use the same counts.
            if (!live) {
                auto all = store_.ListComponents(ctx, id_);
                if (!all) return all.error();
                live.emplace();
                for (const auto& c : *all) (*live)[c.TableName]++;
            }
            // With four stored components and an empty answer the table becomes partial with "no
            // rows", so the replacement below is skipped. With none stored it stays ok.
            if (auto it = live->find(t.Name); it != live->end() && it->second > 0) {
                status = std::string(kStatusPartial);
                detail = "no rows";
            }
        }
        // A table that was not read whole keeps what is stored.
        if (t.Components && status == kStatusOK) {
            if (auto e = store_.ReplaceComponents(ctx, id_, t.Name, t.Rows)) return e;
        }
        // Tests the local status, so a table downgraded above also marks the whole discovery
        // partial.
        if (incomplete(status)) partial_ = true;
        rep_.Tables.push_back(TableReport{t.Name, status, rows, detail});
    }
    rep_.Partial = partial_;
    return {};
}

Error applier::recordDiscovery(const Context& ctx) {
    store::Discovery d;
    d.DeviceID = id_;
    d.StartedAt = res_.StartedAt;
    d.FinishedAt = res_.FinishedAt;
    d.Partial = partial_;
    d.TablesJSON = tablesJSON(rep_.Tables);
    return store_.RecordDiscovery(ctx, d);
}

Result<Report> Apply(const Context& ctx, store::Store& s, store::Device& device, const Collection& res,
                     const std::shared_ptr<clock::Clock>& clk) {
    auto c = clock::Or(clk);
    Report out;
    store::Device row;
    // Results go to out and row first, and device is assigned only after WithTx reports success,
    // so a failed transaction does not leave the caller with values that were never stored.
    Error e = s.WithTx(ctx, [&](store::Store& tx) -> Error {
        applier a(tx, res, c, device.ID);
        if (auto err = a.run(ctx)) return err;
        out = std::move(a.rep_);
        row = std::move(a.dev_);
        return {};
    });
    if (e) return e;
    device = std::move(row);
    return out;
}

}  // namespace orvo::discovery
