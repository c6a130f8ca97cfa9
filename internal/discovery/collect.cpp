/*
 * Reads one device over SNMP into a Collection: the system group first, then the interface tables,
 * the entity serials and the tables its profile names. The order matters, since the system group's
 * values choose the profile, and the profile sets the limits for the later walks. Each of those
 * later walks runs under its own timeout and row limit and ends as ok, partial or error, so a slow
 * or odd table degrades the result instead of losing it. The whole collection fails when the
 * system group or the interface walk fails outright, or when the caller's context ends.
 */
#include "discovery/collect.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/quote.h"
#include "discovery/collect_internal.h"

namespace orvo::discovery {

// Returned from inside a walk to stop it; runTable looks for it with Is to tell a table that is
// too long from a failing agent.
const Error ErrRowLimit = New("row limit exceeded");

namespace {

class snmpSession : public Session {
public:
    explicit snmpSession(std::unique_ptr<snmp::Session> s) : s_(std::move(s)) {}
    Error Walk(const Context& ctx, std::string_view root, int maxRepetitions, const snmp::Visit& visit) override {
        return s_->Walk(ctx, root, maxRepetitions, visit);
    }
    Error Close() override { return s_->Close(); }

private:
    std::unique_ptr<snmp::Session> s_;
};

constexpr std::string_view kSystemRoot = "1.3.6.1.2.1.1";
// The trailing .0 is the instance of a scalar, so these compare against a varbind's full OID.
constexpr std::string_view kSysDescr = "1.3.6.1.2.1.1.1.0";
constexpr std::string_view kSysObjectID = "1.3.6.1.2.1.1.2.0";
constexpr std::string_view kSysUpTime = "1.3.6.1.2.1.1.3.0";
constexpr std::string_view kSysName = "1.3.6.1.2.1.1.5.0";
constexpr std::string_view kEntPhysicalClass = "1.3.6.1.2.1.47.1.1.1.1.5";
constexpr std::string_view kEntPhysicalSerialNum = "1.3.6.1.2.1.47.1.1.1.1.11";

struct ifaceColumn {
    std::string_view root;
    void (*set)(Iface&, const snmp::Varbind&);
    valueKind kind;
    // Part of a row's identity: a row whose value has the wrong type is
    // left out rather than matched under a junk name or address.
    bool key;
};

// The first seven columns are from ifTable and the last four from ifXTable; both are indexed by
// ifIndex, so the suffix joins them into one row. The ifIndex column has no setter because the
// suffix already gives the index, and of the 64-bit octet counter only its presence is kept.
const ifaceColumn ifaceColumns[] = {
    {"1.3.6.1.2.1.2.2.1.1", nullptr, valueKind::integer, true},
    {"1.3.6.1.2.1.2.2.1.2", [](Iface& f, const snmp::Varbind& v) { f.Descr = text(v); }, valueKind::bytes, true},
    {"1.3.6.1.2.1.2.2.1.3", [](Iface& f, const snmp::Varbind& v) { f.Type = num(v); }, valueKind::integer, false},
    {"1.3.6.1.2.1.2.2.1.5", [](Iface& f, const snmp::Varbind& v) { f.Speed = num(v); }, valueKind::unsigned32, false},
    {"1.3.6.1.2.1.2.2.1.6", [](Iface& f, const snmp::Varbind& v) { f.PhysAddr = mac(v); }, valueKind::bytes, true},
    {"1.3.6.1.2.1.2.2.1.7", [](Iface& f, const snmp::Varbind& v) { f.Admin = num(v); }, valueKind::integer, false},
    {"1.3.6.1.2.1.2.2.1.8", [](Iface& f, const snmp::Varbind& v) { f.Oper = num(v); }, valueKind::integer, false},
    {"1.3.6.1.2.1.31.1.1.1.1", [](Iface& f, const snmp::Varbind& v) { f.Name = text(v); }, valueKind::bytes, true},
    {"1.3.6.1.2.1.31.1.1.1.15", [](Iface& f, const snmp::Varbind& v) { f.HighSpeed = num(v); }, valueKind::unsigned32,
     false},
    {"1.3.6.1.2.1.31.1.1.1.18", [](Iface& f, const snmp::Varbind& v) { f.Alias = text(v); }, valueKind::bytes, false},
    {"1.3.6.1.2.1.31.1.1.1.6", [](Iface& f, const snmp::Varbind&) { f.HasHC = true; }, valueKind::counter64, false},
};

// The detail of a table read whole whose answer cannot be trusted.
std::string untrusted(int64_t mistyped, int64_t skipped) {
    // 3 and 1 give "3 values of the wrong type, 1 row skipped"; with no skipped rows the second
    // part is left out.
    std::string d = fmt::format("{} {} of the wrong type", mistyped, mistyped == 1 ? "value" : "values");
    if (skipped) d += fmt::format(", {} {} skipped", skipped, skipped == 1 ? "row" : "rows");
    return d;
}

// A base-10 signed 64-bit number with an optional sign, the whole text.
std::optional<int64_t> parseInt(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.starts_with('+')) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // Overflow fails on ec, and trailing text such as the ".2" of "1.2" leaves p short of the end.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// A byte string as opposed to a text value (OID, IpAddress).
const std::string* bytesOf(const snmp::Varbind& vb) {
    // These two carry their value as text, which must not be cleaned or hex-printed as raw bytes.
    if (vb.Type == snmp::kObjectIdentifier || vb.Type == snmp::kIpAddress) return nullptr;
    return vb.Text();
}

class collector {
public:
    collector(Session& s, std::shared_ptr<clock::Clock> clk) : s_(s), clk_(std::move(clk)) {}

