// SNMPv3: the agent as an authoritative engine of its own.
#include "base/quote.h"
#include "simagent/agent_internal.h"

namespace orvo::simagent {

using snmpcodec::Message;

namespace {

// Whole seconds, rounded down: 1.9 s gives 1. A negative time gives 0 instead of wrapping to a
// huge unsigned value.
uint32_t engineTime(Duration elapsed) {
    int64_t s = elapsed.count() / 1000000000;
    return static_cast<uint32_t>(s < 0 ? 0 : s);
}

// Leaves exactly one varbind, whatever the message held before. The count keeps its low 32 bits,
// as a Counter32 wraps.
void reportVarbind(Message& m, std::string_view oid, uint64_t count) {
    auto& vbs = m.PDU.Varbinds;
    vbs.clear();
    vbs.push_back(snmpcodec::Varbind{std::string(oid), snmpcodec::kCounter32, static_cast<uint32_t>(count)});
}

}  // namespace

std::string Agent::Core::defaultEngineID() const {
    // Enterprise 8072 with the top bit set, then format 4 (text).
    std::string text = "orvo-" + addr.String();
    // 27 characters and the 5 bytes in front make 32, the longest engine ID SNMP allows.
    if (text.size() > 27) text.resize(27);
    // The explicit length keeps the zero byte, which would otherwise end the string.
    return std::string("\x80\x00\x1f\x88\x04", 5) + text;
}

// Needs `engineID` to be set first. The table is filled aside and stored at the end, so a failure
// leaves `users` as it was.
Error Agent::Core::initUsers() {
    auto table = std::make_unique<snmpcodec::UserTable>(engineID);
    // The anonymous entry lets engine-discovery probes (empty user) decode.
    if (Error err = table->Add(snmpcodec::UsmUser{})) return Errorf("simagent: {}", err);
    for (const auto& u : cfg.V3) {
        if (u.Name.empty() || u.AuthPass.empty() || u.PrivPass.empty())
            return Errorf("simagent: v3 user {} needs a name, auth and priv passphrases", Quote(u.Name));
        snmpcodec::UsmUser user{u.Name, u.AuthProto, u.AuthPass, u.PrivProto, u.PrivPass};
        if (Error err = table->Add(user)) return Errorf("simagent: v3 user {}: {}", Quote(u.Name), err);
    }
    users = std::move(table);
    return Error();
}

// Starts from the request's parameters to keep its user, then puts in this engine's values. The
// request's own digest and salt must not travel back.
void Agent::Core::usmFor(const Message& req, Message& m, Duration elapsed) {
    m.Usm = req.Usm;
    m.Usm.EngineID = engineID;
    m.Usm.EngineBoots = 1;
    m.Usm.EngineTime = engineTime(elapsed);
    m.Usm.AuthParams.clear();
    m.Usm.PrivParams.clear();
}

// Unauthenticated and unencrypted, so a manager can read it before it knows the engine ID. It only
// reads `disc`; the request must be counted beforehand.
bool Agent::Core::discoveryReport(Scratch& s, Duration elapsed) {
    const Message& req = s.req;
    Message& m = s.resp;
    m.Ver = snmpcodec::Version::V3;
    m.Community.clear();
    m.MsgID = req.MsgID;
    m.MaxSize = maxSize;
    m.Flags = 0;
    m.SecurityModel = snmpcodec::kSecurityModelUSM;
    m.Usm = snmpcodec::UsmParams{};
    m.Usm.EngineID = engineID;
    m.Usm.EngineBoots = 1;
    m.Usm.EngineTime = engineTime(elapsed);
    m.ContextEngineID = engineID;
    m.ContextName = req.ContextName;
    m.PDU.Type = snmpcodec::PduType::Report;
    m.PDU.RequestID = req.PDU.RequestID;
    m.PDU.ErrorStatus = m.PDU.ErrorIndex = 0;
    reportVarbind(m, snmpcodec::kUsmStatsUnknownEngineIDs, disc.load());
    return !snmpcodec::EncodeTo(m, s.out);
}

// Returns false if the request may go on to be answered. On true it ends here, and `none` says
// that encoding failed and there is nothing to send.
bool Agent::Core::v3Report(Scratch& s, Duration elapsed, bool& none) {
    const Message& req = s.req;
    if (!(req.Flags & snmpcodec::kFlagAuth) || req.Usm.EngineID != engineID) {
        none = !discoveryReport(s, elapsed);
        return true;
    }
    // Boots must match and the time lie within 150 s either way.
    uint32_t skew = req.Usm.EngineTime - engineTime(elapsed) + 150u;
    // One unsigned comparison covers both sides. At engine time 200, a request time of 50 gives 0
    // and 350 gives 300; 49 wraps to 4294967295 and fails.
    if (req.Usm.EngineBoots == 1 && skew <= 300) return false;
    uint64_t n = ++notInTime;
    Message& m = s.resp;
    m.Ver = snmpcodec::Version::V3;
    m.Community.clear();
    m.MsgID = req.MsgID;
    m.MaxSize = maxSize;
    // Signed, so the manager can trust the time it learns, but not encrypted.
    m.Flags = snmpcodec::kFlagAuth;
    m.SecurityModel = snmpcodec::kSecurityModelUSM;
    usmFor(req, m, elapsed);
    m.ContextEngineID = engineID;
    m.ContextName = req.ContextName;
    m.PDU.Type = snmpcodec::PduType::Report;
    m.PDU.RequestID = req.PDU.RequestID;
    m.PDU.ErrorStatus = m.PDU.ErrorIndex = 0;
    reportVarbind(m, snmpcodec::kUsmStatsNotInTimeWindows, n);
    none = !!snmpcodec::EncodeTo(m, s.out);
    return true;
}

}  // namespace orvo::simagent
