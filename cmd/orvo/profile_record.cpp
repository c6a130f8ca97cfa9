// `orvo profile record`: a read-only walk of a device into a redacted
// `.snmprec` recording.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/netaddr.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "cli.h"
#include "cliout/cliout.h"
#include "fixturegen/fixturegen.h"
#include "profile.h"
#include "snmp/snmp.h"

namespace orvo::cmd {

// What one recording run is told. Progress is borrowed and may be null, in which case nothing is
// reported; when set it must outlive the recordDevice call. A MaxRecords of zero or less admits no
// varbind at all.
struct recordOpts {
    snmp::Target Target;
    std::vector<std::string> Subtrees;
    int MaxReps = 0;
    int MaxRecords = 0;
    cliout::Progress* Progress = nullptr;  // the count of varbinds as it grows
};

// What a recording holds: its records, and how many of them were redacted.
struct recorded {
    // Counts distinct OIDs, after repeats from overlapping subtrees have been dropped.
    size_t Varbinds = 0;
    size_t Redacted = 0;
};

namespace {

// Walked in this order when no --subtree is given. The --subtree help text in profileRecord names
// the same trees in the same order, so change both together. None of them lies inside another, so
// the default walk fetches nothing twice.
const std::vector<std::string> kDefaultSubtrees = {
    "1.3.6.1.2.1.1",  "1.3.6.1.2.1.2",  "1.3.6.1.2.1.31", "1.3.6.1.2.1.25", "1.3.6.1.2.1.47",
    "1.3.6.1.2.1.99", "1.3.6.1.2.1.33", "1.3.6.1.2.1.43", "1.3.6.1.4.1",
};

// The instances of sysContact and sysLocation, which name people and places. The match is on the
// whole OID, so the neighbouring sysName (1.3.6.1.2.1.1.5.0) is recorded as it stands.
bool redactedInstance(const std::string& oid) { return oid == "1.3.6.1.2.1.1.4.0" || oid == "1.3.6.1.2.1.1.6.0"; }

// The whole value goes when it holds a secret anywhere: a host's process
// list carries the recording command's own --community.
bool holdsSecret(std::string_view v, const std::vector<std::string>& secrets) {
    // An empty secret would be found in every value and redact the whole recording, so the caller
    // must leave empty ones out.
    for (const auto& s : secrets)
        if (v.find(s) != std::string_view::npos) return true;
    return false;
}

// Replaces r's value when it must not be recorded; says whether it did.
bool redact(simagent::Record& r, const std::vector<std::string>& secrets) {
    const simagent::Octets kRedacted{"REDACTED"};
    if (redactedInstance(r.OID)) {
        // The type changes along with the value, since the device may have answered with another
        // type: an integer 42 at sysLocation becomes an octet string REDACTED.
        r.Type = snmpcodec::kOctetString;
        r.V = kRedacted;
        return true;
    }
    // The type stays as it was here: octets are replaced by octets.
    if (auto* o = std::get_if<simagent::Octets>(&r.V); o && holdsSecret(o->Bytes, secrets)) {
        *o = kRedacted;
        return true;
    }
    // An OID or address in text form.
    if (auto* t = std::get_if<std::string>(&r.V); t && holdsSecret(*t, secrets)) {
        // REDACTED is neither an OID nor an address, so the record must become an octet string to
        // stay readable.
        r.Type = snmpcodec::kOctetString;
        r.V = kRedacted;
        return true;
    }
    return false;
}

// An Opaque-wrapped float as the bytes inside the Opaque (its BER form), so
// that it records as hex like any other Opaque value.
template <class F>
std::string opaqueFloat(F v) {
    constexpr size_t n = sizeof(F);
    unsigned char b[n];
    std::memcpy(b, &v, n);
    // The header is the two-byte tag 9f 78 for a float or 9f 79 for a double, then the length, 4
    // or 8.
    std::string out{char(0x9f), char(n == 4 ? 0x78 : 0x79), char(n)};
    // Copies the bytes last to first, which turns a little-endian host's layout into the
    // big-endian order of the encoding. 10.0f is 0x41200000, so the result is 9f 78 04 41 20 00
    // 00.
    for (size_t i = 0; i < n; ++i) out += char(b[n - 1 - i]);
    return out;
}

// Carries OID and type over unchanged and converts just the value. redact depends on the split
// made here: raw bytes become Octets, while OIDs and addresses stay std::string.
simagent::Record toRecord(const snmp::Varbind& vb) {
    simagent::Record r;
    r.OID = vb.OID;
    r.Type = vb.Type;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
                r.V = simagent::Octets{opaqueFloat(v)};
            } else if constexpr (std::is_same_v<T, std::string>) {
                // The varbind uses std::string both for raw bytes and for text forms, so the type
                // decides which one this is.
                if (vb.Type == snmpcodec::kOctetString || vb.Type == snmpcodec::kOpaque)
                    r.V = simagent::Octets{v};
                else
                    r.V = v;
            } else {
                r.V = v;
            }
        },
        vb.V);
    return r;
}

}  // namespace