    // The system group under the table limits before a profile is chosen,
    // so that an agent answering without end cannot hold a worker.
    Error walkSystem(const Context& ctx) {
        const settings st;
        auto [tctx, cancel] = clock::WithTimeout(ctx, clk_, st.timeout);
        CancelOnExit guard(cancel);
        walker w(s_, tctx, 0, st.limit);
        // A value of the wrong type is no value: the stored one stays.
        bool descr = false, oid = false, name = false;
        Error err = w.column(kSystemRoot, [&](const std::string&, const snmp::Varbind& vb) -> Error {
            if (vb.OID == kSysDescr) {
                // The assignment inside the condition is meant: the flag becomes KeepSysDescr,
                // inverted, once the walk succeeds.
                if ((descr = hasKind(vb, valueKind::bytes))) res_.SysDescr = text(vb);
            } else if (vb.OID == kSysObjectID) {
                const std::string* t = vb.Text();
                oid = t && vb.Type == snmp::kObjectIdentifier;
                res_.SysObjectID = oid ? *t : "";
            } else if (vb.OID == kSysUpTime) {
                auto [v, ok] = vb.Uint64();
                // Ticks are hundredths of a second; a value past what a
                // duration holds (only a broken agent sends one) saturates.
                constexpr uint64_t kTick = 10000000;  // ns
                // 360000 ticks give 3600000000000 ns, one hour. The limit is tested by division
                // before multiplying, so the product cannot overflow.
                if (ok)
                    res_.SysUpTime = v > uint64_t(INT64_MAX) / kTick ? Duration::max() : Duration(int64_t(v * kTick));
            } else if (vb.OID == kSysName) {
                if ((name = hasKind(vb, valueKind::bytes))) res_.SysName = text(vb);
            }
            return {};
        });
        if (!err) {
            res_.KeepSysDescr = !descr;
            res_.KeepSysObjectID = !oid;
            res_.KeepSysName = !name;
            // An agent that is starting (or broken) answers the group with
            // nothing usable: say so rather than report a clean run.
            if (!descr && !oid && !name)
                res_.Tables.push_back(TableResult{std::string(kSystemTable),
                                                  std::string(kStatusPartial),
                                                  {},
                                                  "no usable sysDescr, sysObjectID or sysName; stored values kept",
                                                  false});
            return {};
        }
        // Only this walk's own deadline is named as a timeout; a row limit or an ended caller
        // context keeps its own error.
        if (!Is(err, ErrRowLimit) && !ctx.Err() && tctx.Err())
            err = Wrap(fmt::format("timeout after {}", FormatDuration(st.timeout)), {err});
        // A system group cut short is an error, not a partial table, and ends the collection: run
        // needs its values to choose the profile.
        return Errorf("walk system group: {}", err);
    }

