/*
 * Tests the SNMP codec from pass phrase to wire bytes and back: USM key derivation, message
 * encoding and decoding, agent requests, and traps. Most message tests build a Message, turn it
 * into bytes with Encode, feed those to one of the decoders and compare the fields that come back;
 * malformed input is made by hand from hex text or with the BER writer, since Encode would not
 * produce it. Two result conventions meet here: an Error is true on failure, so success reads
 * ASSERT_FALSE, while a Result is true on success and is dereferenced only then. The key cache is
 * shared by the whole process, so the test that inspects it clears it before and after.
 */
#include "snmpcodec/message.h"

#include <gtest/gtest.h>

#include "snmpcodec/ber.h"
#include "snmpcodec/usm.h"
#include "base/hex.h"
#include "snmpcodec/oid.h"
#include "snmpcodec/unhex_test.h"

namespace orvo::snmpcodec {
namespace {

std::string hex(std::string_view s) { return HexEncode(s); }

// The span borrows the string's storage. A temporary passed here lives only to the end of the full
// expression, which is enough for a decode call in the same statement but not for a span or view
// kept after it.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// RFC 3414 appendix A.3.
TEST(Usm, PasswordToKeyVectors) {
    // The length is given because the engine id starts with NUL bytes; built from the bare
    // literal, the string would end at the first of them and be empty.
    std::string engine("\0\0\0\0\0\0\0\0\0\0\0\2", 12);
    struct Case {
        AuthProtocol p;
        const char* ku;
        const char* kul;
    } cases[] = {
        {AuthProtocol::MD5, "9faf3283884e92834ebc9847d8edd963", "526f5eed9fcce26f8964c2930787d82b"},
        {AuthProtocol::SHA, "9fb5cc0381497b3793528939ff788d5d79145211", "6695febc9288e36282235fc7151f128497b38f3f"},
    };
    for (const auto& c : cases) {
        auto ku = PasswordToKey(c.p, "maplesyrup");
        // Checked with ASSERT because the next lines dereference the result.
        ASSERT_TRUE(ku) << ku.error().message();
        EXPECT_EQ(hex(*ku), c.ku);
        EXPECT_EQ(hex(LocalizeKey(c.p, *ku, engine)), c.kul);
    }
    // Five characters are too few for a pass phrase. Eight are enough: "abcdefgh" is accepted in
    // the cache test below.
    EXPECT_FALSE(PasswordToKey(AuthProtocol::SHA256, "short"));
}

TEST(Usm, PrivacyKeysHaveTheCipherLength) {
    // The pairs cover digests shorter and longer than the cipher's key. MD5 gives 16 bytes, so
    // AES-256 needs 16 more; SHA gives 20, so AES-192 needs 4 more; SHA-512 gives 64, of which
    // AES-256 uses 32. DES takes 16 bytes because its key material is an 8-byte key followed by an
    // 8-byte pre-IV.
    struct Case {
        AuthProtocol a;
        PrivProtocol p;
        size_t len;
    } cases[] = {
        {AuthProtocol::MD5, PrivProtocol::DES, 16},    {AuthProtocol::SHA, PrivProtocol::AES, 16},
        {AuthProtocol::MD5, PrivProtocol::AES256, 32}, {AuthProtocol::MD5, PrivProtocol::AES256C, 32},
        {AuthProtocol::SHA, PrivProtocol::AES192, 24}, {AuthProtocol::SHA512, PrivProtocol::AES256C, 32},
    };
    for (const auto& c : cases) {
        UsmParams p;
        ASSERT_FALSE(LocalizeUser(UsmUser{"u", c.a, "authpass1", c.p, "privpass1"}, "engine-1", p));
        EXPECT_EQ(p.PrivKey.size(), c.len);
        // The authentication key is the plain localised key, whichever privacy protocol goes with
        // it.
        EXPECT_EQ(p.AuthKey, LocalizeKey(c.a, *PasswordToKey(c.a, "authpass1"), "engine-1"));
        // The first bytes are the plain localised privacy key; the two
        // extensions differ only in what follows.
        std::string base = LocalizeKey(c.a, *PasswordToKey(c.a, "privpass1"), "engine-1");
        // Only the part that both strings have is compared: 16 bytes for MD5 with AES256, where
        // the key outgrows the digest, and 32 for SHA512 with AES256C, where the digest outgrows
        // the key.
        EXPECT_EQ(p.PrivKey.substr(0, std::min(base.size(), c.len)), base.substr(0, std::min(base.size(), c.len)));
    }
    UsmParams b, r;
    ASSERT_FALSE(LocalizeUser(UsmUser{"u", AuthProtocol::MD5, "authpass1", PrivProtocol::AES256, "privpass1"}, "e", b));
    ASSERT_FALSE(LocalizeUser(UsmUser{"u", AuthProtocol::MD5, "authpass1", PrivProtocol::AES256C, "privpass1"}, "e", r));
    // With MD5 the first 16 bytes are the same digest in both keys, so a difference can only show
    // from byte 16 on.
    EXPECT_NE(b.PrivKey.substr(16), r.PrivKey.substr(16));
    UsmParams bad;
    // Privacy without authentication is not a valid security level, so localising such a user has
    // to fail.
    EXPECT_TRUE(LocalizeUser(UsmUser{"u", AuthProtocol::NoAuth, "", PrivProtocol::AES, "privpass1"}, "e", bad));
}

// The key caches must not keep pass phrases: a process that polls for
// months would otherwise hold every pass phrase it was ever given.
TEST(Usm, KeyCachesKeepNoPassPhraseText) {
    // Other tests in the process fill the same cache; starting empty means the entries checked
    // below come from this test's user.
    ClearKeyCache();
    const std::string auth = "auth-pass-phrase-4711", priv = "priv-pass-phrase-0815";
    UsmParams first, again;
    ASSERT_FALSE(LocalizeUser(UsmUser{"u", AuthProtocol::SHA256, auth, PrivProtocol::AES256C, priv}, "engine-1", first));
    auto keys = KeyCacheKeys();
    // With no entries the loop below would check nothing and still pass.
    ASSERT_FALSE(keys.empty());
    for (const auto& k : keys) {
        EXPECT_EQ(k.find(auth), std::string::npos);
        EXPECT_EQ(k.find(priv), std::string::npos);
        // Not even a long piece of one.
        EXPECT_EQ(k.find(auth.substr(0, 8)), std::string::npos);
        EXPECT_EQ(k.find(priv.substr(0, 8)), std::string::npos);
        // Nor the localised key that the AES-256-C extension hashes like a pass phrase.
        EXPECT_EQ(k.find(first.PrivKey.substr(0, 16)), std::string::npos);
    }
    // The same user again is a cache hit with the same keys.
    ASSERT_FALSE(LocalizeUser(UsmUser{"u", AuthProtocol::SHA256, auth, PrivProtocol::AES256C, priv}, "engine-1", again));
    // An unchanged count shows that the second call added no entry, so the cache keys are the same
    // for the same input.
    EXPECT_EQ(KeyCacheKeys().size(), keys.size());
    EXPECT_EQ(again.AuthKey, first.AuthKey);
    EXPECT_EQ(again.PrivKey, first.PrivKey);

    // Pairs of pass phrases that run together alike stay apart.
    UsmParams a, b;
    // Both pairs join to "abcdefghijklmnopq", split after 8 characters here and after 9 in the
    // next call. A cache key made by plain joining would give the second user the first one's
    // keys.
    ASSERT_FALSE(LocalizeUser(UsmUser{"u", AuthProtocol::MD5, "abcdefgh", PrivProtocol::AES, "ijklmnopq"}, "e", a));
    ASSERT_FALSE(LocalizeUser(UsmUser{"u", AuthProtocol::MD5, "abcdefghi", PrivProtocol::AES, "jklmnopq"}, "e", b));
    EXPECT_NE(a.AuthKey, b.AuthKey);
    EXPECT_NE(a.PrivKey, b.PrivKey);
    // Comparing with keys derived directly also catches the case where the two users differ but
    // one of them is wrong.
    EXPECT_EQ(a.AuthKey, LocalizeKey(AuthProtocol::MD5, *PasswordToKey(AuthProtocol::MD5, "abcdefgh"), "e"));
    EXPECT_EQ(b.PrivKey.substr(0, 16),
              LocalizeKey(AuthProtocol::MD5, *PasswordToKey(AuthProtocol::MD5, "jklmnopq"), "e"));
    ClearKeyCache();
}

// Carries the value kinds the codec handles, many at the edge of their range: UINT32_MAX,
// UINT64_MAX and the smallest 32-bit integer. The first string has an explicit length of 9 because
// it contains a NUL. Opaque appears three times, as a float, a double and raw bytes, and IpAddress
// as both IPv4 and IPv6, since each pair of type and C++ value has to come back unchanged.
Message sampleResponse() {
    Message m;
    m.PDU.Type = PduType::GetResponse;
    m.PDU.RequestID = 0x7fffffff;
    m.PDU.Varbinds = {
        {"1.3.6.1.2.1.1.1.0", kOctetString, std::string("router \x00\xff", 9)},
        {"1.3.6.1.2.1.1.2.0", kObjectIdentifier, std::string("1.3.6.1.4.1.9.1.1")},
        {"1.3.6.1.2.1.1.3.0", kTimeTicks, uint32_t(123456)},
        {"1.3.6.1.2.1.2.2.1.10.1", kCounter32, uint32_t(UINT32_MAX)},
        {"1.3.6.1.2.1.31.1.1.1.6.1", kCounter64, uint64_t(UINT64_MAX)},
        {"1.3.6.1.2.1.2.2.1.5.1", kGauge32, uint32_t(1000000000)},
        {"1.3.6.1.2.1.4.20.1.1.10.0.0.1", kIpAddress, std::string("10.0.0.1")},
        {"1.3.6.1.2.1.4.34.1.3.2.16", kIpAddress, std::string("fe80::1")},
        {"1.3.6.1.2.1.2.2.1.8.1", kInteger, int64_t(-2147483648LL)},
        {"1.3.6.1.4.1.2021.10.1.6.1", kOpaque, 0.25f},
        {"1.3.6.1.4.1.2021.10.1.6.2", kOpaque, -1e300},
        {"1.3.6.1.4.1.2021.10.1.6.3", kOpaque, std::string("\x04\x01x", 3)},
        {"1.3.6.1.2.1.1.9.1.1", kUinteger32, uint32_t(9)},
        {"1.3.6.1.2.1.1.4.0", kNull, std::monostate{}},
        {"1.3.6.1.2.1.1.5.0", kNoSuchObject, std::monostate{}},
        {"1.3.6.1.2.1.1.6.0", kNoSuchInstance, std::monostate{}},
        {"1.3.6.1.2.1.1.7.0", kEndOfMibView, std::monostate{}},
    };
    return m;
}

// Compares type, request id and varbinds only; error fields and the v1 trap fields are left to the
// callers. A failed ASSERT returns from this helper, not from the calling test, which carries on.
void expectSamePdu(const Pdu& got, const Pdu& want) {
    EXPECT_EQ(got.Type, want.Type);
    EXPECT_EQ(got.RequestID, want.RequestID);
    // The sizes must agree before the loop indexes got by want's positions.
    ASSERT_EQ(got.Varbinds.size(), want.Varbinds.size());
    for (size_t i = 0; i < want.Varbinds.size(); i++) {
        EXPECT_EQ(got.Varbinds[i].OID, want.Varbinds[i].OID);
        EXPECT_EQ(got.Varbinds[i].Type, want.Varbinds[i].Type) << want.Varbinds[i].OID;
        EXPECT_EQ(got.Varbinds[i].V, want.Varbinds[i].V) << want.Varbinds[i].OID;
    }
}

TEST(Message, CommunityGetHasTheKnownBytes) {
    Message m;
    m.Community = "public";
    m.PDU.RequestID = 1;
    m.PDU.Varbinds = {{"1.3.6.1.2.1.1.1.0", kNull, {}}};
    auto b = Encode(m);
    ASSERT_TRUE(b);
    // Pins the defaults as well, since neither version nor type was set: 02 01 01 is v2c and a0 is
    // GetRequest. The lengths nest from the inside out: the varbind list takes 16 bytes with its
    // header, three header integers take 9, which makes a PDU of 25 (19 hex); with the version
    // (3), the community (8) and the PDU's own header (2) the outer length is 38 (26 hex).
    EXPECT_EQ(hex(*b), "302602010104067075626c6963a019020101020100020100300e300c06082b060102010101000500");
    m.Ver = Version::V1;
    // The codec does not tie PDU types to versions: GetBulk is encoded and decoded under v1 here.
    m.PDU.Type = PduType::GetBulkRequest;
    m.PDU.NonRepeaters = 1;
    m.PDU.MaxRepetitions = 25;
    b = Encode(m);
    ASSERT_TRUE(b);
    Message back;
    ASSERT_FALSE(Decode(*b, back));
    EXPECT_EQ(back.Ver, Version::V1);
    EXPECT_EQ(back.PDU.NonRepeaters, 1);
    EXPECT_EQ(back.PDU.MaxRepetitions, 25);
    // On the wire GetBulk puts its non-repeaters and max-repetitions where other PDUs have error
    // status and error index, so the decoder must not report the 1 as an error status as well.
    EXPECT_EQ(back.PDU.ErrorStatus, 0);
}

TEST(Message, EncodingRefusesValuesThatDoNotFit) {
    // Each case breaks one rule: a value of 2^32 or below zero for a 32-bit counter, an address of
    // three octets, a value that is not an OID, a string given as an integer, and a varbind name
    // that is not an OID.
    struct Case {
        Varbind vb;
    } cases[] = {
        {{"1.3.6", kCounter32, uint64_t(1) << 32}},     {{"1.3.6", kCounter32, int64_t(-1)}},
        {{"1.3.6", kIpAddress, std::string("10.0.0")}}, {{"1.3.6", kObjectIdentifier, std::string("1.3.x")}},
        {{"1.3.6", kInteger, std::string("1")}},        {{"bad", kNull, {}}},
    };
    for (const auto& c : cases) {
        Message m;
        m.PDU.Varbinds = {c.vb};
        EXPECT_FALSE(Encode(m)) << c.vb.OID << " " << int(c.vb.Type);
    }
}

struct Level {
    AuthProtocol a;
    PrivProtocol p;
};

// Gives 43 levels: one without any protection, and six authentication protocols times seven
// privacy choices. NoAuth is not paired with a cipher because LocalizeUser refuses that
// combination.
std::vector<Level> allLevels() {
    std::vector<Level> out{{AuthProtocol::NoAuth, PrivProtocol::NoPriv}};
    for (auto a : {AuthProtocol::MD5, AuthProtocol::SHA, AuthProtocol::SHA224, AuthProtocol::SHA256,
                   AuthProtocol::SHA384, AuthProtocol::SHA512}) {
        for (auto p : {PrivProtocol::NoPriv, PrivProtocol::DES, PrivProtocol::AES, PrivProtocol::AES192,
                       PrivProtocol::AES256, PrivProtocol::AES192C, PrivProtocol::AES256C})
            out.push_back({a, p});
    }
    return out;
}

// Every value kind survives every version and every USM protocol pair; a
// request decoded against the agent's table gives back the same PDU.
TEST(Message, RoundTripsAtEverySecurityLevel) {
    const std::string engine = "\x80\x00\x1f\x88\x04orvo-test";
    Message base = sampleResponse();
    for (auto v : {Version::V1, Version::V2c}) {
        Message m = base;
        m.Ver = v;
        m.Community = "c0mmunity";
        auto b = Encode(m);
        ASSERT_TRUE(b);
        Message back;
        // Community versions need no user table, so a null one is accepted here; the same null
        // makes a v3 request fail.
        ASSERT_FALSE(DecodeRequest(bytes(*b), nullptr, back));
        EXPECT_EQ(back.Community, "c0mmunity");
        expectSamePdu(back.PDU, m.PDU);
    }
    for (const auto& l : allLevels()) {
        SCOPED_TRACE(std::string(AuthProtocolName(l.a)) + "/" + PrivProtocolName(l.p));
        UsmUser user{"alice", l.a, l.a == AuthProtocol::NoAuth ? "" : "auth-secret", l.p,
                     l.p == PrivProtocol::NoPriv ? "" : "priv-secret"};
        // The table is bound to the agent's engine id, so adding the user is what localises its
        // keys.
        UserTable table(engine);
        ASSERT_FALSE(table.Add(user));
        Message m = base;
        m.Ver = Version::V3;
        m.MsgID = 4242;
        // The flags have to match the user's protocols, as they tell the receiver whether to check
        // a digest and whether to decrypt.
        m.Flags = (l.a != AuthProtocol::NoAuth ? kFlagAuth : 0) | (l.p != PrivProtocol::NoPriv ? kFlagPriv : 0) |
                  Reportable;
        // The copied entry brings the user name, engine id and localised keys; only the boots,
        // time and salt are left to fill in.
        m.Usm = *table.Find("alice");
        m.Usm.EngineBoots = 7;
        m.Usm.EngineTime = 86400;
        // The salt is 8 bytes long and mostly NUL, hence the explicit length.
        m.Usm.PrivParams = std::string("\0\0\0\0\0\0\0\1", 8);
        m.ContextEngineID = engine;
        m.ContextName = "ctx";
        auto b = Encode(m);
        ASSERT_TRUE(b) << b.error().message();
        if (l.p != PrivProtocol::NoPriv) {
            // The word comes from the first sample varbind, so finding it would mean the PDU went
            // out unencrypted.
            EXPECT_EQ(b->find("router"), std::string::npos) << "plain text in an encrypted message";
        }
        Message back;
        Error err = DecodeRequest(bytes(*b), &table, back);
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(back.MsgID, 4242);
        EXPECT_EQ(back.Flags, m.Flags);
        EXPECT_EQ(back.Usm.UserName, "alice");
        EXPECT_EQ(back.Usm.EngineID, engine);
        EXPECT_EQ(back.Usm.EngineBoots, 7u);
        EXPECT_EQ(back.Usm.EngineTime, 86400u);
        // Keys do not travel in the message, so this one must have come from the table's entry for
        // the user.
        EXPECT_EQ(back.Usm.AuthKey, m.Usm.AuthKey);
        EXPECT_EQ(back.ContextName, "ctx");
        expectSamePdu(back.PDU, m.PDU);
    }
}

TEST(Message, RefusesWhatTheAgentCannotTrust) {
    const std::string engine = "engine-0001";
    UserTable table(engine);
    UsmUser alice{"alice", AuthProtocol::SHA256, "auth-secret", PrivProtocol::AES, "priv-secret"};
    ASSERT_FALSE(table.Add(alice));
    ASSERT_FALSE(table.Add(UsmUser{"bob", AuthProtocol::SHA, "bobs-secret"}));
    // Encodes a signed or plain v3 request as user u would send it to engine eng. Keys and header
    // use the same engine id, so each case below fails only for the reason it sets up. The lambda
    // returns a value, which rules out ASSERT inside it.
    auto make = [&](const UsmUser& u, std::string_view eng, uint8_t flags) {
        Message m = sampleResponse();
        m.PDU.Type = PduType::GetRequest;
        m.Ver = Version::V3;
        m.Flags = flags;
        EXPECT_FALSE(LocalizeUser(u, eng, m.Usm));
        m.Usm.EngineID = std::string(eng);
        return *Encode(m);
    };
    Message out;
    std::string good = make(alice, engine, AuthPriv);
    ASSERT_FALSE(DecodeRequest(bytes(good), &table, out));

    std::string flipped = good;
    // The third byte from the end lies in the encrypted PDU. The digest covers it, so one changed
    // bit is reported as a wrong digest before the contents matter.
    flipped[flipped.size() - 3] ^= 1;
    EXPECT_TRUE(Is(DecodeRequest(bytes(flipped), &table, out), ErrWrongDigest));

    UsmUser wrongPass = alice;
    wrongPass.AuthPass = "other-secret";
    EXPECT_TRUE(Is(DecodeRequest(bytes(make(wrongPass, engine, AuthPriv)), &table, out), ErrWrongDigest));
    UsmUser stranger = alice;
    stranger.Name = "mallory";
    EXPECT_TRUE(Is(DecodeRequest(bytes(make(stranger, engine, AuthNoPriv)), &table, out), ErrUnknownUserName));
    // An unknown name is refused even when the message claims no authentication, so the lookup
    // does not depend on the flags.
    EXPECT_TRUE(Is(DecodeRequest(bytes(make(stranger, engine, NoAuthNoPriv)), &table, out), ErrUnknownUserName));
    // The keys here are localised for the other engine and would fail the digest too; getting this
    // error shows that the engine id is checked first.
    EXPECT_TRUE(Is(DecodeRequest(bytes(make(alice, "other-engine", AuthNoPriv)), &table, out), ErrUnknownEngineID));
    UsmUser bobPriv{"bob", AuthProtocol::SHA, "bobs-secret", PrivProtocol::AES, "priv-secret"};
    // Bob is in the table without a privacy protocol, so a message that claims encryption asks for
    // a level he does not have, although his authentication pass phrase is right.
    EXPECT_TRUE(Is(DecodeRequest(bytes(make(bobPriv, engine, AuthPriv)), &table, out), ErrUnsupportedSecLevel));
    UsmUser alicePriv = alice;
    // The authentication key is still right, so the digest passes and the wrong privacy key only
    // shows once the decrypted bytes fail to parse.
    alicePriv.PrivPass = "wrong-priv-secret";
    EXPECT_TRUE(Is(DecodeRequest(bytes(make(alicePriv, engine, AuthPriv)), &table, out), ErrDecryption));
    EXPECT_TRUE(DecodeRequest(bytes(good), nullptr, out));  // an agent without SNMPv3
}

// A v2c Response around the contents of a varbind list.
std::string responseWithList(const std::string& list) {
    std::string buf;
    // The writer fills its buffer from the end towards the front, so everything is written in
    // reverse: contents before length, length before tag, and the last field of a sequence first.
    ber::Writer w(buf);
    w.Bytes(list.data(), list.size());
    w.Length(list.size());
    w.Byte(0x30);
    // In wire order these are request id 1, error status 0 and error index 0.
    w.Integer(0x02, 0);
    w.Integer(0x02, 0);
    w.Integer(0x02, 1);
    // Wrap puts a tag and length before all that was written since the given mark; with mark 0
    // that is everything so far.
    w.Wrap(0xa2, 0);
    w.Octets(0x04, "public");
    w.Integer(0x02, 1);
    w.Wrap(0x30, 0);
    return std::string(w.View());
}

// A v2c Response with the given request id, error status and index.
std::string responseWithHeader(int64_t id, int64_t status, int64_t index) {
    std::string buf;
    ber::Writer w(buf);
    // Written in reverse, these two bytes become 30 00, an empty varbind list.
    w.Byte(0x00);
    w.Byte(0x30);
    w.Integer(0x02, index);
    w.Integer(0x02, status);
    w.Integer(0x02, id);
    w.Wrap(0xa2, 0);
    w.Octets(0x04, "public");
    w.Integer(0x02, 1);
    w.Wrap(0x30, 0);
    return std::string(w.View());
}

// The header integers are 32 bits wide: a wider one would otherwise be cut
// to a request id or an error index that looks right.
TEST(Message, HeaderIntegersBeyondThirtyTwoBitsAreMalformed) {
    // The low 32 bits of this value are 7, so a decoder that simply cut it would report a
    // believable 7.
    const int64_t wide = (int64_t(1) << 32) + 7;
    // Both ends of the signed 32-bit range are accepted and one step past either is refused; the
    // wide value is then tried in each of the three fields.
    struct Case {
        int64_t id, status, index;
        bool ok;
    } cases[] = {
        {INT32_MAX, 0, 0, true},
        {INT32_MIN, 0, 0, true},
        {wide, 0, 0, false},
        {int64_t(INT32_MAX) + 1, 0, 0, false},
        {int64_t(INT32_MIN) - 1, 0, 0, false},
        {1, wide, 0, false},
        {1, 2, wide, false},
    };
    for (const auto& c : cases) {
        Message m;
        Error err = Decode(responseWithHeader(c.id, c.status, c.index), m);
        if (c.ok) {
            ASSERT_FALSE(err) << c.id << ": " << err.message();
            EXPECT_EQ(m.PDU.RequestID, c.id);
        } else {
            EXPECT_TRUE(Is(err, ErrMalformed)) << c.id << "/" << c.status << "/" << c.index << ": " << err.message();
        }
    }
}

// Varbinds in the usual layout (every length in one byte) and in the
// others, side by side, and every way one can overrun its bounds.
TEST(Message, VarbindLayouts) {
    struct Want {
        std::string oid;
        uint8_t type;
        Value v;
    };
    struct Case {
        const char* name;
        std::string list;
        std::vector<Want> want;  // empty with ok false: malformed
        bool ok = true;
    };
    // 200 bytes do not fit a one-byte length, which ends at 127, so the value's length is 81 c8.
    // Its sequence is 7 bytes of name, 3 of value header and the 200, together 210, hence 81 d2.
    std::string big(200, 'a');
    // Accepted layouts include spare bytes after the value, which are skipped as long as the
    // sequence covers them. In "value one byte beyond" the name takes 5 bytes and the value 4, but
    // the sequence claims 8: the last byte exists in the message yet lies outside its varbind. In
    // "truncated name" the final 86 has its continuation bit set, so the component does not end.
    // The names ending in 87 68 decode as 7 * 128 + 104 = 1000.
    Case cases[] = {
        {"short",
         unhex("30 07 06 03 2b 06 01 05 00  30 08 06 03 2b 06 02 02 01 07"),
         {{"1.3.6.1", 0x05, std::monostate{}}, {"1.3.6.2", 0x02, int64_t(7)}}},
        {"long sequence length", unhex("30 81 07 06 03 2b 06 01 05 00"), {{"1.3.6.1", 0x05, std::monostate{}}}},
        {"long name length", unhex("30 08 06 81 03 2b 06 01 05 00"), {{"1.3.6.1", 0x05, std::monostate{}}}},
        {"long value length", unhex("30 09 06 03 2b 06 01 04 81 01 61"), {{"1.3.6.1", 0x04, std::string("a")}}},
        {"long value between short ones",
         unhex("30 09 06 05 2b 06 01 87 68 05 00  30 81 d2 06 05 2b 06 01 87 69 04 81 c8") + big +
             unhex("30 0a 06 05 2b 06 01 87 6a 41 01 05"),
         {{"1.3.6.1.1000", 0x05, std::monostate{}}, {"1.3.6.1.1001", 0x04, big}, {"1.3.6.1.1002", 0x41, uint32_t(5)}}},
        {"bytes after the value", unhex("30 09 06 03 2b 06 01 05 00 05 00"), {{"1.3.6.1", 0x05, std::monostate{}}}},
        {"empty list", "", {}},
        {"sequence beyond the list", unhex("30 0a 06 03 2b 06 01 05 00"), {}, false},
        {"name beyond the sequence", unhex("30 05 06 05 2b 06 01 05 00"), {}, false},
        {"no value in the sequence", unhex("30 05 06 03 2b 06 01 05 00"), {}, false},
        {"value beyond the sequence", unhex("30 07 06 03 2b 06 01 04 05 61 62"), {}, false},
        {"value one byte beyond", unhex("30 08 06 03 2b 06 01 04 02 61 62"), {}, false},
        {"name not an OID", unhex("30 05 04 01 61 05 00"), {}, false},
        {"not a sequence", unhex("31 07 06 03 2b 06 01 05 00"), {}, false},
        {"a stray byte after the last", unhex("30 07 06 03 2b 06 01 05 00 30"), {}, false},
        {"truncated name", unhex("30 06 06 02 2b 86 05 00"), {}, false},
        {"long-form tag, then a length past the end", unhex("30 08 06 03 2b 06 01 5f 01 05"), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message m;
        // Kept in a variable because the views decoded below point into it and are read until the
        // end of the loop body.
        const std::string data = responseWithList(c.list);
        Error err = Decode(data, m);
        // In place, the same varbinds are taken or refused.
        Message mv;
        std::vector<VarbindView> views;
        Error verr = Decode(bytes(data), mv, nullptr, views);
        if (!c.ok) {
            EXPECT_TRUE(Is(err, ErrMalformed)) << err.message();
            EXPECT_TRUE(Is(verr, ErrMalformed)) << verr.message();
            // A refused message leaves nothing to compare.
            continue;
        }
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE(verr) << verr.message();
        ASSERT_EQ(m.PDU.Varbinds.size(), c.want.size());
        ASSERT_EQ(views.size(), c.want.size());
        // This overload hands the varbinds out as views only and leaves the message's own list
        // empty.
        EXPECT_TRUE(mv.PDU.Varbinds.empty());
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(m.PDU.Varbinds[i].OID, c.want[i].oid);
            EXPECT_EQ(m.PDU.Varbinds[i].Type, c.want[i].type) << c.want[i].oid;
            EXPECT_EQ(m.PDU.Varbinds[i].V, c.want[i].v) << c.want[i].oid;
            Varbind vb;
            // Converting a view must give the same name, type and value as the decode that copies.
            ASSERT_FALSE(ToVarbind(views[i], vb));
            EXPECT_EQ(vb.OID, c.want[i].oid);
            EXPECT_EQ(vb.Type, c.want[i].type);
            EXPECT_EQ(vb.V, c.want[i].v);
        }
    }
}

// Requests of encoded names are the requests of their texts; a reply's id
// is found without decoding the rest, and nothing else passes for one.
TEST(Message, RawVarbindsAndAnswerKeys) {
    Message m;
    m.PDU.RequestID = 77;
    // The names try a leading dot, the largest 32-bit component, and 2.999, whose first two arcs
    // are packed into 2 * 40 + 999 = 1079 and so need more than one byte.
    for (const char* oid : {"1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.31.1.1.1.6.4294967295", "2.999"})
        m.PDU.Varbinds.push_back({std::string(TrimDot(oid)), kNull, std::monostate{}});
    std::string raw, fromNames;
    for (const auto& vb : m.PDU.Varbinds) ASSERT_TRUE(AppendRequestVarbind(raw, vb.OID));
    std::string before = raw;
    // A refused name must leave the buffer as it was; a half-written varbind would spoil every
    // name appended after it.
    EXPECT_FALSE(AppendRequestVarbind(raw, "1.3.x"));
    EXPECT_FALSE(AppendRequestVarbind(raw, ""));
    EXPECT_EQ(raw, before);
    Message r = m;
    // With the list cleared, the raw bytes are the only source of varbinds, and the encoded
    // message must be identical byte for byte.
    r.PDU.Varbinds.clear();
    r.PDU.RawVarbinds = raw;
    EXPECT_EQ(*Encode(r), *Encode(m));

    Message back;
    std::vector<VarbindView> views;
    const std::string encoded = *Encode(m);  // the views point into it
    ASSERT_FALSE(Decode(bytes(encoded), back, nullptr, views));
    // The names go back in their encoded form, without a detour through text.
    for (const auto& v : views) AppendRequestVarbind(fromNames, v.Name);
    EXPECT_EQ(fromNames, raw);

    int32_t key = 0;
    EXPECT_TRUE(AnswerKey(bytes(*Encode(m)), key));
    EXPECT_EQ(key, 77);
    Message v3 = m;
    v3.Ver = Version::V3;
    // The message id differs from the request id of 77, so the check below shows that v3 answers
    // are matched by message id and community answers by request id.
    v3.MsgID = 0x12345678;
    std::string full = *Encode(v3);
    EXPECT_TRUE(AnswerKey(bytes(full), key));
    EXPECT_EQ(key, 0x12345678);
    // Each shorter prefix is refused, even one that already contains the whole id.
    for (size_t n = 0; n < full.size(); n++) EXPECT_FALSE(AnswerKey(bytes(full.substr(0, n)), key)) << n;
    Message v2 = m;
    // Version number 2 is none of the supported ones: v1, v2c and v3 are 0, 1 and 3 on the wire.
    v2.Ver = static_cast<Version>(2);
    EXPECT_FALSE(AnswerKey(bytes(*Encode(v2)), key));
    // A complete sequence that holds a version and nothing more, so there is no id to find.
    EXPECT_FALSE(AnswerKey(bytes(unhex("30 03 02 01 01")), key));
}

// Pollers decode every answer into the same Message: names and values of
// other lengths and kinds in the same places, fewer varbinds and more,
// must come out as a fresh decode does.
TEST(Message, DecodesIntoAReusedMessage) {
    std::string longName = "1.3.6.1.4.1.2021.10.1.6.1.4294967295.18446744073709551615.1";
    // The lists hold 4, 5, 1, 0 and 6 varbinds, so the reused message shrinks, empties and grows
    // again. The same names return at other positions with other types, which would expose text or
    // values left from the previous decode.
    std::vector<std::vector<Varbind>> answers = {
        {{"1.3.6.1.2.1.1.1.0", kOctetString, std::string(40, 'x')},
         {"0.0", kInteger, int64_t(5)},
         {"1.3.6.1.2", kCounter64, uint64_t(1) << 40},
         {longName, kObjectIdentifier, std::string("1.3.6.1.4.1.9.1.1")}},
        {{"1.3.6.1.2", kInteger, int64_t(-1)},
         {longName, kOctetString, std::string("short")},
         {"0.0", kIpAddress, std::string("192.0.2.1")},
         {"1.3.6.1.2.1.1.1.0", kNull, std::monostate{}},
         {"1.3.6.1.2.1.31.1.1.1.6.1000", kCounter64, uint64_t(7)}},
        {{"2.999.1", kOctetString, std::string()}},
        {},
        {{"1.3.6.1.2.1.31.1.1.1.6.1000", kGauge32, uint32_t(1)},
         {"1.3.6.1.2.1.31.1.1.1.6.1001", kGauge32, uint32_t(2)},
         {"1.3.6.1.2.1.1.1.0", kOctetString, std::string(20, 'y')},
         {"0.0", kEndOfMibView, std::monostate{}},
         {longName + ".2", kTimeTicks, uint32_t(3)},
         {"1.3.6.1.2.1.31.1.1.1.6.1002", kOpaque, 0.5f}},
    };
    // Names of every length from 3 to 70 characters, one way, then the
    // other with other digits.
    auto nameOf = [](size_t len, char digit) {
        // Adds ".d" while two more characters fit, then one more digit if the length is still
        // short by one: for 6 and '5' this gives "1.3.5" and then "1.3.55".
        std::string s = "1.3";
        while (s.size() + 2 <= len) s += std::string(".") + digit;
        if (s.size() < len) s += digit;
        return s;
    };
    std::vector<Varbind> up, down;
    for (size_t len = 3; len <= 70; len++) {
        up.push_back({nameOf(len, '5'), kInteger, int64_t(len)});
        // 73 - len runs from 70 down to 3, so the same slot sees very different lengths: the first
        // one goes from 3 characters to 70 and back to 3 when the lists are decoded as up, down,
        // up.
        down.push_back({nameOf(73 - len, '6'), kInteger, int64_t(len)});
    }
    answers.push_back(up);
    answers.push_back(down);
    answers.push_back(up);

    // Declared outside the loop on purpose: each decode has to overwrite what the one before it
    // left.
    Message reused;
    for (const auto& vbs : answers) {
        Message m;
        m.PDU.Type = PduType::GetResponse;
        m.PDU.Varbinds = vbs;
        auto b = Encode(m);
        ASSERT_TRUE(b) << b.error().message();
        ASSERT_FALSE(Decode(bytes(*b), reused));
        expectSamePdu(reused.PDU, m.PDU);
    }
}

// Every cut of a valid message fails cleanly.
TEST(Message, TruncatedMessagesFail) {
    UsmUser u{"alice", AuthProtocol::MD5, "auth-secret", PrivProtocol::DES, "priv-secret"};
    UserTable table("engine");
    ASSERT_FALSE(table.Add(u));
    Message m = sampleResponse();
    m.Ver = Version::V3;
    m.Flags = AuthPriv;
    m.Usm = *table.Find("alice");
    std::string full = *Encode(m);
    // Stops one byte short of the full message, so each length tried is a real cut, from empty
    // input upwards.
    for (size_t n = 0; n < full.size(); n++) {
        Message out;
        EXPECT_TRUE(DecodeRequest(bytes(full.substr(0, n)), &table, out)) << n;
    }
}

TEST(Trap, DecodesEachVersion) {
    Message v1;
    v1.Ver = Version::V1;
    v1.Community = "traps";
    v1.PDU.Type = PduType::Trap;
    v1.PDU.Enterprise = "1.3.6.1.4.1.8072.3.2.10";
    v1.PDU.AgentAddress = "192.0.2.7";
    v1.PDU.GenericTrap = 2;
    v1.PDU.SpecificTrap = 0;
    v1.PDU.Timestamp = 555;
    v1.PDU.Varbinds = {{"1.3.6.1.2.1.2.2.1.1.3", kInteger, int64_t(3)}};
    auto got = DecodeTrap(bytes(*Encode(v1)), nullptr);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Ver, Version::V1);
    EXPECT_EQ(got->Community, "traps");
    EXPECT_EQ(got->PDU.Enterprise, "1.3.6.1.4.1.8072.3.2.10");
    EXPECT_EQ(got->PDU.AgentAddress, "192.0.2.7");
    EXPECT_EQ(got->PDU.GenericTrap, 2);
    EXPECT_EQ(got->PDU.Timestamp, 555u);
    ASSERT_EQ(got->PDU.Varbinds.size(), 1u);

