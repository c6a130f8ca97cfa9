// One poll of the test device with the real poller, watched from outside.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread.h"
#include "icmp/pinger.h"
#include "profile/convert.h"
#include "profiletest/profiletest.h"
#include "selfmon/registry.h"

namespace orvo::profiletest {
namespace {

// Gives the same three kinds as seriesLabel: empty without an index label, "iface" for interfaces,
// and "component" for whatever else the label stands for.
std::string kindName(const profile::Metric& m) {
    if (!m.IndexLabel) return "";
    return m.IndexLabel->As == "iface" ? "iface" : "component";
}

// Traffic of one interval group. A request answered without error adds one to pdus and the number
// of OIDs asked, not of those answered, to varbinds.
struct groupCount {
    int64_t pdus = 0;
    int64_t varbinds = 0;
};

// The counts of the counting sessions.
class collector {
public:
    // Keeps the active metrics that are neither unverified nor text. Each of the two 64-bit octet
    // counters also gets a Counter32 twin under its ifTable OID, so that find can attribute the
    // requests when the 32-bit columns are polled instead.
    explicit collector(const profile::Resolved& res) {
        for (const auto& m : res.Metrics) {
            if (!m.Active() || m.Type == profile::kUnverified || m.Type == profile::kText) continue;
            metrics_.push_back(m);
            if (m.OID == "1.3.6.1.2.1.31.1.1.1.6" || m.OID == "1.3.6.1.2.1.31.1.1.1.10") {
                profile::Metric c = m;
                bool in = m.OID.ends_with(".6");
                c.Name = in ? "ifInOctets" : "ifOutOctets";
                c.OID = in ? "1.3.6.1.2.1.2.2.1.10" : "1.3.6.1.2.1.2.2.1.16";
                c.Type = std::string(profile::kCounter32);
                metrics_.push_back(std::move(c));
            }
        }
    }

    // Books the whole request under the interval of the metric that owns its first OID: ten OIDs
    // led by a 60 s metric add 1 PDU and 10 varbinds to the 60 s group. Answers are then paired
    // with the OIDs by position, up to the shorter of the two lists. Exceptions and conversion
    // failures other than a type mismatch are not counted. If a metric mismatches more than once,
    // the type seen last is kept.
    void record(std::span<const std::string> oids, const std::vector<snmp::Varbind>& vbs) EXCLUDES(mu) {
        MutexLock l(&mu);
        if (oids.empty()) return;
        if (const profile::Metric* m = find(oids[0])) {
            auto& g = groups[m->Interval];
            ++g.pdus;
            g.varbinds += int64_t(oids.size());
        }
        for (size_t i = 0; i < vbs.size() && i < oids.size(); ++i) {
            const profile::Metric* m = find(oids[i]);
            if (!m || vbs[i].Exception()) continue;
            auto c = profile::Convert(vbs[i], *m);
            if (c.reason != profile::kReasonTypeMismatch) continue;
            auto& st = mism[m->Name];
            st.Name = m->Name;
            ++st.Mismatches;
            st.MismatchSNMPType = snmpTypeName(vbs[i].Type);
        }
    }

    // Longest match on whole OID parts, or null if no metric owns the OID. The check for the dot
    // keeps a column ending in ".1" from claiming an instance such as ".10.3". The pointer refers
    // into metrics_.
    const profile::Metric* find(const std::string& oid) const {
        const profile::Metric* best = nullptr;
        for (const auto& m : metrics_) {
            bool owns = oid == m.OID ||
                        (oid.size() > m.OID.size() && oid.starts_with(m.OID) && oid[m.OID.size()] == '.');
            if (owns && (!best || m.OID.size() > best->OID.size())) best = &m;
        }
        return best;
    }

    const std::vector<profile::Metric>& metrics() const { return metrics_; }

