// The read side of the device operations: one device, a page of devices,
// and the facets of the list's filters.
#include <set>

#include "api/internal.h"
#include "api/views.h"
#include "base/thread.h"

namespace orvo::api {

namespace {

// An empty State means no reachability filter, and the list handler then takes a different path
// through the store.
struct listDevicesInput {
    std::string Site, Role, Kind, Q, State;
    int64_t Page = 1, PerPage = 100;
    static void Describe(httpapi::Fields<listDevicesInput>& f) {
        f.Query("site", &listDevicesInput::Site);
        f.Query("role", &listDevicesInput::Role);
        f.Query("kind", &listDevicesInput::Kind).Enum(kDeviceKinds);
        f.Query("q", &listDevicesInput::Q)
            .MaxLength(kMaxSearchText)
            .Doc("Substring of name, slug, management address or sysName.");
        f.Query("state", &listDevicesInput::State).Enum(kReachabilityStates).Doc("Reachability.");
        paging(f, &listDevicesInput::Page, &listDevicesInput::PerPage);
    }
};

// Only degraded and backoff pass through; anything else the column holds, an empty text included,
// is shown as ok.
std::string pollStateOf(const std::string& s) { return s == "degraded" || s == "backoff" ? s : "ok"; }

std::optional<Time> utc(const std::optional<Time>& t) {
    if (!t) return std::nullopt;
    return t->UTC();
}

// r: the interface's live rates (liveOf), none when there are none.
InterfaceView interfaceView(const store::Interface& i, const ifRates* r, bool deviceDown) {
    InterfaceView v;
    v.ID = i.ID;
    v.IfIndex = i.IfIndex;
    v.IfName = i.IfName;
    v.IfDescr = i.IfDescr;
    v.IfAlias = i.IfAlias;
    v.IfPhysAddr = i.IfPhysAddr;
    v.IfSpeed = i.IfSpeed;
    v.IfHighSpeed = i.IfHighSpeed;
    v.IfType = i.IfType;
    v.AdminStatus = i.AdminStatus;
    // What discovery last saw is not the state of a device that is down.
    v.OperStatus = deviceDown ? kOperUnknown : i.OperStatus;
    v.HasHCCounters = i.HasHCCounters;
    v.Excluded = i.Excluded;
    v.FirstSeen = i.FirstSeen.UTC();
    v.LastDiscovered = i.LastDiscovered.UTC();
    v.Unreliable = i.Unreliable;
    v.RetiredAt = utc(i.RetiredAt);
    // An unreliable interface shows no rates even when the store has some. Otherwise HasHCCounters
    // picks the pair: true takes hcIn and hcOut, false takes in32 and out32. The error rates have
    // one source for both.
    if (r && !i.Unreliable) {
        v.InBPS = i.HasHCCounters ? r->hcIn : r->in32;
        v.OutBPS = i.HasHCCounters ? r->hcOut : r->out32;
        v.InErrorsPS = r->inErr;
        v.OutErrorsPS = r->outErr;
    }
    return v;
}

// Stops at the first read that fails and leaves b partly filled, so a caller must drop the view on
// an error, as readRecord's callers do.
Error fillRelations(store::Store& st, const Context& ctx, const store::Device& d, DeviceView& b) {
    auto addrs = st.ListAddresses(ctx, d.ID);
    if (!addrs) return addrs.error();
    for (const auto& a : *addrs) b.Addresses.push_back(a.Addr);
    // Only the version leaves the credential for the view; nothing else of it is copied.
    if (d.SNMPCredentialID) {
        auto c = st.GetCredential(ctx, *d.SNMPCredentialID);
        if (!c) return c.error();
        b.SNMPVersion = c->Version;
    }
    auto parents = st.ListParents(ctx, d.ID, "");
    if (!parents) return parents.error();
    // Two links to the same parent, as under two relations, give one entry, at the place of the
    // first.
    std::set<int64_t> seen;
    for (const auto& p : *parents) {
        if (!seen.insert(p.ParentID).second) continue;
        auto pd = st.GetDeviceByID(ctx, p.ParentID);
        if (!pd) return pd.error();
        b.Parents.push_back({pd->Slug, pd->Name});
    }
    auto groups = st.DeviceGroups(ctx, d.ID);
    if (!groups) return groups.error();
    for (const auto& g : *groups) b.Groups.push_back({std::to_string(g.ID), g.Name, g.Kind});
    return {};
}

// What the inventory holds of the view, read through st.
Error readRecord(store::Store& st, const Context& ctx, deviceRecord& r) {
    // Both refer into r: the row is read from dev and the view is filled in body, so dev must be
    // set before the call.
    const store::Device& d = r.dev;
    DeviceView& b = r.body;
    b.Slug = d.Slug;
    b.Name = d.Name;
    b.Kind = d.Kind;
    b.Site = d.Site;
    b.Role = d.Role;
    b.Profile = d.Profile;
    b.Enabled = d.Enabled;
    b.MgmtIP = d.MgmtIP;
    b.SysName = d.SysName;
    b.SysObjectID = d.SysObjectID;
    b.SysDescr = d.SysDescr;
    b.HWSerial = d.HWSerial;
    b.PollState = pollStateOf(d.PollState);
    b.Warnings = d.Warnings.get();
    b.LastSeen = utc(d.LastSeen);
    b.CreatedAt = d.CreatedAt.UTC();
    b.RetiredAt = utc(d.RetiredAt);
    if (Error e = fillRelations(st, ctx, d, b)) return e;
    auto ifs = st.ListInterfaces(ctx, d.ID, true);
    if (!ifs) return ifs.error();
    // Kept as store rows rather than views, because an interface's view also needs the rates and
    // the device's reachability, which finish adds.
    r.ifs = std::move(*ifs);
    return {};
}

// What the hot store says of one device, read beside the inventory's
// reads rather than after them: its reachability, and the rates that a
// network device always asks for (another kind asks only when it has
// interfaces, known only once they are read).
class liveReads {
public:
    // Starts the reads at once, so the caller can read the inventory meanwhile. The threads write
    // reach_ and rates_ and use s and c by reference, so nobody may touch those two members before
    // join, and s and c must outlive the object.
    liveReads(const server& s, const httpapi::OpContext& c, const store::Device& d)
        : s_(s), c_(c), slug_(d.Slug), selector_("device=" + quote(d.Slug)), ratesAsked_(d.Kind == "network") {
        reachRead_ = requestThread("view-reach",
                                   [this, d] { reach_ = s_.deps.Reachability->Reachability(c_.Ctx, {d}); });
        if (ratesAsked_)
            ratesRead_ = requestThread("view-rates", [this] { rates_ = s_.liveRates(c_, selector_, true); });
    }
    // Needed for the early returns: when readRecord fails, finish is never called and the threads
    // may still be writing into this object.
    ~liveReads() { join(); }
    // The threads hold this object's address, so a copy or a move would leave them writing to the
    // old place.
    liveReads(const liveReads&) = delete;
    liveReads& operator=(const liveReads&) = delete;