    Error walkInterfaces(const Context& ctx) {
        std::map<int64_t, Iface> set;
        auto get = [&](int64_t idx) -> Iface& {
            auto it = set.find(idx);
            if (it == set.end()) {
                it = set.emplace(idx, Iface{}).first;
                it->second.IfIndex = idx;
            }
            return it->second;
        };
        // Rows whose index or identity has the wrong type, by suffix.
        std::set<std::string> bad;
        // Values of the wrong type that only describe their row, by row.
        std::map<int64_t, int64_t> unset;
        int64_t mistyped = 0;
        auto out = runTable(ctx, s_, clk_, st_, [&](walker& w) -> Error {
            for (const auto& col : ifaceColumns) {
                if (auto e = w.column(col.root, [&](const std::string& suffix, const snmp::Varbind& vb) -> Error {
                        // An exception in place of a value, such as no such instance, is neither a
                        // row nor a typing error.
                        if (vb.Exception()) return {};
                        auto idx = parseInt(suffix);
                        bool typed = hasKind(vb, col.kind);
                        if (!idx || !typed) {
                            mistyped++;
                            // A bad index or identity condemns the row; a bad descriptive value
                            // only costs that field.
                            if (!idx || col.key)
                                bad.insert(suffix);
                            else
                                unset[*idx]++;
                            return {};
                        }
                        Iface& f = get(*idx);
                        if (col.set) col.set(f, vb);
                        return {};
                    }))
                    return e;
            }
            return {};
        });
        if (!out) return out.error();
        // A failing interface walk ends the whole collection, where a failing entity or profile
        // table is only recorded.
        if (out->status == kStatusError) return New(fmt::format("walk interface tables: {}", out->detail));
        // Rows are removed only after the walk, because a later column would create them again
        // through get. A suffix that is no number never had a row.
        for (const auto& suffix : bad)
            if (auto idx = parseInt(suffix)) {
                set.erase(*idx);
                unset.erase(*idx);
            }
        // Nothing read, or identities of the wrong type: what the agent said
        // cannot be taken as the device's interfaces, so none is retired. A
        // mistyped speed, status or counter only leaves that field unset: an
        // agent that answers its 64-bit counters as Counter32 still has its
        // interfaces, polled on their 32-bit counters.
        if (out->status == kStatusOK && !bad.empty())
            *out = {std::string(kStatusPartial), untrusted(mistyped, int64_t(bad.size()))};
        // Comes after the check for bad identities, so that the more telling detail is not
        // overwritten when every row was dropped.
        if (out->status == kStatusOK && set.empty()) *out = {std::string(kStatusPartial), "no rows"};
        if (out->status == kStatusPartial) res_.IfacePartial = true;
        res_.Ifaces.reserve(set.size());
        for (auto& [idx, f] : set) res_.Ifaces.push_back(std::move(f));  // the map keeps ifIndex order
        TableResult t{std::string(kIfacesTable), out->status, {}, out->detail, false};
        t.Skipped = int64_t(bad.size());
        // A row known only from mistyped values has no entry in set, so its count is left out.
        for (const auto& [idx, n] : unset)
            if (set.count(idx)) t.Mistyped += n;
        // Empty components, one per interface, so that the row count of the table is right.
        t.Rows.resize(res_.Ifaces.size());
        res_.Tables.push_back(std::move(t));
        return {};
    }

