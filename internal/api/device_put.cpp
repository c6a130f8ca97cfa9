// put-device: the editable fields of an active device, its parents and its
// credential, in one transaction with one audit entry.
#include <mutex>
#include <set>

#include "api/internal.h"
#include "base/quote.h"
#include "api/views.h"

namespace orvo::api {

namespace {

struct PutDeviceBody {
    static constexpr const char* kSchemaName = "PutDeviceBody";
    std::optional<std::string> Name, Site, Role;
    std::optional<bool> Enabled;
    std::optional<std::vector<std::string>> Parents;
    std::optional<SNMPBody> SNMP;
    static void Describe(httpapi::Fields<PutDeviceBody>& f) {
        f.Field("name", &PutDeviceBody::Name).OmitEmpty().MinLength(1).MaxLength(255);
        f.Field("site", &PutDeviceBody::Site).OmitEmpty();
        f.Field("role", &PutDeviceBody::Role).OmitEmpty();
        f.Field("enabled", &PutDeviceBody::Enabled).OmitEmpty();
        f.Field("parents", &PutDeviceBody::Parents).OmitEmpty().Nullable().Doc("Parent device slugs, replacing the current parents.");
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

struct editPlan {
    store::Device after;
    bool setParents = false;
    std::vector<store::Device> parents;
    std::optional<store::SNMPCredential> cred;
    JsonWriter change;
};

// The slugs of a cycle through the new parents back to the device, or none.
Result<std::vector<std::string>> parentCycle(store::Store& st, const Context& ctx, const store::Device& dev,
                                             const std::vector<store::Device>& parents) {
    std::set<int64_t> visited;
    std::vector<std::string> found;
    // Depth first with an explicit stack, so long ancestor chains need no
    // call stack: each entry is a device and the path that led to it.
    for (const auto& p : parents) {
        std::vector<std::pair<store::Device, std::vector<std::string>>> stack{{p, {dev.Slug}}};
        while (!stack.empty()) {
            auto [d, path] = std::move(stack.back());
            stack.pop_back();
            path.push_back(d.Slug);
            if (d.ID == dev.ID) return path;
            if (!visited.insert(d.ID).second) continue;
            auto links = st.ListParents(ctx, d.ID, "");
            if (!links) return links.error();
            for (auto it = links->rbegin(); it != links->rend(); ++it) {
                auto pd = st.GetDeviceByID(ctx, it->ParentID);
                if (!pd) return pd.error();
                stack.push_back({std::move(*pd), path});
            }
        }
    }
    return found;
}

// Held by each edit from reading the device to its commit: two edits read
// at once could each pass the cycle check and together close a cycle, and
// the later would write back the row as it read it, undoing the earlier.
std::mutex editMu;

}  // namespace

void registerPut(httpapi::API& api, server& s) {
    httpapi::Register<PutDeviceInput, DeviceView>(
        api,
        {.Method = "PUT", .Path = "/api/v1/devices/{slug}", .OperationID = "put-device", .Summary = "Edit a device",
         .Description = "Only the fields present change. parents replaces the parent list (by slug) and is rejected with "
                        "422 naming the path when it would make a cycle. snmp replaces the credential.",
         .Tags = {"devices"}, .Errors = {404, 409, 422}},
        [&s](httpapi::OpContext& c, PutDeviceInput& in) -> Result<DeviceView> {
            auto& st = *s.deps.Store;
            std::unique_lock<std::mutex> serial(editMu);
            auto dev = st.GetDeviceBySlug(c.Ctx, in.Slug);
            if (!dev) return s.slugErr(c.Ctx, in.Slug, dev.error());
            if (dev->PurgedAt) return newProblem(404, "not found");
            if (dev->RetiredAt) return newProblem(409, "device is retired; reattach it before editing");
            const PutDeviceBody& b = in.Body;
            editPlan plan;
            plan.after = *dev;
            plan.change.BeginObject();
            // Keys in ascending order, as every stored JSON text has them.
            if (b.Enabled && *b.Enabled != dev->Enabled) {
                plan.after.Enabled = *b.Enabled;
                plan.change.Key("enabled").Bool(*b.Enabled);
            }
            if (b.Name) {
                if (TrimSpace(*b.Name).empty()) return newProblem(422, "name must not be empty");
                if (*b.Name != dev->Name) {
                    plan.after.Name = *b.Name;
                    plan.change.Key("name").String(*b.Name);
                }
            }
            if (b.Parents) {
                std::set<std::string> seen;
                for (const auto& slug : *b.Parents) {
                    if (!seen.insert(slug).second) continue;
                    auto p = st.GetDeviceBySlug(c.Ctx, slug);
                    if (!p) {
                        if (Is(p.error(), store::ErrNotFound))
                            return newProblem(422, "parents: no active device with slug " + quote(slug));
                        return s.storeErr(p.error());
                    }
                    if (p->PurgedAt || p->RetiredAt)
                        return newProblem(422, "parents: no active device with slug " + quote(slug));
                    plan.parents.push_back(std::move(*p));
                }
                auto cyc = parentCycle(st, c.Ctx, *dev, plan.parents);
                if (!cyc) return s.storeErr(cyc.error());
                if (!cyc->empty()) {
                    std::string path;
                    for (const auto& p : *cyc) path += (path.empty() ? "" : " -> ") + p;
                    return newProblem(422, "parents would create a dependency cycle: " + path);
                }
                plan.setParents = true;
                plan.change.Key("parents").BeginArray();
                for (const auto& slug : *b.Parents) plan.change.String(slug);
                plan.change.EndArray();
            }
            if (b.Role && *b.Role != dev->Role) {
                plan.after.Role = *b.Role;
                plan.change.Key("role").String(*b.Role);
            }
            if (b.Site && *b.Site != dev->Site) {
                plan.after.Site = *b.Site;
                plan.change.Key("site").String(*b.Site);
            }
            if (b.SNMP) {
                if (dev->Kind != "network") return newProblem(422, "snmp applies to network devices only");
                auto cr = credentialOf(s, *b.SNMP);
                if (!cr) return cr.error();
                plan.cred = std::move(*cr);
                plan.after.SNMPPort = b.SNMP->Port.value_or(0);
                plan.change.Key("snmp").BeginObject().Key("port").Int(plan.after.SNMPPort == 0 ? 161 : plan.after.SNMPPort)
                    .Key("replaced").Bool(true).Key("version").String(b.SNMP->Version).EndObject();
            }
            plan.change.EndObject();
            Error err = st.WithTx(c.Ctx, [&](store::Store& tx) -> Error {
                store::Device row = plan.after;
                std::optional<int64_t> oldCred = dev->SNMPCredentialID;
                if (plan.cred) {
                    if (Error e = tx.CreateCredential(c.Ctx, *plan.cred)) return e;
                    row.SNMPCredentialID = plan.cred->ID;
                }
                if (Error e = tx.UpdateDevice(c.Ctx, row)) return e;
                if (plan.setParents) {
                    std::vector<int64_t> ids;
                    for (const auto& p : plan.parents) ids.push_back(p.ID);
                    std::string rel = dev->Kind == "vm" || dev->Kind == "container" ? "hosted_on" : "network";
                    if (Error e = tx.SetParents(c.Ctx, dev->ID, rel, ids)) return e;
                }
                if (plan.cred && oldCred)
                    if (Error e = tx.DeleteCredential(c.Ctx, *oldCred); e && !Is(e, store::ErrConflict)) return e;
                return tx.AppendAudit(c.Ctx, "anonymous", "device.edit", dev->Slug, std::nullopt, plan.change.Take());
            });
            serial.unlock();
            if (err) return s.storeErr(err);
            if (s.deps.Poller) s.deps.Poller->Refresh();
            return deviceView(s, c, dev->Slug);
        });
}

}  // namespace orvo::api
