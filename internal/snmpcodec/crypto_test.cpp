#include "snmpcodec/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "base/thread.h"
#include "snmpcodec/message.h"

namespace orvo::snmpcodec {
namespace {

std::string randomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// OpenSSL's own CFB, from the default library context, as the reference.
std::string referenceCfb(const char* cipher, bool enc, std::string_view key, const uint8_t iv[16],
                         std::string_view in) {
    std::string out(in.size() + 16, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex2(c, EVP_get_cipherbyname(cipher), reinterpret_cast<const unsigned char*>(key.data()),
                                 iv, enc ? 1 : 0, nullptr) == 1 &&
              EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                               reinterpret_cast<const unsigned char*>(in.data()), int(in.size())) == 1 &&
              EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(c);
    EXPECT_TRUE(ok) << cipher;
    out.resize(size_t(n1 + n2));
    return out;
}

TEST(Crypto, AesMatchesOpenSslCfbAtEveryLength) {
    struct Case {
        PrivProtocol p;
        const char* ref;
    } cases[] = {
        {PrivProtocol::AES, "AES-128-CFB"},     {PrivProtocol::AES192, "AES-192-CFB"},
        {PrivProtocol::AES192C, "AES-192-CFB"}, {PrivProtocol::AES256, "AES-256-CFB"},
        {PrivProtocol::AES256C, "AES-256-CFB"},
    };
    std::mt19937 rng(20240611);
    // Reused like the decoder's buffer, so a longer earlier result must not
    // leak into a shorter one.
    std::string got;
    for (const auto& c : cases) {
        for (size_t len = 0; len <= 200; len++) {
            SCOPED_TRACE(std::string(PrivProtocolName(c.p)) + " length " + std::to_string(len));
            std::string key = randomBytes(rng, crypto::PrivKeyLen(c.p));
            std::string salt = randomBytes(rng, 8);
            uint32_t boots = rng(), time = rng();
            uint8_t iv[16] = {uint8_t(boots >> 24), uint8_t(boots >> 16), uint8_t(boots >> 8), uint8_t(boots),
                              uint8_t(time >> 24),  uint8_t(time >> 16),  uint8_t(time >> 8),  uint8_t(time)};
            std::memcpy(iv + 8, salt.data(), 8);
            std::string plain = randomBytes(rng, len);

            std::string cipher = referenceCfb(c.ref, true, key, iv, plain);
            ASSERT_FALSE(crypto::Decrypt(c.p, key, boots, time, salt, cipher, got));
            ASSERT_EQ(got, plain);
            ASSERT_EQ(got, referenceCfb(c.ref, false, key, iv, cipher));

            ASSERT_FALSE(crypto::Encrypt(c.p, key, boots, time, salt, plain, got));
            ASSERT_EQ(got, cipher);
        }
    }
}

TEST(Crypto, DecryptRefusesBadParameters) {
    std::string key(32, 'k'), out;
    struct Case {
        const char* name;
        PrivProtocol p;
        size_t keyLen, saltLen, dataLen;
    } cases[] = {
        {"short AES salt", PrivProtocol::AES, 16, 7, 32},
        {"short AES-256 key", PrivProtocol::AES256, 24, 8, 32},
        {"short DES salt", PrivProtocol::DES, 16, 0, 16},
        {"DES data off the block size", PrivProtocol::DES, 16, 8, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(crypto::Decrypt(c.p, std::string_view(key).substr(0, c.keyLen), 1, 2, std::string(c.saltLen, 's'),
                                    std::string(c.dataLen, 'd'), out));
    }
}

const AuthProtocol kAuths[] = {AuthProtocol::MD5,    AuthProtocol::SHA,    AuthProtocol::SHA224,
                               AuthProtocol::SHA256, AuthProtocol::SHA384, AuthProtocol::SHA512};

// OpenSSL's HMAC, truncated as the USM carries it.
std::string referenceHmac(AuthProtocol p, std::string_view key, std::string_view data) {
    static const char* names[] = {"", "MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};
    uint8_t mac[EVP_MAX_MD_SIZE];
    size_t n = 0;
    EXPECT_TRUE(EVP_Q_mac(nullptr, "HMAC", nullptr, names[int(p)], nullptr, key.data(), key.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac, &n));
    return std::string(reinterpret_cast<char*>(mac), AuthParamLen(p));
}

std::string hmac(const crypto::HmacKey* keyed, AuthProtocol p, std::string_view key, std::string_view data, size_t cut1,
                 size_t cut2) {
    uint8_t mac[64];
    EXPECT_TRUE(
        crypto::Hmac(keyed, p, key, data.substr(0, cut1), data.substr(cut1, cut2 - cut1), data.substr(cut2), mac));
    return std::string(reinterpret_cast<char*>(mac), AuthParamLen(p));
}

TEST(Crypto, KeyedHmacEqualsAFreshOne) {
    std::mt19937 rng(7);
    for (AuthProtocol p : kAuths) {
        SCOPED_TRACE(AuthProtocolName(p));
        std::string key = randomBytes(rng, crypto::DigestLen(p));
        auto keyed = crypto::NewHmacKey(p, key);
        ASSERT_TRUE(keyed);
        // Lengths around the 64- and 128-byte digest blocks.
        for (size_t len : {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1000}) {
            SCOPED_TRACE(len);
            std::string data = randomBytes(rng, len);
            size_t cut1 = len ? rng() % (len + 1) : 0, cut2 = cut1 + (len - cut1 ? rng() % (len - cut1 + 1) : 0);
            std::string want = referenceHmac(p, key, data);
            EXPECT_EQ(hmac(keyed.get(), p, key, data, cut1, cut2), want);
            EXPECT_EQ(hmac(nullptr, p, key, data, cut1, cut2), want);
            // The same state serves message after message.
            EXPECT_EQ(hmac(keyed.get(), p, key, data, 0, len), want);
        }
    }
}

TEST(Crypto, KeyedHmacForAnotherKeyIsNotUsed) {
    std::string a(32, 'a'), b(32, 'b');
    auto keyed = crypto::NewHmacKey(AuthProtocol::SHA256, a);
    ASSERT_TRUE(keyed);
    EXPECT_TRUE(keyed->For(AuthProtocol::SHA256, a));
    EXPECT_FALSE(keyed->For(AuthProtocol::SHA256, b));
    EXPECT_FALSE(keyed->For(AuthProtocol::SHA256, a.substr(0, 31)));
    EXPECT_FALSE(keyed->For(AuthProtocol::SHA512, a));
    EXPECT_EQ(hmac(keyed.get(), AuthProtocol::SHA256, b, "message", 3, 5),
              referenceHmac(AuthProtocol::SHA256, b, "message"));
    EXPECT_EQ(hmac(keyed.get(), AuthProtocol::SHA512, a, "message", 3, 5),
              referenceHmac(AuthProtocol::SHA512, a, "message"));
    EXPECT_FALSE(crypto::NewHmacKey(AuthProtocol::NoAuth, a));
}

TEST(Crypto, OneKeyedHmacSharedByManyThreads) {
    std::string key(48, 'k');
    auto keyed = crypto::NewHmacKey(AuthProtocol::SHA384, key);
    ASSERT_TRUE(keyed);
    std::mt19937 rng(3);
    std::vector<std::string> msgs, want;
    for (int i = 0; i < 16; i++) {
        msgs.push_back(randomBytes(rng, 100 + 37 * i));
        want.push_back(referenceHmac(AuthProtocol::SHA384, key, msgs.back()));
    }
    std::atomic<int> wrong{0};
    std::vector<Thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back("hmac", [&, t] {
            for (int i = 0; i < 500; i++) {
                size_t m = size_t(i + t) % msgs.size();
                uint8_t mac[64];
                if (!crypto::Hmac(keyed.get(), AuthProtocol::SHA384, key, msgs[m], {}, {}, mac) ||
                    std::string(reinterpret_cast<char*>(mac), 32) != want[m])
                    wrong++;
            }
        });
    }
    for (auto& t : threads) t.Join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Crypto, LocalizedUsersCarryTheirKeyedState) {
    UsmUser u{"u", AuthProtocol::SHA256, "authpass1", PrivProtocol::AES, "privpass1"};
    UsmParams p;
    ASSERT_FALSE(LocalizeUser(u, "engine-1", p));
    ASSERT_TRUE(p.AuthState);
    EXPECT_TRUE(p.AuthState->For(p.Auth, p.AuthKey));

    // Another engine, another key, another state; no authentication, none.
    UsmParams q;
    ASSERT_FALSE(LocalizeUser(u, "engine-2", q));
    EXPECT_TRUE(q.AuthState->For(q.Auth, q.AuthKey));
    EXPECT_FALSE(q.AuthState->For(p.Auth, p.AuthKey));
    ASSERT_FALSE(LocalizeUser(UsmUser{"u", AuthProtocol::NoAuth, "", PrivProtocol::NoPriv, ""}, "engine-1", q));
    EXPECT_FALSE(q.AuthState);

    // A user replaced in an agent's table brings its own state.
    UserTable table("engine-1");
    ASSERT_FALSE(table.Add(u));
    u.AuthPass = "authpass2";
    ASSERT_FALSE(table.Add(u));
    const UsmParams* f = table.Find("u");
    ASSERT_TRUE(f && f->AuthState);
    EXPECT_TRUE(f->AuthState->For(f->Auth, f->AuthKey));
    EXPECT_NE(f->AuthKey, p.AuthKey);
}

// Keys set by hand beside a state made for other keys: messages are still
// protected with the keys they name.
TEST(Crypto, MessagesUseTheKeyNotAStaleState) {
    UsmUser u{"u", AuthProtocol::SHA, "authpass1", PrivProtocol::AES, "privpass1"};
    Message m;
    m.Ver = Version::V3;
    m.Flags = AuthPriv;
    m.PDU.Type = PduType::GetResponse;
    m.PDU.Varbinds = {{"1.3.6.1.2.1.1.5.0", kOctetString, std::string("box")}};
    ASSERT_FALSE(LocalizeUser(u, "engine-1", m.Usm));
    m.Usm.EngineID = "engine-1";
    UsmParams other;
    ASSERT_FALSE(
        LocalizeUser(UsmUser{"u", AuthProtocol::SHA, "authpass2", PrivProtocol::AES, "privpass1"}, "engine-1", other));
    m.Usm.AuthState = other.AuthState;
    auto wire = Encode(m);
    ASSERT_TRUE(wire) << wire.error().message();

    struct FixedKeys : KeySource {
        UsmParams p;
        Result<const UsmParams*> Keys(std::string_view, std::string_view) override { return &p; }
    } keys;
    keys.p = m.Usm;
    keys.p.AuthState.reset();
    Message back;
    ASSERT_FALSE(Decode(*wire, back, &keys));
    ASSERT_EQ(back.PDU.Varbinds.size(), 1u);
    EXPECT_EQ(std::get<std::string>(back.PDU.Varbinds[0].V), "box");

    // And the other way: the stale state does not verify a message that
    // only the key in use could have made.
    keys.p.AuthState = other.AuthState;
    EXPECT_FALSE(Decode(*wire, back, &keys));
    keys.p.AuthKey = other.AuthKey;
    EXPECT_TRUE(Is(Decode(*wire, back, &keys), ErrWrongDigest));
}

}  // namespace
}  // namespace orvo::snmpcodec