    Error walkChassisSerial(const Context& ctx) {
        std::map<std::string, entity> rows;
        int64_t mistyped = 0;
        auto out = runTable(ctx, s_, clk_, st_, [&](walker& w) -> Error {
            if (auto e = w.column(kEntPhysicalClass, [&](const std::string& suffix, const snmp::Varbind& vb) -> Error {
                    if (vb.Exception()) return {};
                    // The wrong-typed value is still stored in rows; that has no effect, because
                    // one such value is enough for the serial not to be taken.
                    if (!hasKind(vb, valueKind::integer)) mistyped++;
                    rows[suffix].cls = std::to_string(num(vb));
                    return {};
                }))
                return e;
            return w.column(kEntPhysicalSerialNum, [&](const std::string& suffix, const snmp::Varbind& vb) -> Error {
                if (vb.Exception()) return {};
                if (!hasKind(vb, valueKind::bytes)) mistyped++;
                rows[suffix].serial = std::string(TrimSpace(text(vb)));
                return {};
            });
        });
        if (!out) return out.error();
        // A serial read from junk would open a hardware review.
        if (out->status == kStatusOK && mistyped) *out = {std::string(kStatusPartial), untrusted(mistyped, 0)};
        // A serial from an incomplete walk could name the wrong chassis.
        if (out->status == kStatusOK) res_.HWSerial = chassisSerial(rows);
        res_.Tables.push_back(TableResult{std::string(kEntityTable), out->status, {}, out->detail, false});
        return {};
    }

    Error walkProfileTables(const Context& ctx) {
        if (!res_.Profile) return {};
        for (const auto& table : tableSpecs(*res_.Profile)) {
            TableResult t{table.key, "", {}, "", true};
            // The reason for skipping travels as the detail, and the agent is not asked for the
            // table.
            if (!table.skip.empty()) {
                t.Status = kStatusSkipped;
                t.Detail = table.skip;
                res_.Tables.push_back(std::move(t));
                continue;
            }
            std::vector<store::Component> rows;
            int64_t skipped = 0;
            auto out = runTable(ctx, s_, clk_, st_, [&](walker& w) -> Error {
                auto r = table.walk(w, &skipped);
                if (!r) return r.error();
                rows = std::move(*r);
                return {};
            });
            if (!out) return out.error();
            // Partial: the stored components of the skipped rows stay.
            if (out->status == kStatusOK && skipped) *out = {std::string(kStatusPartial), untrusted(skipped, skipped)};
            t.Status = out->status;
            t.Detail = out->detail;
            t.Skipped = skipped;
            // Rows of a partial or failed table are dropped, so a short list can never pass for
            // the complete one.
            if (t.Status == kStatusOK) t.Rows = std::move(rows);
            res_.Tables.push_back(std::move(t));
        }
        return {};
    }