    Mutex mu;
    std::map<Duration, groupCount> groups GUARDED_BY(mu);
    std::map<std::string, MetricStat> mism GUARDED_BY(mu);

private:
    // Filled in the constructor and unchanged afterwards, so find and metrics may read it without
    // mu, and pointers from find stay valid as long as the collector.
    std::vector<profile::Metric> metrics_;
};

// Wraps a real poll session and passes each successful answer to the collector before the poller
// gets it. The collector is shared by the sessions of one run.
class countSess : public poller::Session {
public:
    countSess(std::unique_ptr<poller::Session> s, std::shared_ptr<collector> c) : s_(std::move(s)), c_(std::move(c)) {}
    Error Close() override { return s_->Close(); }
    Error Expire() override { return s_->Expire(); }
    void Get(std::span<const std::string> oids, Answer done) override {
        // Copied because the span belongs to the caller and the answer arrives later. There is one
        // list per session, so a second Get must not start before the first is answered.
        asked_.assign(oids.begin(), oids.end());
        s_->Get(oids, [this, done = std::move(done)](const Error& err, std::span<const snmp::Varbind> vbs) {
            // Requests that fail are left out of the counts, so a timeout adds no PDU here.
            if (!err) c_->record(asked_, std::vector<snmp::Varbind>(vbs.begin(), vbs.end()));
            done(err, vbs);
        });
    }

private:
    std::unique_ptr<poller::Session> s_;
    std::shared_ptr<collector> c_;
    std::vector<std::string> asked_;
};

// Probing is not what a profile test checks.
class noPing : public poller::Pinger {
public:
    struct probe : poller::Probe {
        // Shared with the posted task. The destructor of the probe clears it, so a poller that
        // drops the probe early gets no late callback.
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
        ~probe() override { *alive = false; }
    };
    // Posts the answer to the loop instead of calling done here, so that the caller holds the
    // probe before the answer arrives. The error is the one that Options::Unsupported matches in
    // Poll.
    std::unique_ptr<poller::Probe> Ping(evloop::Loop& loop, const Addr&, Duration, Answer done) override {
        auto p = std::make_unique<probe>();
        loop.Post([alive = p->alive, done = std::move(done)] {
            if (*alive) done(icmp::ErrUnprivileged);
        });
        return p;
    }
};

// One running poll.
struct pollRun {
    std::unique_ptr<poller::Poller> p;
    std::shared_ptr<collector> col;
    // Only a wake-up for wait. The results themselves are in cycles, so a note dropped because the
    // channel is full loses nothing.
    Chan<int> cycleCh{64};
    CancelFunc cancel;
    Latch done;
    Thread runner;
    Mutex mu;
    std::vector<metrics::Sample> samples GUARDED_BY(mu);
    std::vector<poller::CycleResult> cycles GUARDED_BY(mu);

    // Takes both values under one lock, so the count and the failure flag describe the same
    // moment.
    std::pair<size_t, bool> progress() EXCLUDES(mu) {
        MutexLock l(&mu);
        bool failed = std::any_of(cycles.begin(), cycles.end(), [](const auto& c) { return bool(c.Err); });
        return {cycles.size(), failed};
    }

