// A fleet of simulated devices for the benchmarks that poll the simulated
// agents of bench/agentproc.h: written straight into an inventory (one v2c
// credential, and per agent a device of the generic profile with its
// interfaces), or added through a serve's add-device.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "base/time.h"
#include "httpclient/client.h"
#include "secrets/secrets.h"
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

// A new SQLite inventory at db, migrated, sealed with a new key file at
// keyFile (so that a serve can open it too), and the fleet's credential
// in it.
struct Inventory {
    std::shared_ptr<store::Store> st;
    int64_t cred = 0;
};
inline Result<Inventory> NewInventory(const std::string& db, const std::string& keyFile) {
    const auto ctx = Context::Background();
    if (auto e = secrets::GenerateKeyFile(keyFile)) return Errorf("key file: {}", e);
    auto kr = secrets::LoadKeyring(keyFile);
    if (!kr) return Errorf("key file: {}", kr.error());
    auto st = store::Open(ctx, "sqlite", db, *kr, nullptr);
    if (!st) return Errorf("inventory: {}", st.error());
    if (auto e = (*st)->Migrate(ctx)) return Errorf("inventory: {}", e);
    auto cred = FleetCredential(**st);
    if (!cred) return Errorf("inventory: {}", cred.error());
    return Inventory{*st, *cred};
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

// Adds n devices through add-device of each serve at apis, 16 at a time,
// the i-th with body(i) (each discovered as it is added): their slugs, per
// serve in the order of apis, per device in order. body runs on several
// threads at once.
inline Result<std::vector<std::vector<std::string>>> AddThroughAPI(const std::vector<std::string>& apis, int n,
                                                                   const std::function<nlohmann::json(int)>& body) {
    std::vector<std::vector<std::string>> slugs(apis.size(), std::vector<std::string>(static_cast<size_t>(n)));
    std::atomic<int> next{0};
    std::mutex mu;
    std::string failure;
    std::vector<Thread> ths;
    for (int w = 0; w < 16; w++)
        ths.emplace_back("add", [&] {
            httpclient::Client hc({.Timeout = 60 * kSecond, .MaxIdle = 2});
            for (int i; (i = next++) < n;) {
                const std::string b = body(i).dump();
                for (size_t s = 0; s < apis.size(); s++) {
                    auto a = hc.Post(Context::Background(), apis[s] + "/api/v1/devices", "application/json", b);
                    std::string why;
                    if (!a) {
                        why = a.error().message();
                    } else if (a->Status != 201 && a->Status != 200) {
                        why = fmt::format("{} {}", a->Status, a->Body.substr(0, 300));
                    } else {
                        auto j = nlohmann::json::parse(a->Body, nullptr, false);
                        if (j.is_object() && j["slug"].is_string())
                            slugs[s][static_cast<size_t>(i)] = j["slug"].get<std::string>();
                        else
                            why = "no slug in " + a->Body.substr(0, 300);
                    }
                    if (!why.empty()) {
                        std::lock_guard<std::mutex> l(mu);
                        if (failure.empty()) failure = "add-device: " + why;
                        return;
                    }
                }
            }
        });
    for (auto& t : ths) t.Join();
    if (!failure.empty()) return New(failure);
    return slugs;
}

}  // namespace orvo::bench
