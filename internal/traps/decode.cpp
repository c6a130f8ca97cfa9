/*
 * Turns a datagram into a trap that is proven to match one stored credential, and sorts a proven
 * trap into a kind. decode first derives SNMPv3 settings from the credential, then lets the codec
 * read the message, and last compares what the message carries with what the credential demands:
 * the community before v3, the user and protection level in v3. classify works on the decoded
 * message and does no checking of its own, so call it on a result of decode. No state is kept
 * between calls.
 */
#include "traps/decode.h"

#include <optional>
#include <string_view>

#include "base/quote.h"
#include "snmp/v3.h"
#include "snmpcodec/ber.h"

namespace orvo::traps {

namespace {

using snmpcodec::Message;
using snmpcodec::UsmUser;

constexpr std::string_view kSnmpTrapOID = "1.3.6.1.6.3.1.1.4.1.0";

struct v3Settings {
    UsmUser user;
    uint8_t flags = snmpcodec::NoAuthNoPriv;
};

// OIDs may be written with or without a leading dot; both sides are compared without it.
std::string_view noDot(std::string_view s) { return !s.empty() && s[0] == '.' ? s.substr(1) : s; }

// The SNMPv3 settings a device's credential asks traps to meet; none for
// a credential of another version or without a user.
Result<std::optional<v3Settings>> v3Security(const store::SNMPCredential* c) {
    if (!c) return std::optional<v3Settings>();
    std::string_view ver = c->Version;
    // "v3" and "3" name the same version.
    if (!ver.empty() && ver[0] == 'v') ver.remove_prefix(1);
    if (ver != "3" || c->V3User.empty()) return std::optional<v3Settings>();
    v3Settings s;
    s.user.Name = c->V3User;
    // The level follows from which passwords are set: none gives noAuthNoPriv, an auth password
    // authNoPriv, both authPriv. A privacy password without an auth password is ignored, as SNMPv3
    // has no level with privacy alone.
    if (c->V3AuthPass.empty()) return std::optional<v3Settings>(std::move(s));
    auto auth = snmp::ParseAuthProto(c->V3AuthProto);
    // A password with a protocol that does not parse is an error, not a lower level. decode then
    // refuses the datagram instead of accepting weaker traps.
    if (!auth) return auth.error();
    s.user.Auth = *auth;
    s.user.AuthPass = c->V3AuthPass;
    s.flags = snmpcodec::AuthNoPriv;
    if (c->V3PrivPass.empty()) return std::optional<v3Settings>(std::move(s));
    auto priv = snmp::ParsePrivProto(c->V3PrivProto);
    if (!priv) return priv.error();
    s.user.Priv = *priv;
    s.user.PrivPass = c->V3PrivPass;
    s.flags = snmpcodec::AuthPriv;
    return std::optional<v3Settings>(std::move(s));
}

// The message's version field, without decoding the rest.
std::optional<int64_t> peekVersion(std::span<const uint8_t> b) {
    snmpcodec::ber::Reader top(b.data(), b.size());
    snmpcodec::ber::TLV msg, f;
    if (!top.Expect(0x30, msg)) return std::nullopt;
    snmpcodec::ber::Reader r(msg);
    int64_t v;
    if (!r.Expect(0x02, f) || !snmpcodec::ber::DecodeInt(f.Data, f.Len, v)) return std::nullopt;
    return v;
}

}  // namespace

const char* KindName(Kind k) {
    switch (k) {
    case Kind::ColdStart: return "coldStart";
    case Kind::WarmStart: return "warmStart";
    case Kind::LinkDown: return "linkDown";
    case Kind::LinkUp: return "linkUp";
    case Kind::AuthenticationFailure: return "authenticationFailure";
    case Kind::Other: return "other";
    }
    // Reached by a value outside the enum. The switch has no default, so a compiler can warn when
    // a new kind has no label.
    return "other";
}

Kind classify(const Message& t) {
    // SNMPv1 carries the trap kind in a header field; later versions carry it as a varbind.
    // Generic values above 4, such as 6 for enterprise-specific traps, become Other.
    if (t.Ver == snmpcodec::Version::V1) {
        switch (t.PDU.GenericTrap) {
        case 0: return Kind::ColdStart;
        case 1: return Kind::WarmStart;
        case 2: return Kind::LinkDown;
        case 3: return Kind::LinkUp;
        case 4: return Kind::AuthenticationFailure;
        default: return Kind::Other;
        }
    }
    static constexpr std::pair<std::string_view, Kind> kStandard[] = {
        {"1.3.6.1.6.3.1.1.5.1", Kind::ColdStart},
        {"1.3.6.1.6.3.1.1.5.2", Kind::WarmStart},
        {"1.3.6.1.6.3.1.1.5.3", Kind::LinkDown},
        {"1.3.6.1.6.3.1.1.5.4", Kind::LinkUp},
        {"1.3.6.1.6.3.1.1.5.5", Kind::AuthenticationFailure},
    };
    for (const auto& vb : t.PDU.Varbinds) {
        if (noDot(vb.OID) != kSnmpTrapOID) continue;
        const std::string* v = vb.Text();
        // A varbind whose value is not text names no trap; the search goes on with the next one.
        if (!v) continue;
        for (const auto& [oid, kind] : kStandard)
            if (noDot(*v) == oid) return kind;
    }
    return Kind::Other;
}

Result<Message> decode(std::span<const uint8_t> datagram, const store::SNMPCredential* cred) {
    auto v3 = v3Security(cred);
    if (!v3) return v3.error();
    // A malformed datagram has no version and compares unequal, so it goes on to DecodeTrap, which
    // reports the real fault.
    if (!*v3 && peekVersion(datagram) == int64_t(snmpcodec::Version::V3))
        return New("v3 trap but the device has no v3 credential");
    auto m = snmpcodec::DecodeTrap(datagram, *v3 ? &(*v3)->user : nullptr);
    if (!m) return m.error();
    if (m->Ver != snmpcodec::Version::V3) {
        // An empty stored community matches nothing. Without that test, a trap with an empty
        // community would pass.
        if (!cred || cred->Community.empty() || m->Community != cred->Community)
            return New("trap community does not match the device's credential");
        return m;
    }
    // Keeps the dereference below valid.
    if (!*v3) return New("v3 trap but the device has no v3 credential");
    const v3Settings& want = **v3;
    if (m->Usm.UserName != want.user.Name)
        return Errorf("v3 trap user {} does not match the device's credential", Quote(m->Usm.UserName));
    // The credential's bits are a minimum: a credential with authentication alone refuses an
    // unauthenticated message, while extra privacy passes this test.
    if ((m->Flags & want.flags) != want.flags) return New("v3 trap with weaker protection than the credential");
    return m;
}

}  // namespace orvo::traps
