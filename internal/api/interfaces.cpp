// Interface search across devices, with live rates.
#include <set>

#include "api/internal.h"
#include "api/views.h"
#include "base/thread.h"

namespace orvo::api {

namespace {

// Page and PerPage start at the values pageOf falls back to, so a request that leaves them out
// gets the same page as one that sends zero or a negative number.
struct listInterfacesInput {
    std::string Q;
    int64_t Page = 1, PerPage = 100;
    static void Describe(httpapi::Fields<listInterfacesInput>& f) {
        f.Query("q", &listInterfacesInput::Q).MaxLength(kMaxSearchText).Doc("Substring of ifname or ifalias.");
        paging(f, &listInterfacesInput::Page, &listInterfacesInput::PerPage);
    }
};

struct InterfaceHit {
    static constexpr const char* kSchemaName = "InterfaceHit";
    std::string ID;
    DeviceRef Device;
    std::string IfName, IfAlias, IfDescr;
    int64_t OperStatus = 0, AdminStatus = 0, SpeedBPS = 0;
    // Absent is not zero: an idle port has a rate of 0, while a port whose rate is unknown or
    // unreliable leaves these unset and is answered with null.
    std::optional<double> InBPS, OutBPS;
    static void Describe(httpapi::Fields<InterfaceHit>& f) {
        f.Field("id", &InterfaceHit::ID).Doc("Interface ULID.");
        f.Field("device", &InterfaceHit::Device);
        f.Field("ifname", &InterfaceHit::IfName);
        f.Field("ifalias", &InterfaceHit::IfAlias);
        f.Field("ifdescr", &InterfaceHit::IfDescr);
        f.Field("oper_status", &InterfaceHit::OperStatus).Doc(kOperStatusDoc);
        f.Field("admin_status", &InterfaceHit::AdminStatus);
        f.Field("speed_bps", &InterfaceHit::SpeedBPS).Doc("Link speed in bits per second (ifHighSpeed when set).");
        f.Field("in_bps", &InterfaceHit::InBPS).Nullable().Doc(std::string("Inbound bits per second") + kLiveRateDoc);
        f.Field("out_bps", &InterfaceHit::OutBPS).Nullable().Doc(std::string("Outbound bits per second") + kLiveRateDoc);
    }
};

inline constexpr char kInterfaceListName[] = "InterfaceList";
using InterfaceList = PageOf<InterfaceHit, kInterfaceListName>;

}  // namespace

void registerInterfaces(httpapi::API& api, server& s) {
    httpapi::Register<listInterfacesInput, InterfaceList>(
        api,
        {.Method = "GET",
         .Path = "/api/v1/interfaces",
         .OperationID = "list-interfaces",
         .Summary = "Search interfaces by name or alias",
         .Description =
             "q matches ifname and ifalias, case-insensitively, across all devices. Rates are null when unknown "
             "or unreliable.",
         .Tags = {"interfaces"}},
        [&s](httpapi::OpContext& c, listInterfacesInput& in) -> Result<InterfaceList> {
            // Page 3 with 50 per page becomes offset 100, limit 50. A page whose offset would
            // overflow is refused here, before the store is asked.
            auto pp = pageOf(in.Page, in.PerPage);
            if (!pp) return pp.error();
            auto hits = s.deps.Store->SearchInterfaceHits(c.Ctx, in.Q, {pp->offset, pp->limit});
            if (!hits) return s.storeErr(hits.error());
            // Both stay empty when the search finds nothing, so an empty page costs no rate or
            // reachability query.
            liveRatesResult rates;
            std::map<std::string, std::string> reach;
            if (!hits->Items.empty()) {
                std::vector<std::string> ids;
                for (const auto& h : hits->Items) ids.push_back(h.ID);
                // The rates beside the page's devices and their
                // reachability: a device that is down shows no status or
                // rate of its ports.
                Thread ratesRead = requestThread("search-rates", [&] {
                    // The ids are split over as many selectors as the query length limit needs.
                    // This thread alone writes rates until the Join below, so nothing may read it
                    // before then.
                    rates = s.liveRates(c, ratesSelectors("iface", ids, false), false);
                });
                std::vector<store::Device> devs;
                Error failed;
                // Several hits can belong to one device. Each device is read once, and
                // Reachability is given no duplicates.
                std::set<int64_t> seen;
                for (const auto& h : hits->Items) {
                    if (!seen.insert(h.DeviceID).second) continue;
                    auto d = s.deps.Store->GetDeviceByID(c.Ctx, h.DeviceID);
                    if (!d) {
                        // The error is kept instead of returned at once, because the thread still
                        // uses rates and ids by reference. Leaving has to wait for the Join.
                        failed = d.error();
                        break;
                    }
                    devs.push_back(std::move(*d));
                }
                if (!failed) reach = s.deps.Reachability->Reachability(c.Ctx, devs);
                ratesRead.Join();
                if (failed) return s.storeErr(failed);
            }
            // Only the page's devices' intervals: the poller's whole table
            // grows with the fleet.
            std::map<std::string, Duration> intervals;
            // One interval lookup for each slug on the page, however many of its ports matched.
            for (const auto& h : hits->Items)
                if (!intervals.count(h.DeviceSlug)) intervals[h.DeviceSlug] = s.pollInterval(h.DeviceSlug);
            // Taken once, after the rates have arrived, so that every row's age is judged against
            // the same instant.
            const Time now = s.deps.Clock->Now();
            InterfaceList out;
            // The paging values after defaults are echoed, not the raw input: a request for page 0
            // is answered as page 1.
            out.Page = pp->pageNo;
            out.PerPage = pp->limit;
            out.Total = hits->Total;
            for (const auto& h : hits->Items) {
                InterfaceHit v;
                v.ID = h.ID;
                v.Device = {h.DeviceSlug, h.DeviceName};
                v.IfName = h.IfName;
                v.IfAlias = h.IfAlias;
                v.IfDescr = h.IfDescr;
                // A slug missing from reach reads as an empty string, which is not "down", so the
                // stored status is kept. Only an explicit "down" hides it.
                const bool down = reach[h.DeviceSlug] == "down";
                // With the device down, the stored status is merely the last one seen. AdminStatus
                // is still shown as stored.
                v.OperStatus = down ? kOperUnknown : h.OperStatus;
                v.AdminStatus = h.AdminStatus;
                // An ifHighSpeed of 10000 gives 10000000000, whatever ifSpeed says.
                v.SpeedBPS = speedBPS(h.IfSpeed, h.IfHighSpeed);
                // Null when the store has no rates for the port, its newest sample is too old for
                // this device's interval, or the device is down. The rates then stay unset.
                const ifRates* r = liveOf(rates, h.ID, now, intervals[h.DeviceSlug], down);
                if (r && !h.Unreliable) {
                    // The counter width is chosen once per interface, for both directions. If the
                    // chosen rate is absent the field stays null; the other width is not tried in
                    // its place.
                    v.InBPS = h.HasHCCounters ? r->hcIn : r->in32;
                    v.OutBPS = h.HasHCCounters ? r->hcOut : r->out32;
                }
                out.Items.push_back(std::move(v));
            }
            return out;
        });
}

}  // namespace orvo::api