    Message v2 = v1;
    v2.Ver = Version::V2c;
    // Starts from a fresh PDU so that the v1 trap fields do not carry over; the community stays
    // from v1.
    v2.PDU = Pdu{};
    v2.PDU.Type = PduType::InformRequest;
    v2.PDU.RequestID = 99;
    v2.PDU.Varbinds = {{"1.3.6.1.2.1.1.3.0", kTimeTicks, uint32_t(5)},
                       {"1.3.6.1.6.3.1.1.4.1.0", kObjectIdentifier, std::string("1.3.6.1.6.3.1.1.5.1")}};
    got = DecodeTrap(bytes(*Encode(v2)), nullptr);
    ASSERT_TRUE(got);
    // The acknowledgement is a GetResponse that repeats the inform's request id, community and
    // varbinds, by which the sender can match it.
    auto ack = InformResponse(*got);
    ASSERT_TRUE(ack);
    Message ackMsg;
    ASSERT_FALSE(Decode(*ack, ackMsg));
    EXPECT_EQ(ackMsg.PDU.Type, PduType::GetResponse);
    EXPECT_EQ(ackMsg.PDU.RequestID, 99);
    EXPECT_EQ(ackMsg.Community, "traps");
    EXPECT_EQ(ackMsg.PDU.Varbinds.size(), 2u);