    Result<Collection> run(const Context& ctx, const profile::Set* profiles, std::string_view requested) {
        res_.StartedAt = clk_->Now().UTC();
        if (auto e = walkSystem(ctx)) return e;
        auto [prof, missing] = pickProfile(profiles, requested, res_.SysObjectID, res_.SysDescr);
        res_.Profile = std::move(prof);
        res_.MissingProfile = std::move(missing);
        st_ = settingsFor(res_.Profile.get());
        if (auto e = walkInterfaces(ctx)) return e;
        if (auto e = walkChassisSerial(ctx)) return e;
        if (auto e = walkProfileTables(ctx)) return e;
        res_.FinishedAt = clk_->Now().UTC();
        // Moves the result out, so a collector can run only once.
        return std::move(res_);
    }

private:
    Session& s_;
    std::shared_ptr<clock::Clock> clk_;
    settings st_;
    Collection res_;
};

}  // namespace

std::unique_ptr<Session> SNMPSession(std::unique_ptr<snmp::Session> s) {
    return std::make_unique<snmpSession>(std::move(s));
}

// A profile overrides only the settings it gives as positive values; zero keeps the default.
settings settingsFor(const profile::Resolved* p) {
    settings st;
    if (!p) return st;
    if (p->SNMP.MaxRepetitions > 0) st.maxRep = p->SNMP.MaxRepetitions;
    if (p->SNMP.TableRowLimit > 0) st.limit = p->SNMP.TableRowLimit;
    if (p->SNMP.TableTimeout > Duration(0)) st.timeout = p->SNMP.TableTimeout;
    return st;
}

Error walker::column(std::string_view root, const ColumnVisit& visit) {
    // The dot keeps a root ending in .1 from also matching its sibling .15. For root
    // 1.3.6.1.2.1.2.2.1.2 an OID ending in .2.2.1.2.7 gives the suffix 7, and an OID outside the
    // root is passed on whole.
    const std::string prefix = std::string(root) + ".";
    return s_.Walk(ctx_, root, maxRep_, [&](const snmp::Varbind& vb) -> Error {
        std::string suffix = vb.OID.starts_with(prefix) ? vb.OID.substr(prefix.size()) : vb.OID;
        // seen_ lives as long as the walker, so several columns of one row count once. With a
        // limit of 2 the third distinct suffix stops the walk before it is visited.
        if (!seen_.count(suffix)) {
            seen_.insert(suffix);
            if (int64_t(seen_.size()) > limit_) return ErrRowLimit;
        }
        return visit(suffix, vb);
    });
}

// Runs one table walk and sorts its ending into ok, partial or error. Whatever the walk read
// before stopping stays with the caller, which has to decide by the status whether to use it.
Result<tableOutcome> runTable(const Context& ctx, Session& s, const std::shared_ptr<clock::Clock>& clk,
                              const settings& st, const std::function<Error(walker&)>& walk) {
    auto [tctx, cancel] = clock::WithTimeout(ctx, clk, st.timeout);
    CancelOnExit guard(cancel);
    walker w(s, tctx, st.maxRep, st.limit);
    Error err = walk(w);
    if (!err) return tableOutcome{std::string(kStatusOK), ""};
    // The caller's context is checked first: when it ends, the derived tctx ends too, and the walk
    // would look like a mere timeout.
    if (auto e = ctx.Err()) return e;
    if (Is(err, ErrRowLimit))
        return tableOutcome{std::string(kStatusPartial), fmt::format("more than {} rows", st.limit)};
    if (tctx.Err()) return tableOutcome{std::string(kStatusPartial), "timeout after " + FormatDuration(st.timeout)};
    return tableOutcome{std::string(kStatusError), err.message()};
}

std::string text(const snmp::Varbind& vb) {
    if (const std::string* b = bytesOf(vb)) {
        // Each run of invalid bytes becomes one "?"; NULs go.
        std::string out;
        out.reserve(b->size());
        std::string_view s = *b;
        bool inBad = false;
        while (!s.empty()) {
            auto r = DecodeRune(s);
            // A decoding error is U+FFFD of width 1; a real U+FFFD in the text is three bytes wide
            // and is kept. The bytes a, FF, FE, b come out as "a?b".
            bool bad = r.rune == 0xFFFD && r.width == 1;
            if (bad) {
                if (!inBad) out += '?';
            } else if (r.rune != 0) {
                out.append(s.substr(0, size_t(r.width)));
            }
            inBad = bad;
            s.remove_prefix(size_t(r.width));
        }
        return out;
    }
    if (const std::string* t = vb.Text()) return *t;
    if (auto p = std::get_if<int64_t>(&vb.V)) return std::to_string(*p);
    if (auto p = std::get_if<uint32_t>(&vb.V)) return std::to_string(*p);
    if (auto p = std::get_if<uint64_t>(&vb.V); p && *p <= uint64_t(INT64_MAX)) return std::to_string(*p);
    return "";
}

std::string mac(const snmp::Varbind& vb) {
    const std::string* b = bytesOf(vb);
    if (!b || b->empty()) return "";
    std::string out;
    out.reserve(b->size() * 3);
    for (size_t i = 0; i < b->size(); i++) {
        if (i) out += ':';
        // Without the cast a byte such as 0xFF could be a negative char and would not print as ff.
        // The bytes 00 1a 2b become 00:1a:2b, and any length is taken.
        out += fmt::format("{:02x}", static_cast<unsigned char>((*b)[i]));
    }
    return out;
}

// Zero also stands for a value that is no number, so a caller that must tell them apart checks
// hasKind first.
int64_t num(const snmp::Varbind& vb) {
    if (auto p = std::get_if<int64_t>(&vb.V)) return *p;
    if (auto p = std::get_if<uint32_t>(&vb.V)) return int64_t(*p);
    if (auto p = std::get_if<uint64_t>(&vb.V)) return static_cast<int64_t>(*p);
    return 0;
}

bool hasKind(const snmp::Varbind& vb, valueKind k) {
    switch (k) {
    case valueKind::integer: return vb.Type == snmp::kInteger;
    // Wider than Gauge32 alone: a speed sent as a 32-bit counter or a plain INTEGER is still
    // accepted.
    case valueKind::unsigned32:
        return vb.Type == snmp::kGauge32 || vb.Type == snmp::kUinteger32 || vb.Type == snmp::kCounter32 ||
               vb.Type == snmp::kInteger;
    case valueKind::bytes: return vb.Type == snmp::kOctetString;
    case valueKind::counter64: return vb.Type == snmp::kCounter64;
    case valueKind::label:
        return vb.Type == snmp::kOctetString || vb.Type == snmp::kInteger || vb.Type == snmp::kGauge32 ||
               vb.Type == snmp::kUinteger32 || vb.Type == snmp::kIpAddress || vb.Type == snmp::kObjectIdentifier;
    }
    return false;
}

int compareIdx(std::string_view a, std::string_view b) {
    auto x = parseInt(a), y = parseInt(b);
    if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Prefers the first chassis, class 3 in the entity MIB, that has a serial, and falls back to the
// first entity with one. With 1 a module with serial A, 2 a chassis without a serial and 10 a
// chassis with serial B, the answer is B.
std::string chassisSerial(const std::map<std::string, entity>& rows) {
    std::vector<const std::pair<const std::string, entity>*> order;
    for (const auto& r : rows) order.push_back(&r);
    // The map is ordered as text, with 10 before 2, so the rows are sorted again by index.
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return compareIdx(a->first, b->first) < 0; });
    for (auto* r : order)
        if (r->second.cls == "3" && !r->second.serial.empty()) return r->second.serial;
    for (auto* r : order)
        if (!r->second.serial.empty()) return r->second.serial;
    return "";
}

std::pair<std::shared_ptr<const profile::Resolved>, std::string> pickProfile(const profile::Set* profiles,
                                                                             std::string_view requested,
                                                                             std::string_view oid,
                                                                             std::string_view descr) {
    if (!profiles) return {nullptr, ""};
    // A request for generic counts as no request, so the device may still match a more specific
    // profile.
    if (!requested.empty() && requested != "generic") {
        auto p = profiles->Get(requested);
        // Lookup tells whether the name really exists; Get may still return a profile when it does
        // not, and the name then goes back as missing.
        if (profiles->Lookup(requested)) return {p, ""};
        if (p) return {p, std::string(requested)};
    }
    if (auto m = profiles->Match(oid, descr)) return {m, ""};
    return {profiles->Get("generic"), ""};
}

Result<Collection> Collect(const Context& ctx, Session& session, const std::shared_ptr<clock::Clock>& clk,
                           const std::shared_ptr<const profile::Set>& profiles, std::string_view requested) {
    collector c(session, clock::Or(clk));
    return c.run(ctx, profiles.get(), requested);
}

}  // namespace orvo::discovery
