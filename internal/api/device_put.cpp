// put-device: the editable fields of an active device, its parents and its
// credential, in one transaction with one audit entry.
#include <set>

#include "api/internal.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "api/views.h"

namespace orvo::api {

namespace {

// Every field is optional so that the handler can tell a field that was not sent from one sent
// empty: without site the column stays as it is, while a site of "" passes the schema and empties
// it. An empty parents list also counts as sent, so it reaches SetParents with no ids.
struct PutDeviceBody {
    static constexpr const char* kSchemaName = "PutDeviceBody";
    std::optional<std::string> Name, Site, Role;
    std::optional<bool> Enabled;
    std::optional<std::vector<std::string>> Parents;
    std::optional<SNMPBody> SNMP;
    static void Describe(httpapi::Fields<PutDeviceBody>& f) {
        f.Field("name", &PutDeviceBody::Name).OmitEmpty().MinLength(1).MaxLength(kMaxFreeText);
        f.Field("site", &PutDeviceBody::Site).OmitEmpty().MaxLength(kMaxFreeText);
        f.Field("role", &PutDeviceBody::Role).OmitEmpty().MaxLength(kMaxFreeText);
        f.Field("enabled", &PutDeviceBody::Enabled).OmitEmpty();
        f.Field("parents", &PutDeviceBody::Parents)
            .OmitEmpty()
            .Nullable()
            .Doc("Parent device slugs, replacing the current parents.");
        f.Field("snmp", &PutDeviceBody::SNMP).OmitEmpty().Doc("Replaces the SNMP credential; secrets are write-only.");
    }
};

struct PutDeviceInput {
    std::string Slug;
    PutDeviceBody Body;
    static void Describe(httpapi::Fields<PutDeviceInput>& f) {
        f.Path("slug", &PutDeviceInput::Slug).Doc("Device slug.");
        f.Body(&PutDeviceInput::Body);
    }
};

// The slugs of a cycle through the new parents back to the device, or none.
Result<std::vector<std::string>> parentCycle(store::Store& st, const Context& ctx, const store::Device& dev,
                                             const std::vector<store::Device>& parents) {
    // Shared by the walks from all new parents, so an ancestor reached by two routes is expanded
    // once, and a loop already among the stored links cannot keep the walk going.
    std::set<int64_t> visited;
    std::vector<std::string> found;
    // Depth first with an explicit stack, so long ancestor chains need no
    // call stack: each entry is a device and the path that led to it.
    for (const auto& p : parents) {
        // The path starts with the edited device so that the answer reads as a closed loop. Giving
        // a the parent b, whose own parent is a, pops b with path a, b, then a with path a, b, a,
        // and the handler prints "a -> b -> a".
        std::vector<std::pair<store::Device, std::vector<std::string>>> stack{{p, {dev.Slug}}};
        while (!stack.empty()) {
            auto [d, path] = std::move(stack.back());
            stack.pop_back();
            path.push_back(d.Slug);
            // Tested before the device's own links could be read, so the parents being replaced
            // play no part in the result. A device named as its own parent ends here at once, with
            // the path a, a.
            if (d.ID == dev.ID) return path;
            if (!visited.insert(d.ID).second) continue;
            auto links = st.ListParents(ctx, d.ID, "");
            if (!links) return links.error();
            // Pushed in reverse because the stack pops the last entry first: links p1, p2 go on as
            // p2, p1 and p1 is followed first, so the walk keeps the store's order.
            for (auto it = links->rbegin(); it != links->rend(); ++it) {
                auto pd = st.GetDeviceByID(ctx, it->ParentID);
                if (!pd) return pd.error();
                stack.push_back({std::move(*pd), path});
            }
        }
    }
    return found;
}

// Held by each edit of parents from its cycle check to its commit: two
// such edits checked at once could together close a cycle.
Mutex parentsMu;

}  // namespace

void registerPut(httpapi::API& api, server& s) {
    httpapi::Register<PutDeviceInput, DeviceView>(
        api,
        {.Method = "PUT",
         .Path = "/api/v1/devices/{slug}",
         .OperationID = "put-device",
         .Summary = "Edit a device",
         .Description = "Only the fields present change. parents replaces the parent list (by slug) and is rejected with "
                        "422 naming the path when it would make a cycle. snmp replaces the credential.",
         .Tags = {"devices"},
         .Errors = {404, 409, 422}},
        [&s](httpapi::OpContext& c, PutDeviceInput& in) -> Result<DeviceView> {
            auto& st = *s.deps.Store;
            // This read, outside the transaction, gives the id to lock and lets a hopeless request
            // fail early. The purged and retired tests are made again on the locked row, since
            // either may change in between.
            auto dev = st.GetDeviceBySlug(c.Ctx, in.Slug);
            if (!dev) return s.slugErr(c.Ctx, in.Slug, dev.error());
            if (dev->PurgedAt) return newProblem(404, "not found");
            if (dev->RetiredAt) return newProblem(409, "device is retired; reattach it before editing");
            const PutDeviceBody& b = in.Body;
            // The schema's minimum length lets a name of blanks through, which this catches. Only
            // the test trims; the name is stored as sent.
            if (b.Name && TrimSpace(*b.Name).empty()) return newProblem(422, "name must not be empty");
            // What the edit wrote, read in its transaction.
            std::optional<deviceRecord> written;
            // Checks the parents and the credential, and writes.
            auto edit = [&]() -> Error {
                std::vector<store::Device> parents;
                if (b.Parents) {
                    // A slug sent twice is looked up and linked once: a, b, a gives two parents.
                    // The audit entry still lists the three as they were sent.
                    std::set<std::string> seen;
                    for (const auto& slug : *b.Parents) {
                        if (!seen.insert(slug).second) continue;
                        auto p = st.GetDeviceBySlug(c.Ctx, slug);
                        if (!p) {
                            // A missing parent is an error in the body, hence 422; a 404 would
                            // speak of the device in the path. Other failures of the read go
                            // through storeErr.
                            if (Is(p.error(), store::ErrNotFound))
                                return newProblem(422, "parents: no active device with slug " + quote(slug));
                            return s.storeErr(p.error());
                        }
                        if (p->PurgedAt || p->RetiredAt)
                            return newProblem(422, "parents: no active device with slug " + quote(slug));
                        parents.push_back(std::move(*p));
                    }
                    auto cyc = parentCycle(st, c.Ctx, *dev, parents);
                    if (!cyc) return s.storeErr(cyc.error());
                    if (!cyc->empty()) {
                        std::string path;
                        for (const auto& p : *cyc) path += (path.empty() ? "" : " -> ") + p;
                        return newProblem(422, "parents would create a dependency cycle: " + path);
                    }
                }
                std::optional<store::SNMPCredential> cred;
                if (b.SNMP) {
                    if (dev->Kind != "network") return newProblem(422, "snmp applies to network devices only");
                    // Built before the transaction, so a credential that is refused ends the
                    // request before the row is locked or anything is written.
                    auto cr = credentialOf(s, *b.SNMP);
                    if (!cr) return cr.error();
                    cred = std::move(*cr);
                }
                return st.WithTx(c.Ctx, [&](store::Store& tx) -> Error {
                    // The row as it stands now, held to the commit: a discovery or
                    // another edit committed since the read above is kept, and
                    // none can slip in before this one is written.
                    auto cur = tx.LockDevice(c.Ctx, dev->ID);
                    if (!cur) return cur.error();
                    if (cur->PurgedAt) return newProblem(404, "not found");
                    if (cur->RetiredAt) return newProblem(409, "device is retired; reattach it before editing");
                    // A copy, because cur must keep the old credential id: row takes the new one
                    // below, and the old one is deleted by what cur still holds.
                    store::Device row = *cur;
                    JsonWriter change;
                    change.BeginObject();
                    // Keys in ascending order, as every stored JSON text has them.
                    if (b.Enabled && *b.Enabled != row.Enabled) {
                        row.Enabled = *b.Enabled;
                        change.Key("enabled").Bool(*b.Enabled);
                    }
                    if (b.Name && *b.Name != row.Name) {
                        row.Name = *b.Name;
                        change.Key("name").String(*b.Name);
                    }
                    // Unlike the plain fields, parents are recorded whenever they are sent, even
                    // if the list equals the stored one.
                    if (b.Parents) {
                        change.Key("parents").BeginArray();
                        for (const auto& slug : *b.Parents) change.String(slug);
                        change.EndArray();
                    }
                    if (b.Role && *b.Role != row.Role) {
                        row.Role = *b.Role;
                        change.Key("role").String(*b.Role);
                    }
                    if (b.Site && *b.Site != row.Site) {
                        row.Site = *b.Site;
                        change.Key("site").String(*b.Site);
                    }
                    if (cred) {
                        // A port left out is stored as 0 but audited as 161, the standard SNMP
                        // port; a port of 1161 is stored and audited as 1161. The audit object
                        // carries port, version and a flag, none of the secrets.
                        row.SNMPPort = b.SNMP->Port.value_or(0);
                        change.Key("snmp")
                            .BeginObject()
                            .Key("port")
                            .Int(row.SNMPPort == 0 ? 161 : row.SNMPPort)
                            .Key("replaced")
                            .Bool(true)
                            .Key("version")
                            .String(b.SNMP->Version)
                            .EndObject();
                        // Must come before the next line, which reads the id of the stored
                        // credential from cred.
                        if (Error e = tx.CreateCredential(c.Ctx, *cred)) return e;
                        row.SNMPCredentialID = cred->ID;
                    }
                    change.EndObject();
                    // Only the columns an edit owns: discovery's and the
                    // poller's stay as they were committed.
                    using F = store::DeviceField;
                    // Without a new credential, row still holds the locked row's credential id and
                    // port, so writing those columns back changes nothing.
                    if (Error e = tx.UpdateDeviceFields(c.Ctx, row,
                                                        {F::Name, F::Site, F::Role, F::Enabled, F::SNMPCredentialID,
                                                         F::SNMPPort}))
                        return e;
                    if (b.Parents) {
                        std::vector<int64_t> ids;
                        for (const auto& p : parents) ids.push_back(p.ID);
                        std::string rel = row.Kind == "vm" || row.Kind == "container" ? "hosted_on" : "network";
                        if (Error e = tx.SetParents(c.Ctx, row.ID, rel, ids)) return e;
                    }
                    // Runs after the update, when the device already points at the new credential.
                    // A conflict is tolerated: the old credential then stays and the edit goes on.
                    if (cred && cur->SNMPCredentialID)
                        if (Error e = tx.DeleteCredential(c.Ctx, *cur->SNMPCredentialID);
                            e && !Is(e, store::ErrConflict))
                            return e;
                    if (Error e = tx.AppendAudit(c.Ctx, "anonymous", "device.edit", row.Slug, std::nullopt,
                                                 change.Take()))
                        return e;
                    // Read last and through tx, so the answer includes the new parents and
                    // credential and cannot mix in a later edit.
                    auto rec = recordOf(tx, c.Ctx, row.ID);
                    if (!rec) return rec.error();
                    written = std::move(*rec);
                    return {};
                });
            };
            Error err;
            // Edits that leave the parents alone cannot close a cycle, so they do not wait for one
            // another here; the row lock orders those of one device.
            if (b.Parents) {
                MutexLock serial(&parentsMu);
                err = edit();
            } else {
                err = edit();
            }
            // Errors that already are a Problem keep their status and text; the bare store errors
            // returned from inside the transaction are turned into one by storeErr.
            if (err) {
                if (As<httpapi::Problem>(err)) return err;
                return s.storeErr(err);
            }
            // Reached only after edit succeeded, so the poller and the hook see committed rows.
            // Both are optional.
            if (s.deps.Poller) s.deps.Poller->Refresh();
            if (s.deps.AfterDeviceWrite) s.deps.AfterDeviceWrite(c.Ctx, dev->ID);
            // written is set whenever edit returned no error. The hot store is asked only now, so
            // that a slow answer does not hold the row lock.
            return viewOf(s, c, std::move(*written));
        });
}

}  // namespace orvo::api