    // A v3 trap: the sender is authoritative, so the keys follow its engine id.
    UsmUser user{"trapper", AuthProtocol::SHA512, "auth-secret", PrivProtocol::AES256C, "priv-secret"};
    Message v3 = v2;
    v3.Ver = Version::V3;
    v3.PDU.Type = PduType::SNMPv2Trap;
    v3.Flags = AuthPriv;
    ASSERT_FALSE(LocalizeUser(user, "sender-engine", v3.Usm));
    v3.Usm.EngineID = "sender-engine";
    std::string wire = *Encode(v3);
    // Only the user with its pass phrases is passed in; the engine id to localise them for comes
    // from the message itself.
    got = DecodeTrap(bytes(wire), &user);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Usm.UserName, "trapper");
    EXPECT_EQ(got->Flags & AuthPriv, AuthPriv);
    EXPECT_EQ(got->PDU.Varbinds.size(), 2u);
    // Without a user there are no keys to check a v3 trap with, so it is refused, whereas the
    // community versions above decode with null.
    EXPECT_FALSE(DecodeTrap(bytes(wire), nullptr));
    UsmUser other = user;
    other.AuthPass = "not-the-secret";
    EXPECT_TRUE(Is(DecodeTrap(bytes(wire), &other).error(), ErrWrongDigest));

