// SNMP codec speed: a 40-varbind Get encoded and a 40-varbind Response
// decoded, for v2c and for v3 with SHA-256 and AES-128, per message and per
// varbind; net-snmp's library decodes the same bytes for comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "snmpcodec/message.h"

#ifdef ORVO_HAVE_NETSNMP
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#endif

using namespace orvo::snmpcodec;

namespace {

// The varbind count is also the item count, so the items-per-second figure is varbinds per second.
// As a multiple of four it gives ten interfaces with four columns each.
constexpr int kVarbinds = 40;
const std::string kEngine =
    "\x80\x00\x1f\x88\x04"
    "bench-agent";
const UsmUser kUser{"bench", AuthProtocol::SHA256, "bench-auth-pass", PrivProtocol::AES, "bench-priv-pass"};

// A poll of interface counters: 64-bit octets, 32-bit packets, status gauges.
Message request(Version v) {
    Message m;
    m.Ver = v;
    m.Community = "public";
    m.PDU.RequestID = 123456;
    // The remainder picks the column and the quotient the interface: i = 5 gives the second column
    // with index 1001. The indexes run from 1000 to 1009.
    for (int i = 0; i < kVarbinds; i++) {
        const char* col = i % 4 == 0   ? "1.3.6.1.2.1.31.1.1.1.6."
                          : i % 4 == 1 ? "1.3.6.1.2.1.31.1.1.1.10."
                          : i % 4 == 2 ? "1.3.6.1.2.1.2.2.1.11."
                                       : "1.3.6.1.2.1.2.2.1.8.";
        // 0x05 is the BER NULL tag, which stands in a Get where the answer will carry a value.
        m.PDU.Varbinds.push_back({col + std::to_string(1000 + i / 4), 0x05, {}});
    }
    if (v == Version::V3) {
        m.MsgID = 777;
        m.Flags = AuthPriv | Reportable;
        (void)LocalizeUser(kUser, kEngine, m.Usm);
        // These follow the LocalizeUser call, which has already been handed m.Usm, so the values
        // set here are the ones encoded.
        m.Usm.EngineID = kEngine;
        m.Usm.EngineBoots = 3;
        m.Usm.EngineTime = 123456;
        m.ContextEngineID = kEngine;
    }
    return m;
}

// Starts from the request so that the OIDs, the request ID and the v3 fields agree with it; the
// PDU type, one flag and the values then change.
Message response(Version v) {
    Message m = request(v);
    m.PDU.Type = PduType::GetResponse;
    // Reportable asks the receiver for a Report on failure, which a response must not do.
    m.Flags &= ~Reportable;
    for (int i = 0; i < kVarbinds; i++) {
        auto& vb = m.PDU.Varbinds[i];
        switch (i % 4) {
        case 0:
        // Counter64 values beyond 32 bits: i = 0 gives 987654321012, and the largest, at i = 37,
        // is 38 times that.
        case 1: vb.Type = 0x46, vb.V = uint64_t(987654321012ULL * (i + 1)); break;
        // Counter32 values above 2^31 but within 32 bits, so BER needs a leading zero byte and
        // five content bytes for each.
        case 2: vb.Type = 0x41, vb.V = uint32_t(3000000000u + i); break;
        default: vb.Type = 0x02, vb.V = int64_t(1); break;
        }
    }
    return m;
}

// Answers each lookup with the same keys, whatever names it is asked for. They are derived once in
// the constructor, which keeps that work out of the decode timing. Keys hands out a pointer into
// this object, so the object must outlive the decoding.
struct BenchKeys : KeySource {
    UsmParams p;
    BenchKeys() { (void)LocalizeUser(kUser, kEngine, p); }
    orvo::Result<const UsmParams*> Keys(std::string_view, std::string_view) override { return &p; }
};

void encodeGet(benchmark::State& st, Version v) {
    Message m = request(v);
    // Kept outside the loop so that its storage can be reused from one iteration to the next.
    std::string buf;
    for (auto _ : st) {
        if (v == Version::V3) m.Usm.PrivParams.clear();  // a fresh salt each time, as a client does
        if (auto err = EncodeTo(m, buf)) st.SkipWithError(err.message().c_str());
        benchmark::DoNotOptimize(buf.data());
    }
    st.SetItemsProcessed(st.iterations() * kVarbinds);
    st.counters["bytes"] = double(buf.size());
}

void decodeResponse(benchmark::State& st, Version v) {
    std::string wire = *Encode(response(v));
    // A view into wire, not a copy: wire must stay alive and unchanged while the loop runs.
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    BenchKeys keys;
    // One Message takes every decode. The count check after the loop would also notice varbinds
    // piling up from one decode to the next.
    Message m;
    for (auto _ : st) {
        if (auto err = Decode(bytes, m, &keys)) st.SkipWithError(err.message().c_str());
        benchmark::DoNotOptimize(m.PDU.Varbinds.data());
    }
    if (m.PDU.Varbinds.size() != kVarbinds) st.SkipWithError("wrong varbind count");
    st.SetItemsProcessed(st.iterations() * kVarbinds);
    st.counters["bytes"] = double(wire.size());
}

// Each case has a function of its own because BENCHMARK takes the function's name as the name in
// the report and for filters.
void BM_OrvoEncodeGet_v2c(benchmark::State& st) { encodeGet(st, Version::V2c); }
void BM_OrvoEncodeGet_v3_SHA256_AES(benchmark::State& st) { encodeGet(st, Version::V3); }
void BM_OrvoDecodeResponse_v2c(benchmark::State& st) { decodeResponse(st, Version::V2c); }
void BM_OrvoDecodeResponse_v3_SHA256_AES(benchmark::State& st) { decodeResponse(st, Version::V3); }
BENCHMARK(BM_OrvoEncodeGet_v2c);
BENCHMARK(BM_OrvoEncodeGet_v3_SHA256_AES);
BENCHMARK(BM_OrvoDecodeResponse_v2c);
BENCHMARK(BM_OrvoDecodeResponse_v3_SHA256_AES);

// A client finds its user's keys again for every answer it decodes: a cache
// hit, whose key is a digest of the pass phrases.
void BM_OrvoLocalizeUserCached(benchmark::State& st) {
    // The call before the loop fills the cache, so that the timed calls measure the hit and not
    // the key derivation.
    UsmParams p;
    (void)LocalizeUser(kUser, kEngine, p);
    for (auto _ : st) {
        if (auto err = LocalizeUser(kUser, kEngine, p)) st.SkipWithError(err.message().c_str());
        benchmark::DoNotOptimize(p.AuthKey.data());
    }
}
BENCHMARK(BM_OrvoLocalizeUserCached);

#ifdef ORVO_HAVE_NETSNMP

// One net-snmp session that is never used to send: snmp_parse needs it.
void* netsnmpSession(Version v) {
    // A static initializer runs once per process, and its outcome is remembered: after a failure,
    // later calls return null without trying again.
    static bool inited = [] {
        setenv("SNMPCONFPATH", "/nonexistent", 1);
        // net-snmp creates folders in its persistent directory: give it a
        // scratch one that goes away with the program.
        auto made = orvo::MakeTempDir("orvo-bench-");
        if (!made) {
            std::fprintf(stderr, "net-snmp scratch folder: %s\n", made.error().message().c_str());
            return false;
        }
        // Static so that the captureless exit handler can reach it. The handler is registered
        // after the string is built, so it runs before the string is destroyed.
        static std::string dir = *made;
        std::atexit([] { (void)orvo::RemoveAll(dir); });
        setenv("SNMP_PERSISTENT_DIR", dir.c_str(), 1);
        setenv("MIBS", "", 1);
        // These switches, like the environment variables above, have to be in place before
        // init_snmp, which acts on them.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        snmp_disable_log();
        init_snmp("orvo-bench");
        return true;
    }();
    if (!inited) return nullptr;
    netsnmp_session s;
    snmp_sess_init(&s);
    s.peername = const_cast<char*>("udp:127.0.0.1:9");
    if (v == Version::V2c) {
        s.version = SNMP_VERSION_2c;
        s.community = reinterpret_cast<u_char*>(const_cast<char*>("public"));
        s.community_len = 6;
    } else {
        s.version = SNMP_VERSION_3;
        s.securityName = const_cast<char*>(kUser.Name.c_str());
        s.securityNameLen = kUser.Name.size();
        s.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
        s.securityAuthProto = usmHMAC192SHA256AuthProtocol;
        // The length of an OID is counted in sub-identifiers, not bytes.
        s.securityAuthProtoLen = 10;
        // Goes in as the size of the key buffer and comes back from generate_Ku as the length of
        // the key, so it must be set before the call.
        s.securityAuthKeyLen = USM_AUTH_KU_LEN;
        generate_Ku(s.securityAuthProto, s.securityAuthProtoLen, (const u_char*)kUser.AuthPass.data(),
                    kUser.AuthPass.size(), s.securityAuthKey, &s.securityAuthKeyLen);
        s.securityPrivProto = usmAESPrivProtocol;
        s.securityPrivProtoLen = USM_PRIV_PROTO_AES_LEN;
        s.securityPrivKeyLen = USM_PRIV_KU_LEN;
        // USM derives the privacy key with the hash of the authentication protocol, hence
        // securityAuthProto here too.
        generate_Ku(s.securityAuthProto, s.securityAuthProtoLen, (const u_char*)kUser.PrivPass.data(),
                    kUser.PrivPass.size(), s.securityPrivKey, &s.securityPrivKeyLen);
        s.securityEngineID = reinterpret_cast<u_char*>(const_cast<char*>(kEngine.data()));
        s.securityEngineIDLen = kEngine.size();
    }
    // The library copies the session it is given, so s may live on the stack. Null comes back on
    // failure, which netsnmpDecode checks.
    return snmp_sess_open(&s);
}

void netsnmpDecode(benchmark::State& st, Version v) {
    void* sessp = netsnmpSession(v);
    if (!sessp) {
        st.SkipWithError("net-snmp session did not open");
        return;
    }
    netsnmp_session* ss = snmp_sess_session(sessp);
    std::string wire = *Encode(response(v));
    std::string copy;
    // The copy of the message and the creation and freeing of the PDU fall inside the timed loop,
    // along with the parse.
    for (auto _ : st) {
        copy = wire;  // net-snmp may decrypt in place
        netsnmp_pdu* pdu = snmp_pdu_create(0);
        int rc = snmp_parse(static_cast<struct session_list*>(sessp), ss, pdu, reinterpret_cast<u_char*>(copy.data()),
                            copy.size());
        if (rc != 0) {
            st.SkipWithError(("snmp_parse failed: " + std::to_string(rc)).c_str());
            snmp_free_pdu(pdu);
            break;
        }
        benchmark::DoNotOptimize(pdu->variables);
        snmp_free_pdu(pdu);
    }
    st.SetItemsProcessed(st.iterations() * kVarbinds);
}

void BM_NetSnmpDecodeResponse_v2c(benchmark::State& st) { netsnmpDecode(st, Version::V2c); }
void BM_NetSnmpDecodeResponse_v3_SHA256_AES(benchmark::State& st) { netsnmpDecode(st, Version::V3); }
BENCHMARK(BM_NetSnmpDecodeResponse_v2c);
BENCHMARK(BM_NetSnmpDecodeResponse_v3_SHA256_AES);

#endif

}  // namespace

BENCHMARK_MAIN();
