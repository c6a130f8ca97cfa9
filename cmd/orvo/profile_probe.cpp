// `orvo profile test`: discovery and one poll of a live device against a
// throw-away inventory.
#include <fmt/format.h>

#include "base/netaddr.h"
#include "base/quote.h"
#include "cli.h"
#include "config/paths.h"
#include "profile.h"
#include "profile/set.h"
#include "profiletest/profiletest.h"

namespace orvo::cmd {

// Settles the SNMP version and checks that the matching credential is present. c.Version is
// written only on success, as "1", "2c" or "3" without the v.
Error resolveCredential(const std::string& version, snmp::Credential& c) {
    std::string v = version;
    // With no version given, a v3 user name selects 3 and anything else 2c.
    if (v.empty()) v = c.V3User.empty() ? "2c" : "3";
    // Just these three spellings lose their first letter, so "v2c" becomes "2c" while "V3" or
    // "vv3" is refused by the next check.
    if (v == "v1" || v == "v2c" || v == "v3") v = v.substr(1);
    if (v != "1" && v != "2c" && v != "3") return New("--version must be v1, v2c or v3");
    if (v == "3" && c.V3User.empty()) return New("--v3-user is required for SNMPv3");
    if (v != "3" && c.Community.empty()) return New(fmt::format("--community is required for SNMP v{}", v));
    c.Version = v;
    return {};
}

// All arguments are checked before profiles are loaded and the run starts, so a typing mistake
// never leads to a poll.
Error profileTest(const Context& ctx, const std::vector<std::string>& args, std::ostream& out) {
    int port = 161;
    std::string version, dataDir;
    snmp::Credential cred;
    Duration timeout{0};
    flags::FlagSet fs = profileFlagSet(
        "test", "profile test <ip> [--port N] [--version 1|2c|3] [--community C | --v3-user U ...] [--data-dir DIR]");
    fs.IntVar(&port, "port", 161, "device UDP port");
    fs.StringVar(&version, "version", "", "SNMP version: v1, v2c or v3 (default v3 when --v3-user is set, else v2c)");
    credentialFlags(fs, cred, "DES, AES, AES192, AES256");
    fs.StringVar(&dataDir, "data-dir", "", "load operator profiles from <data-dir>/profiles over the shipped ones");
    fs.DurationVar(&timeout, "timeout", Duration(0), "per-request SNMP timeout (default 2s)");
    auto pos = parseInterspersed(fs, args);
    if (!pos) return flagErr(pos.error());
    if (pos->size() != 1) return New("usage: orvo profile test <ip> [flags]");
    auto ip = Addr::Parse((*pos)[0]);
    if (!ip) return Errorf("bad address {}: {}", Quote((*pos)[0]), ip.error());
    // Out-of-range ports are refused rather than wrapped into another port.
    if (port < 0 || port > 65535) return New(fmt::format("--port {} is not a UDP port", port));
    if (Error e = resolveCredential(version, cred)) return e;
    auto profiles = profile::Load(dataDir.empty() ? std::string() : config::ProfilesDir(dataDir));
    if (!profiles) return profiles.error();
    profiletest::RunOptions o;
    // The range check above makes this cast lossless; 65536 would otherwise turn into 0.
    o.Addr = AddrPort{*ip, uint16_t(port)};
    o.Cred = cred;
    o.Profiles = *profiles;
    o.Out = &out;
    o.Timeout = timeout;
    auto r = profiletest::Run(ctx, o);
    if (!r) return r.error();
    // A run that finishes can still fail the command: one type mismatch or one walk PDU during the
    // poll is enough, and the message gives both counts. Without a poll result there is nothing to
    // judge and the command succeeds.
    if (r->Poll && (r->Poll->Mismatches > 0 || r->Poll->WalkPDUs > 0))
        return New(
            fmt::format("{} type mismatches, {} walk PDUs on the poll path", r->Poll->Mismatches, r->Poll->WalkPDUs));
    return {};
}

}  // namespace orvo::cmd