    // A well-formed message that is not a notification is refused by the trap decoder.
    Message get = v2;
    get.PDU.Type = PduType::GetRequest;
    EXPECT_FALSE(DecodeTrap(bytes(*Encode(get)), nullptr));
}

// Privacy keys can cost a full derivation; a message must authenticate
// before its source is asked for one.
TEST(Trap, PrivacyKeysAreDerivedOnlyForAuthenticMessages) {
    UsmUser user{"trapper", AuthProtocol::SHA, "auth-secret", PrivProtocol::AES256C, "priv-secret"};
    Message v3;
    v3.Ver = Version::V3;
    v3.Flags = AuthPriv;
    v3.PDU.Type = PduType::SNMPv2Trap;
    v3.PDU.Varbinds = {{"1.3.6.1.6.3.1.1.4.1.0", kObjectIdentifier, std::string("1.3.6.1.6.3.1.1.5.3")}};
    ASSERT_FALSE(LocalizeUser(user, "engine-a", v3.Usm));
    v3.Usm.EngineID = "engine-a";
    std::string good = *Encode(v3);
    std::string forged = good;
    forged[forged.size() - 1] ^= 1;  // inside the encrypted PDU, which the digest covers

    // A key source that hands out the authentication key first and counts how often the privacy
    // key is asked for, which makes the decoder's order of steps visible.
    struct Deferring : KeySource {
        UsmUser user;
        UsmParams params;
        int derived = 0;
        Result<const UsmParams*> Keys(std::string_view, std::string_view engineID) override {
            UsmUser authOnly = user;
            // Without a privacy protocol LocalizeUser has no privacy key to derive, so this step
            // stays cheap.
            authOnly.Priv = PrivProtocol::NoPriv;
            if (auto err = LocalizeUser(authOnly, engineID, params)) return err;
            // The real protocol is put back so that the decoder still knows the message's cipher
            // while the key is missing.
            params.Priv = user.Priv;
            // Points at a member, so the source has to outlive the decode that uses it.
            return &params;
        }
        Error PrivKey(std::string_view, std::string_view engineID, UsmParams& out) override {
            // Counted before the work, so a derivation that fails would show as well.
            derived++;
            UsmParams full;
            if (auto err = LocalizeUser(user, engineID, full)) return err;
            // Only the privacy key is filled in; the other parameters in out stay as they are.
            out.PrivKey = full.PrivKey;
            return Error();
        }
    } keys;
    keys.user = user;
    Message out;
    EXPECT_TRUE(Is(Decode(forged, out, &keys), ErrWrongDigest));
    // The digest failed first, so the forged message did not cost a derivation.
    EXPECT_EQ(keys.derived, 0);
    ASSERT_FALSE(Decode(good, out, &keys));
    // One call in total after both decodes: the authentic message asks for the key exactly once.
    EXPECT_EQ(keys.derived, 1);
    ASSERT_EQ(out.PDU.Varbinds.size(), 1u);
    // Reading the value back proves that the key delivered late was really used to decrypt.
    EXPECT_EQ(*out.PDU.Varbinds[0].Text(), "1.3.6.1.6.3.1.1.5.3");

    // The trap decoder defers the same way and still decrypts.
    auto got = DecodeTrap(bytes(good), &user);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got->PDU.Varbinds[0].Text(), "1.3.6.1.6.3.1.1.5.3");
    // The forged trap must still fail on its digest and not on decryption, as it did with the
    // explicit key source.
    EXPECT_TRUE(Is(DecodeTrap(bytes(forged), &user).error(), ErrWrongDigest));
}

}  // namespace
}  // namespace orvo::snmpcodec