// Walks each subtree in turn over one session and gathers the records in memory. Writing to w
// starts after all walks have succeeded, so a failed walk or an empty device leaves w untouched.
Result<recorded> recordDevice(const Context& ctx, std::ostream& w, const recordOpts& opts) {
    auto s = snmp::Dial(ctx, snmp::kPathDiscovery, opts.Target);
    if (!s) return s.error();
    // What redact searches for: the community and both v3 pass phrases, without the empty ones.
    // The v3 user name is not among them.
    std::vector<std::string> secrets;
    for (const auto* v : {&opts.Target.Cred.Community, &opts.Target.Cred.V3AuthPass, &opts.Target.Cred.V3PrivPass})
        if (!v->empty()) secrets.push_back(*v);
    std::vector<simagent::Record> recs;
    // Per OID whether its last record was redacted: the recording keeps
    // the last of each OID.
    std::map<std::string, bool> redactedByOID;
    for (const auto& sub : opts.Subtrees) {
        Error err = (*s)->Walk(ctx, sub, opts.MaxReps, [&](const snmp::Varbind& vb) -> Error {
            // An exception marks a missing object and has no value to record, so it is skipped and
            // doesn't count towards the limit.
            if (vb.Exception()) return {};
            // The limit spans all subtrees and counts repeats too. With a limit of 3, the fourth
            // varbind ends the walk, and this error comes back as the walk's own.
            if (recs.size() >= size_t(std::max(opts.MaxRecords, 0)))
                return New(fmt::format("more than {} varbinds; narrow the walk with --subtree", opts.MaxRecords));
            simagent::Record r = toRecord(vb);
            // Must come before the move below, which empties r. A repeated OID overwrites its
            // earlier flag, as its record does in the recording.
            redactedByOID[r.OID] = redact(r, secrets);
            recs.push_back(std::move(r));
            if (opts.Progress)
                opts.Progress->Update([&] {
                    return fmt::format("recording {}: {} varbind{} (walking {})", opts.Target.Addr.String(),
                                       recs.size(), recs.size() == 1 ? "" : "s", sub);
                });
            return {};
        });
        if (err) {
            (void)(*s)->Close();
            return Errorf("walk {}: {}", sub, err);
        }
    }
    (void)(*s)->Close();
    auto rec = simagent::NewRecording(std::move(recs));
    if (rec->Len() == 0) {
        std::string list;
        for (const auto& sub : opts.Subtrees) list += (list.empty() ? "" : " ") + sub;
        return New(fmt::format("the device returned nothing under [{}]", list));
    }
    if (Error e = fixturegen::WriteSnmprec(w, *rec)) return e;
    // Both numbers are per distinct OID: summing the map's flags, not counting redact's hits,
    // keeps Redacted from exceeding Varbinds when subtrees overlap.
    recorded out{rec->Len(), 0};
    for (const auto& [oid, red] : redactedByOID) out.Redacted += red;
    return out;
}

