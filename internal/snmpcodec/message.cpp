/*
 * Turns Message structs into BER bytes and back. Encoding runs back to front: the Writer puts each
 * piece before what it already holds, so fields are written in reverse wire order and a Wrap adds
 * tag and length once the contents are complete. Decoding runs forward through nested Readers:
 * decode picks the version, decodeV3 checks the digest and decrypts before decodeScoped and
 * decodePdu read the contents. Keys come through a KeySource, with one implementation for an
 * agent's user table and one for a trap receiver's single user. A Message passed in again is
 * overwritten field by field to keep its string and vector storage.
 */
#include "snmpcodec/message.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <charconv>
#include <cstring>

#include "base/quote.h"
#include "snmpcodec/ber.h"
#include "snmpcodec/crypto.h"

namespace orvo::snmpcodec {

using ber::Reader;
using ber::TLV;
using ber::Writer;

namespace {

Error malformed(std::string_view what) { return Errorf("{}: {}", ErrMalformed, what); }

// ---- encoding ----

bool asUnsigned(const Value& v, uint64_t& out) {
    if (auto p = std::get_if<uint32_t>(&v)) return out = *p, true;
    if (auto p = std::get_if<uint64_t>(&v)) return out = *p, true;
    if (auto p = std::get_if<int64_t>(&v)) return out = static_cast<uint64_t>(*p), *p >= 0;
    return false;
}

bool ipBytes(std::string_view text, std::string& out) {
    // inet_pton needs a terminated string and a string_view has no terminator, so the text is
    // copied first. Text of 64 characters or more is refused, which leaves room for the zero byte.
    char buf[64];
    if (text.size() >= sizeof buf) return false;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    uint8_t b[16];
    // IPv4 is tried first and gives 4 bytes, IPv6 gives 16. Callers that need one family check
    // out's size afterwards.
    if (inet_pton(AF_INET, buf, b) == 1) return out.assign(reinterpret_cast<char*>(b), 4), true;
    if (inet_pton(AF_INET6, buf, b) == 1) return out.assign(reinterpret_cast<char*>(b), 16), true;
    return false;
}

// Writes only the value; encodePdu adds the name and the SEQUENCE around it. A case that finds a
// value kind it cannot carry breaks out of the switch to the shared error at the end, so a
// mismatch fails the whole encoding instead of sending a converted or cut value.
Error encodeValue(Writer& w, const Varbind& vb) {
    const auto& v = vb.V;
    switch (vb.Type) {
    case 0:
    case kNull: w.Null(); return Error();
    case kNoSuchObject:
    case kNoSuchInstance:
    case kEndOfMibView: w.Null(vb.Type); return Error();
    case kInteger: {
        if (auto p = std::get_if<int64_t>(&v)) {
            w.Integer(vb.Type, *p);
            return Error();
        }
        uint64_t u;
        // An unsigned value is accepted as INTEGER as long as it fits int64_t: 9223372036854775807
        // passes, one more is refused, because the cast would turn it negative.
        if (asUnsigned(v, u) && u <= uint64_t(INT64_MAX)) {
            w.Integer(vb.Type, static_cast<int64_t>(u));
            return Error();
        }
        break;
    }
    case kObjectIdentifier:
        if (auto s = vb.Text(); s && w.OID(vb.Type, *s)) return Error();
        break;
    case kIpAddress:
        if (auto s = vb.Text()) {
            std::string b;
            if (!ipBytes(*s, b)) return Errorf("varbind {}: invalid IpAddress {}", vb.OID, Quote(*s));
            w.Octets(vb.Type, b);
            return Error();
        }
        break;
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kUinteger32: {
        uint64_t u;
        // Range check before writing: 4294967295 is accepted and 4294967296 is an error, not a
        // wrap to 0.
        if (asUnsigned(v, u) && u <= UINT32_MAX) {
            w.Unsigned(vb.Type, u);
            return Error();
        }
        break;
    }
    case kCounter64: {
        uint64_t u;
        if (asUnsigned(v, u)) {
            w.Unsigned(vb.Type, u);
            return Error();
        }
        break;
    }
    case kOpaque: {
        // Floats travel wrapped the way net-snmp writes them.
        uint8_t b[11];
        size_t n = 0;
        if (auto f = std::get_if<float>(&v)) {
            uint32_t bits;
            std::memcpy(&bits, f, 4);
            // Three header bytes, two of tag and one of length, then the IEEE 754 bits, high byte
            // first. 1.0f has the bits 0x3f800000 and gives 9f 78 04 3f 80 00 00, 7 bytes.
            // decodeValue matches exactly this form, so both must change together.
            b[0] = 0x9f, b[1] = 0x78, b[2] = 4;
            for (int i = 0; i < 4; i++) b[3 + i] = uint8_t(bits >> (24 - 8 * i));
            n = 7;
        } else if (auto d = std::get_if<double>(&v)) {
            uint64_t bits;
            std::memcpy(&bits, d, 8);
            b[0] = 0x9f, b[1] = 0x79, b[2] = 8;
            for (int i = 0; i < 8; i++) b[3 + i] = uint8_t(bits >> (56 - 8 * i));
            n = 11;
        } else if (auto s = vb.Text()) {
            w.Octets(vb.Type, *s);
            return Error();
        } else {
            break;
        }
        w.Octets(vb.Type, std::string_view(reinterpret_cast<char*>(b), n));
        return Error();
    }
    // OCTET STRING lands here, as does a type without a case of its own: text goes out as raw
    // contents under the given tag, and other value kinds are an error.
    default:
        if (auto s = vb.Text()) {
            w.Octets(vb.Type, *s);
            return Error();
        }
        break;
    }
    return Errorf("varbind {}: value does not fit type 0x{:02x}", vb.OID, vb.Type);
}

Error encodePdu(Writer& w, const Pdu& pdu) {
    size_t m = w.Mark();
    // Nothing is written between the two marks, so they are equal: the varbind list is the last
    // part of the PDU and both end at the same byte. The inner Wrap takes vm, the outer one m.
    size_t vm = w.Mark();
    if (!pdu.RawVarbinds.empty()) w.Bytes(pdu.RawVarbinds.data(), pdu.RawVarbinds.size());
    // Counts down because the last varbind must be written first; testing before the decrement
    // lets the unsigned index stop at 0. With RawVarbinds set the count starts at 0 and the loop
    // is skipped.
    for (size_t i = pdu.RawVarbinds.empty() ? pdu.Varbinds.size() : 0; i-- > 0;) {
        const Varbind& vb = pdu.Varbinds[i];
        size_t bm = w.Mark();
        // Value before name, so that the name comes first on the wire.
        if (auto err = encodeValue(w, vb)) return err;
        if (!w.OID(0x06, vb.OID)) return Errorf("invalid OID {}", Quote(vb.OID));
        w.Wrap(0x30, bm);
    }
    w.Wrap(0x30, vm);
    if (pdu.Type == PduType::Trap) {
        // On the wire the order is enterprise, agent address, generic trap, specific trap, time
        // stamp; here it is reversed.
        w.Unsigned(kTimeTicks, pdu.Timestamp);
        w.Integer(0x02, pdu.SpecificTrap);
        w.Integer(0x02, pdu.GenericTrap);
        std::string addr(4, '\0');
        if (!pdu.AgentAddress.empty() && (!ipBytes(pdu.AgentAddress, addr) || addr.size() != 4))
            return Errorf("invalid agent address {}", Quote(pdu.AgentAddress));
        w.Octets(kIpAddress, addr);
        if (!w.OID(0x06, pdu.Enterprise)) return Errorf("invalid enterprise OID {}", Quote(pdu.Enterprise));
    } else {
        bool bulk = pdu.Type == PduType::GetBulkRequest;
        // The two integers after the request id share their places between PDU types:
        // non-repeaters and max-repetitions for GetBulk, error status and error index for the
        // rest. This is the second of the two, since writing runs backwards.
        w.Integer(0x02, bulk ? pdu.MaxRepetitions : pdu.ErrorIndex);
        w.Integer(0x02, bulk ? pdu.NonRepeaters : pdu.ErrorStatus);
        w.Integer(0x02, pdu.RequestID);
    }
    w.Wrap(static_cast<uint8_t>(pdu.Type), m);
    return Error();
}

Error encodeScoped(Writer& w, const Message& m) {
    size_t s = w.Mark();
    if (auto err = encodePdu(w, m.PDU)) return err;
    w.Octets(0x04, m.ContextName);
    w.Octets(0x04, m.ContextEngineID);
    w.Wrap(0x30, s);
    return Error();
}

// Builds the message from its tail: scoped PDU, security parameters, header data, version. The
// digest is computed last, because it covers all of them. Flags decide the protection, and a flag
// without its protocol and key is an error, so a message is not sent with less protection than
// asked for.
Error encodeV3(Writer& w, const Message& m) {
    const UsmParams& u = m.Usm;
    bool auth = m.Flags & kFlagAuth, priv = m.Flags & kFlagPriv;
    if (priv && !auth) return New("privacy without authentication");
    if (auth && (u.Auth == AuthProtocol::NoAuth || u.AuthKey.empty()))
        return New("authenticated message without an authentication key");
    if (priv && (u.Priv == PrivProtocol::NoPriv || u.PrivKey.empty()))
        return New("encrypted message without a privacy key");

    std::string salt;
    if (priv) {
        // The scoped PDU has to be complete before it can be encrypted, so it gets a Writer of its
        // own. The buffers belong to the thread and keep their storage from one message to the
        // next.
        thread_local std::string plainBuf, cipherBuf;
        Writer sw(plainBuf);
        if (auto err = encodeScoped(sw, m)) return err;
        salt = u.PrivParams;
        // The salt used for encryption must also travel in the privacy parameters, or the receiver
        // cannot decrypt. It is therefore kept in a local copy, which leaves m unchanged and is
        // written below; without privacy it stays empty.
        if (salt.empty()) {
            salt.resize(8);
            crypto::RandomBytes(salt.data(), 8);
        }
        if (auto err = crypto::Encrypt(u.Priv, u.PrivKey, u.EngineBoots, u.EngineTime, salt, sw.View(), cipherBuf))
            return err;
        w.Octets(0x04, cipherBuf);
    } else {
        if (auto err = encodeScoped(w, m)) return err;
    }

    // Equal marks again: the security parameters are a SEQUENCE inside an OCTET STRING, and both
    // end where the scoped PDU begins.
    size_t sp = w.Mark();
    size_t seq = w.Mark();
    w.Octets(0x04, salt);
    size_t authLen = auth ? AuthParamLen(u.Auth) : 0, authFromEnd = 0;
    if (auth) {
        static const char zeros[64] = {};
        // Reserves the digest's place with zeros, which is also the content the digest has to be
        // computed over. authLen must not exceed 64, the size of both zeros and mac.
        w.Bytes(zeros, authLen);
        // Distance from the message's end to the first digest byte. It has to be taken after the
        // zeros and before their length and tag, which is why the OCTET STRING is put together by
        // hand. With 200 bytes behind it and a 12-byte digest this is 212, and it stays right
        // however much is written in front later.
        authFromEnd = w.Len();
        w.Length(authLen);
        w.Byte(0x04);
    } else {
        w.Octets(0x04, {});
    }
    w.Octets(0x04, u.UserName);
    w.Integer(0x02, u.EngineTime);
    w.Integer(0x02, u.EngineBoots);
    w.Octets(0x04, u.EngineID);
    w.Wrap(0x30, seq);
    w.Wrap(0x04, sp);

    size_t g = w.Mark();
    w.Integer(0x02, m.SecurityModel);
    // The flags are a one-byte OCTET STRING, written in reverse: contents, length 1, tag 0x04.
    w.Byte(m.Flags);
    w.Byte(1);
    w.Byte(0x04);
    w.Integer(0x02, m.MaxSize);
    w.Integer(0x02, m.MsgID);
    w.Wrap(0x30, g);
    w.Integer(0x02, 3);
    // Mark 0 is the very end of the buffer, so this SEQUENCE encloses everything written so far.
    w.Wrap(0x30, 0);

    if (auth) {
        // The outermost tag and length are part of the authenticated bytes, so this must follow
        // the last Wrap. The digest is then copied over the zeros; a change to any other byte
        // after this point would make it wrong.
        std::string_view whole = w.View();
        uint8_t mac[64];
        if (!crypto::Hmac(u.AuthState.get(), u.Auth, u.AuthKey, whole, {}, {}, mac))
            return New("authentication digest failed");
        std::memcpy(w.FromEnd(authFromEnd), mac, authLen);
    }
    return Error();
}

// ---- decoding ----

inline void setBytes(Value& v, const uint8_t* p, size_t n) {
    if (auto s = std::get_if<std::string>(&v)) {
        s->assign(reinterpret_cast<const char*>(p), n);
    } else {
        v.emplace<std::string>(reinterpret_cast<const char*>(p), n);
    }
}

// s = t, without a call for the 8 to 32 bytes most names take. A reused
// Message mostly gets the same lengths again, so resize changes nothing.
inline void setText(std::string& s, std::string_view t) {
    size_t n = t.size();
    s.resize(n);
    char* d = s.data();
    const char* p = t.data();
    // Two fixed-size copies that may overlap cover every length in the range: for n = 20 they fill
    // bytes 0 to 15 and 4 to 19, for n = 11 below bytes 0 to 7 and 3 to 10. The source must not
    // lie inside s, since the resize above may move its storage.
    if (n >= 16 && n <= 32) {
        std::memcpy(d, p, 16);
        std::memcpy(d + n - 16, p + n - 16, 16);
    } else if (n >= 8 && n < 16) {
        std::memcpy(d, p, 8);
        std::memcpy(d + n - 8, p + n - 8, 8);
    } else {
        std::memcpy(d, p, n);
    }
}

// Gives back an empty string held by v. The clearing matters because AppendOID adds to what is
// there; without it a reused Varbind would keep its old text in front.
inline std::string& textSlot(Value& v) {
    if (auto s = std::get_if<std::string>(&v)) {
        s->clear();
        return *s;
    }
    return v.emplace<std::string>();
}

void ipText(const uint8_t* p, size_t n, Value& v) {
    char buf[INET6_ADDRSTRLEN];
    if (n == 4) {
        size_t k = 0;
        for (int i = 0; i < 4; i++) {
            if (i) buf[k++] = '.';
            unsigned b = p[i];
            // Digits without leading zeros: 105 gives 1, then 105 / 10 % 10 = 0, then 5, while 7
            // skips both tests and gives one digit. The longest address has 15 characters; buf is
            // not terminated, so its length k is passed on.
            if (b >= 100) buf[k++] = char('0' + b / 100);
            if (b >= 10) buf[k++] = char('0' + b / 10 % 10);
            buf[k++] = char('0' + b % 10);
        }
        textSlot(v).assign(buf, k);
    } else if (n == 16 && inet_ntop(AF_INET6, p, buf, sizeof buf)) {
        textSlot(v).assign(buf);
    } else {
        setBytes(v, p, n);  // no address form fits: keep the bytes
    }
}

// The tag as Varbind's Type: 0 for one the codec does not know.
uint8_t knownType(uint8_t tag, uint32_t number) {
    // A tag with a non-zero Number is unknown even if its Tag byte matches a case below. Type 0
    // makes decodeValue drop the contents and encodeValue write NULL, so such a value does not
    // survive a round trip.
    if (number) return 0;
    switch (tag) {
    case kInteger:
    case kOctetString:
    case kNull:
    case kObjectIdentifier:
    case kIpAddress:
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kOpaque:
    case kCounter64:
    case kUinteger32:
    case kNoSuchObject:
    case kNoSuchInstance:
    case kEndOfMibView: return tag;
    default: return 0;
    }
}

// Whether decodeValue would take these contents, without decoding them.
bool validValue(uint8_t type, const uint8_t* p, size_t n) {
    uint64_t u;
    int64_t i;
    // Lists just the types whose decoding can fail. It must stay in step with decodeValue, because
    // the views path accepts a varbind on this answer and decodes the value later.
    switch (type) {
    case kInteger: return ber::DecodeInt(p, n, i);
    case kObjectIdentifier: return ber::ValidOID(p, n);
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kUinteger32: return ber::DecodeUint(p, n, 32, u);
    case kCounter64: return ber::DecodeUint(p, n, 64, u);
    default: return true;
    }
}

bool decodeValue(uint8_t type, const uint8_t* p, size_t n, Varbind& vb) {
    // The type is set before the contents are checked, so after a false result vb is partly
    // overwritten and should not be used.
    vb.Type = type;
    auto& v = vb.V;
    switch (vb.Type) {
    case kInteger: {
        int64_t i;
        if (!ber::DecodeInt(p, n, i)) return false;
        v = i;
        return true;
    }
    case kOctetString: setBytes(v, p, n); return true;
    case kObjectIdentifier: return ber::AppendOID(p, n, textSlot(v));
    case kIpAddress: ipText(p, n, v); return true;
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kUinteger32: {
        uint64_t u;
        if (!ber::DecodeUint(p, n, 32, u)) return false;
        // The width of the stored integer follows the type: uint32_t here, uint64_t for Counter64,
        // int64_t for INTEGER. Code that reads V with std::get depends on this.
        v = static_cast<uint32_t>(u);
        return true;
    }
    case kCounter64: {
        uint64_t u;
        if (!ber::DecodeUint(p, n, 64, u)) return false;
        v = u;
        return true;
    }
    case kOpaque:
        // The length is tested first, which keeps the byte reads in bounds. Opaque contents that
        // are not exactly a wrapped float or double are kept as raw bytes.
        if (n == 7 && p[0] == 0x9f && p[1] == 0x78 && p[2] == 4) {
            uint32_t bits = uint32_t(p[3]) << 24 | uint32_t(p[4]) << 16 | uint32_t(p[5]) << 8 | p[6];
            float f;
            std::memcpy(&f, &bits, 4);
            v = f;
        } else if (n == 11 && p[0] == 0x9f && p[1] == 0x79 && p[2] == 8) {
            uint64_t bits = 0;
            for (int i = 0; i < 8; i++) bits = bits << 8 | p[3 + i];
            double d;
            std::memcpy(&d, &bits, 8);
            v = d;
        } else {
            setBytes(v, p, n);
        }
        return true;
    default:  // NULL, the exceptions, and tags the codec does not know
        v = std::monostate{};
        return true;
    }
}

// Every integer of the headers is 32 bits wide; a wider value is no
// message of ours, not one to cut down to something that matches.
bool readInt32(Reader& r, int32_t& out) {
    TLV t;
    int64_t v;
    // The range test runs on the 64-bit value, before the cast; out is left alone on failure.
    if (!r.Expect(0x02, t) || !ber::DecodeInt(t.Data, t.Len, v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// Fills pdu from one PDU element and resets the fields its type does not carry, so a reused Pdu
// shows nothing from the message before. With views set the varbinds are checked and referenced in
// place, otherwise they are decoded into pdu.Varbinds. After an error pdu and views may be partly
// filled.
Error decodePdu(const TLV& t, Pdu& pdu, std::vector<VarbindView>* views) {
    if (t.Number || t.Tag < 0xA0 || t.Tag > 0xA8) return malformed(fmt::format("unknown PDU type 0x{:02x}", t.Tag));
    pdu.Type = static_cast<PduType>(t.Tag);
    Reader r(t);
    TLV f;
    pdu.ErrorStatus = pdu.ErrorIndex = pdu.NonRepeaters = pdu.MaxRepetitions = 0;
    if (pdu.Type == PduType::Trap) {
        pdu.Enterprise.clear();
        if (!r.Expect(0x06, f) || !ber::AppendOID(f.Data, f.Len, pdu.Enterprise)) return malformed("trap enterprise");
        if (!r.Next(f) || f.Tag != kIpAddress) return malformed("trap agent address");
        Value a;
        ipText(f.Data, f.Len, a);
        // ipText leaves a string in the Value on each of its paths, text or raw bytes, so this get
        // cannot throw.
        pdu.AgentAddress = std::get<std::string>(a);
        if (!readInt32(r, pdu.GenericTrap) || !readInt32(r, pdu.SpecificTrap)) return malformed("trap type");
        uint64_t ts;
        if (!r.Next(f) || !ber::DecodeUint(f.Data, f.Len, 32, ts)) return malformed("trap time stamp");
        pdu.Timestamp = static_cast<uint32_t>(ts);
        pdu.RequestID = 0;
    } else {
        pdu.Enterprise.clear();
        pdu.AgentAddress.clear();
        pdu.GenericTrap = pdu.SpecificTrap = 0;
        pdu.Timestamp = 0;
        int32_t a, b;
        if (!readInt32(r, pdu.RequestID) || !readInt32(r, a) || !readInt32(r, b)) return malformed("PDU header");
        if (pdu.Type == PduType::GetBulkRequest) {
            pdu.NonRepeaters = a;
            pdu.MaxRepetitions = b;
        } else {
            pdu.ErrorStatus = a;
            pdu.ErrorIndex = b;
        }
    }
    TLV list;
    if (!r.Expect(0x30, list)) return malformed("varbind list");
    Reader lr(list);
    if (views) {
        pdu.Varbinds.clear();
        views->clear();
        std::span<const uint8_t> nameBytes;
        TLV val;
        while (!lr.Empty()) {
            if (!lr.Varbind(nameBytes, val)) return malformed("varbind");
            if (!ber::ValidOID(nameBytes.data(), nameBytes.size())) return malformed("varbind name");
            uint8_t type = knownType(val.Tag, val.Number);
            // Checked now, so that a bad value fails the whole message here and not later when one
            // view is read. The name is turned into text just for the error.
            if (!validValue(type, val.Data, val.Len)) {
                std::string name;
                ber::AppendOID(nameBytes.data(), nameBytes.size(), name);
                return malformed(fmt::format("value of {}", name));
            }
            views->push_back(VarbindView{nameBytes, type, {val.Data, val.Len}});
        }
        return Error();
    }
    auto& vbs = pdu.Varbinds;
    // n counts the varbinds of this message, have the entries already in the vector. Old entries
    // are overwritten in place to keep their strings, new ones are added when they run out, and
    // the final resize drops the rest: 10 entries from before and 3 varbinds now leave 3.
    size_t n = 0, have = vbs.size();
    ber::OIDTexts names;
    std::string_view name;
    std::span<const uint8_t> nameBytes;
    TLV val;
    while (!lr.Empty()) {
        if (!lr.Varbind(nameBytes, val)) return malformed("varbind");
        if (!names.Decode(nameBytes.data(), nameBytes.size(), name)) return malformed("varbind name");
        if (n == have) vbs.emplace_back(), have++;
        // The reference is taken after the possible emplace_back, which may move the elements.
        Varbind& vb = vbs[n++];
        setText(vb.OID, name);
        if (!decodeValue(knownType(val.Tag, val.Number), val.Data, val.Len, vb))
            return malformed(fmt::format("value of {}", vb.OID));
    }
    vbs.resize(n);
    return Error();
}

// Reads plain and decrypted scoped PDUs alike. Bytes after the SEQUENCE are not looked at, so
// padding behind a decrypted PDU is passed over.
Error decodeScoped(Reader& r, Message& m, std::vector<VarbindView>* views) {
    TLV s, f;
    if (!r.Expect(0x30, s)) return malformed("scoped PDU");
    Reader sr(s);
    if (!sr.Expect(0x04, f)) return malformed("context engine id");
    m.ContextEngineID.assign(f.View());
    if (!sr.Expect(0x04, f)) return malformed("context name");
    m.ContextName.assign(f.View());
    if (!sr.Next(f)) return malformed("PDU");
    return decodePdu(f, m.PDU, views);
}

Error decodeV3(const TLV& msg, Reader& r, Message& m, KeySource* keys, std::vector<VarbindView>* views) {
    TLV g, f;
    if (!r.Expect(0x30, g)) return malformed("header data");
    Reader gr(g);
    if (!readInt32(gr, m.MsgID) || !readInt32(gr, m.MaxSize)) return malformed("header data");
    if (!gr.Expect(0x04, f) || f.Len < 1) return malformed("message flags");
    m.Flags = f.Data[0];
    if (!readInt32(gr, m.SecurityModel)) return malformed("security model");
    // Must come before the security parameters are read, since their layout below is the one of
    // this model.
    if (m.SecurityModel != kSecurityModelUSM) return Errorf("unsupported security model {}", m.SecurityModel);

    TLV sp, sq;
    if (!r.Expect(0x04, sp)) return malformed("security parameters");
    Reader spr(sp);
    if (!spr.Expect(0x30, sq)) return malformed("security parameters");
    Reader ur(sq);
    UsmParams& u = m.Usm;
    // Read as 64-bit so that negative and oversized values are seen and refused before the casts
    // to 32 bits.
    int64_t boots, time;
    TLV authT, privT;
    if (!ur.Expect(0x04, f) || f.Len > 32) return malformed("engine id");
    u.EngineID.assign(f.View());
    if (!ur.Expect(0x02, f) || !ber::DecodeInt(f.Data, f.Len, boots)) return malformed("engine boots");
    if (!ur.Expect(0x02, f) || !ber::DecodeInt(f.Data, f.Len, time)) return malformed("engine time");
    if (boots < 0 || boots > INT32_MAX || time < 0 || time > INT32_MAX) return malformed("engine boots or time");
    u.EngineBoots = static_cast<uint32_t>(boots);
    u.EngineTime = static_cast<uint32_t>(time);
    if (!ur.Expect(0x04, f) || f.Len > 32) return malformed("user name");
    u.UserName.assign(f.View());
    if (!ur.Expect(0x04, authT)) return malformed("authentication parameters");
    u.AuthParams.assign(authT.View());
    if (!ur.Expect(0x04, privT)) return malformed("privacy parameters");
    u.PrivParams.assign(privT.View());
    // Protocols and keys left from an earlier decode are dropped before any check. An
    // unauthenticated message, or one that fails below, thus does not come out carrying another
    // message's keys.
    u.Auth = AuthProtocol::NoAuth;
    u.Priv = PrivProtocol::NoPriv;
    u.AuthKey.clear();
    u.PrivKey.clear();
    u.AuthState.reset();

    bool auth = m.Flags & kFlagAuth, priv = m.Flags & kFlagPriv;
    if (priv && !auth) return malformed("privacy flag without authentication");
    if (auth) {
        if (!keys) return New("authenticated message but no keys to verify it");
        // User name and engine id are still the sender's claims at this point; nothing has been
        // verified when the source is asked.
        auto k = keys->Keys(u.UserName, u.EngineID);
        if (!k) return k.error();
        const UsmParams& key = **k;
        if (key.Auth == AuthProtocol::NoAuth || (priv && key.Priv == PrivProtocol::NoPriv))
            return Errorf("{}: user {}", ErrUnsupportedSecLevel, Quote(u.UserName));
        size_t n = AuthParamLen(key.Auth);
        // The length has to match before anything is computed: the slices below step over n bytes
        // at authT.Data, and the comparison reads n bytes there.
        if (authT.Len != n) return Errorf("{}: user {}", ErrWrongDigest, Quote(u.UserName));
        // The digest covers the whole message with its own place zeroed.
        static const char zeros[64] = {};
        const char* start = reinterpret_cast<const char*>(msg.Start);
        const char* a = reinterpret_cast<const char*>(authT.Data);
        const char* end = start + msg.Total();
        uint8_t mac[64];
        // Hashes three pieces, so the received bytes need not be changed or copied. In a 120-byte
        // message with a 12-byte digest at offset 50 they are the first 50 bytes, 12 zeros and the
        // last 120 - 50 - 12 = 58.
        if (!crypto::Hmac(key.AuthState.get(), key.Auth, key.AuthKey, std::string_view(start, size_t(a - start)),
                          std::string_view(zeros, n), std::string_view(a + n, size_t(end - a - n)), mac))
            return Errorf("{}: user {}: digest failed", ErrWrongDigest, Quote(u.UserName));
        // Compares the first n bytes of the MAC in a time that does not depend on where they
        // differ. An ordinary memcmp could reveal how much of a guessed digest was right.
        if (CRYPTO_memcmp(mac, authT.Data, n) != 0) return Errorf("{}: user {}", ErrWrongDigest, Quote(u.UserName));
        u.Auth = key.Auth;
        u.Priv = key.Priv;
        u.AuthKey = key.AuthKey;
        u.PrivKey = key.PrivKey;
        u.AuthState = key.AuthState;
        // Asked after the digest matched, so a source can put off a costly derivation until then.
        // The name and engine id passed may refer to strings inside u, so a source filling u must
        // not change those two while it still reads them.
        if (priv && u.PrivKey.empty())
            if (auto err = keys->PrivKey(u.UserName, u.EngineID, u)) return err;
    }
    if (priv) {
        if (!r.Expect(0x04, f)) return malformed("encrypted PDU");
        // Lives on after the return because views may point into it. The next encrypted message
        // decoded on this thread overwrites it.
        thread_local std::string plain;
        if (auto err = crypto::Decrypt(u.Priv, u.PrivKey, u.EngineBoots, u.EngineTime, u.PrivParams, f.View(), plain))
            return err;
        Reader pr(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
        // A wrong key usually shows up as plaintext that does not parse, so a parse error here is
        // reported as a decryption error, with the inner message kept.
        if (auto err = decodeScoped(pr, m, views)) return Errorf("{}: {}", ErrDecryption, err.message());
        return Error();
    }
    return decodeScoped(r, m, views);
}

struct TableKeys : KeySource {
    const UserTable* t;
    explicit TableKeys(const UserTable* t) : t(t) {}
    Result<const UsmParams*> Keys(std::string_view user, std::string_view engineID) override {
        // The name is looked up first, so an unknown user is reported as such even when the engine
        // id is wrong too. The engine id must equal the table's own, the one its keys belong to;
        // the pointer returned refers into the table.
        const UsmParams* p = t->Find(user);
        if (!p) return Errorf("{}: {}", ErrUnknownUserName, Quote(user));
        if (engineID != t->EngineID()) return ErrUnknownEngineID;
        return p;
    }
};

struct TrapKeys : KeySource {
    const UsmUser* user;
    // Holds what Keys returns a pointer to, so the result is good until the next call of Keys and
    // while this object lives.
    UsmParams params;
    explicit TrapKeys(const UsmUser* u) : user(u) {}
    Result<const UsmParams*> Keys(std::string_view name, std::string_view engineID) override {
        if (!user) return New("SNMPv3 trap but no SNMPv3 user to verify it");
        if (name != user->Name) return Errorf("{}: {}", ErrUnknownUserName, Quote(name));
        // The authentication key alone, and outside the shared key cache:
        // the engine id is the sender's say-so until the digest verifies, so
        // forged traps naming ever new ones must neither spend a privacy-key
        // derivation (a full one per engine id for AES-192-C and AES-256-C)
        // nor crowd the poller's keys out of the cache.
        params = UsmParams{};
        params.UserName = user->Name;
        params.Auth = user->Auth;
        params.Priv = user->Priv;
        // No key to derive. decodeV3 then sees NoAuth and refuses the authenticated message as an
        // unsupported security level.
        if (user->Auth == AuthProtocol::NoAuth) return &params;
        auto ku = PasswordToKey(user->Auth, user->AuthPass);
        if (!ku) return Errorf("auth pass phrase: {}", ku.error().message());
        params.AuthKey = LocalizeKey(user->Auth, *ku, engineID);
        return &params;
    }
    Error PrivKey(std::string_view, std::string_view engineID, UsmParams& out) override {
        UsmParams full;
        // user is not null here: decodeV3 calls this after Keys succeeded, and Keys refuses a null
        // user. The whole user is localised, but just the privacy key is moved out, leaving the
        // other fields of out as they are.
        if (auto err = LocalizeUser(*user, engineID, full)) return err;
        out.PrivKey = std::move(full.PrivKey);
        return Error();
    }
};

}  // namespace

Error EncodeTo(const Message& m, std::string& out) {
    Writer w(out);
    if (m.Ver == Version::V3) {
        if (auto err = encodeV3(w, m)) return err;
    } else {
        if (auto err = encodePdu(w, m.PDU)) return err;
        w.Octets(0x04, m.Community);
        // The enum values are the version numbers on the wire, so V2c is sent as 1. encodeV3
        // writes its own version and outer SEQUENCE.
        w.Integer(0x02, static_cast<int64_t>(m.Ver));
        w.Wrap(0x30, 0);
    }
    // The Writer works in out's storage, and out is the finished message once this has run. The
    // error returns above skip it, so out must not be used after a failure.
    w.Finish();
    return Error();
}

Result<std::string> Encode(const Message& m) {
    std::string out;
    if (auto err = EncodeTo(m, out)) return err;
    return out;
}

namespace {

// Common part of both Decode overloads; a null views selects decoding into Varbinds. Bytes behind
// the outer SEQUENCE are not examined.
Error decode(std::span<const uint8_t> data, Message& m, KeySource* keys, std::vector<VarbindView>* views) {
    Reader top(data.data(), data.size());
    TLV msg, f;
    if (!top.Expect(0x30, msg)) return malformed("not a SEQUENCE");
    Reader r(msg);
    int64_t ver;
    if (!r.Expect(0x02, f) || !ber::DecodeInt(f.Data, f.Len, ver)) return malformed("version");
    switch (ver) {
    case 0:
    case 1:
        m.Ver = static_cast<Version>(ver);
        if (!r.Expect(0x04, f)) return malformed("community");
        m.Community.assign(f.View());
        // None of the SNMPv3 fields travel in these versions.
        m.MsgID = m.MaxSize = 0;
        m.Flags = 0;
        m.Usm.EngineID.clear();
        m.Usm.EngineBoots = m.Usm.EngineTime = 0;
        m.Usm.UserName.clear();
        m.Usm.AuthParams.clear();
        m.Usm.PrivParams.clear();
        m.Usm.Auth = AuthProtocol::NoAuth;
        m.Usm.Priv = PrivProtocol::NoPriv;
        m.Usm.AuthKey.clear();
        m.Usm.PrivKey.clear();
        m.Usm.AuthState.reset();
        m.ContextEngineID.clear();
        m.ContextName.clear();
        if (!r.Next(f)) return malformed("PDU");
        return decodePdu(f, m.PDU, views);
    case 3:
        m.Ver = Version::V3;
        m.Community.clear();
        return decodeV3(msg, r, m, keys, views);
    default: return Errorf("{}: unsupported version {}", ErrMalformed, ver);
    }
}

}  // namespace

Error Decode(std::span<const uint8_t> data, Message& m, KeySource* keys) { return decode(data, m, keys, nullptr); }

Error Decode(std::span<const uint8_t> data, Message& m, KeySource* keys, std::vector<VarbindView>& views) {
    return decode(data, m, keys, &views);
}

bool DecodeValue(const VarbindView& v, Varbind& out) { return decodeValue(v.Type, v.Data.data(), v.Data.size(), out); }

Error ToVarbind(const VarbindView& v, Varbind& out) {
    out.OID.clear();
    if (!ber::AppendOID(v.Name.data(), v.Name.size(), out.OID)) return malformed("varbind name");
    if (!DecodeValue(v, out)) return malformed(fmt::format("value of {}", out.OID));
    return Error();
}

void AppendRequestVarbind(std::string& out, std::span<const uint8_t> name) {
    thread_local std::string buf;
    // A separate Writer lets mark 0 mean this varbind alone. The result is appended to out in
    // forward order, so repeated calls keep the order of the names, as RawVarbinds needs. Name
    // contents 2b 06 01 give 30 07 06 03 2b 06 01 05 00; they are copied without a check.
    Writer w(buf);
    w.Null();
    w.Bytes(name.data(), name.size());
    w.Length(name.size());
    w.Byte(0x06);
    w.Wrap(0x30, 0);
    out.append(w.View());
}

bool AppendRequestVarbind(std::string& out, std::string_view oid) {
    thread_local std::string buf;
    Writer w(buf);
    w.Null();
    // Fails before out is touched, so a list under construction stays usable.
    if (!w.OID(0x06, oid)) return false;
    w.Wrap(0x30, 0);
    out.append(w.View());
    return true;
}

bool AnswerKey(std::span<const uint8_t> data, int32_t& key) {
    Reader top(data.data(), data.size());
    TLV msg, f;
    int64_t ver;
    if (!top.Expect(0x30, msg)) return false;
    Reader r(msg);
    if (!r.Expect(0x02, f) || !ber::DecodeInt(f.Data, f.Len, ver)) return false;
    if (ver == 3) {
        // The message id is the first integer of the header data, which is not encrypted, so no
        // key is needed to match an answer to its request.
        if (!r.Expect(0x30, f)) return false;
        Reader g(f);
        return readInt32(g, key);
    }
    if (ver != 0 && ver != 1) return false;
    // Steps over the community to the PDU, whose first integer is the request id. An SNMPv1 trap
    // passes the tag test but begins with an OID, so the read below returns false for it.
    if (!r.Expect(0x04, f) || !r.Next(f) || f.Number || f.Tag < 0xA0 || f.Tag > 0xA8) return false;
    Reader pr(f);
    return readInt32(pr, key);
}

Error DecodeRequest(std::span<const uint8_t> data, const UserTable* table, Message& out) {
    TableKeys keys(table);
    // Without a table no user can be found, which is the refusal we want.
    UserTable none("");
    if (!table) keys.t = &none;
    if (auto err = Decode(data, out, &keys)) return err;
    if (out.Ver == Version::V3) {
        if (!table) return New("SNMPv3 is not enabled");
        // An unauthenticated version-3 message decodes without asking the key source, so the user
        // has to be looked up here as well. The test for a missing table above is needed for the
        // same reason.
        if (!table->Find(out.Usm.UserName)) return Errorf("{}: {}", ErrUnknownUserName, Quote(out.Usm.UserName));
    }
    return Error();
}

Message ResponseTo(const Message& req) {
    Message m;
    m.Ver = req.Ver;
    m.Community = req.Community;
    m.MsgID = req.MsgID;
    // Keeps the protection level and drops the other flag bits, Reportable among them.
    m.Flags = req.Flags & (kFlagAuth | kFlagPriv);
    m.SecurityModel = req.SecurityModel;
    m.Usm = req.Usm;
    m.Usm.AuthParams.clear();
    // Empty PrivParams make encodeV3 draw a new salt, so the response is not encrypted with the
    // request's.
    m.Usm.PrivParams.clear();
    m.ContextEngineID = req.ContextEngineID;
    m.ContextName = req.ContextName;
    m.PDU.Type = PduType::GetResponse;
    m.PDU.RequestID = req.PDU.RequestID;
    return m;
}

Result<Message> DecodeTrap(std::span<const uint8_t> data, const UsmUser* user) {
    TrapKeys keys(user);
    Message m;
    if (auto err = Decode(data, m, &keys)) return err;
    // Keys refuses a missing user too, but it is asked just for authenticated messages; this
    // catches the unauthenticated ones.
    if (m.Ver == Version::V3 && !user) return New("SNMPv3 trap but no SNMPv3 user to verify it");
    // The Trap PDU belongs to version 1 alone, while 2c and 3 use SNMPv2Trap or InformRequest. A
    // mix, such as a version 1 message with an SNMPv2Trap, is refused.
    bool ok = m.Ver == Version::V1 ? m.PDU.Type == PduType::Trap
                                   : m.PDU.Type == PduType::SNMPv2Trap || m.PDU.Type == PduType::InformRequest;
    if (!ok) return Errorf("not a trap: PDU type 0x{:02x}", static_cast<uint8_t>(m.PDU.Type));
    return m;
}

Result<std::string> InformResponse(const Message& inform) {
    if (inform.PDU.Type != PduType::InformRequest) return New("not an inform");
    Message r = ResponseTo(inform);
    // ResponseTo leaves the varbinds empty, so they are copied here. Engine id, boots and time
    // stay as the inform gave them.
    r.PDU.Varbinds = inform.PDU.Varbinds;
    return Encode(r);
}

Result<std::vector<uint64_t>> ParseOID(std::string_view text) {
    uint64_t arcs[ber::kMaxArcs];
    // The count is 0 for text that is no valid OID, so a successful result has at least one arc.
    size_t n = ber::ParseArcs(text, arcs);
    if (n == 0) return Errorf("invalid OID {}", Quote(text));
    return std::vector<uint64_t>(arcs, arcs + n);
}

}  // namespace orvo::snmpcodec
