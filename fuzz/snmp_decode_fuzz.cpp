// Feeds arbitrary bytes to every decoder of the SNMP codec. The first byte
// picks a path; the authenticated paths wrap the rest in a valid protected
// message first, so that decryption and the scoped PDU parser see hostile
// contents behind a correct digest.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "snmpcodec/ber.h"
#include "snmpcodec/crypto.h"
#include "snmpcodec/message.h"

using namespace orvo::snmpcodec;

namespace {

// The input's first byte picks one of these by mode / 4 % 3; cases 2 and 3 would not reach a
// fourth entry until that 3 is raised too.
const UsmUser kUsers[] = {
    {"md5des", AuthProtocol::MD5, "fuzz-auth-pass", PrivProtocol::DES, "fuzz-priv-pass"},
    {"sha256aes", AuthProtocol::SHA256, "fuzz-auth-pass", PrivProtocol::AES, "fuzz-priv-pass"},
    {"sha512aes256c", AuthProtocol::SHA512, "fuzz-auth-pass", PrivProtocol::AES256C, "fuzz-priv-pass"},
};
// Split into two literals because f is a hex digit: in a single one the escape \x04 would run on
// into the f of fuzz.
const std::string kEngine =
    "\x80\x00\x1f\x88\x04"
    "fuzz-engine";

const UserTable& table() {
    // Built on the first call and kept for the life of the process, so the users are added once
    // rather than for every input.
    static const UserTable* t = [] {
        auto* t = new UserTable(kEngine);
        (void)t->Add(UsmUser{});
        for (const auto& u : kUsers) (void)t->Add(u);
        return t;
    }();
    return *t;
}

// Wraps raw bytes as the (encrypted) scoped PDU of an authenticated message.
std::string protect(const UsmParams& keys, bool priv, const uint8_t* p, size_t n) {
    std::string scoped(reinterpret_cast<const char*>(p), n), body;
    std::string salt(8, '\x01');
    if (priv) {
        // The 1 and 100 must equal the engine boots and time written into the header below, since
        // AES takes its IV from them. A failed encryption yields an empty message, which the
        // decoder is then given.
        if (crypto::Encrypt(keys.Priv, keys.PrivKey, 1, 100, salt, scoped, body)) return {};
    } else {
        body = scoped;
    }
    std::string buf;
    // The writer fills the buffer from the back, so the parts go in last to first, and a value
    // before its length and tag.
    ber::Writer w(buf);
    if (priv) {
        w.Octets(0x04, body);
    } else {
        w.Bytes(body.data(), body.size());
    }
    size_t sp = w.Mark(), seq = w.Mark();
    w.Octets(0x04, priv ? salt : std::string());
    std::string zeros(AuthParamLen(keys.Auth), '\0');
    w.Bytes(zeros.data(), zeros.size());
    // The distance from the end to the start of the digest; it stays right while more is put in
    // front, and FromEnd uses it once the message is complete.
    size_t at = w.Len();
    w.Length(zeros.size());
    w.Byte(0x04);
    w.Octets(0x04, keys.UserName);
    w.Integer(0x02, 100);
    w.Integer(0x02, 1);
    w.Octets(0x04, kEngine);
    w.Wrap(0x30, seq);
    w.Wrap(0x04, sp);
    size_t g = w.Mark();
    w.Integer(0x02, 3);
    w.Byte(priv ? 0x07 : 0x05);
    w.Byte(1);
    w.Byte(0x04);
    w.Integer(0x02, 65507);
    w.Integer(0x02, 1);
    w.Wrap(0x30, g);
    w.Integer(0x02, 3);
    w.Wrap(0x30, 0);
    uint8_t mac[64];
    // The digest covers the whole message with its own field still zero, so it is computed before
    // being copied over the zeros.
    crypto::Hmac(keys.Auth, keys.AuthKey, w.View(), {}, {}, mac);
    std::memcpy(w.FromEnd(at), mac, zeros.size());
    return std::string(w.View());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    std::span<const uint8_t> rest(data + 1, size - 1);
    Message m;
    // The remainder by 4 picks the path, higher parts the user and encryption. Byte 19 gives path
    // 3, user 19 / 4 % 3 = 1 (sha256aes) and 19 / 16 % 2 = 1, encrypted.
    switch (mode % 4) {
    case 0: {
        orvo::Error whole = Decode(rest, m);
        if (!whole) (void)Encode(m);
        // Decoded in place, the same messages pass with the same varbinds.
        Message mv;
        std::vector<VarbindView> views;
        orvo::Error inPlace = Decode(rest, mv, nullptr, views);
        if (bool(whole) != bool(inPlace)) __builtin_trap();
        if (!whole) {
            if (views.size() != m.PDU.Varbinds.size()) __builtin_trap();
            for (size_t i = 0; i < views.size(); i++) {
                Varbind vb;
                const Varbind& want = m.PDU.Varbinds[i];
                if (ToVarbind(views[i], vb) || vb.OID != want.OID || vb.Type != want.Type ||
                    vb.V.index() != want.V.index())
                    __builtin_trap();
            }
        }
        int32_t key;
        (void)AnswerKey(rest, key);
        break;
    }
    case 1:
        if (!DecodeRequest(rest, &table(), m)) {
            Message r = ResponseTo(m);
            r.PDU.Varbinds = m.PDU.Varbinds;
            (void)Encode(r);
        }
        break;
    case 2: {
        auto t = DecodeTrap(rest, &kUsers[mode / 4 % 3]);
        if (t && t->PDU.Type == PduType::InformRequest) (void)InformResponse(*t);
        break;
    }
    case 3: {
        const UsmParams* keys = table().Find(kUsers[mode / 4 % 3].Name);
        std::string wire = protect(*keys, (mode / 16) % 2, rest.data(), rest.size());
        (void)DecodeRequest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()),
                            &table(), m);
        break;
    }
    }
    return 0;
}
