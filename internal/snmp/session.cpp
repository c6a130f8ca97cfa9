/*
 * Runs blocking SNMP requests against one agent. Dial validates the target, fills in defaults,
 * applies the credential and connects; after that Get and Walk both pass through do_, which bounds
 * a request by its context, and send, which calls the codec. The codec calls back into sent for
 * each packet, and sent relies on cur_ having been set by do_ first. SNMPv3 sessions share a cache
 * of engine states by target address, so a later Dial can start from a known engine. The option,
 * credential and varbind helpers outside the class also serve the event-loop session.
 */
#include <fmt/format.h>

#include "base/netaddr.h"
#include "base/quote.h"
#include "snmp/oid.h"
#include "snmp/snmp.h"
#include "snmp/session_internal.h"
#include "snmp/v3.h"
#include "snmpcodec/client.h"
#include "snmpcodec/errors.h"

namespace orvo::snmp {

namespace {

// The kinds of request as counted, by pduType.
constexpr std::string_view kTypeNames[3] = {"get", "getnext", "getbulk"};

// By identity only: an agent's or a system's text that happens to say
// "timeout" is not ours to count.
bool isTimeout(const Error& err) { return Is(err, snmpcodec::ErrTimeout); }

}  // namespace

// What an operator checks when an agent stays silent: a wrong address, port,
// community or user and an access list that leaves this host out all look
// the same from here, so the text names what was tried and every suspect.
std::string noAnswer(const snmpcodec::ClientOptions& o) {
    const bool v3 = o.Ver == snmpcodec::Version::V3;
    const char* ver = v3 ? "v3" : o.Ver == snmpcodec::Version::V1 ? "v1" : "v2c";
    // Retries come on top of the first attempt: 1 gives 2 attempts, and a negative count still
    // gives 1.
    const int attempts = 1 + std::max(o.Retries, 0);
    std::string who = v3 ? "user " + Quote(o.User.Name) : "community";
    // A parsed address goes through AddrPort for its usual address-and-port form; text that does
    // not parse is shown as it stands.
    auto ip = Addr::Parse(o.Address);
    std::string where = ip ? AddrPort{*ip, o.Port}.String() : o.Address + ":" + std::to_string(o.Port);
    return fmt::format(
        "snmp: timeout: no answer from {} (SNMP {}, {}) after {} attempt{}; check the address, the port, "
        "{} and the agent's access list (does it answer this host?)",
        where, ver, who, attempts, attempts == 1 ? "" : "s", v3 ? "the user and its pass phrases" : "the community");
}

void normalize(Varbind& vb) {
    if (!vb.OID.empty() && vb.OID[0] == '.') vb.OID.erase(0, 1);
    switch (vb.Type) {
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kUinteger32:
        // Keeps the low 32 bits, so 4294967297 becomes 1. A value already held as uint32_t does
        // not match and stays as it is.
        if (auto p = std::get_if<uint64_t>(&vb.V)) vb.V = static_cast<uint32_t>(*p);
        break;
    case kObjectIdentifier:
        // An OID delivered as a value loses its leading dot just as the varbind's name does.
        if (auto p = std::get_if<std::string>(&vb.V); p && !p->empty() && (*p)[0] == '.') p->erase(0, 1);
        break;
    default: break;
    }
}

namespace {
Varbind convert(Varbind vb) {
    normalize(vb);
    return vb;
}
}  // namespace

Target withDefaults(const Target& target) {
    Target t = target;
    if (t.Timeout <= Duration::zero()) t.Timeout = kDefaultTimeout;
    // Zero asks for the default and a negative count for no retries. Apply this once per target:
    // -1 becomes 0, which a second pass would turn into the default.
    if (t.Retries == 0)
        t.Retries = kDefaultRetries;
    else if (t.Retries < 0)
        t.Retries = 0;
    // Get steps through its OIDs by this number, so it must end up positive or the loop would not
    // advance.
    if (t.MaxVarbinds <= 0) t.MaxVarbinds = kDefaultMaxVarbinds;
    if (t.MaxVarbinds > kMaxVarbinds) t.MaxVarbinds = kMaxVarbinds;
    t.Clock = clock::Or(t.Clock);
    return t;
}


// What an agent replied. A non-zero status is still an answer here, because readChunk and Walk
// recover from some statuses.
struct Session::answer {
    uint8_t status = 0;
    int index = 0;
    std::vector<Varbind> vbs;
};

Session::Session() = default;

Session::~Session() { (void)Close(); }

Error Session::Close() {
    // Also reached from the destructor when Dial gives up before connecting, and after an earlier
    // Close; both count as success.
    if (!g_ || !g_->Connected()) return {};
    return g_->Close();
}

// Read from the client's options, these are the values in force after defaults and caps, not the
// ones the caller passed.
Duration Session::Timeout() const { return g_->Options().Timeout; }
int Session::Retries() const { return g_->Options().Retries; }
uint8_t Session::MsgFlags() const { return v3_ ? g_->Options().MsgFlags : 0; }

// Called by the codec after every request packet it writes.
void Session::sent() {
    // Without an engine id the packet is the codec's engine-discovery probe.
    if (v3_ && g_->EngineID().empty()) {
        ctr_[getPDU].Inc();
        return;
    }
    // Counts packets, not requests: a request with one retry that is never answered adds 2.
    ctr_[cur_].Inc();
}

namespace {
// The SNMPv3 settings of a credential: version, level, user and context.
Error v3Options(snmpcodec::ClientOptions& o, const Credential& cred) {
    if (cred.V3User.empty()) return New("snmp: v3 needs a user name");
    // Both names are parsed before the pass phrases are looked at, so a misspelt protocol fails
    // the dial even at a level that would not use it.
    auto auth = ParseAuthProto(cred.V3AuthProto);
    if (!auth) return auth.error();
    auto priv = ParsePrivProto(cred.V3PrivProto);
    if (!priv) return priv.error();

    snmpcodec::UsmUser user;
    user.Name = cred.V3User;
    uint8_t flags = snmpcodec::NoAuthNoPriv;
    // The pass phrases decide the level. A privacy pass phrase without an authentication one is
    // ignored and leaves NoAuthNoPriv.
    if (!cred.V3AuthPass.empty()) {
        user.Auth = *auth;
        user.AuthPass = cred.V3AuthPass;
        flags = snmpcodec::AuthNoPriv;
        if (!cred.V3PrivPass.empty()) {
            user.Priv = *priv;
            user.PrivPass = cred.V3PrivPass;
            flags = snmpcodec::AuthPriv;
        }
    }
    o.Ver = snmpcodec::Version::V3;
    o.MsgFlags = flags;
    o.User = std::move(user);
    o.ContextName = cred.V3Context;
    return {};
}
}  // namespace

Result<credentialSetup> applyCredential(snmpcodec::Conversation& c, const Credential& cred, const std::string& key,
                                        clock::Clock& clk) {
    credentialSetup r;
    auto& o = c.Options();
    const std::string& v = cred.Version;
    if (v == "1") {
        o.Ver = snmpcodec::Version::V1;
        o.Community = cred.Community;
        r.v1 = true;
    } else if (v == "2c") {
        o.Ver = snmpcodec::Version::V2c;
        o.Community = cred.Community;
    } else if (v == "3") {
        if (auto e = v3Options(o, cred)) return e;
        r.v3 = true;
        if (auto st = engineCache().Load(key)) {
            // An engine's time runs on while nobody asks. One stored at 1000 and loaded 30.9
            // seconds later is seeded as 1030, since the cast drops the fraction.
            auto elapsed = clk.Now().Sub(st->at);
            auto secs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
            c.SeedEngine({st->id, st->boots, static_cast<uint32_t>(st->time + secs)});
            c.SetContextEngineID(st->id);
            // Tells do_ that the engine is an assumption from the cache, which may be out of date.
            r.seeded = true;
        }
    } else {
        return New("snmp: unsupported version " + Quote(v));
    }
    return r;
}

void Session::remember() {
    auto e = g_->Engine();
    if (e.EngineID.empty()) return;
    // The engine has now proved itself with an answer, so a later failure no longer triggers do_'s
    // second try.
    seeded_ = false;
    engineCache().Store(key_, engineState{e.EngineID, e.Boots, e.Time, clk_->Now()});
}

// Drops the engine from the cache as well as from the client, or the next Dial to this key would
// seed the same one. Clearing seeded_ keeps do_ to a single second try.
void Session::forget() {
    engineCache().Delete(key_);
    g_->ForgetEngine();
    seeded_ = false;
}

Result<std::unique_ptr<Session>> Dial(const Context& ctx, std::string_view path, const Target& target) {
    if (path != kPathPoll && path != kPathTrap && path != kPathDiscovery)
        return New("snmp: unknown path " + Quote(path));
    if (auto e = ctx.Err()) return e;
    if (!target.Addr.IsValid()) return New("snmp: invalid target address");

    Target t = withDefaults(target);

    std::unique_ptr<Session> s(new Session());
    s->g_ = std::make_unique<snmpcodec::Client>();
    auto& o = s->g_->Options();
    Addr ip = t.Addr.IP.Unmap();
    o.Address = ip.String();
    o.Port = t.Addr.Port == 0 ? 161 : t.Addr.Port;
    o.Transport = "udp";
    o.Timeout = t.Timeout;
    o.Retries = t.Retries;
    o.MaxOids = t.MaxVarbinds;
    o.Clock = t.Clock;
    s->g_->SetContext(ctx);

    s->path_ = std::string(path);
    s->max_ = t.MaxVarbinds;
    s->clk_ = t.Clock;
    // Taken from the address as given, before unmapping and the default port, so two spellings of
    // one agent have separate cache entries.
    s->key_ = target.Addr.String();

    auto& reg = selfmon::DefaultRegistry();
    // Looked up once here, so that sent has only to increment, and the three series exist before
    // the first request. The index must match pduType.
    for (int i = 0; i < 3; i++) s->ctr_[i] = reg.Counter(selfmon::kPDUsTotal, {"path", path, "type", kTypeNames[i]});

    auto cs = applyCredential(s->g_->Conv(), t.Cred, s->key_, *s->clk_);
    if (!cs) return cs.error();
    s->v1_ = cs->v1;
    s->v3_ = cs->v3;
    s->seeded_ = cs->seeded;

    Session* raw = s.get();
    // The raw pointer holds because the session lives on the heap at a fixed address and owns the
    // client that keeps the callback.
    o.OnSent = [raw] { raw->sent(); };
    if (auto e = s->g_->Connect()) return e;
    // The dial's context bounds connecting only; its end must not break later requests.
    s->g_->SetContext(Context::Background());
    return s;
}

// An error result means that no usable answer came; an agent's own error status is passed on
// inside the answer.
Result<Session::answer> Session::send(pduType kind, const std::vector<std::string>& oids, int maxRepetitions) {
    Result<snmpcodec::Pdu> r = kind == getPDU       ? g_->Get(oids)
                               : kind == getNextPDU ? g_->GetNext(oids)
                                                    : g_->GetBulk(oids, 0, maxRepetitions);
    if (!r) return r.error();
    answer a;
    a.status = static_cast<uint8_t>(r->ErrorStatus);
    a.index = r->ErrorIndex;
    a.vbs = std::move(r->Varbinds);
    return a;
}

// Runs one request: the context bounds it, a seeded session that fails
// retries once with fresh engine discovery, and time-outs are classified
// and counted.
Result<Session::answer> Session::do_(const Context& ctx, pduType kind, const std::vector<std::string>& oids,
                                     int maxRepetitions) {
    if (auto e = ctx.Err()) return e;
    // The codec bounds every wait by this context and unblocks its socket
    // at once when the context ends.
    g_->SetContext(ctx);
    cur_ = kind;
    auto r = send(kind, oids, maxRepetitions);
    // Any failure of a seeded session may come from a stale engine, so it is tried once more
    // without it. A silent agent is therefore asked in two rounds but counted as one time-out
    // below.
    if (!r && seeded_ && !ctx.Err()) {
        forget();
        r = send(kind, oids, maxRepetitions);
    }
    g_->SetContext(Context::Background());
    // An ended context wins over whatever send returned, even an answer, and is not counted as a
    // time-out.
    if (auto e = ctx.Err()) return e;
    if (!r) {
        Error err = r.error();
        if (isTimeout(err)) {
            selfmon::DefaultRegistry().Counter(selfmon::kSNMPTimeoutsTotal, {"path", path_}).Inc();
            // Carries both sentinels, so Is matches this layer's ErrTimeout and the codec's own.
            return Wrap(noAnswer(g_->Options()), {ErrTimeout, err});
        }
        return err;
    }
    if (v3_) remember();
    return r;
}

Error Session::readChunk(const Context& ctx, const std::vector<std::string>& oids, std::vector<Varbind>& out) {
    std::vector<Varbind> res(oids.size());
    std::vector<size_t> todo(oids.size());
    for (size_t i = 0; i < todo.size(); i++) todo[i] = i;
    while (!todo.empty()) {
        std::vector<std::string> ask;
        ask.reserve(todo.size());
        for (size_t i : todo) ask.push_back(oids[i]);
        auto r = do_(ctx, getPDU, ask, 0);
        if (!r) return r.error();
        if (r->status == kStatusTooBig) return ErrResponseTooBig;
        if (r->status != 0) {
            // The index counts from 1 within the latest request, not within oids. Zero or one past
            // the end names no OID to drop, so it fails as a PDU error.
            if (v1_ && r->status == kStatusNoSuchName && r->index >= 1 && static_cast<size_t>(r->index) <= ask.size()) {
                size_t pos = todo[static_cast<size_t>(r->index - 1)];
                res[pos] = Varbind{std::string(TrimDot(oids[pos])), kNoSuchObject, {}};
                todo.erase(todo.begin() + (r->index - 1));
                continue;
            }
            return NewPDUError(r->status, r->index);
        }
        // Values are assigned by position, so with a different count they could land under the
        // wrong OID.
        if (r->vbs.size() != ask.size())
            return New(fmt::format("snmp: sent {} varbinds, got {}", ask.size(), r->vbs.size()));
        for (size_t k = 0; k < todo.size(); k++) res[todo[k]] = convert(std::move(r->vbs[k]));
        break;
    }
    // Reached on success only, so a failed chunk leaves out untouched.
    for (auto& vb : res) out.push_back(std::move(vb));
    return {};
}

Result<std::vector<Varbind>> Session::Get(const Context& ctx, const std::vector<std::string>& oids) {
    std::vector<Varbind> out;
    out.reserve(oids.size());
    // With a limit of 40, 100 OIDs go out as 40, 40 and 20. A failing chunk discards the values
    // read before it, and an empty list sends nothing.
    for (size_t i = 0; i < oids.size(); i += static_cast<size_t>(max_)) {
        size_t end = std::min(oids.size(), i + static_cast<size_t>(max_));
        std::vector<std::string> chunk(oids.begin() + static_cast<std::ptrdiff_t>(i),
                                       oids.begin() + static_cast<std::ptrdiff_t>(end));
        if (auto e = readChunk(ctx, chunk, out)) return e;
    }
    return out;
}

// Reads root itself: walking a scalar instance delivers that one value.
Error Session::leafFallback(const Context& ctx, const std::string& root, const Visit& visit) {
    std::vector<Varbind> got;
    if (auto e = readChunk(ctx, {root}, got)) return e;
    // An absent root is an empty walk, not an error.
    if (got.empty() || got[0].Exception()) return {};
    return visit(got[0]);
}

Error Session::Walk(const Context& ctx, std::string_view rootText, int maxRepetitions, const Visit& visit) {
    if (path_ == kPathPoll) return ErrWalkOnPollPath;
    const std::string root(TrimDot(rootText));
    std::string last = root;
    int reps = maxRepetitions > 0 ? maxRepetitions : kDefaultMaxRepetitions;
    bool first = true;
    // SNMPv1 has no GETBULK.
    const pduType kind = v1_ ? getNextPDU : getBulkPDU;
    while (true) {
        auto r = do_(ctx, kind, {last}, reps);
        if (!r) return r.error();
        if (r->status == kStatusTooBig) {
            // Asks again from the same OID with half the rows: 25, 12, 6, 3, 1, then gives up. The
            // reduced count stays for the rest of the walk.
            if (reps == 1) return ErrResponseTooBig;
            reps /= 2;
            continue;
        }
        // This is how SNMPv1 reports the end of the MIB; on the first request the root may still
        // be a scalar instance.
        if (v1_ && r->status == kStatusNoSuchName) return first ? leafFallback(ctx, root, visit) : Error();
        if (r->status != 0) return NewPDUError(r->status, r->index);
        if (r->vbs.empty()) return {};
        bool wasFirst = first;
        first = false;
        for (size_t i = 0; i < r->vbs.size(); i++) {
            Varbind vb = convert(std::move(r->vbs[i]));
            // A bulk answer can run past the subtree, so the first foreign row or exception ends
            // the walk and the rest is dropped.
            if (vb.Exception() || !OIDBelow(vb.OID, root)) {
                if (wasFirst && i == 0) return leafFallback(ctx, root, visit);
                return {};
            }
            // Without strict progress, an agent that repeats an OID would keep the walk going for
            // ever.
            if (!OIDLess(last, vb.OID)) return New(fmt::format("snmp: OID not increasing: {} >= {}", last, vb.OID));
            if (auto e = visit(vb)) return e;
            last = vb.OID;
        }
    }
}

}  // namespace orvo::snmp