    // Cancels first, because the join would otherwise wait for a poller that has not been told to
    // end. Poll must call this on each path once the thread runs, as the thread and the callbacks
    // refer to pollRun by reference.
    void stop() {
        if (cancel) cancel();
        if (runner.Joinable()) runner.Join();
    }
};

// The counters are running totals in the default registry, so one reading says little by itself;
// Poll subtracts a baseline taken before the poller starts.
double walkPDUs() {
    auto& reg = selfmon::DefaultRegistry();
    return reg.Counter(selfmon::kPDUsTotal, {"path", "poll", "type", "getnext"}).Value() +
           reg.Counter(selfmon::kPDUsTotal, {"path", "poll", "type", "getbulk"}).Value();
}

// Without done, the wait ends once the number of finished cycles reaches expected, or as soon as
// one has failed; with expected at 0 it ends at once. With done, only that function decides, and
// running out of time is then no error. A cancelled context ends both forms with its error.
Error wait(pollRun& run, const Context& ctx, const std::shared_ptr<clock::Clock>& clk, Duration allowance, int expected,
           const std::function<bool(const std::vector<poller::DeviceStatus>&)>& done) {
    auto timer = clk->After(allowance);
    // Rechecks even when no cycle ends, since done looks at the device status, which can change in
    // between.
    auto ticker = clk->NewTicker(std::chrono::milliseconds(50));
    Error out;
    for (;;) {
        auto [n, failed] = run.progress();
        if (done) {
            if (done(run.p->Status())) break;
        } else if (int(n) >= expected || (n > 0 && failed)) {
            break;
        }
        Time t;
        int note = 0;
        // The result is the index in this list: 2 is the allowance running out and 3 the context.
        // The ticker and a finished cycle both just lead back to the checks above.
        int which = Select({ticker->C().RecvCase(&t), run.cycleCh.RecvCase(&note), timer->RecvCase(&t), ctx.Done()});
        if (which == 2) {
            if (!done) {
                auto [got, _] = run.progress();
                out = orvo::New(fmt::format("poll: {} of {} interval groups finished within {}", got, expected,
                                            FormatDuration(allowance)));
            }
            break;
        }
        if (which == 3) {
            out = ctx.Err();
            break;
        }
    }
    ticker->Stop();
    return out;
}

// An iface label wins over a component label wherever it stands in the list. Its value is an
// interface ID, shown as the interface name if known and otherwise as it is. A sample with neither
// label gets an empty kind and label.
std::string seriesLabel(const metrics::Sample& s, const std::map<std::string, std::string>& ifaceByID,
                        std::string& kind) {
    for (const auto& l : s.Labels) {
        if (l.Name == "iface") {
            kind = "iface";
            auto it = ifaceByID.find(l.Value);
            return it == ifaceByID.end() ? l.Value : it->second;
        }
    }
    for (const auto& l : s.Labels)
        if (l.Name == "component") {
            kind = "component";
            return l.Value;
        }
    kind.clear();
    return "";
}

}  // namespace

std::string snmpTypeName(uint8_t t) {
    switch (t) {
    case 0x00: return "EndOfContents";
    case 0x01: return "Boolean";
    case 0x02: return "Integer";
    case 0x03: return "BitString";
    case 0x04: return "OctetString";
    case 0x05: return "Null";
    case 0x06: return "ObjectIdentifier";
    case 0x07: return "ObjectDescription";
    case 0x40: return "IPAddress";
    case 0x41: return "Counter32";
    case 0x42: return "Gauge32";
    case 0x43: return "TimeTicks";
    case 0x44: return "Opaque";
    case 0x45: return "NsapAddress";
    case 0x46: return "Counter64";
    case 0x47: return "Uinteger32";
    case 0x78: return "OpaqueFloat";
    case 0x79: return "OpaqueDouble";
    // Unlisted types appear as decimal numbers, so 0x80 gives "128".
    default: return std::to_string(t);
    }
}

// Counts the interval groups that have something to poll, which is the number of cycles wait looks
// for. One metric is enough: a scalar, an interface metric with at least one interface not
// excluded, or a table metric with a component not retired. A group whose only metrics belong to
// an empty table is left out, as waiting for it could use up the whole allowance.
Result<int> Env::expectedGroups(const Context& ctx, const store::Device& dev, const profile::Resolved& res) {
    auto ifs = Store->ListInterfaces(ctx, dev.ID, false);
    if (!ifs) return ifs.error();
    int64_t live = std::count_if(ifs->begin(), ifs->end(), [](const store::Interface& i) { return !i.Excluded; });
    auto comps = Store->ListComponents(ctx, dev.ID);
    if (!comps) return comps.error();
    std::map<std::string, int64_t> perTable;
    for (const auto& c : *comps)
        if (!c.RetiredAt) ++perTable[c.TableName];
    int n = 0;
    for (const auto& g : res.PollableMetrics()) {
        bool expected = std::any_of(g.Metrics.begin(), g.Metrics.end(), [&](const profile::Metric& m) {
            switch (m.Kind()) {
            case profile::KindScalar: return true;
            case profile::KindIface: return live > 0;
            // A table without components is missing from the map and reads as 0 here.
            default: return perTable[m.TableKey()] > 0;
            }
        });
        if (expected) ++n;
    }
    return n;
}

// Runs the real poller on its own thread with a counting dialer, a recording writer and a pinger
// that sends nothing, waits for the cycles, stops the thread and then builds the statistics. A
// failed cycle does not make this return an error; it shows up in the Err of its group.
Result<PollResult> Env::Poll(const Context& ctx, const store::Device& dev, Duration interval, Duration allowance,
                             const std::function<bool(const std::vector<poller::DeviceStatus>&)>& done) {
    if (!Profiles) return ErrNoProfiles;
    auto row = Store->GetDeviceByID(ctx, dev.ID);
    if (!row) return row.error();
    auto res = Profiles->Get(row->Profile);
    if (!res) return ErrNoProfiles;
    auto expected = expectedGroups(ctx, *row, *res);
    if (!expected) return expected.error();
    double baseline = walkPDUs();
    if (allowance.count() <= 0) allowance = std::chrono::seconds(60);

    pollRun run;
    run.col = std::make_shared<collector>(*res);
    poller::Options o;
    o.Store = Store;
    o.Profiles = Profiles;
    o.Interval = interval;
    o.Timeout = Timeout;
    o.Retries = Retries;
    o.Registry = selfmon::New();
    o.Log = orvo::Logger();
    // Samples named with the prefix "orvo_" are dropped, so the report holds only the others.
    o.Writer = std::make_shared<metrics::WriterFunc>([&run](const Context&, std::span<const metrics::Sample> ss) {
        MutexLock l(&run.mu);
        for (const auto& s : ss)
            if (!s.Name.starts_with("orvo_")) run.samples.push_back(s);
        return Error();
    });
    o.Pinger = std::make_shared<noPing>();
    o.Unsupported = [](const Error& e) { return Is(e, icmp::ErrUnprivileged); };
    o.Offset = [](const std::string&, Duration) { return Duration(std::chrono::milliseconds(1)); };
    auto col = run.col;
    o.Dial = [col](evloop::Loop& l, const snmp::Target& t) -> Result<std::unique_ptr<poller::Session>> {
        auto s = poller::DialPoll(l, t);
        if (!s) return s.error();
        return std::unique_ptr<poller::Session>(new countSess(std::move(*s), col));
    };
    // Stores the result before sending the note, so that wait finds it when it wakes. TrySend does
    // not block the poller if the channel is full.
    o.OnCycle = [&run](const poller::CycleResult& r) {
        {
            MutexLock l(&run.mu);
            run.cycles.push_back(r);
        }
        (void)run.cycleCh.TrySend(1);
    };
    run.p = std::make_unique<poller::Poller>(std::move(o));
    auto [pctx, cancel] = WithCancel(ctx);
    run.cancel = cancel;
    run.runner = Thread("profiletest", [&run, pctx = pctx] { (void)run.p->Run(pctx); });

    Error werr = wait(run, ctx, clock::Or(Clock), allowance, *expected, done);
    if (werr) {
        run.stop();
        return werr;
    }
    PollResult pr;
    // The status and the PDU total are read while the poller still runs, so they show the state at
    // the end of the wait and not after the shutdown.
    pr.Status = run.p->Status();
    pr.WalkPDUs = int64_t(walkPDUs() - baseline);
    run.stop();
    std::vector<poller::CycleResult> cycles;
    {
        MutexLock l(&run.mu);
        pr.Samples = run.samples;
        cycles = run.cycles;
    }

    // Statistics.
    std::map<std::string, std::string> ifaceByID;
    if (auto ifs = Store->ListInterfaces(ctx, dev.ID, true))
        for (const auto& i : *ifs) ifaceByID[i.ID] = i.IfName;
    MutexLock cl(&run.col->mu);
    std::map<Duration, bool> seen;
    for (const auto& c : cycles) {
        // A cycle of the 30 s group is filed under 60 s, so its request counts are looked up with
        // the 60 s key. If cycles of both groups finished, only the first in the list gives a row.
        Duration g = c.Group == std::chrono::seconds(30) ? Duration(std::chrono::seconds(60)) : c.Group;
        if (seen[g]) continue;
        seen[g] = true;
        GroupStat gs;
        gs.Interval = g;
        if (auto it = run.col->groups.find(g); it != run.col->groups.end()) {
            gs.PDUs = it->second.pdus;
            gs.Varbinds = it->second.varbinds;
        }
        gs.Samples = c.Samples;
        gs.Skipped = c.Skipped;
        gs.Mismatched = c.Mismatched;
        // Final is the figure the poller reports for the cycle, while Varbinds above is what the
        // counting sessions saw being asked.
        gs.Final = c.Varbinds;
        gs.Err = c.Err ? c.Err.message() : "";
        pr.TotalPDUs += gs.PDUs;
        pr.Mismatches += c.Mismatched;
        pr.Groups.push_back(std::move(gs));
    }
    std::sort(pr.Groups.begin(), pr.Groups.end(), [](const auto& a, const auto& b) { return a.Interval < b.Interval; });

    std::map<std::string, int64_t> count;
    // Points into pr.Samples, which must not change while these maps are in use.
    std::map<std::string, const metrics::Sample*> example;
    std::map<std::string, std::string> exLabel, exKind;
    std::set<std::tuple<std::string, std::string, std::string>> distinct;
    for (const auto& s : pr.Samples) {
        std::string kind;
        std::string label = seriesLabel(s, ifaceByID, kind);
        ++count[s.Name];
        // The smallest label wins, so the example does not depend on the order in which samples
        // arrive: "ge-0/0/0" is taken over "ge-0/0/1".
        if (!example.count(s.Name) || label < exLabel[s.Name]) {
            example[s.Name] = &s;
            exLabel[s.Name] = label;
            exKind[s.Name] = kind;
        }
        if (distinct.insert({s.Name, kind, label}).second) pr.Series.push_back({s.Name, kind, label});
    }
    std::stable_sort(pr.Series.begin(), pr.Series.end(), [](const auto& a, const auto& b) {
        return a.Name != b.Name ? a.Name < b.Name : a.Label < b.Label;
    });
    for (const auto& m : run.col->metrics()) {
        // The 32-bit octet columns get a row only if they were sampled, which keeps the added
        // twins out of the report for devices polled with the 64-bit counters.
        if (!count.count(m.Name) && (m.OID == "1.3.6.1.2.1.2.2.1.10" || m.OID == "1.3.6.1.2.1.2.2.1.16")) continue;
        MetricStat st;
        st.Name = m.Name;
        st.Unit = m.Unit;
        st.Type = m.Type;
        st.Kind = kindName(m);
        st.Interval = m.Interval;
        st.Samples = count[m.Name];
        if (auto it = example.find(m.Name); it != example.end()) {
            st.Example = it->second->Value;
            st.ExampleLabel = exLabel[m.Name];
        }
        if (auto it = run.col->mism.find(m.Name); it != run.col->mism.end()) {
            st.Mismatches = it->second.Mismatches;
            st.MismatchSNMPType = it->second.MismatchSNMPType;
        }
        pr.Metrics.push_back(std::move(st));
    }
    return pr;
}

}  // namespace orvo::profiletest
