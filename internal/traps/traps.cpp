/*
 * Receives traps on one UDP socket and turns verified ones into poll and discovery requests. Run
 * builds the sender index, binds, and then passes each datagram to Handle, while a second thread
 * rebuilds the index when Refresh asks. Handle looks the source address up, tries the credentials
 * of the devices found there, counts the trap and applies the spacing limits. The index, the
 * limits and the bound address share mu_, which is held for short steps in memory and not while
 * the inventory is read, a trap is decoded or a callback runs.
 */
#include "traps/traps.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "base/ctxfd.h"
#include "base/mutex.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "base/thread.h"
#include "traps/decode.h"

namespace orvo::traps {

namespace {

constexpr std::string_view kDefaultAddr = "[::]:162";
constexpr Duration kDefaultMinInterval = 30s;
constexpr int64_t kPageSize = 1000;
constexpr size_t kMaxDatagram = 65535;

// The index key of an address: its version, its bytes and its zone.
std::string addrKey(const Addr& a) {
    auto b = a.Bytes16();
    std::string k(1, a.Is4() ? '4' : '6');
    k.append(reinterpret_cast<const char*>(b.data()), a.Is4() ? 4 : 16);
    // The same link-local address can exist on several links; with two zones it makes two keys.
    k.append(a.Zone());
    return k;
}

}  // namespace

Listener::Listener(Options o) : o_(std::move(o)) {
    if (o_.Addr.empty()) o_.Addr = kDefaultAddr;
    if (o_.MinInterval <= Duration::zero()) o_.MinInterval = kDefaultMinInterval;
    clk_ = clock::Or(o_.Clock);
    // A plain pointer: o_ holds the registry it points to for the listener's lifetime.
    reg_ = o_.Registry ? o_.Registry.get() : &selfmon::DefaultRegistry();
    log_ = (o_.Logger.IsNull() ? Logger::Default() : o_.Logger).With({{"component", "traps"}});
    unknownSource_ = reg_->Counter(selfmon::kTrapsDroppedTotal, {"reason", "unknown_source"});
    unverified_ = reg_->Counter(selfmon::kTrapsDroppedTotal, {"reason", "undecodable_or_unverified"});
    rateLimited_ = reg_->Counter(selfmon::kTrapsRateLimitedTotal);
    // Relies on Other being the last kind and on received_ having one slot per kind. A new kind
    // must go before Other and needs a larger array.
    for (int k = 0; k <= int(Kind::Other); k++)
        received_[k] = reg_->Counter(selfmon::kTrapsReceivedTotal, {"type", KindName(Kind(k))});
}

Listener::~Listener() = default;

std::unique_ptr<Listener> New(Options o) { return std::make_unique<Listener>(std::move(o)); }

AddrPort Listener::LocalAddr() const {
    ReaderMutexLock l(&mu_);
    return addr_;
}

// The channel holds one request, so a send while it is full is dropped and the waiting one covers
// it. The rebuild thread takes the request out before it reads, so a call during a rebuild starts
// another.
void Listener::Refresh() { refresh_.TrySend(true); }

Error Listener::Reload(const Context& ctx) {
    MutexLock full(&fullMu_);
    {
        WriterMutexLock l(&mu_);
        // Set before the first read. A ReloadDevice that finished between a read and a later set
        // would not be replayed, and the swap would undo it.
        rebuilding_ = true;
        replay_.clear();
    }
    auto done = [&](Index* idx) {
        WriterMutexLock l(&mu_);
        if (idx) {
            // For example, the rebuild reads device 7 as enabled, then ReloadDevice sees it
            // retired. Replaying that removes 7 from the new index before it goes live.
            for (const auto& s : replay_) place(*idx, s);
            // The old index ends up in the caller's local and is freed after the lock is released.
            index_.swap(*idx);
        }
        rebuilding_ = false;
        replay_.clear();
    };
    Index idx;
    // With 2500 devices the offsets are 0, 1000 and 2000, and the loop ends at 2500. Stepping by
    // the items received also copes with short pages, and the empty page ends it if the total
    // shrinks meanwhile.
    for (int64_t offset = 0;;) {
        auto page = o_.Store->ListDevices(ctx, store::DeviceFilter{}, store::Page{offset, kPageSize});
        if (!page) {
            done(nullptr);
            return page.error();
        }
        if (page->Items.empty()) break;
        for (const auto& d : page->Items) {
            auto s = sendersOf(ctx, d);
            if (!s) {
                done(nullptr);
                return s.error();
            }
            // Listing order is claim order: append.
            for (const auto& k : s->keys) idx[k].push_back(s->e);
        }
        offset += static_cast<int64_t>(page->Items.size());
        if (offset >= page->Total) break;
    }
    done(&idx);
    return {};
}

Error Listener::ReloadDevice(const Context& ctx, int64_t id) {
    MutexLock one(&deviceMu_);
    senders s;
    // The id is set even when the device is gone: place needs it to find the claims to remove.
    s.id = id;
    auto d = o_.Store->GetDeviceByID(ctx, id);
    if (d) {
        auto got = sendersOf(ctx, *d);
        if (!got) return got.error();
        s = std::move(*got);
    } else if (!Is(d.error(), store::ErrNotFound)) {
        return d.error();
    }
    WriterMutexLock l(&mu_);
    place(index_, s);
    if (rebuilding_) replay_.push_back(std::move(s));
    return {};
}

void Listener::place(Index& idx, const senders& s) {
    // The device's former addresses are not recorded, so the whole index is searched. Addresses
    // left without claims are erased, which makes their traps count as unknown sources.
    for (auto it = idx.begin(); it != idx.end();) {
        auto& claims = it->second;
        std::erase_if(claims, [&](const auto& e) { return e->id == s.id; });
        it = claims.empty() ? idx.erase(it) : std::next(it);
    }
    if (!s.e) return;
    // Must match the order in which ListDevices returns devices, since Reload appends in that
    // order. Given (a,3), (b,1), (b,5), the device (b,4) goes before (b,5); if no claim sorts
    // after it, it goes last.
    auto before = [](const entry& a, const entry& b) { return a.name != b.name ? a.name < b.name : a.id < b.id; };
    for (const auto& k : s.keys) {
        auto& claims = idx[k];
        auto at = std::find_if(claims.begin(), claims.end(), [&](const auto& e) { return before(*s.e, *e); });
        claims.insert(at, s.e);
    }
}

Result<Listener::senders> Listener::sendersOf(const Context& ctx, const store::Device& d) {
    senders s;
    s.id = d.ID;
    // Without an entry, place only removes, so such a device loses its addresses.
    if (!d.Enabled || d.RetiredAt || d.PurgedAt) return s;
    auto e = std::make_shared<entry>();
    e->id = d.ID;
    e->slug = d.Slug;
    e->name = d.Name;
    if (d.SNMPCredentialID) {
        auto c = o_.Store->GetCredential(ctx, *d.SNMPCredentialID);
        // A failed credential read does not fail the rebuild. The device keeps its addresses, but
        // decode refuses its traps until a later reload succeeds.
        if (c)
            e->cred = std::move(*c);
        else
            log_.Warn("trap credential", {{"device", d.Slug}, {"err", c.error()}});
    }
    auto addrs = o_.Store->ListAddresses(ctx, d.ID);
    if (!addrs) return addrs.error();
    // The views point into addrs and d, which both outlive the loop.
    std::vector<std::string_view> texts;
    for (const auto& a : *addrs) texts.push_back(a.Addr);
    texts.push_back(d.MgmtIP);
    for (auto t : texts) {
        auto a = Addr::Parse(TrimSpace(t));
        // Text that is not an address is skipped and does not cost the device its other addresses.
        if (!a) continue;
        std::string k = addrKey(a->Unmap());
        // The management address is usually among the stored ones too.
        if (std::find(s.keys.begin(), s.keys.end(), k) == s.keys.end()) s.keys.push_back(std::move(k));
    }
    s.e = std::move(e);
    return s;
}

bool Listener::allow(limit which, int64_t id) {
    Time now = clk_->Now();
    WriterMutexLock l(&mu_);
    auto& last = which == limit::poll ? lastPoll_ : lastDisc_;
    auto it = last.find(id);
    if (it != last.end() && now.Sub(it->second) < o_.MinInterval) return false;
    // Written only when the request is granted, so refused traps do not extend the wait. With 30
    // s, requests at 0, 29 and 30 s give yes, no, yes.
    last[id] = now;
    return true;
}

void Listener::Handle(std::span<const uint8_t> datagram, const AddrPort& source) {
    Claims claims;
    {
        // Unmapped as in sendersOf, so an IPv4 sender arriving on the dual-stack socket finds the
        // key of its plain address.
        std::string k = addrKey(source.IP.Unmap());
        ReaderMutexLock l(&mu_);
        // Copies the claims, so decoding runs without the lock. The shared pointers keep the
        // entries alive if a rebuild replaces the index meanwhile.
        if (auto it = index_.find(k); it != index_.end()) claims = it->second;
    }
    if (claims.empty()) {
        unknownSource_.Inc();
        return;
    }
    // Several devices at one address (a v2c and a v3 entry for one agent,
    // say): the trap belongs to the one whose credential it proves, the one
    // listed last when more than one does.
    std::shared_ptr<const entry> e;
    std::optional<snmpcodec::Message> trap;
    std::vector<Error> refusals;
    for (auto it = claims.rbegin(); it != claims.rend(); ++it) {
        auto got = decode(datagram, (*it)->cred ? &*(*it)->cred : nullptr);
        if (got) {
            e = *it;
            trap = std::move(*got);
            break;
        }
        refusals.push_back(claims.size() == 1 ? got.error() : Errorf("{}: {}", (*it)->slug, got.error()));
    }
    if (!e) {
        unverified_.Inc();
        log_.Debug("trap dropped", {{"device", claims.back()->slug}, {"err", Join(refusals)}});
        return;
    }
    Kind kind = classify(*trap);
    received_[int(kind)].Inc();
    // Other traps are counted but use up no poll or discovery slot.
    if (kind == Kind::Other) return;
    if (allow(limit::poll, e->id)) {
        if (o_.PollNow) o_.PollNow(e->id);
    } else {
        rateLimited_.Inc();
    }
    // Discovery has its own slot. Two cold starts 10 s apart at the default spacing are both
    // counted as received; the second asks for neither, and adds one to rateLimited_ for the poll
    // alone.
    if (kind == Kind::ColdStart && allow(limit::discovery, e->id) && o_.Discover) o_.Discover(e->id);
}

Error Listener::Run(const Context& ctx) {
    // Done before binding, so the first datagram meets a filled index.
    if (auto err = Reload(ctx)) return err;
    auto ap = AddrPort::Parse(o_.Addr);
    if (!ap) return ap.error();

    std::string where = "listen udp " + o_.Addr;
    sockaddr_storage ss;
    auto len = ToSockaddr(*ap, ss);
    if (!len) return Errorf("{}: {}", where, len.error());
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Errorf("{}: {}", where, SysError("socket", errno));
    // Closes the socket on every return from here on, a failed bind included.
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } sockGuard{fd};
    if (ap->IP.Is6()) {
        // The unspecified IPv6 address takes IPv4 senders too.
        int only = ap->IP == Addr::V6({}) ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), *len) < 0) return Errorf("{}: {}", where, SysError("bind", errno));
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    AddrPort local;
    // Asks the kernel, since with port 0 the real port is known only after the bind. It is stored
    // before started_ is set, so whoever waits for Started can read it.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) local = FromSockaddr(bound);
    {
        WriterMutexLock l(&mu_);
        addr_ = local;
    }
    started_.Set();

    ContextFD stop;
    if (auto err = stop.Open()) return err;
    auto watch = stop.Watch(ctx);

    Thread rebuild("trap-reload", [this, &ctx] {
        for (;;) {
            bool v;
            if (Select({ctx.Done(), refresh_.RecvCase(&v)}) == 0) return;
            if (auto err = Reload(ctx)) log_.Warn("reload trap senders", {{"err", err}});
        }
    });

    std::vector<uint8_t> buf(kMaxDatagram);
    while (!ctx.Err()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        // The socket blocks by default, and poll may report a datagram that is then discarded.
        // Without MSG_DONTWAIT the read could hang and miss the end of ctx.
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) continue;  // nothing waiting after all, or an error the next read clears
        AddrPort src = FromSockaddr(from);
        if (!src.IP.IsValid()) continue;
        Handle(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), src);
    }
    // The thread uses ctx and this, so it must end before Run returns.
    rebuild.Join();
    return {};
}

}  // namespace orvo::traps
