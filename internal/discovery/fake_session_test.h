// A Session over a table of varbinds, for collection tests: walks deliver
// the variables under a root in OID order, and a root can be made to fail,
// to stall until the walk's context ends, or to answer without end.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/sync.h"
#include "discovery/collect.h"
#include "snmpcodec/oid.h"

namespace orvo::discovery::testing {

inline snmp::Varbind vbBytes(std::string oid, std::string b) {
    return {std::move(oid), snmp::kOctetString, std::move(b)};
}
inline snmp::Varbind vbInt(std::string oid, int64_t v) { return {std::move(oid), snmp::kInteger, v}; }
inline snmp::Varbind vbGauge(std::string oid, uint32_t v) { return {std::move(oid), snmp::kGauge32, v}; }
inline snmp::Varbind vbTicks(std::string oid, uint32_t v) { return {std::move(oid), snmp::kTimeTicks, v}; }
inline snmp::Varbind vbC64(std::string oid, uint64_t v) { return {std::move(oid), snmp::kCounter64, v}; }
inline snmp::Varbind vbOID(std::string oid, std::string v) {
    return {std::move(oid), snmp::kObjectIdentifier, std::move(v)};
}

class FakeSession : public Session {
public:
    void Set(snmp::Varbind vb) { vars_[vb.OID] = std::move(vb); }
    void Del(const std::string& oid) { vars_.erase(oid); }
    // Walks of this root fail with err after delivering what they hold.
    void FailAt(const std::string& root, Error err) { fail_[root] = std::move(err); }
    // Walks of this root wait until their context ends (Stalled is set).
    void StallAt(const std::string& root) { stall_[root] = true; }
    // Walks of this root answer increasing OIDs under it for ever.
    void EndlessAt(const std::string& root) { endless_[root] = true; }
    // Walks of this root deliver only the root itself with this value, as
    // the session hands over an agent that repeats the requested OID.
    void EchoAt(const std::string& root, snmp::Varbind vb) {
        vb.OID = root;
        echo_[root] = std::move(vb);
    }
    Latch Stalled;
    std::vector<std::string> Walked;  // roots, in order
    std::atomic<bool> Closed{false};

    Error Walk(const Context& ctx, std::string_view rootText, int, const snmp::Visit& visit) override {
        std::string root(rootText);
        Walked.push_back(root);
        if (stall_.count(root)) {
            Stalled.Set();
            ctx.Done().Wait();
            return ctx.Err();
        }
        if (auto it = echo_.find(root); it != echo_.end()) return visit(it->second);
        if (endless_.count(root)) {
            for (uint64_t i = 1;; i++) {
                if (auto e = ctx.Err()) return e;
                if (auto e = visit(snmp::Varbind{root + "." + std::to_string(i), snmp::kInteger, int64_t(i)})) return e;
            }
        }
        std::vector<const snmp::Varbind*> under;
        for (const auto& [oid, vb] : vars_)
            if (oid.starts_with(root + ".")) under.push_back(&vb);
        std::sort(under.begin(), under.end(), [](auto* a, auto* b) { return snmpcodec::OIDLess(a->OID, b->OID); });
        for (const auto* vb : under) {
            if (auto e = ctx.Err()) return e;
            if (auto e = visit(*vb)) return e;
        }
        if (auto it = fail_.find(root); it != fail_.end()) return it->second;
        return {};
    }
    Error Close() override {
        Closed = true;
        return {};
    }

private:
    std::map<std::string, snmp::Varbind> vars_;
    std::map<std::string, Error> fail_;
    std::map<std::string, bool> stall_, endless_;
    std::map<std::string, snmp::Varbind> echo_;
};

// An interface row in ifTable and ifXTable.
inline void addPort(FakeSession& s, int idx, const std::string& name, bool x = true) {
    std::string i = std::to_string(idx);
    s.Set(vbInt("1.3.6.1.2.1.2.2.1.1." + i, idx));
    s.Set(vbBytes("1.3.6.1.2.1.2.2.1.2." + i, "Port " + name));
    s.Set(vbInt("1.3.6.1.2.1.2.2.1.3." + i, 6));
    s.Set(vbGauge("1.3.6.1.2.1.2.2.1.5." + i, 1000000000));
    s.Set(vbBytes("1.3.6.1.2.1.2.2.1.6." + i, std::string("\x00\x1a\x2b\x3c\x4d", 5) + char(idx)));
    s.Set(vbInt("1.3.6.1.2.1.2.2.1.7." + i, 1));
    s.Set(vbInt("1.3.6.1.2.1.2.2.1.8." + i, 2));
    if (!x) return;
    s.Set(vbBytes("1.3.6.1.2.1.31.1.1.1.1." + i, name));
    s.Set(vbGauge("1.3.6.1.2.1.31.1.1.1.15." + i, 1000));
    s.Set(vbBytes("1.3.6.1.2.1.31.1.1.1.18." + i, "uplink " + name));
    s.Set(vbC64("1.3.6.1.2.1.31.1.1.1.6." + i, 12345));
}

inline void addSystem(FakeSession& s, const std::string& oid = "1.3.6.1.4.1.99999.1") {
    s.Set(vbBytes("1.3.6.1.2.1.1.1.0", "Test switch OS 1.0"));
    s.Set(vbOID("1.3.6.1.2.1.1.2.0", oid));
    s.Set(vbTicks("1.3.6.1.2.1.1.3.0", 12345));
    s.Set(vbBytes("1.3.6.1.2.1.1.4.0", "noc@example.net"));
    s.Set(vbBytes("1.3.6.1.2.1.1.5.0", "sw1.example.net"));
    s.Set(vbOID("1.3.6.1.2.1.1.9.1.2.1", "1.3.6.1.6.3.1"));
}

}  // namespace orvo::discovery::testing
