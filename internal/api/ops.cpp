// The device operations that write: add-device and discover-device.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "api/internal.h"
#include "api/views.h"
#include "base/netaddr.h"
#include "base/quote.h"
#include "discovery/discovery.h"
#include "discovery/reattach.h"
#include "snmp/v3.h"
#include "snmptarget/snmptarget.h"
#include "ulid/ulid.h"

namespace orvo::api {

namespace {

// The schema checks declared here look at one field at a time. Rules that span fields, such as
// snmp being needed for kind network, are enforced by validateAdd and credentialOf. The optional
// texts are read with value_or(""), so an absent one and an empty one mean the same.
struct AddDeviceBody {
    static constexpr const char* kSchemaName = "AddDeviceBody";
    std::string Name;
    std::vector<std::string> Addresses;
    std::optional<std::string> Kind, Site, Role;
    std::optional<SNMPBody> SNMP;
    std::optional<std::string> Reattach;
    std::optional<bool> CreateNew;
    static void Describe(httpapi::Fields<AddDeviceBody>& f) {
        f.Field("name", &AddDeviceBody::Name).Required().MinLength(1).MaxLength(kMaxFreeText).Example("core-sw1");
        f.Field("addresses", &AddDeviceBody::Addresses)
            .Required()
            .MinItems(1)
            .MaxItems(kMaxAddresses)
            .Example(json::array({"2001:db8::1"}))
            .Doc(fmt::format("Management addresses, at most {}; an IPv6 address is preferred over IPv4.",
                             kMaxAddresses));
        // validateAdd makes the same choice for an absent or empty kind, so a change of the
        // default has to be made in both places.
        f.Field("kind", &AddDeviceBody::Kind).OmitEmpty().Enum(kDeviceKinds).Default("network");
        f.Field("site", &AddDeviceBody::Site).OmitEmpty().MaxLength(kMaxFreeText);
        f.Field("role", &AddDeviceBody::Role).OmitEmpty().MaxLength(kMaxFreeText);
        f.Field("snmp", &AddDeviceBody::SNMP).OmitEmpty().Doc("Required for kind network.");
        // Looked at only when create_new is not true: if a request sends both, create_new wins and
        // a new device is made.
        f.Field("reattach", &AddDeviceBody::Reattach)
            .OmitEmpty()
            .Doc(
                "Slug of a retired device to restore instead of creating a new one (its slug and interface IDs come "
                "back).");
        f.Field("create_new", &AddDeviceBody::CreateNew)
            .OmitEmpty()
            .Doc("Create a new device although a retired one matches the address or sysName.");
    }
};

struct AddDeviceInput {
    AddDeviceBody Body;
    static void Describe(httpapi::Fields<AddDeviceInput>& f) { f.Body(&AddDeviceInput::Body); }
};

// discover-device takes no options: its body, when sent, is an empty
// object. It is declared so that the document says what the operation needs
// (Content-Type: application/json, which every write must carry) and a
// client that follows it, the documentation page's "Try it out" among them,
// sends that.
struct DiscoverBody {
    static constexpr const char* kSchemaName = "DiscoverBody";
    static void Describe(httpapi::Fields<DiscoverBody>&) {}
};

struct DiscoverInput {
    std::string Slug;
    DiscoverBody Body;
    static void Describe(httpapi::Fields<DiscoverInput>& f) {
        f.Path("slug", &DiscoverInput::Slug).Doc("Device slug.");
        f.Body(&DiscoverInput::Body, false);
    }
};

// discoverViewOf fills this by position, so the order name, status, rows, detail must be kept when
// members are added or moved.
struct TableView {
    static constexpr const char* kSchemaName = "TableView";
    std::string Name, Status;
    int64_t Rows = 0;
    std::string Detail;
    static void Describe(httpapi::Fields<TableView>& f) {
        f.Field("name", &TableView::Name);
        f.Field("status", &TableView::Status)
            .Doc("ok, partial (row limit or timeout: previous rows kept), error or skipped.");
        f.Field("rows", &TableView::Rows);
        f.Field("detail", &TableView::Detail).OmitEmpty();
    }
};

// A flat copy of discovery::Report for the answer, filled by discoverViewOf. The reviews are
// reduced to their number.
struct DiscoverView {
    static constexpr const char* kSchemaName = "DiscoverView";
    std::string Profile, ProfileMissing;
    bool Partial = false;
    std::vector<TableView> Tables;
    int64_t Matched = 0, New = 0, Retired = 0, Split = 0, Unretired = 0, Reviews = 0;
    bool HardwareReplaced = false;
    std::vector<std::string> Warnings;
    static void Describe(httpapi::Fields<DiscoverView>& f) {
        f.Field("profile", &DiscoverView::Profile);
        f.Field("profile_missing", &DiscoverView::ProfileMissing)
            .OmitEmpty()
            .Doc("The profile the device asked for when it no longer exists; generic was used.");
        f.Field("partial", &DiscoverView::Partial)
            .Doc("A table overran its row limit or timeout; its previous result was kept.");
        f.Field("tables", &DiscoverView::Tables);
        f.Field("interfaces_matched", &DiscoverView::Matched);
        f.Field("interfaces_new", &DiscoverView::New);
        f.Field("interfaces_retired", &DiscoverView::Retired);
        f.Field("interfaces_split", &DiscoverView::Split)
            .Doc("Interfaces that could not be matched one-to-one; both rows are kept and an identity review is open.");
        f.Field("interfaces_unretired", &DiscoverView::Unretired);
        f.Field("identity_reviews_opened", &DiscoverView::Reviews);
        f.Field("hardware_replaced", &DiscoverView::HardwareReplaced);
        f.Field("warnings", &DiscoverView::Warnings);
    }
};

// The 409 answer that offers a retired device instead of a new one.
struct reattachProblem : httpapi::Problem {
    // The retired devices that may be restored; registerAdd copies in what FindReattachCandidates
    // returned.
    std::vector<discovery::ReattachCandidate> Candidates;
    // Adds its member to the problem's JSON object, so the writer must stand inside an open object
    // when this runs. The member names and the null case have to stay in step with
    // reattachProblemSchema, which documents the same shape.
    void WriteExtra(JsonWriter& w) const override {
        w.Key("reattach_candidates").BeginArray();
        for (const auto& c : Candidates) {
            w.BeginObject().Key("slug").String(c.Slug).Key("name").String(c.Name).Key("retired_at");
            // The retired_at key is already written, so one value must follow in either case. A
            // zero time becomes null, which the schema allows, and not a date far in the past.
            if (c.RetiredAt.IsZero())
                w.Null();
            else
                w.String(FormatRFC3339(c.RetiredAt.UTC()));
            w.EndObject();
        }
        w.EndArray();
    }
};

// A request that passed validateAdd. The two lists run in parallel: texts[i] is the written form
// of addrs[i]. The seed for discovery is picked from addrs, while the store and the search for
// retired devices get texts.
struct addRequest {
    AddDeviceBody body;
    std::string kind;
    std::vector<Addr> addrs;
    std::vector<std::string> texts;
};

// Checks what the schema cannot and brings the addresses into one form. The first bad address ends
// the check with a 422 that quotes it as the client sent it. The order of the addresses is kept,
// because registerAdd picks its seed by position.
Result<addRequest> validateAdd(AddDeviceBody b) {
    addRequest r;
    r.kind = b.Kind.value_or("").empty() ? "network" : *b.Kind;
    for (const auto& a : b.Addresses) {
        auto p = Addr::Parse(a);
        if (!p) return newProblem(422, "address " + Quote(a) + " is not an IP address");
        Addr u = p->Unmap();
        if (std::string why = AgentAddressProblem(u); !why.empty())
            return newProblem(422, "address " + Quote(a) + " is " + why);
        // Building the address again from its 16 bytes drops the zone: 2001:db8::1%eth0 would
        // become 2001:db8::1. A zone names an interface of one host and would keep equal addresses
        // from matching as text.
        if (u.Is6() && !u.Zone().empty()) u = Addr::V6(u.Bytes16());
        r.addrs.push_back(u);
        r.texts.push_back(u.String());
    }
    // registerAdd reads addrs[0] without looking, and relies on this check for it.
    if (r.addrs.empty()) return newProblem(422, "at least one address is required");
    if (r.kind == "network" && !b.SNMP) return newProblem(422, "snmp credentials are required for kind network");
    // The body is moved last, since the loop and the checks above still read b.
    r.body = std::move(b);
    return r;
}

DiscoverView discoverViewOf(const discovery::Report& rep) {
    DiscoverView v;
    v.Profile = rep.Profile;
    v.ProfileMissing = rep.ProfileMissing;
    v.Partial = rep.Partial;
    // Filled by position, in the order in which TableView declares its members.
    for (const auto& t : rep.Tables) v.Tables.push_back({t.Name, t.Status, t.Rows, t.Detail});
    v.Matched = rep.Matched;
    v.New = rep.New;
    v.Retired = rep.Retired;
    v.Split = rep.Split;
    v.Unretired = rep.Unretired;
    v.Reviews = int64_t(rep.Reviews.size());
    v.HardwareReplaced = rep.HardwareReplaced;
    v.Warnings = rep.Warnings;
    return v;
}

// Dials the device and walks it under one timeout that covers both steps. A failure to dial is
// answered with 422, a failure during the walk with 502. Nothing is written to the store; the
// caller gets the collected data and applies it later in its transaction.
Result<std::optional<discovery::Collection>> collect(const server& s, const Context& parent, const Addr& addr,
                                                     uint16_t port, const store::SNMPCredential& cred) {
    auto [ctx, cancel] = clock::WithTimeout(parent, s.deps.Clock, s.deps.DiscoveryTimeout);
    snmp::Target t = snmptarget::For(addr, port, cred, s.deps.Clock);
    auto sess = snmp::Dial(ctx, snmp::kPathDiscovery, t);
    if (!sess) {
        // The timeout is released by hand, so each way out has to call cancel, this early one
        // included.
        cancel();
        return newProblem(422, "snmp: " + sess.error().message());
    }
    auto session = discovery::SNMPSession(std::move(*sess));
    // The result is kept unexamined until the session is closed and the timeout released, so that
    // success and failure clean up alike.
    auto res = discovery::Collect(ctx, *session, s.deps.Clock, s.deps.Profiles, "");
    (void)session->Close();
    cancel();
    if (!res) return newProblem(502, "discovery of " + addr.String() + " failed: " + res.error().message());
    return std::optional<discovery::Collection>(std::move(*res));
}

}  // namespace

// Turns the request's SNMP block into a credential that is ready to store, or into a 422 that
// names the field at fault. Absent fields become empty texts. No ID is set here; registerAdd reads
// it from the credential after CreateCredential.
Result<store::SNMPCredential> credentialOf(const server& s, const SNMPBody& b) {
    store::SNMPCredential c;
    // The name is generated, as the request has no field for one; the ULID built from the current
    // time keeps the names apart.
    c.Name = "cred-" + ulid::New(s.deps.Clock->Now());
    c.Version = b.Version;
    c.Community = b.Community.value_or("");
    c.V3User = b.V3User.value_or("");
    c.V3AuthProto = b.V3AuthProto.value_or("");
    c.V3AuthPass = b.V3AuthPass.value_or("");
    c.V3PrivProto = b.V3PrivProto.value_or("");
    c.V3PrivPass = b.V3PrivPass.value_or("");
    c.V3Context = b.V3Context.value_or("");
    // Within what an agent takes, counted in bytes as the agent counts them
    // (the schema's caps count characters).
    for (auto [field, text, cap] : {std::tuple{"snmp.community", &c.Community, kMaxCommunity},
                                    {"snmp.v3_user", &c.V3User, kMaxV3Name},
                                    {"snmp.v3_auth_pass", &c.V3AuthPass, kMaxPassPhrase},
                                    {"snmp.v3_priv_pass", &c.V3PrivPass, kMaxPassPhrase},
                                    {"snmp.v3_context", &c.V3Context, kMaxV3Name}})
        if (int64_t(text->size()) > cap) return newProblem(422, fmt::format("{} must be at most {} bytes", field, cap));
    // The version decides which fields are needed: v1 and v2c ask for a community, v3 for a user
    // and known protocols. Fields of the other kind are kept as sent and not refused.
    if (b.Version == "v1" || b.Version == "v2c") {
        if (c.Community.empty()) return newProblem(422, "snmp.community is required for " + b.Version);
    } else if (b.Version == "v3") {
        if (c.V3User.empty()) return newProblem(422, "snmp.v3_user is required for v3");
        // The protocols are parsed only for the verdict. The credential keeps the text as sent,
        // and the parser's own message goes to the client. The length check further down skips an
        // empty pass phrase.
        if (auto a = snmp::ParseAuthProto(c.V3AuthProto); !a) return newProblem(422, a.error().message());
        if (auto p = snmp::ParsePrivProto(c.V3PrivProto); !p) return newProblem(422, p.error().message());
        // Refused here, before any packet: an agent would only answer with
        // a failure that reads like its own fault.
        for (auto [field, pass] : {std::pair{"snmp.v3_auth_pass", &c.V3AuthPass}, {"snmp.v3_priv_pass", &c.V3PrivPass}})
            if (!pass->empty() && pass->size() < snmp::kMinPassPhrase)
                return newProblem(422, fmt::format("{} must be at least {} characters", field, snmp::kMinPassPhrase));
    } else {
        return newProblem(422, "snmp.version must be v1, v2c or v3");
    }
    return c;
}

// The work runs in a fixed order: validate, walk the device, settle whether a retired device is
// meant, write everything in one transaction, then tell the poller and the hook. The slow walk
// comes before the transaction, so no transaction stays open while the device answers, and a
// device that fails to answer leaves no row behind.
void registerAdd(httpapi::API& api, server& s) {
    httpapi::Register<AddDeviceInput, DeviceView>(
        api,
        {.Method = "POST",
         .Path = "/api/v1/devices",
         .OperationID = "add-device",
         .Summary = "Add a device",
         .Description = "Creates the credential, device and addresses, runs seed discovery synchronously (30 s limit) "
                        "and starts polling. A device that does not answer SNMP is rejected with 502 and nothing is "
                        "stored.",
         .DefaultStatus = 201,
         .Tags = {"devices"},
         .Errors = {422, 502},
         .Responses = {{409,
                        "A retired device has this address or sysName (reattach_candidates lists it), or the name is "
                        "taken.",
                        "application/problem+json", reattachProblemSchema(api.Registry())}}},
        [&s](httpapi::OpContext& c, AddDeviceInput& in) -> Result<DeviceView> {
            // The body is moved away here; from now on the request is read through req only.
            auto req = validateAdd(std::move(in.Body));
            if (!req) return req.error();
            // A reference into req, which therefore has to outlive every use of b, those inside
            // the transaction included.
            const AddDeviceBody& b = req->body;
            // Both stay empty when no snmp block was sent, and the later steps test them one by
            // one.
            std::optional<store::SNMPCredential> cred;
            std::optional<discovery::Collection> res;
            // The test is for the snmp block and not for the kind, so a device of another kind
            // that brings credentials is walked as well.
            if (b.SNMP) {
                auto cr = credentialOf(s, *b.SNMP);
                if (!cr) return cr.error();
                cred = std::move(*cr);
                const Addr* seed = &req->addrs[0];
                for (const auto& a : req->addrs)
                    if (a.Is6()) {
                        seed = &a;
                        break;
                    }
                // A port set for the whole server goes before the one in the request; 0 is passed
                // on when neither names one. This choice holds for the walk only, as the device
                // row gets the request's port below.
                uint16_t port = s.deps.SNMPPort != 0 ? uint16_t(s.deps.SNMPPort) : uint16_t(b.SNMP->Port.value_or(0));
                auto col = collect(s, c.Ctx, *seed, port, *cred);
                if (!col) return col.error();
                res = std::move(*col);
            }
            std::optional<discovery::ReattachCandidate> restore;
            // With create_new true the search is skipped altogether, so no retired device is
            // offered or restored.
            if (!b.CreateNew.value_or(false)) {
                // A sysName is known only if the device was walked.
                std::string sysName = res ? res->SysName : "";
                auto cands = discovery::FindReattachCandidates(c.Ctx, *s.deps.Store, req->texts, sysName);
                if (!cands) return s.storeErr(cands.error());
                // The slug must be among the candidates found for this request. Naming some other
                // retired device is refused, so a restore stays tied to a matching address or
                // sysName.
                if (!b.Reattach.value_or("").empty()) {
                    for (const auto& cd : *cands)
                        if (cd.Slug == *b.Reattach) restore = cd;
                    if (!restore)
                        return newProblem(422, "reattach: " + *b.Reattach +
                                                   " is not a retired device matching this address or sysName");
                } else if (!cands->empty()) {
                    // The offer goes to the store before the 409 is sent. If that fails, the
                    // client gets the store's error and not the list. A later restore closes such
                    // offers through CloseReattachOffers.
                    if (Error e = discovery::OfferReattach(c.Ctx, *s.deps.Store, *cands, b.Name, req->texts, sysName))
                        return s.storeErr(e);
                    reattachProblem p;
                    // Only the base part is assigned, which fills in status and text. The object
                    // stays a reattachProblem, and it is moved as that type into the error, so
                    // that WriteExtra can add the candidates.
                    static_cast<httpapi::Problem&>(p) = httpapi::MakeProblem(
                        409,
                        "a retired device has this address or sysName; send reattach: <slug> to restore it or "
                        "create_new: true to add a new device",
                        {});
                    p.Candidates = *cands;
                    return MakeError(std::move(p));
                }
            }
            // What the add wrote, read in its transaction.
            std::optional<deviceRecord> written;
            // Credential, device, addresses, discovery result and audit entry belong to one
            // transaction. Each step returns its error at once, so no step runs after a failed
            // one.
            Error txErr = s.deps.Store->WithTx(c.Ctx, [&](store::Store& tx) -> Error {
                store::Device d;
                if (restore) {
                    // The restored row is the base for d, which keeps its ID and whatever this
                    // request does not set.
                    auto r = tx.Reattach(c.Ctx, restore->DeviceID);
                    if (!r) return r.error();
                    d = std::move(*r);
                    d.Name = b.Name;
                    d.Kind = req->kind;
                    d.Enabled = true;
                    // An absent or empty site or role leaves the restored value alone. A new
                    // device, in the other branch, takes the empty text.
                    if (!b.Site.value_or("").empty()) d.Site = *b.Site;
                    if (!b.Role.value_or("").empty()) d.Role = *b.Role;
                } else {
                    d.Name = b.Name;
                    d.Kind = req->kind;
                    d.Site = b.Site.value_or("");
                    d.Role = b.Role.value_or("");
                    d.Enabled = true;
                    // Set for a new device only. A restored one does not get it, as the list of
                    // updated fields below leaves the profile out.
                    d.Profile = "generic";
                }
                // The port stored is the one from the request, or 0 when it names none, even if
                // the walk used the server-wide port. Without an snmp block d keeps the port it
                // had.
                if (b.SNMP) d.SNMPPort = b.SNMP->Port.value_or(0);
                if (cred) {
                    // The credential has to be created before the device is written, because the
                    // device row carries its ID. A restored device is pointed at this new
                    // credential too.
                    if (Error e = tx.CreateCredential(c.Ctx, *cred)) return e;
                    d.SNMPCredentialID = cred->ID;
                }
                if (restore) {
                    // The columns this request sets; the rest stay as the
                    // reattached row holds them.
                    using F = store::DeviceField;
                    if (Error e = tx.UpdateDeviceFields(c.Ctx, d,
                                                        {F::Name, F::Kind, F::Enabled, F::Site, F::Role,
                                                         F::SNMPCredentialID, F::SNMPPort}))
                        return e;
                    // The device is back, so offers to restore it no longer need an answer.
                    if (Error e = discovery::CloseReattachOffers(c.Ctx, tx, d.ID, "anonymous")) return e;
                } else if (Error e = tx.CreateDevice(c.Ctx, d)) {
                    return e;
                }
                // The device must exist by now, as the addresses are stored under its ID. The list
                // is the complete one from the request, in normal form.
                if (Error e = tx.SetAddresses(c.Ctx, d.ID, req->texts)) return e;
                if (res) {
                    // Apply gets the row as the transaction now holds it, and not the copy put
                    // together above.
                    auto row = tx.GetDeviceByID(c.Ctx, d.ID);
                    if (!row) return row.error();
                    d = std::move(*row);
                    // The report is used only to see whether applying failed. A client that wants
                    // the counts gets them from discover-device.
                    auto rep = discovery::Apply(c.Ctx, tx, d, *res, s.deps.Clock);
                    if (!rep) return rep.error();
                }
                JsonWriter after;
                // The audit entry records addresses, kind and name. The SNMP credentials are left
                // out on purpose of keeping them from the log.
                after.BeginObject().Key("addresses").BeginArray();
                for (const auto& t : req->texts) after.String(t);
                after.EndArray().Key("kind").String(req->kind).Key("name").String(b.Name).EndObject();
                if (Error e = tx.AppendAudit(c.Ctx, "anonymous", restore ? "device.reattach" : "device.add", d.Slug,
                                             std::nullopt, after.Take()))
                    return e;
                // Reading the record inside the transaction makes the answer show what this
                // request wrote, even if another request changes the device right after.
                auto rec = recordOf(tx, c.Ctx, d.ID);
                if (!rec) return rec.error();
                written = std::move(*rec);
                return {};
            });
            if (txErr) {
                // A problem raised inside (none today) passes as it is.
                if (As<httpapi::Problem>(txErr)) return txErr;
                return s.storeErr(txErr);
            }
            // Done after the transaction has succeeded, so that the poller finds the device when
            // it reloads. Both the poller and the hook are optional.
            if (s.deps.Poller) s.deps.Poller->Refresh();
            // written is set on the one path that ends without an error, so it holds a value here.
            // Its ID is read before the next line moves it away.
            if (s.deps.AfterDeviceWrite) s.deps.AfterDeviceWrite(c.Ctx, written->dev.ID);
            return viewOf(s, c, std::move(*written));
        });
}

// Unlike add-device, this hands the stored device to discovery::Discover, which gets the store
// along with the other dependencies. The handler itself only decides whether discovery makes sense
// and turns the outcome into an answer.
void registerDiscover(httpapi::API& api, server& s) {
    httpapi::Register<DiscoverInput, DiscoverView>(
        api,
        {.Method = "POST",
         .Path = "/api/v1/devices/{slug}/discover",
         .OperationID = "discover-device",
         .Summary = "Run discovery now",
         .Description = "Walks the device synchronously (bounded by the discovery timeout), applies the identity matcher "
                        "and returns what changed. Admin-only once authentication arrives (M6).",
         .Tags = {"devices"},
         .Errors = {404, 409, 502}},
        [&s](httpapi::OpContext& c, DiscoverInput& in) -> Result<DiscoverView> {
            auto d = s.deps.Store->GetDeviceBySlug(c.Ctx, in.Slug);
            // slugErr adds a hint to the 404 when the text is the name of a device and not its
            // slug.
            if (!d) return s.slugErr(c.Ctx, in.Slug, d.error());
            // A purged device is answered like one that does not exist. This comes before the 409
            // below, which would reveal that the row is still there.
            if (d->PurgedAt) return newProblem(404, "not found");
            if (d->RetiredAt || d->Kind != "network" || !d->SNMPCredentialID)
                return newProblem(409, "device is retired or has no SNMP credential; nothing to discover");
            // The timeout limits the discovery alone; it starts after the device has been loaded.
            auto [ctx, cancel] = clock::WithTimeout(c.Ctx, s.deps.Clock, s.deps.DiscoveryTimeout);
            discovery::Deps dd;
            dd.Store = s.deps.Store;
            dd.Profiles = s.deps.Profiles;
            dd.Clock = s.deps.Clock;
            dd.SNMPPort = s.deps.SNMPPort;
            dd.Logger = s.log();
            auto rep = discovery::Discover(ctx, *d, dd);
            // Released before the result is looked at, so none of the returns below has to do it.
            cancel();
            // The inventory failing under the discovery is not the device's doing.
            if (!rep && (Is(rep.error(), store::ErrUnavailable) || Is(rep.error(), ErrCanceled)))
                return s.storeErr(rep.error());
            if (!rep) return newProblem(502, "discovery of " + in.Slug + " failed: " + rep.error().message());
            // The hook runs only after a discovery that succeeded.
            if (s.deps.AfterDiscover) s.deps.AfterDiscover(d->ID);
            return discoverViewOf(*rep);
        });
}

}  // namespace orvo::api
