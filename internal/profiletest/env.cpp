/*
 * Runs one complete profile test: it builds a temporary SQLite inventory, stores a device in it,
 * discovers that device over SNMP, polls it and gathers the outcome. Run drives the steps in a
 * fixed order, and each works on what the one before left in the store. The first error ends the
 * run, and the destructor of the environment then closes the store and deletes the directory.
 */
#include <cstdlib>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "discovery/discovery.h"
#include "profiletest/profiletest.h"
#include "secrets/secrets.h"

namespace orvo::profiletest {

const Error ErrNoProfiles = orvo::New("profiletest: no profiles");

Result<std::unique_ptr<Env>> Env::New(const Context& ctx, std::shared_ptr<const profile::Set> profiles) {
    std::unique_ptr<Env> e(new Env());
    e->Profiles = std::move(profiles);
    auto dir = MakeTempDir("orvo-profiletest-");
    if (!dir) return dir.error();
    // Set before the steps that can fail, so that an early return destroys e and Close still finds
    // the directory to remove.
    e->dir_ = *dir;
    std::string key = JoinPath(e->dir_, "secret.key");
    if (Error err = secrets::GenerateKeyFile(key)) return err;
    auto ring = secrets::LoadKeyring(key);
    if (!ring) return ring.error();
    auto st = store::Open(ctx, "sqlite", JoinPath(e->dir_, "inventory.db"), *ring, clock::Real());
    if (!st) return st.error();
    e->Store = *st;
    if (Error err = e->Store->Migrate(ctx)) return err;
    return e;
}

Env::~Env() { Close(); }

// The store is closed before the directory that holds its database file is removed. A second call
// does nothing, because Store is reset and dir_ cleared; the destructor relies on this after an
// explicit Close.
void Env::Close() {
    if (Store) {
        (void)Store->Close();
        Store.reset();
    }
    if (!dir_.empty()) {
        (void)RemoveAll(dir_);
        dir_.clear();
    }
}

Result<store::Device> Env::AddDevice(const Context& ctx, const std::string& name, const AddrPort& addr,
                                     const snmp::Credential& cred) {
    store::SNMPCredential c;
    c.Name = name + "-cred";
    // The stored form carries the prefix: "2c" becomes "v2c", while "v2c" stays as it is.
    c.Version = cred.Version.starts_with("v") ? cred.Version : "v" + cred.Version;
    c.Community = cred.Community;
    c.V3User = cred.V3User;
    c.V3AuthProto = cred.V3AuthProto;
    c.V3AuthPass = cred.V3AuthPass;
    c.V3PrivProto = cred.V3PrivProto;
    c.V3PrivPass = cred.V3PrivPass;
    c.V3Context = cred.V3Context;
    // The credential comes first, because the device row refers to it by the ID that c holds after
    // this call.
    if (Error e = Store->CreateCredential(ctx, c)) return e;
    store::Device d;
    d.Name = name;
    d.Kind = "network";
    d.SNMPCredentialID = c.ID;
    d.Enabled = true;
    d.Profile = "generic";
    d.SNMPPort = addr.Port;
    if (Error e = Store->CreateDevice(ctx, d)) return e;
    if (Error e = Store->SetAddresses(ctx, d.ID, {addr.IP.String()})) return e;
    return Store->GetDeviceByID(ctx, d.ID);
}

Result<discovery::Report> Env::Discover(const Context& ctx, store::Device& dev) {
    discovery::Deps deps;
    deps.Store = Store;
    deps.Profiles = Profiles;
    deps.Logger = orvo::Logger();  // every record dropped
    Duration timeout = Timeout;
    int retries = Retries;
    deps.Dial = [timeout, retries](const Context& c, const snmp::Target& target,
                                   std::string_view path) -> Result<std::unique_ptr<discovery::Session>> {
        snmp::Target t = target;
        // Zero means not set and keeps the value of the target. A negative retry count is passed
        // on, since only zero is held back.
        if (timeout.count() > 0) t.Timeout = timeout;
        if (retries != 0) t.Retries = retries;
        auto s = snmp::Dial(c, path, t);
        if (!s) return s.error();
        return discovery::SNMPSession(std::move(*s));
    };
    return discovery::Discover(ctx, dev, deps);
}

Result<Outcome> Env::discoveryResult(const Context& ctx, const store::Device& dev, const discovery::Report& rep) {
    Outcome r;
    r.Profile = dev.Profile;
    r.SysName = dev.SysName;
    r.SysObjectID = dev.SysObjectID;
    r.SysDescr = dev.SysDescr;
    r.Report = rep;
    r.Warnings = rep.Warnings;
    auto ifs = Store->ListInterfaces(ctx, dev.ID, true);
    if (!ifs) return ifs.error();
    for (const auto& i : *ifs)
        r.Interfaces.push_back(IfaceInfo{i.IfName, i.IfIndex, i.Excluded, i.Unreliable, i.HasHCCounters, i.IfSpeed,
                                         i.RetiredAt.has_value()});
    if (auto comps = Store->ListComponents(ctx, dev.ID))
        for (const auto& c : *comps)
            if (!c.RetiredAt) ++r.Components;
    return r;
}

// partial is written only when discovery succeeded but the poll or the report failed. After a
// failed poll it has no Poll part; after a failed write it has one.
Result<Outcome> Run(const Context& ctx, const RunOptions& o, Outcome* partial) {
    auto profiles = o.Profiles;
    if (!profiles) {
        auto set = profile::Load("");
        if (!set) return set.error();
        profiles = *set;
    }
    auto env = Env::New(ctx, profiles);
    if (!env) return env.error();
    (*env)->Timeout = o.Timeout;
    (*env)->Retries = o.Retries;
    auto dev = (*env)->AddDevice(ctx, "profiletest", o.Addr, o.Cred);
    if (!dev) return dev.error();
    auto rep = (*env)->Discover(ctx, *dev);
    if (!rep) return rep.error();
    if (o.AfterDiscover) o.AfterDiscover();
    // Read again after discovery and the hook, so that the outcome and the poll start from the row
    // as stored now.
    auto row = (*env)->Store->GetDeviceByID(ctx, dev->ID);
    if (!row) return row.error();
    auto res = (*env)->discoveryResult(ctx, *row, *rep);
    if (!res) return res.error();
    auto poll = (*env)->Poll(ctx, *row, o.Interval, o.PollTimeout, o.Done);
    if (!poll) {
        if (partial) *partial = *res;
        return poll.error();
    }
    res->Poll = std::move(*poll);
    if (o.Out)
        if (Error e = res->Print(*o.Out)) {
            if (partial) *partial = *res;
            return Errorf("write report: {}", e);
        }
    return res;
}

}  // namespace orvo::profiletest
