// A fleet of simulated devices written straight into an inventory, as the
// benchmarks that poll the simulated agents of bench/agentproc.h need them:
// one v2c credential, and per agent a device of the generic profile with
// its interfaces.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/store.h"
#include "ulid/ulid.h"
#include "agentproc.h"

namespace orvo::bench {

// The interface rows of a device with n counting ports; hc: their
// counters are 64-bit.
inline std::vector<store::Interface> PortRows(int n, bool hc = true) {
    std::vector<store::Interface> rows;
    for (int p = 1; p <= n; p++) {
        store::Interface f;
        f.ID = ulid::New(WallNow());
        f.IfIndex = p;
        f.IfName = "ge-0/0/" + std::to_string(p - 1);
        f.HasHCCounters = hc;
        rows.push_back(std::move(f));
    }
    return rows;
}

// The credential the agents answer, created in s.
inline Result<int64_t> FleetCredential(store::Store& s) {
    store::SNMPCredential cred;
    cred.Name = "sim";
    cred.Version = "v2c";
    cred.Community = "kestor";
    if (auto e = s.CreateCredential(Context::Background(), cred)) return e;
    return cred.ID;
}

// One device per agent of a, named prefix and its place, with ports
// interfaces each; their slugs are appended to slugs when given.
inline Error AddFleet(store::Store& s, int64_t cred, const Agents& a, const std::string& prefix, int ports, bool hc,
                      std::vector<std::string>* slugs = nullptr) {
    for (size_t i = 0; i < a.ports.size(); i++) {
        Error e = s.WithTx(Context::Background(), [&](store::Store& tx) -> Error {
            store::Device d;
            d.Name = prefix + std::to_string(i);
            d.Kind = "network";
            d.MgmtIP = a.hosts[i];
            d.SNMPPort = a.ports[i];
            d.Enabled = true;
            d.Profile = "generic";
            d.SNMPCredentialID = cred;
            if (auto e = tx.CreateDevice(Context::Background(), d)) return e;
            if (slugs) slugs->push_back(d.Slug);
            return tx.UpsertInterfaces(Context::Background(), d.ID, PortRows(ports, hc));
        });
        if (e) return Errorf("inventory: {}", e);
    }
    return {};
}

}  // namespace orvo::bench
