/*
 * Turns the result of matching discovered interfaces against stored ones into store rows,
 * retirements, audit entries and identity reviews. An outcome points into the discovered list by
 * its Found index and, when the interface continues an old identity, at the stored row as well.
 * The steps share the match result, the report counters, the fast-link flag and the set of review
 * keys, which openAmbiguous must fill before openReviews consults it. A failed store call ends its
 * step at once.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "discovery/apply_internal.h"

namespace orvo::discovery {

namespace {

// A 32-bit ifSpeed saturates at 4294967295; the real rate is then in
// ifHighSpeed (Mbit/s).
constexpr int64_t kSpeedCeiling = 4294967295;
// Below 100 Mbit/s a 32-bit octet counter wraps slowly enough to poll.
constexpr int64_t kFastLinkBps = 100000000;

// Only the saturated value itself switches over: 4294967294 is taken as is, while 4294967295 with
// a HighSpeed of 100 gives 100 * 1000000 = 100000000 bit/s.
int64_t effectiveBps(const Iface& f) { return f.Speed == kSpeedCeiling ? f.HighSpeed * 1000000 : f.Speed; }

// The ids of a review's candidates, or false when its text does not
// decode as a list of objects.
bool candidateIDs(const std::string& text, std::vector<std::string>& ids) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return false;
    for (const auto& c : j) {
        // A null candidate, or one without an id, counts as an empty id, so it stays part of the
        // key and does not make the whole list unreadable.
        if (c.is_null()) {
            ids.emplace_back();
            continue;
        }
        if (!c.is_object()) return false;
        auto it = c.find("id");
        if (it == c.end() || it->is_null()) {
            ids.emplace_back();
            continue;
        }
        if (!it->is_string()) return false;
        ids.push_back(it->get<std::string>());
    }
    return true;
}

void writeStrings(JsonWriter& w, const std::vector<std::string>& v) {
    w.BeginArray();
    for (const auto& s : v) w.String(s);
    w.EndArray();
}

}  // namespace

void writeIfaceKeys(JsonWriter& w, std::string_view device, int64_t ifindex, std::string_view name,
                    std::string_view descr, std::string_view mac) {
    w.Key("device").String(device).Key("ifdescr").String(descr).Key("ifindex").Int(ifindex);
    w.Key("ifname").String(name).Key("mac").String(mac);
}

std::string candidateKey(std::vector<std::string> ids) {
    // Sorting makes the key independent of candidate order: b,a and a,b both give a,b, so a review
    // is recognised whatever order its JSON lists the candidates in.
    std::sort(ids.begin(), ids.end());
    std::string key;
    for (size_t i = 0; i < ids.size(); i++) {
        if (i) key += ",";
        key += ids[i];
    }
    return key;
}

// Collects, from the open ambiguous reviews of this device, the candidate ids to hold back from
// matching and the keys that keep openReviews from asking the same question twice.
Error applier::openAmbiguous(const Context& ctx, std::set<std::string>& held) {
    return eachOpenReview(ctx, store_, [&](const store::IdentityReview& r) {
        if (r.Kind != kKindAmbiguous || !r.DeviceID || *r.DeviceID != id_) return;
        std::vector<std::string> ids;
        // A review whose candidates cannot be read holds nothing.
        if (!candidateIDs(r.Candidates, ids)) return;
        held.insert(ids.begin(), ids.end());
        openKeys_.insert(candidateKey(std::move(ids)));
    });
}

store::Interface applier::interfaceRow(const Outcome& o) const {
    const Iface& f = res_.Ifaces[size_t(o.Found)];
    store::Interface row;
    if (o.Existing) {
        // Starting from the stored row keeps its ID and the columns not set below; a new or split
        // interface starts from a blank row with the outcome's ID.
        row = *o.Existing;
    } else {
        row.ID = o.ID;
    }
    row.IfIndex = f.IfIndex;
    row.IfName = f.Name;
    row.IfDescr = f.Descr;
    row.IfAlias = f.Alias;
    row.IfPhysAddr = f.PhysAddr;
    row.IfSpeed = f.Speed;
    row.IfHighSpeed = f.HighSpeed;
    row.IfType = f.Type;
    row.AdminStatus = f.Admin;
    row.OperStatus = f.Oper;
    row.HasHCCounters = f.HasHC;
    // An interface that was found is live, so one coming back from retirement loses its mark here.
    row.RetiredAt.reset();
    row.Excluded = res_.Profile && res_.Profile->Excluded(f.Name);
    row.Unreliable = !f.HasHC && effectiveBps(f) >= kFastLinkBps;
    return row;
}

Error applier::writeInterfaces(const Context& ctx) {
    std::vector<store::Interface> rows;
    rows.reserve(match_.Outcomes.size());
    for (const auto& o : match_.Outcomes) {
        rows.push_back(interfaceRow(o));
        // An excluded interface raises no warning, and the flag is only ever set here, never
        // cleared.
        if (rows.back().Unreliable && !rows.back().Excluded) fastLink_ = true;
    }
    return store_.UpsertInterfaces(ctx, id_, std::move(rows));
}

Error applier::retireInterfaces(const Context& ctx) {
    for (const auto& e : match_.Retire) {
        if (auto err = store_.RetireInterface(ctx, e.ID)) return err;
        rep_.Retired++;
        JsonWriter w;
        w.BeginObject();
        writeIfaceKeys(w, dev_.Slug, e.IfIndex, e.IfName, e.IfDescr, e.IfPhysAddr);
        w.EndObject();
        if (auto err = store_.AppendAudit(ctx, std::string(kActor), "interface.retired", e.ID, w.Take(), std::nullopt))
            return err;
    }
    return {};
}

std::string applier::foundEvidence(const Iface& f) const {
    JsonWriter w;
    w.BeginObject();
    writeIfaceKeys(w, dev_.Slug, f.IfIndex, f.Name, f.Descr, f.PhysAddr);
    w.EndObject();
    return w.Take();
}

// Builds the audit values and also bumps the report counter for the outcome, so it has to run
// exactly once per outcome.
applier::decision applier::decisionEvidence(const Outcome& o) {
    const Iface& f = res_.Ifaces[size_t(o.Found)];
    decision d;
    if (o.Action == kNew || o.Action == kSplit) {
        d.before = "null";
        d.audit = true;
        if (o.Action == kNew) {
            rep_.New++;
            d.after = foundEvidence(f);
            return d;
        }
        rep_.Split++;
        const Group& g = match_.Groups[size_t(o.Group)];
        JsonWriter w;
        // The candidates go ahead of the interface keys, and reasons and review_group after them,
        // which keeps the object's keys in byte order.
        w.BeginObject().Key("candidates").BeginArray();
        for (const auto& c : g.Candidates) w.String(c.ID);
        w.EndArray();
        writeIfaceKeys(w, dev_.Slug, f.IfIndex, f.Name, f.Descr, f.PhysAddr);
        w.Key("reasons");
        writeStrings(w, g.Reasons);
        w.Key("review_group").Int(o.Group).EndObject();
        d.after = w.Take();
        return d;
    }
    const store::Interface& e = *o.Existing;
    JsonWriter b;
    b.BeginObject();
    writeIfaceKeys(b, dev_.Slug, e.IfIndex, e.IfName, e.IfDescr, e.IfPhysAddr);
    b.EndObject();
    d.before = b.Take();
    d.after = foundEvidence(f);
    if (o.Action == kUnretired) {
        rep_.Unretired++;
        d.audit = true;
    } else {
        rep_.Matched++;
        // A plain match is audited only when one of the identity keys moved, such as ifIndex 1
        // becoming 11; a changed speed or status alone leaves no entry.
        d.audit = e.IfIndex != f.IfIndex || e.IfName != f.Name || e.IfDescr != f.Descr || e.IfPhysAddr != f.PhysAddr;
    }
    return d;
}

Error applier::auditIdentityDecisions(const Context& ctx) {
    for (const auto& o : match_.Outcomes) {
        auto d = decisionEvidence(o);
        if (!d.audit) continue;
        if (auto e = store_.AppendAudit(ctx, std::string(kActor), "interface." + o.Action, o.ID, d.before, d.after))
            return e;
    }
    return {};
}

std::pair<std::string, std::string> applier::reviewCandidates(const Group& g) const {
    JsonWriter w;
    std::vector<std::string> ids;
    w.BeginArray();
    for (const auto& c : g.Candidates) {
        w.BeginObject().Key("id").String(c.ID).Key("ifdescr").String(c.IfDescr).Key("ifindex").Int(c.IfIndex);
        w.Key("ifname").String(c.IfName).Key("mac").String(c.IfPhysAddr).Key("retired").Bool(c.RetiredAt.has_value());
        w.EndObject();
        ids.push_back(c.ID);
    }
    w.EndArray();
    return {w.Take(), candidateKey(std::move(ids))};
}

void applier::reviewFound(JsonWriter& w, int g) const {
    w.BeginArray();
    for (int f : match_.Groups[size_t(g)].Found) {
        const Iface& fi = res_.Ifaces[size_t(f)];
        // Outcomes is indexed by the discovered interface's position, the same as res_.Ifaces.
        const Outcome& o = match_.Outcomes[size_t(f)];
        w.BeginObject();
        writeIfaceKeys(w, dev_.Slug, fi.IfIndex, fi.Name, fi.Descr, fi.PhysAddr);
        // new_id is empty when the interface's outcome does not belong to this group.
        w.Key("new_id").String(o.Group == g ? o.ID : "");
        w.EndObject();
    }
    w.EndArray();
}

Error applier::openReviews(const Context& ctx) {
    for (size_t i = 0; i < match_.Groups.size(); i++) {
        const Group& g = match_.Groups[i];
        auto [cands, key] = reviewCandidates(g);
        if (openKeys_.count(key)) continue;
        JsonWriter ev;
        ev.BeginObject().Key("found");
        reviewFound(ev, int(i));
        ev.Key("key").String(key).Key("reasons");
        writeStrings(ev, g.Reasons);
        ev.EndObject();
        auto r = store_.CreateIdentityReview(ctx, id_, std::string(kKindAmbiguous), cands, ev.Take());
        if (!r) return r.error();
        // Recording the key at once means a later group with the same candidates in this apply
        // opens no second review.
        openKeys_.insert(key);
        rep_.Reviews.push_back(r->ID);
    }
    return {};
}

}  // namespace orvo::discovery