Error profileRecord(const Context& ctx, const std::vector<std::string>& args, std::ostream& out) {
    int port = 161, maxReps = 25, maxRecords = 500000;
    std::string version, outPath;
    snmp::Credential cred;
    std::vector<std::string> subtrees;
    Duration timeout = std::chrono::seconds(3);
    flags::FlagSet fs = profileFlagSet(
        "record",
        "profile record <ip> [--port N] [--community C | --version 3 --v3-user U ...] [--out FILE.snmprec] [--subtree OID]...");
    fs.IntVar(&port, "port", 161, "device UDP port");
    fs.StringVar(&version, "version", "", "SNMP version: 1, 2c or 3 (default 3 when --v3-user is set, else 2c)");
    credentialFlags(fs, cred, "DES, AES, AES192, AES256, AES192C, AES256C");
    fs.StringVar(&outPath, "out", "", "write the recording here instead of stdout");
    fs.Var(std::make_unique<listFlag>(&subtrees), "subtree",
           "OID to walk; repeatable (default: system, interfaces, ifMIB, host, entity, entitySensor, ups, printer, "
           "enterprises)");
    fs.DurationVar(&timeout, "timeout", std::chrono::seconds(3), "per-request timeout");
    fs.IntVar(&maxReps, "max-repetitions", 25, "GETBULK max-repetitions");
    fs.IntVar(&maxRecords, "max-records", 500000, "stop with an error after this many varbinds");
    auto pos = parseInterspersed(fs, args);
    if (!pos) return flagErr(pos.error());
    if (pos->size() != 1) return New("usage: orvo profile record <ip> [flags]");
    auto ip = Addr::Parse((*pos)[0]);
    if (!ip) return Errorf("bad address {}: {}", Quote((*pos)[0]), ip.error());
    if (port < 1 || port > 65535) return New(fmt::format("--port {} is not a UDP port", port));
    // A v3 user given without --version is enough to select SNMPv3.
    if (version.empty()) version = cred.V3User.empty() ? "2c" : "3";
    if (version == "3" || !cred.Community.empty()) {
        if (version == "3" && cred.V3User.empty()) return New("--v3-user is required for SNMPv3");
    } else {
        return New(fmt::format("--community is required for SNMP v{}", version));
    }
    cred.Version = version;
    recordOpts opts;
    // The range check above makes this narrowing exact; 70000 would otherwise wrap to port 4464.
    opts.Target.Addr = AddrPort{*ip, uint16_t(port)};
    opts.Target.Cred = cred;
    opts.Target.Timeout = timeout;
    // Subtrees given by the user replace the defaults; they don't add to them.
    opts.Subtrees = subtrees.empty() ? kDefaultSubtrees : subtrees;
    opts.MaxReps = maxReps;
    opts.MaxRecords = maxRecords;
    // Progress goes to standard error, so that a recording sent to standard output can be piped or
    // redirected.
    cliout::Progress progress(std::cerr, cliout::IsTerminal(STDERR_FILENO));
    opts.Progress = &progress;
    // Collected first and written at the end, so a walk that fails midway leaves neither a partial
    // file nor partial output.
    std::ostringstream buf;
    auto n = recordDevice(ctx, buf, opts);
    // Ends the progress line before an error or the summary is printed, on both paths.
    progress.Done();
    if (!n) return n.error();
    std::string text = buf.str();
    if (!outPath.empty()) {
        if (Error e = writeOutFile(outPath, text)) return e;
        std::cerr << fmt::format("recorded {} varbinds to {} ({} redacted)\n", n->Varbinds, outPath, n->Redacted)
                  << std::flush;
        return {};
    }
    out.write(text.data(), std::streamsize(text.size()));
    // Flushed before the check, so that a write error still held back by buffering is reported
    // too.
    out.flush();
    if (!out) return New("write recording: output stream failed");
    return {};
}

}  // namespace orvo::cmd