    // The view of the device's record with what the store said.
    DeviceView finish(deviceRecord&& r) {
        // For a kind other than network, such as a vm, the rates are asked on the calling thread
        // once interfaces are known, while the reachability read may still be running. Without
        // interfaces they are not asked, and the uptime stays unset.
        if (!ratesAsked_ && !r.ifs.empty()) {
            rates_ = s_.liveRates(c_, selector_, true);
            ratesAsked_ = true;
        }
        // Has to precede every use of reach_ and of rates_ read by a thread.
        join();
        DeviceView b = std::move(r.body);
        // A device the answer left out gets an empty text here, since indexing the map adds an
        // empty entry.
        b.Reachability = reach_[slug_];
        if (ratesAsked_) b.UptimeSeconds = rates_.uptime;
        const bool down = b.Reachability == "down";
        const Duration interval = s_.pollInterval(slug_);
        // Taken once, so all interfaces of the view are judged against the same instant.
        const Time now = s_.deps.Clock->Now();
        for (const auto& i : r.ifs)
            b.Interfaces.push_back(interfaceView(i, liveOf(rates_, i.ID, now, interval, down), down));
        return b;
    }

private:
    // Called from finish and again from the destructor, hence the Joinable tests; they also skip a
    // rates thread that was never started.
    void join() {
        if (reachRead_.Joinable()) reachRead_.Join();
        if (ratesRead_.Joinable()) ratesRead_.Join();
    }

