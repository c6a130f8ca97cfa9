/*
 * Handles the offers to take up a retired device again when a device resembling it is added.
 * Candidates are looked up by address or system name, each is then recorded as an open identity
 * review, and these reviews can later be closed per device. The open reviews are the shared state:
 * offering reads them to avoid a second offer, closing resolves them.
 */
#include "discovery/reattach.h"

#include <set>

#include "base/json.h"
#include "discovery/apply_internal.h"

namespace orvo::discovery {

Result<std::vector<ReattachCandidate>> FindReattachCandidates(const Context& ctx, store::Store& s,
                                                              const std::vector<std::string>& addrs,
                                                              const std::string& sysName) {
    auto devs = s.FindRetiredByAddrOrSysName(ctx, addrs, sysName);
    if (!devs) return devs.error();
    std::vector<ReattachCandidate> out;
    out.reserve(devs->size());
    // A device without a retirement time gets a default Time instead of failing the lookup.
    for (const auto& d : *devs)
        out.push_back(ReattachCandidate{d.Slug, d.Name, d.RetiredAt ? d.RetiredAt->UTC() : Time(), d.ID});
    return out;
}

Error OfferReattach(const Context& ctx, store::Store& s, const std::vector<ReattachCandidate>& cands,
                    const std::string& name, const std::vector<std::string>& addrs, const std::string& sysName) {
    return s.WithTx(ctx, [&](store::Store& tx) -> Error {
        // Every candidate is held before the open offers are read: adds at
        // once queue here and the later ones see the first one's offer.
        // Ascending ids, so that two adds never wait for each other.
        std::set<int64_t> ids, offered;
        // The set gives both the ascending lock order and a single lock per device when a
        // candidate is listed twice.
        for (const auto& c : cands) ids.insert(c.DeviceID);
        for (int64_t id : ids) {
            auto d = tx.LockDevice(ctx, id);
            if (!d && !Is(d.error(), store::ErrNotFound)) return d.error();
            // Reattached or purged meanwhile: there is nothing to offer.
            if (!d || !d->RetiredAt || d->PurgedAt) offered.insert(id);
        }
        // A reattach review still open for the device counts as its offer, so repeating the call
        // adds nothing.
        if (auto e = eachOpenReview(ctx, tx, [&](const store::IdentityReview& r) {
                if (r.Kind == kKindReattach && r.DeviceID) offered.insert(*r.DeviceID);
            }))
            return e;
        for (const auto& c : cands) {
            if (offered.count(c.DeviceID)) continue;
            // The candidate is stored as an array with one object, describing the retired device.
            JsonWriter cw;
            cw.BeginArray().BeginObject().Key("slug").String(c.Slug).Key("name").String(c.Name);
            cw.Key("retired_at").String(FormatRFC3339(c.RetiredAt)).EndObject().EndArray();
            // The evidence describes the other side: the addresses and names the lookup was made
            // with.
            JsonWriter ev;
            ev.BeginObject().Key("addresses").BeginArray();
            for (const auto& a : addrs) ev.String(a);
            ev.EndArray().Key("name").String(name).Key("sys_name").String(sysName).EndObject();
            auto r = tx.CreateIdentityReview(ctx, c.DeviceID, std::string(kKindReattach), cw.Take(), ev.Take());
            if (!r) return r.error();
            // The same device offered twice in one call gets one review.
            offered.insert(c.DeviceID);
        }
        return {};
    });
}

// Collects the ids first and resolves afterwards, so the open list does not change while it is
// being read. A review without a device never equals deviceID and is left alone.
Error CloseReattachOffers(const Context& ctx, store::Store& s, int64_t deviceID, const std::string& resolvedBy) {
    std::vector<int64_t> open;
    if (auto e = eachOpenReview(ctx, s, [&](const store::IdentityReview& r) {
            if (r.Kind == kKindReattach && r.DeviceID == deviceID) open.push_back(r.ID);
        }))
        return e;
    // A conflict on one review is passed over and the rest are still closed; any other error stops
    // the loop with later reviews untouched.
    for (int64_t id : open)
        if (Error e = s.ResolveIdentityReview(ctx, id, resolvedBy); e && !Is(e, store::ErrConflict)) return e;
    return {};
}

}  // namespace orvo::discovery
