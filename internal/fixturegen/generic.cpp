/*
 * Builds the synthetic device in one pass: Generic completes the options, asks portList for the
 * interfaces, and appends records to a local builder, which NewRecording turns into the finished
 * recording. An interface's ifIndex is its position in portList plus one, and its table rows,
 * octet counters and MAC address derive from that number. Values stay fixed unless Animate or a
 * given Dynamic asks for a moving one. No clock or random source is read, so equal options
 * describe the same device.
 */
#include <algorithm>

#include "fixturegen/fixturegen.h"

namespace orvo::fixturegen {

using simagent::Octets;
using simagent::Record;
using simagent::Value;
namespace tag = simagent;

namespace {

constexpr uint32_t kUptimeTicks = 8640000;  // one day in hundredths of a second

// The pattern with each "%d" replaced by n and "%%" by "%"; any other verb
// is copied as it stands (the pattern is never handed to printf).
std::string formatPort(std::string_view pattern, int n) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); i++) {
        // The bound keeps a lone "%" at the end of the pattern as it is. A matched pair is
        // consumed whole, so an escaped percent cannot start a new verb: with n = 3, "p%%d-%d"
        // gives "p%d-3".
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 'd') {
                out += std::to_string(n);
                i++;
                continue;
            }
            if (pattern[i + 1] == '%') {
                out += '%';
                i++;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

// 32-bit FNV-1a: XOR a byte in, then multiply, with unsigned overflow as the reduction modulo
// 2^32. Reading bytes as unsigned char gives names outside ASCII the same hash whether or not
// plain char is signed. Another hash here would change the generated MAC addresses.
uint32_t fnv1a(std::string_view s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Collects records in the order of the calls. A record gets either a fixed value through add or a
// Dynamic through addDyn, with the other left empty. The text and integer shorthands tie the tag
// to the matching alternative of Value.
struct builder {
    std::vector<Record> recs;
    void add(std::string oid, uint8_t type, Value v) { recs.push_back(Record{std::move(oid), type, std::move(v), {}}); }
    void addDyn(std::string oid, uint8_t type, Dynamic d) { recs.push_back(Record{std::move(oid), type, {}, d}); }
    void text(std::string oid, std::string_view s) {
        add(std::move(oid), tag::kTagOctetString, Octets{std::string(s)});
    }
    void integer(std::string oid, int64_t v) { add(std::move(oid), tag::kTagInteger, v); }
};

// The OID of row i in a table column; base comes without a trailing dot.
std::string at(std::string_view base, uint64_t i) { return std::string(base) + "." + std::to_string(i); }

}  // namespace

// Completing options twice gives the same result as once, which matters because Generic hands
// completed options to portList and that completes them again. A negative port count also becomes
// 8.
Options Options::withDefaults() const {
    Options o = *this;
    if (o.Ports < 1) o.Ports = 8;
    if (o.Name.empty()) o.Name = "generic";
    if (o.SysObjectID.empty()) o.SysObjectID = "1.3.6.1.4.1.8072.3.2.10";
    if (o.SysDescr.empty()) o.SysDescr = "orvo generic fixture";
    if (o.Speed == 0) o.Speed = 1000000000;
    if (o.PortFormat.empty()) o.PortFormat = "ge-0/0/%d";
    if (o.Tunnel.empty()) o.Tunnel = "gr-0/0/0";
    // Must follow the PortFormat default, from which it is derived: "eth%d" gives "eth0.100".
    if (o.SubInterface.empty()) o.SubInterface = formatPort(o.PortFormat, 0) + ".100";
    return o;
}

std::vector<ifPort> portList(const Options& opts) {
    Options o = opts.withDefaults();
    std::vector<ifPort> ports;
    for (int p = 0; p < o.Ports; p++)
        ports.push_back(ifPort{formatPort(o.PortFormat, p), "port " + std::to_string(p + 1), 6, o.Speed, 1});
    // The tunnel and the sub-interface replace the last two ports, so Ports stays the total
    // without the loopback. With 8 ports, index 2 gets oper 2, index 6 is the tunnel and index 7
    // the sub-interface. With exactly 4, the tunnel overwrites index 2, and its oper 2 with it.
    if (o.Ports > 3) {
        ports[2].oper = 2;
        ports[o.Ports - 2] = ifPort{o.Tunnel, "GRE to scrubbing provider", 131, 0, 1};
        ports[o.Ports - 1] = ifPort{o.SubInterface, "VLAN 100 customer", 135, o.Speed, 1};
    }
    // Appended last, so a loopback never shifts the ifIndex of the other interfaces.
    if (!o.Loopback.empty()) ports.push_back(ifPort{o.Loopback, "loopback", 24, 0, 1});
    return ports;
}

std::shared_ptr<const Recording> Generic(const Options& opts) {
    Options o = opts.withDefaults();
    auto ports = portList(o);
    builder b;
    // An interface takes at most 19 records and the rest of the device at most 34, so this covers
    // the loopback as well. It only saves reallocations and sets no limit.
    b.recs.reserve(static_cast<size_t>(o.Ports) * 24 + 64);

    // A given Dynamic wins, then Animate, then the fixed day. Animated, the value grows by 100
    // ticks a second: 8640000 reads 8641000 after 10 s.
    auto uptime = [&](std::string oid, const std::optional<Dynamic>& given) {
        if (given)
            b.addDyn(std::move(oid), tag::kTagTimeTicks, *given);
        else if (o.Animate)
            b.addDyn(std::move(oid), tag::kTagTimeTicks, Dynamic{100, kUptimeTicks, 0, Duration(0)});
        else
            b.add(std::move(oid), tag::kTagTimeTicks, kUptimeTicks);
    };
    // Octet counters: with animation 1 to 100 Mbit/s by interface and
    // direction, from i × 10^9 octets.
    auto octets = [&](std::string oid, uint8_t type, uint64_t i, uint64_t d) {
        if (o.Animate) {
            // The modulo keeps the factor within 1 to 100, and 125000 octets are 1 Mbit. For i =
            // 1, d = 1 gives 37 + 1 = 38 Mbit/s and d = 2 gives 44 + 1 = 45.
            double rate = double(((7 * d + 30) * i) % 100 + 1) * 125000;
            b.addDyn(std::move(oid), type, Dynamic{rate, i * 1000000000ull, 0, Duration(0)});
        } else if (type == tag::kTagCounter64) {
            b.add(std::move(oid), type, d * i * 1000000000ull);
        } else {
            b.add(std::move(oid), type, static_cast<uint32_t>(d * i * 1000000ull));
        }
    };

    b.text("1.3.6.1.2.1.1.1.0", o.SysDescr);
    b.add("1.3.6.1.2.1.1.2.0", tag::kTagOID, o.SysObjectID);
    uptime("1.3.6.1.2.1.1.3.0", o.SysUpTime);
    b.text("1.3.6.1.2.1.1.4.0", "noc@example.net");
    b.text("1.3.6.1.2.1.1.5.0", o.Name);
    b.text("1.3.6.1.2.1.1.6.0", "lab");
    b.integer("1.3.6.1.2.1.1.7.0", 78);

    uint32_t seed = fnv1a(o.Name);
    b.integer("1.3.6.1.2.1.2.1.0", static_cast<int64_t>(ports.size()));
    const std::string ifT = "1.3.6.1.2.1.2.2.1", ifX = "1.3.6.1.2.1.31.1.1.1";
    for (size_t k = 0; k < ports.size(); k++) {
        const ifPort& p = ports[k];
        uint64_t i = k + 1;
        b.integer(at(ifT + ".1", i), static_cast<int64_t>(i));
        b.text(at(ifT + ".2", i), p.name);
        b.integer(at(ifT + ".3", i), p.typ);
        b.integer(at(ifT + ".4", i), 1500);
        // The gauge has 32 bits, so a faster port is held at the maximum instead of wrapping. The
        // ifXTable column 15 below carries the speed in Mbit/s: 10 Gbit/s reads 4294967295 here
        // and 10000 there.
        b.add(at(ifT + ".5", i), tag::kTagGauge32, static_cast<uint32_t>(std::min<uint64_t>(p.speed, 4294967295u)));
        std::string mac;
        // Tunnel and loopback keep an empty address. The list of characters preserves the leading
        // zero byte, at which a plain C string would end.
        if (p.typ != 131 && p.typ != 24)
            mac = {'\x00', '\x50', '\x56', static_cast<char>(seed >> 8), static_cast<char>(seed), static_cast<char>(i)};
        b.add(at(ifT + ".6", i), tag::kTagOctetString, Octets{mac});
        b.integer(at(ifT + ".7", i), 1);
        b.integer(at(ifT + ".8", i), p.oper);
        octets(at(ifT + ".10", i), tag::kTagCounter32, i, 1);
        b.add(at(ifT + ".13", i), tag::kTagCounter32, uint32_t(0));
        b.add(at(ifT + ".14", i), tag::kTagCounter32, uint32_t(0));
        octets(at(ifT + ".16", i), tag::kTagCounter32, i, 2);
        b.add(at(ifT + ".19", i), tag::kTagCounter32, uint32_t(0));
        b.add(at(ifT + ".20", i), tag::kTagCounter32, uint32_t(0));

        b.text(at(ifX + ".1", i), p.name);
        // Same i and d as the 32-bit columns, so with Animate both widths share one start and one
        // rate.
        if (o.HC) {
            octets(at(ifX + ".6", i), tag::kTagCounter64, i, 1);
            octets(at(ifX + ".10", i), tag::kTagCounter64, i, 2);
        }
        b.add(at(ifX + ".15", i), tag::kTagGauge32, static_cast<uint32_t>(p.speed / 1000000));
        b.text(at(ifX + ".18", i), p.alias);
    }

    uptime("1.3.6.1.2.1.25.1.1.0", o.HrUptime);
    struct Storage {
        int idx;
        const char* type;
        const char* descr;
        int unit, size, used;
    };
    // Size and used count units, not bytes: 8388608 × 1024 is 8 GiB of memory with 2 GiB used, and
    // 12582912 × 4096 is a 48 GiB disk with 12 GiB used.
    for (const Storage& s : {Storage{1, "1.3.6.1.2.1.25.2.1.2", "Physical memory", 1024, 8388608, 2097152},
                             Storage{31, "1.3.6.1.2.1.25.2.1.4", "/", 4096, 12582912, 3145728}}) {
        const std::string st = "1.3.6.1.2.1.25.2.3.1";
        b.integer(at(st + ".1", s.idx), s.idx);
        b.add(at(st + ".2", s.idx), tag::kTagOID, std::string(s.type));
        b.text(at(st + ".3", s.idx), s.descr);
        b.integer(at(st + ".4", s.idx), s.unit);
        b.integer(at(st + ".5", s.idx), s.size);
        b.integer(at(st + ".6", s.idx), s.used);
    }
    const int loads[2] = {12, 7};
    for (int c = 0; c < 2; c++) {
        // The device row and the load row share this index, which is what joins a processor to its
        // load.
        int idx = 196608 + c;
        b.integer(at("1.3.6.1.2.1.25.3.2.1.1", idx), idx);
        b.add(at("1.3.6.1.2.1.25.3.2.1.2", idx), tag::kTagOID, std::string("1.3.6.1.2.1.25.3.1.3"));
        b.text(at("1.3.6.1.2.1.25.3.2.1.3", idx), "CPU " + std::to_string(c));
        b.integer(at("1.3.6.1.2.1.25.3.3.1.2", idx), loads[c]);
    }

    if (!o.Serial.empty()) {
        b.integer("1.3.6.1.2.1.47.1.1.1.1.5.1", 3);
        b.text("1.3.6.1.2.1.47.1.1.1.1.7.1", "Chassis");
        b.text("1.3.6.1.2.1.47.1.1.1.1.11.1", o.Serial);
    }
    // These agree with the "Physical memory" row above: the same 8388608 in total, and 8388608 −
    // 2097152 = 6291456 left. Change them together.
    b.integer("1.3.6.1.4.1.2021.4.5.0", 8388608);
    b.integer("1.3.6.1.4.1.2021.4.6.0", 6291456);
    return simagent::NewRecording(std::move(b.recs));
}

}  // namespace orvo::fixturegen
