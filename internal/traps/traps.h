// The trap receiver: one UDP socket that takes SNMP traps (and informs,
// never acknowledged) only from the addresses of known devices and only
// when they prove to come from the device's own credential, counts them by
// kind and turns link changes, restarts and authentication failures into
// early polls, and cold starts also into early discoveries. Nothing is
// stored or forwarded.
//
//   traps::Options o;
//   o.Store = st;
//   o.PollNow = [&](int64_t id) { return poller.PollNow(id); };
//   auto l = traps::New(o);
//   Thread t("traps", [&] { if (auto err = l->Run(ctx)) log.Warn(...); });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "base/sync.h"
#include "clock/clock.h"
#include "selfmon/registry.h"
#include "snmpcodec/message.h"
#include "store/store.h"

namespace orvo::traps {

// A zero field means the default given.
struct Options {
    std::shared_ptr<store::Store> Store;  // required
    // A literal address and port, IPv6 in brackets; empty: "[::]:162",
    // dual-stack, so IPv4 senders arrive as IPv4-mapped addresses.
    std::string Addr;
    // Asks for an early poll of a device; must return at once. The result
    // is ignored. Empty: no polls are asked for.
    std::function<bool(int64_t)> PollNow;
    // Asks for an early discovery of a device; must return at once.
    std::function<void(int64_t)> Discover;
    // Least spacing of two early polls, and of two early discoveries, of
    // one device; zero or less: 30 s.
    Duration MinInterval{};
    std::shared_ptr<clock::Clock> Clock;          // empty: the wall clock
    std::shared_ptr<selfmon::Registry> Registry;  // empty: DefaultRegistry
    orvo::Logger Logger;                          // null: the process default
};

class Listener {
public:
    explicit Listener(Options o);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Builds the sender index, binds the socket and handles datagrams on
    // this thread until ctx ends; then it closes the socket, joins the
    // rebuild thread and returns no error. Fails without binding when the
    // first index build fails, and with the parse or bind error of Addr (a
    // bind refused for permission wraps ErrPermission). Call it once.
    Error Run(const Context& ctx);

    // Rebuilds the sender index from the inventory now; on failure the
    // current index stays. Blocks on the inventory, never on receiving.
    Error Reload(const Context& ctx) EXCLUDES(mu_, fullMu_);

    // Reads one device again and sets its senders now, leaving the other
    // devices' as they are: when it returns, traps from a device just
    // added, edited, reattached or retired are judged by the stored row.
    // A device that no longer exists is forgotten. On failure the index is
    // unchanged. Blocks on the inventory (three reads); any thread.
    Error ReloadDevice(const Context& ctx, int64_t id) EXCLUDES(mu_, deviceMu_);

    // Asks Run's rebuild thread for a rebuild without waiting; requests
    // made while one is pending merge with it. Any thread, any time.
    void Refresh();

    // Set once the socket is bound.
    const Latch& Started() const { return started_; }
    // The bound address; invalid before Started.
    AddrPort LocalAddr() const;

    // Handles one datagram from source (its port plays no part). Called by
    // Run's loop; the callbacks run on the calling thread.
    void Handle(std::span<const uint8_t> datagram, const AddrPort& source);

private:
    struct entry {
        int64_t id = 0;
        std::string slug, name;
        std::optional<store::SNMPCredential> cred;
    };
    // Every device that claims an address, in listing order (name, then
    // id). A trap is tried against each, the last first, and belongs to the
    // first whose credential it proves; keeping them all also lets one
    // device be dropped without reading the rest again.
    using Claims = std::vector<std::shared_ptr<const entry>>;
    using Index = std::unordered_map<std::string, Claims>;
    // One device's senders: its entry and address keys; no entry when the
    // device takes no traps (disabled, retired, purged or gone).
    struct senders {
        int64_t id = 0;
        std::shared_ptr<const entry> e;
        std::vector<std::string> keys;
    };

    Result<senders> sendersOf(const Context& ctx, const store::Device& d);
    static void place(Index& idx, const senders& s);

    // Whether a trap of the device may ask for a poll (a discovery) now:
    // it last did at least MinInterval ago.
    enum class limit { poll, discovery };
    bool allow(limit which, int64_t id) EXCLUDES(mu_);

    Options o_;
    std::shared_ptr<clock::Clock> clk_;
    orvo::Logger log_;
    selfmon::Registry* reg_;
    selfmon::Counter unknownSource_, unverified_, rateLimited_;
    selfmon::Counter received_[6];

    Latch started_;
    Chan<bool> refresh_{1};
    // Full rebuilds one at a time; one-device reloads one at a time, each
    // read and placed before the next reads, so a later edit always lands
    // last. A rebuild replays the one-device reloads placed while it read,
    // so that its older picture of those devices does not win.
    Mutex fullMu_ ACQUIRED_BEFORE(mu_);
    Mutex deviceMu_ ACQUIRED_BEFORE(mu_);
    mutable SharedMutex mu_;
    Index index_ GUARDED_BY(mu_);
    bool rebuilding_ GUARDED_BY(mu_) = false;
    std::vector<senders> replay_ GUARDED_BY(mu_);
    AddrPort addr_ GUARDED_BY(mu_);
    std::map<int64_t, Time> lastPoll_ GUARDED_BY(mu_), lastDisc_ GUARDED_BY(mu_);
};

std::unique_ptr<Listener> New(Options o);

}  // namespace orvo::traps
