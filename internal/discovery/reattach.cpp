#include "discovery/reattach.h"

#include <set>

#include "base/json.h"
#include "discovery/apply_internal.h"

namespace orvo::discovery {

orvo::Result<std::vector<ReattachCandidate>> FindReattachCandidates(const Context& ctx, store::Store& s,
                                                                    const std::vector<std::string>& addrs,
                                                                    const std::string& sysName) {
    auto devs = s.FindRetiredByAddrOrSysName(ctx, addrs, sysName);
    if (!devs) return devs.error();
    std::vector<ReattachCandidate> out;
    out.reserve(devs->size());
    for (const auto& d : *devs)
        out.push_back(ReattachCandidate{d.Slug, d.Name, d.RetiredAt ? d.RetiredAt->UTC() : Time(), d.ID});
    return out;
}

Error OfferReattach(const Context& ctx, store::Store& s, const std::vector<ReattachCandidate>& cands,
                    const std::string& name, const std::vector<std::string>& addrs, const std::string& sysName) {
    std::set<int64_t> offered;
    if (auto e = eachOpenReview(ctx, s, [&](const store::IdentityReview& r) {
            if (r.Kind == kKindReattach && r.DeviceID) offered.insert(*r.DeviceID);
        }))
        return e;
    for (const auto& c : cands) {
        if (offered.count(c.DeviceID)) continue;
        JsonWriter cw;
        cw.BeginArray().BeginObject().Key("slug").String(c.Slug).Key("name").String(c.Name);
        cw.Key("retired_at").String(FormatRFC3339(c.RetiredAt)).EndObject().EndArray();
        JsonWriter ev;
        ev.BeginObject().Key("addresses").BeginArray();
        for (const auto& a : addrs) ev.String(a);
        ev.EndArray().Key("name").String(name).Key("sys_name").String(sysName).EndObject();
        auto r = s.CreateIdentityReview(ctx, c.DeviceID, std::string(kKindReattach), cw.Take(), ev.Take());
        if (!r) return r.error();
        // The same device offered twice in one call gets one review.
        offered.insert(c.DeviceID);
    }
    return {};
}

}  // namespace orvo::discovery
