/*
 * Runs one discovery of a stored device from lock to stored result. Discover takes the device's
 * token, discoverLocked reloads the row, credential and addresses and tries the addresses in turn,
 * and collectFrom opens, reads and closes one session. The first collection that succeeds goes to
 * Apply, whose outcome is final either way. DiscoverID wraps this for callers that hold only an
 * id, filtering out devices that do not qualify and logging the result.
 */
#include "discovery/discovery.h"

#include <map>

#include "base/mutex.h"
#include "base/sync.h"
#include "snmptarget/snmptarget.h"

namespace orvo::discovery {

namespace {

// One token per device under discovery: an on-demand discovery and a
// scheduled one of the same device would otherwise both see an interface
// as new, or retire what the other just wrote, on databases whose
// transactions do not serialise them.
class deviceLocks {
public:
    struct slot {
        Chan<int> token{1};
        // Counts the holder and the waiters together, so the slot stays in the map as long as
        // anyone still depends on it.
        int users = 0;  // under the owning deviceLocks' mu_
    };

    Result<std::shared_ptr<slot>> acquire(const Context& ctx, int64_t id) {
        std::shared_ptr<slot> s;
        {
            MutexLock l(&mu_);
            auto& e = slots_[id];
            if (!e) {
                e = std::make_shared<slot>();
                // A new slot starts with its token available, so the first caller gets through the
                // Select below at once.
                e->token.TrySend(1);
            }
            // Counted before the wait: otherwise the holder's release could erase the slot and a
            // third caller would create a second token for the same device.
            e->users++;
            s = e;
        }
        int v = 0;
        if (Select({ctx.Done(), s->token.RecvCase(&v)}) == 0) {
            // A caller that gives up holds no token, so it only takes back its count.
            leave(id, s);
            return ctx.Err();
        }
        return s;
    }

    void release(int64_t id, const std::shared_ptr<slot>& s) {
        // The token goes back before the count drops. With two callers on one device, users is 2;
        // this wakes the waiter, leave makes it 1, and the waiter's own release makes it 0 and
        // erases the entry.
        s->token.TrySend(1);
        leave(id, s);
    }

private:
    void leave(int64_t id, const std::shared_ptr<slot>& s) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        if (--s->users == 0) slots_.erase(id);
    }

    Mutex mu_;
    std::map<int64_t, std::shared_ptr<slot>> slots_ GUARDED_BY(mu_);
};

deviceLocks& locks() {
    static deviceLocks l;
    return l;
}

// The management address first, then the stored ones, each once.
std::vector<Addr> addressList(const store::Device& dev, const std::vector<store::DeviceAddress>& stored) {
    std::vector<Addr> out;
    auto add = [&](std::string_view text) {
        auto a = Addr::Parse(text);
        if (!a) return;
        // Compares parsed addresses rather than text. Text that does not parse has already been
        // dropped without an error.
        for (const auto& have : out)
            if (have == *a) return;
        out.push_back(*a);
    };
    add(dev.MgmtIP);
    for (const auto& a : stored) add(a.Addr);
    return out;
}

// Must run with the device's token held. The caller's record supplies only the ID until Apply has
// succeeded, so a failure leaves it unchanged.
Result<Report> discoverLocked(const Context& ctx, store::Device& device, const Deps& deps) {
    store::Store& st = *deps.Store;
    auto clk = clock::Or(deps.Clock);
    // Read under the token, so a run that waited works on what the previous one stored.
    auto row = st.GetDeviceByID(ctx, device.ID);
    if (!row) return row.error();
    if (!row->SNMPCredentialID) return New(fmt::format("discovery: device {} has no SNMP credential", row->Slug));
    auto cred = st.GetCredential(ctx, *row->SNMPCredentialID);
    if (!cred) return cred.error();
    auto stored = st.ListAddresses(ctx, row->ID);
    if (!stored) return stored.error();
    auto addrs = addressList(*row, *stored);
    if (addrs.empty()) return New(fmt::format("discovery: device {} has no address", row->Slug));

    const int64_t port = deps.SNMPPort != 0 ? deps.SNMPPort : row->SNMPPort;
    std::vector<Error> failures;
    for (const auto& a : addrs) {
        auto target = snmptarget::For(a, static_cast<uint16_t>(port), *cred, clk);
        auto res = collectFrom(ctx, row->Profile, deps, target);
        if (res) {
            // Apply gets a copy, which replaces the caller's record only on success.
            store::Device applied = *row;
            auto rep = Apply(ctx, st, applied, *res, clk);
            // The device answered, so another address would not help; a failed Apply ends the
            // search.
            if (!rep) return rep.error();
            device = std::move(applied);
            return rep;
        }
        // Once the context has ended, the remaining addresses are not tried and its own error is
        // returned in place of the collected failures.
        if (auto e = ctx.Err()) return e;
        failures.push_back(Errorf("{}: {}", a.String(), res.error()));
    }
    // Callers name the device ("discovery of X failed: ..."); the failures
    // name the addresses tried.
    return Join(failures);
}

}  // namespace

Result<std::unique_ptr<Session>> Deps::dial(const Context& ctx, const snmp::Target& target) const {
    if (Dial) return Dial(ctx, target, snmp::kPathDiscovery);
    auto s = snmp::Dial(ctx, snmp::kPathDiscovery, target);
    if (!s) return s.error();
    return SNMPSession(std::move(*s));
}

Result<Collection> collectFrom(const Context& ctx, std::string_view requested, const Deps& deps,
                               const snmp::Target& target) {
    auto s = deps.dial(ctx, target);
    if (!s) return s.error();
    auto res = Collect(ctx, **s, clock::Or(deps.Clock), deps.Profiles, requested);
    (void)(*s)->Close();  // the answers are in; a failed close loses nothing
    return res;
}

Result<Report> Discover(const Context& ctx, store::Device& device, const Deps& deps) {
    auto slot = locks().acquire(ctx, device.ID);
    if (!slot) return slot.error();
    // Errors come back as a Result, so the release below runs after success and failure alike.
    auto rep = discoverLocked(ctx, device, deps);
    locks().release(device.ID, *slot);
    return rep;
}

Error Deps::DiscoverID(const Context& ctx, int64_t id) const {
    auto dev = Store->GetDeviceByID(ctx, id);
    if (!dev) return dev.error();
    // Passing over is success to the caller, whereas an unknown id has already failed above.
    if (dev->RetiredAt || dev->Kind != "network" || !dev->SNMPCredentialID) return {};
    auto rep = Discover(ctx, *dev, *this);
    // The scheduler's record names the device by id only.
    if (!rep) return Errorf("{}: {}", dev->Slug, rep.error());
    if (!Logger.IsNull())
        Logger.Info("discovery done", {{"device", dev->Slug},
                                       {"profile", rep->Profile},
                                       {"partial", rep->Partial},
                                       {"new", rep->New},
                                       {"retired", rep->Retired},
                                       {"split", rep->Split}});
    return {};
}

}  // namespace orvo::discovery