    const server& s_;
    const httpapi::OpContext& c_;
    const std::string slug_, selector_;
    bool ratesAsked_;
    std::map<std::string, std::string> reach_;
    liveRatesResult rates_;
    Thread reachRead_, ratesRead_;
};

}  // namespace

// A purged device is not found, but a retired one is still shown, with its RetiredAt. The live
// reads start before the inventory's, so the two run side by side; if the inventory fails, leaving
// the function waits for them.
Result<DeviceView> deviceView(const server& s, const httpapi::OpContext& c, const std::string& slug) {
    auto& st = *s.deps.Store;
    auto d = st.GetDeviceBySlug(c.Ctx, slug);
    if (!d) return s.slugErr(c.Ctx, slug, d.error());
    if (d->PurgedAt) return newProblem(404, "not found");
    liveReads live(s, c, *d);
    deviceRecord r{*d, {}, {}};
    if (Error e = readRecord(st, c.Ctx, r)) return s.storeErr(e);
    return live.finish(std::move(r));
}

// Works on any store handed in, also on an open transaction, and does not ask the hot store.
// Errors come back as the store gave them, for the caller to translate.
Result<deviceRecord> recordOf(store::Store& st, const Context& ctx, int64_t id) {
    auto d = st.GetDeviceByID(ctx, id);
    if (!d) return d.error();
    deviceRecord r{std::move(*d), {}, {}};
    if (Error e = readRecord(st, ctx, r)) return e;
    return r;
}

// Takes a record already read, so here the live reads run after the inventory's. The constructor
// copies what it needs of r.dev before r is moved on.
DeviceView viewOf(const server& s, const httpapi::OpContext& c, deviceRecord r) {
    liveReads live(s, c, r.dev);
    return live.finish(std::move(r));
}

void registerDevices(httpapi::API& api, server& s) {
    httpapi::Register<listDevicesInput, DeviceList>(
        api,
        {.Method = "GET",
         .Path = "/api/v1/devices",
         .OperationID = "list-devices",
         .Summary = "List devices",
         .Description = "Paged, with reachability and interface tallies. state filters on the derived reachability, so "
                        "it is applied after the other filters.",
         .Tags = {"devices"}},
        [&s](httpapi::OpContext& c, listDevicesInput& in) -> Result<DeviceList> {
            auto ppr = pageOf(in.Page, in.PerPage);
            if (!ppr) return ppr.error();
            pageParams pp = *ppr;
            auto& st = *s.deps.Store;
            store::DeviceFilter f{in.Site, in.Role, in.Kind, in.Q, false};
            std::vector<store::Device> page;
            std::map<std::string, std::string> reach;
            int64_t total = 0;
            // Without a state the inventory cuts the page itself and the reachability is asked for
            // afterwards. With one, InState must know the reachability before it can cut the page,
            // and hands it back so that it is not asked twice.
            if (in.State.empty()) {
                auto r = st.ListDevices(c.Ctx, f, {pp.offset, pp.limit});
                if (!r) return s.storeErr(r.error());
                page = std::move(r->Items);
                total = r->Total;
            } else {
                auto r = s.deps.Reachability->InState(c.Ctx, st, f, in.State, {pp.offset, pp.limit});
                // Never a list that leaves out what the store did not say.
                if (!r && Is(r.error(), ErrStateUnknown))
                    return s.unavailable("state filter unavailable: " + ErrStateUnknown.message(), r.error());
                if (!r) return s.storeErr(r.error());
                page = std::move(r->Page);
                total = r->Total;
                reach = std::move(r->Reachability);
            }
            // The page's reachability from the hot store and its interface
            // tallies from the inventory, a part of the page at a time and
            // the parts at once: the page costs what its largest part does.
            const size_t parts = (page.size() + kNamedDevices - 1) / kNamedDevices;
            // One slot per part, made before the parts start, so each writes only its own index
            // and needs no lock. The count rounds up and must match how inParts cuts: if
            // kNamedDevices were 100, 250 devices would give (250 + 99) / 100 = 3 parts, and an
            // empty page gives 0.
            std::vector<std::map<std::string, std::string>> reachOf(parts);
            std::vector<Result<std::map<int64_t, store::IfaceCount>>> countsOf(parts,
                                                                               std::map<int64_t, store::IfaceCount>{});
            const bool askReach = in.State.empty();
            inParts(page, [&](size_t i, const std::vector<store::Device>& part) {
                Thread reachRead;
                // The reachability of a part is read on a thread of its own while this one reads
                // the tallies.
                if (askReach)
                    reachRead = requestThread("list-reach",
                                              [&] { reachOf[i] = s.deps.Reachability->Reachability(c.Ctx, part); });
                std::vector<int64_t> ids;
                for (const auto& d : part) ids.push_back(d.ID);
                countsOf[i] = st.InterfaceCounts(c.Ctx, ids);
            });
            std::map<int64_t, store::IfaceCount> counts;
            // One failed tally fails the whole list. The parts hold different devices, so merge
            // meets no key twice; after a state filter the slots of reachOf are empty and reach
            // stays as InState gave it.
            for (size_t i = 0; i < parts; i++) {
                if (!countsOf[i]) return s.storeErr(countsOf[i].error());
                counts.merge(*countsOf[i]);
                reach.merge(reachOf[i]);
            }
            DeviceList out;
            out.Page = pp.pageNo;
            out.PerPage = pp.limit;
            out.Total = total;
            // The page's rows are not read again: their texts move into the
            // summaries.
            out.Items.reserve(page.size());
            for (auto& d : page) {
                DeviceSummary& sm = out.Items.emplace_back();
                // Must stay ahead of the next line, which moves the slug away. A device without an
                // entry keeps the summary's default.
                if (auto it = reach.find(d.Slug); it != reach.end()) sm.Reachability = std::move(it->second);
                sm.Slug = std::move(d.Slug);
                sm.Name = std::move(d.Name);
                sm.Kind = std::move(d.Kind);
                sm.Site = std::move(d.Site);
                sm.Role = std::move(d.Role);
                sm.MgmtIP = std::move(d.MgmtIP);
                sm.Profile = std::move(d.Profile);
                sm.PollState = pollStateOf(d.PollState);
                sm.LastSeen = utc(d.LastSeen);
                // The id is a plain number and still valid after the moves above. A device without
                // a tally keeps the default counts.
                if (auto it = counts.find(d.ID); it != counts.end()) {
                    sm.InterfacesTotal = it->second.Total;
                    sm.InterfacesDown = it->second.Down;
                }
                sm.Warnings = d.Warnings.get();
            }
            return out;
        });
    // Comes from the inventory alone, without paging, so it works while the hot store is away.
    httpapi::Register<httpapi::NoInput, DeviceFacets>(
        api,
        {.Method = "GET",
         .Path = "/api/v1/devices/facets",
         .OperationID = "get-device-facets",
         .Summary = "Distinct site, role and kind values of unretired devices",
         .Tags = {"devices"}},
        [&s](httpapi::OpContext& c, httpapi::NoInput&) -> Result<DeviceFacets> {
            auto f = s.deps.Store->DeviceFacets(c.Ctx);
            if (!f) return s.storeErr(f.error());
            return DeviceFacets{f->Sites, f->Roles, f->Kinds};
        });
    httpapi::Register<SlugInput, DeviceView>(
        api,
        {.Method = "GET",
         .Path = "/api/v1/devices/{slug}",
         .OperationID = "get-device",
         .Summary = "Get a device, its interfaces with live rates, parents and groups",
         .Description = "Rates are one batched query to the hot store; they are null when the store is unavailable.",
         .Tags = {"devices"},
         .Errors = {404}},
        [&s](httpapi::OpContext& c, SlugInput& in) { return deviceView(s, c, in.Slug); });
}

}  // namespace orvo::api
