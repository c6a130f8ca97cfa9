/*
 * Checks how SNMP traps are classified, verified against a device's stored credential and turned
 * into early polls and discoveries. Small builders make messages and credentials whose defaults
 * match each other, so a case changes just the part it is about. The Classify and Decode tests
 * call those functions directly. The TrapsTest fixture adds a SQLite inventory, a fake clock, a
 * metrics registry and callbacks that record which devices were polled or discovered. Its tests
 * either pass datagrams to Handle on their own thread, after Reload, and look at the results at
 * once, or start Run on a second thread and wait for the counters to move.
 */
#include "traps/traps.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/tempdir_test.h"
#include "base/thread.h"
#include "secrets/secrets.h"
#include "snmptest/require_test.h"
#include "store/sql_store.h"
#include "traps/decode.h"

namespace orvo::traps {
namespace {

using snmpcodec::AuthProtocol;
using snmpcodec::Message;
using snmpcodec::PduType;
using snmpcodec::PrivProtocol;
using snmpcodec::UsmUser;
using snmpcodec::Version;
using snmpcodec::Encode;
using store::SNMPCredential;

// The standard snmpTrapOID.0 object: in a v2c or v3 notification, the value of the varbind with
// this name tells which trap it is.
constexpr const char* kTrapOID = "1.3.6.1.6.3.1.1.4.1.0";

// A view, not a copy, so the string must outlive it. A temporary, as in bytes(*Encode(m)), lives
// until the end of the full expression, which is enough for a call to decode or Handle but not for
// keeping the span in a variable.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The default community is the one v2Cred() stores, so a trap and a credential built without
// arguments match.
Message v2Trap(const std::string& trapOID, const std::string& community = "trap-secret") {
    Message m;
    m.Ver = Version::V2c;
    m.Community = community;
    m.PDU.Type = PduType::SNMPv2Trap;
    m.PDU.RequestID = 7;
    // The order counts: uptime first and the trap OID second, as SNMPv2 notifications have it. The
    // classification test also replaces Varbinds[1] and expects to hit the trap OID.
    m.PDU.Varbinds = {{"1.3.6.1.2.1.1.3.0", snmpcodec::kTimeTicks, uint32_t(100)},
                      {kTrapOID, snmpcodec::kObjectIdentifier, trapOID}};
    return m;
}

// A v1 trap has no trap OID varbind; its kind is the generic number, where 0 is coldStart, 1
// warmStart, 2 linkDown, 3 linkUp, 4 authenticationFailure, 5 egpNeighborLoss and 6
// enterpriseSpecific.
Message v1Trap(int generic, const std::string& community = "trap-secret") {
    Message m;
    m.Ver = Version::V1;
    m.Community = community;
    m.PDU.Type = PduType::Trap;
    m.PDU.Enterprise = "1.3.6.1.4.1.8072.3.2.10";
    m.PDU.AgentAddress = "192.0.2.7";
    m.PDU.GenericTrap = generic;
    return m;
}

// A v3 trap of user u at level flags, from the sender's own engine.
std::string v3Wire(const UsmUser& u, uint8_t flags, const std::string& trapOID = "1.3.6.1.6.3.1.1.5.4") {
    Message m = v2Trap(trapOID);
    m.Ver = Version::V3;
    m.Community.clear();
    m.Flags = flags;
    // Derives the user's keys for this engine ID from the passphrases. An Error converts to true
    // on failure, hence EXPECT_FALSE around calls that should succeed, here and throughout.
    EXPECT_FALSE(snmpcodec::LocalizeUser(u, "sender-engine", m.Usm));
    // Must be the string the keys were localized with. The receiver derives its own keys from the
    // engine ID in the message, so a different one would make the digest fail even with the right
    // passphrases.
    m.Usm.EngineID = "sender-engine";
    m.ContextEngineID = "sender-engine";
    return *snmpcodec::Encode(m);
}

SNMPCredential v2Cred(const std::string& community = "trap-secret") {
    SNMPCredential c;
    c.Name = "v2";
    c.Version = "v2c";
    c.Community = community;
    return c;
}

// The stored counterpart of kUser: same user name and passphrases. An empty priv leaves both
// privacy fields unset, which gives an authNoPriv credential.
SNMPCredential v3Cred(const std::string& priv = "AES") {
    SNMPCredential c;
    c.Name = "v3";
    c.Version = "v3";
    c.V3User = "trapper";
    c.V3AuthProto = "SHA-256";
    c.V3AuthPass = "trap-auth-pass";
    if (!priv.empty()) {
        c.V3PrivProto = priv;
        c.V3PrivPass = "trap-priv-pass";
    }
    return c;
}

// The sender's side of v3Cred("AES"). Tests copy it and change one field, so a refusal can be put
// down to that field.
const UsmUser kUser{"trapper", AuthProtocol::SHA256, "trap-auth-pass", PrivProtocol::AES, "trap-priv-pass"};

TEST(Classify, ByGenericTrapOrTheFirstStandardTrapOID) {
    struct Case {
        const char* name;
        Message m;
        Kind want;
    };
    // Three trap OIDs in one message: an enterprise one, then warmStart (ending in 5.2), then
    // linkDown (ending in 5.3). The expected WarmStart shows that the search passes over the
    // enterprise OID and stops at the first standard one, rather than taking the first or the last
    // varbind.
    Message twoOIDs = v2Trap("1.3.6.1.4.1.9.9.41.2.0.1");
    twoOIDs.PDU.Varbinds.push_back({kTrapOID, snmpcodec::kObjectIdentifier, std::string("1.3.6.1.6.3.1.1.5.2")});
    twoOIDs.PDU.Varbinds.push_back({kTrapOID, snmpcodec::kObjectIdentifier, std::string("1.3.6.1.6.3.1.1.5.3")});
    // The varbind has the right name but an integer value, so classification has to check the
    // value's type before reading it as an OID.
    Message notOID = v2Trap("");
    notOID.PDU.Varbinds[1] = {kTrapOID, snmpcodec::kInteger, int64_t(1)};
    // Only the value has the leading dot; the varbind's name keeps the plain form.
    Message dotted = v2Trap(".1.3.6.1.6.3.1.1.5.1");
    dotted.PDU.Varbinds[1].OID = "1.3.6.1.6.3.1.1.4.1.0";
    Case cases[] = {
        {"v1 coldStart", v1Trap(0), Kind::ColdStart},
        {"v1 warmStart", v1Trap(1), Kind::WarmStart},
        {"v1 linkDown", v1Trap(2), Kind::LinkDown},
        {"v1 linkUp", v1Trap(3), Kind::LinkUp},
        {"v1 authenticationFailure", v1Trap(4), Kind::AuthenticationFailure},
        {"v1 egpNeighborLoss", v1Trap(5), Kind::Other},
        {"v1 enterpriseSpecific", v1Trap(6), Kind::Other},
        {"v2 coldStart with a leading dot", dotted, Kind::ColdStart},
        {"v2 linkUp", v2Trap("1.3.6.1.6.3.1.1.5.4"), Kind::LinkUp},
        {"v2 enterprise trap", v2Trap("1.3.6.1.4.1.9.9.41.2.0.1"), Kind::Other},
        {"v2 first standard one decides", twoOIDs, Kind::WarmStart},
        {"v2 trap OID that is no OID", notOID, Kind::Other},
        {"v2 prefix of a standard OID", v2Trap("1.3.6.1.6.3.1.1.5"), Kind::Other},
    };
    // Kind::Other is also the result for generic numbers 5 and 6, and for an OID that is merely
    // the parent of the standard ones, so a prefix match would fail here.
    for (const auto& c : cases) EXPECT_EQ(classify(c.m), c.want) << c.name;
}

TEST(Decode, CommunitiesMatchByteForByte) {
    auto v2c = v2Cred();
    std::string good = *Encode(v2Trap("1.3.6.1.6.3.1.1.5.3"));
    // The accepted cases come first: they show that the refusals below come from the change in
    // each row and not from the builders. One v2c credential admits v1 traps as well.
    EXPECT_TRUE(decode(bytes(good), &v2c));
    EXPECT_TRUE(decode(bytes(*Encode(v1Trap(2))), &v2c));

    // The longer community is "trap-secret" (11 characters) plus a NUL byte, passed with an
    // explicit length of 12 so that the NUL is kept. A comparison that stops at the first NUL
    // would wrongly find it equal.
    struct Case {
        const char* name;
        std::string wire;
        std::optional<SNMPCredential> cred;
        const char* err;  // nullptr: any error
    } cases[] = {
        {"another community", *Encode(v2Trap("1.3.6.1.6.3.1.1.5.3", "trap-secreT")), v2c,
         "trap community does not match the device's credential"},
        {"a longer community", *Encode(v2Trap("1.3.6.1.6.3.1.1.5.3", std::string("trap-secret\0", 12))), v2c,
         "trap community does not match the device's credential"},
        {"no credential", good, std::nullopt, "trap community does not match the device's credential"},
        {"credential without community", good, v2Cred(""), "trap community does not match the device's credential"},
        {"v3 credential, v2c trap", good, v3Cred(), "trap community does not match the device's credential"},
        {"v3 trap, v2c credential", v3Wire(kUser, snmpcodec::AuthPriv), v2c,
         "v3 trap but the device has no v3 credential"},
        {"v3 trap, no credential", v3Wire(kUser, snmpcodec::AuthPriv), std::nullopt,
         "v3 trap but the device has no v3 credential"},
        {"not a trap",
         [] {
             Message g = v2Trap("1.3.6.1.6.3.1.1.5.3");
             // The community is right and the message well formed; only the PDU type differs, so
             // the refusal has to come from the check for a trap.
             g.PDU.Type = PduType::GetRequest;
             return *Encode(g);
         }(),
         v2c, nullptr},
        {"garbage", std::string("\x30\x03\x02\x01", 4), v2c, nullptr},
        {"empty", "", v2c, nullptr},
    };
    for (const auto& c : cases) {
        // An empty optional becomes a null pointer, which is how decode is told that the device
        // has no credential.
        auto r = decode(bytes(c.wire), c.cred ? &*c.cred : nullptr);
        // Has to be an ASSERT: r holds an error only when decoding failed, and the next lines read
        // it.
        ASSERT_FALSE(r) << c.name;
        if (c.err) {
            EXPECT_EQ(r.error().message(), c.err) << c.name;
        }
    }
}

TEST(Decode, V3TrapsNeedTheUserItsKeysAndAtLeastItsProtection) {
    auto authPriv = v3Cred("AES");
    auto authNoPriv = v3Cred("");
    // Only the passphrase is cleared and the authentication protocol stays set. The plain trap
    // accepted below shows that such a credential asks for no authentication.
    SNMPCredential noAuth = v3Cred("");
    noAuth.V3AuthPass.clear();
    // Keeps the privacy passphrase but selects no privacy protocol, so it can send at authNoPriv.
    UsmUser authOnly = kUser;
    authOnly.Priv = PrivProtocol::NoPriv;
    UsmUser plain{"trapper"};

    // One accepted trap for each security level, sent at exactly the level its credential asks
    // for.
    EXPECT_TRUE(decode(bytes(v3Wire(kUser, snmpcodec::AuthPriv)), &authPriv));
    EXPECT_TRUE(decode(bytes(v3Wire(authOnly, snmpcodec::AuthNoPriv)), &authNoPriv));
    EXPECT_TRUE(decode(bytes(v3Wire(plain, snmpcodec::NoAuthNoPriv)), &noAuth));

    // This user signs with the right passphrases under another name, so matching secrets alone
    // must not be enough.
    UsmUser otherName = kUser;
    otherName.Name = "intruder";
    UsmUser otherAuth = kUser;
    otherAuth.AuthPass = "guessed-auth-pass";
    UsmUser otherPriv = kUser;
    otherPriv.PrivPass = "guessed-priv-pass";
    UsmUser plainIntruder{"intruder"};
    // The name of the protocol is wrong in the stored credential, not in the trap. The error must
    // name it rather than look like a failed verification.
    auto badProto = v3Cred("ROT13");
    struct Case {
        const char* name;
        std::string wire;
        SNMPCredential cred;
        // As in the community test, nullptr means that the refusal counts but its wording is not
        // checked.
        const char* err;
    } cases[] = {
        {"weaker: authNoPriv for authPriv", v3Wire(authOnly, snmpcodec::AuthNoPriv), authPriv,
         "v3 trap with weaker protection than the credential"},
        {"weaker: noAuthNoPriv for authNoPriv", v3Wire(UsmUser{"trapper"}, snmpcodec::NoAuthNoPriv), authNoPriv,
         "v3 trap with weaker protection than the credential"},
        {"unauthenticated other user", v3Wire(plainIntruder, snmpcodec::NoAuthNoPriv), noAuth,
         "v3 trap user \"intruder\" does not match the device's credential"},
        {"authenticated other user", v3Wire(otherName, snmpcodec::AuthPriv), authPriv, nullptr},
        {"wrong authentication key", v3Wire(otherAuth, snmpcodec::AuthPriv), authPriv, nullptr},
        {"wrong privacy key", v3Wire(otherPriv, snmpcodec::AuthPriv), authPriv, nullptr},
        // Without the privacy key nothing can be read, so even more
        // protection than the credential's fails.
        {"privacy the credential lacks", v3Wire(kUser, snmpcodec::AuthPriv), authNoPriv, nullptr},
        {"unknown protocol in the credential", v3Wire(kUser, snmpcodec::AuthPriv), badProto,
         "snmp: unknown privacy protocol \"ROT13\""},
    };
    for (const auto& c : cases) {
        auto r = decode(bytes(c.wire), &c.cred);
        ASSERT_FALSE(r) << c.name;
        if (c.err) {
            EXPECT_EQ(r.error().message(), c.err) << c.name;
        }
    }
}

// The digest covers the whole message: a datagram altered in any bit, or
// cut short anywhere, is refused, and the codec reads nothing out of bounds
// on the way.
TEST(Decode, AnAlteredOrTruncatedV3TrapIsRefused) {
    auto cred = v3Cred("AES");
    const std::string wire = v3Wire(kUser, snmpcodec::AuthPriv);
    // Without this check a decoder that refused everything would pass the loops below.
    ASSERT_TRUE(decode(bytes(wire), &cred));
    // Exhaustive: for each byte, eight copies with one bit flipped, then the message cut to its
    // first i bytes. The cuts run from 0, an empty datagram, to one byte short of the whole, as i
    // stays below the size.
    for (size_t i = 0; i < wire.size(); i++) {
        for (int bit = 0; bit < 8; bit++) {
            std::string bad = wire;
            bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
            EXPECT_FALSE(decode(bytes(bad), &cred)) << "byte " << i << " bit " << bit;
        }
        EXPECT_FALSE(decode(bytes(wire.substr(0, i)), &cred)) << "cut at " << i;
    }
}

// An inventory on SQLite in a folder of the test's own.
class TrapsTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test's body, so tests can use store_ without
    // checking it. Migrate has to run before any row is written.
    void SetUp() override {
        secrets::Key k{};
        for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<unsigned char>(i + 1);
        keyring_ = std::make_shared<secrets::Keyring>(std::vector<std::pair<int, secrets::Key>>{{1, k}});
        auto st = store::Open(ctx_, "sqlite", dir_ / "inventory.db", keyring_, clk_);
        ASSERT_TRUE(st) << st.error().message();
        store_ = *st;
        ASSERT_FALSE(store_->Migrate(ctx_));
    }

    // Takes the credential by value because CreateCredential writes the new ID into its argument,
    // and that ID is what a device refers to.
    int64_t credential(SNMPCredential c) {
        Error err = store_->CreateCredential(ctx_, c);
        EXPECT_FALSE(err) << err.message();
        return c.ID;
    }

    // Stores a device and returns its ID. The management address is stored exactly as given,
    // spaces included, so a test can check how the index reads it. No listener is told: the test
    // has to call Reload, ReloadDevice or Refresh, or start Run, before the device's traps are
    // known.
    int64_t device(const std::string& name, const std::string& mgmt, std::optional<int64_t> cred,
                   std::vector<std::string> addrs = {}, bool enabled = true, bool retired = false) {
        store::Device d;
        d.Name = name;
        d.Kind = "network";
        d.MgmtIP = mgmt;
        d.SNMPCredentialID = cred;
        d.Enabled = enabled;
        d.PollState = "ok";
        EXPECT_FALSE(store_->CreateDevice(ctx_, d));
        if (retired) {
            // Retirement has no store operation of its own yet.
            auto& sql = dynamic_cast<store::SQLStore&>(*store_);
            auto r = sql.root().Exec(ctx_, "UPDATE devices SET retired_at = ? WHERE id = ?", {clk_->Now().UTC(), d.ID});
            EXPECT_TRUE(r) << r.error().message();
        }
        if (!addrs.empty()) {
            // Setting the addresses makes the preferred one the management
            // address: put the given one back.
            EXPECT_FALSE(store_->SetAddresses(ctx_, d.ID, addrs));
            // Reads the row again instead of reusing d, which dates from before SetAddresses;
            // writing d back would save stale fields.
            auto back = store_->GetDeviceByID(ctx_, d.ID);
            EXPECT_TRUE(back);
            back->MgmtIP = mgmt;
            Error err = store_->UpdateDevice(ctx_, *back);
            EXPECT_FALSE(err) << err.message();
        }
        return d.ID;
    }

    std::string slug(int64_t id) {
        auto d = store_->GetDeviceByID(ctx_, id);
        EXPECT_TRUE(d);
        return d ? d->Slug : "";
    }

    // The callbacks capture this, so a listener made from these options must not outlive the
    // fixture. PollNow returns true each time, so a refused poll is not covered here. Port 0 lets
    // the system pick a free port; a test that needs the number reads LocalAddr() once Started()
    // is set.
    Options options() {
        Options o;
        o.Store = store_;
        o.Addr = "127.0.0.1:0";
        o.Clock = clk_;
        o.Registry = reg_;
        o.Logger = Logger(logs_);
        o.PollNow = [this](int64_t id) {
            // With Run active the callbacks are called on the receiver's thread while the test
            // reads the lists, so both sides take mu_.
            MutexLock l(&mu_);
            polls_.push_back(id);
            return true;
        };
        o.Discover = [this](int64_t id) {
            MutexLock l(&mu_);
            discoveries_.push_back(id);
        };
        return o;
    }

    // Counters add up for the whole test, across all listeners that share reg_. A test with
    // several steps therefore compares with the value from before the step.
    double received(const char* kind) { return reg_->Counter(selfmon::kTrapsReceivedTotal, {"type", kind}).Value(); }
    double dropped(const char* reason) {
        return reg_->Counter(selfmon::kTrapsDroppedTotal, {"reason", reason}).Value();
    }
    double limited() { return reg_->Counter(selfmon::kTrapsRateLimitedTotal).Value(); }
    // Returns a copy made under the lock, so callers can go on to compare or index it without
    // holding mu_.
    std::vector<int64_t> polls() {
        MutexLock l(&mu_);
        return polls_;
    }
    std::vector<int64_t> discoveries() {
        MutexLock l(&mu_);
        return discoveries_;
    }

    // The argument must be a literal IP address, as the parse result is used unchecked. The port
    // is arbitrary.
    static AddrPort from(const char* ip) { return AddrPort{*Addr::Parse(ip), 40000}; }

    // Members are destroyed in reverse order, so store_ is let go before dir_, which holds its
    // database file.
    Context ctx_ = Context::Background();
    testing::TempDir dir_{"orvo-traps-"};
    std::shared_ptr<const secrets::Keyring> keyring_;
    // Shared by the store and the listeners. Tests step it with Advance, so the rate limits can be
    // hit to the second without waiting.
    std::shared_ptr<clock::FakeClock> clk_ = clock::FakeClock::New();
    std::shared_ptr<selfmon::Registry> reg_ = selfmon::New();
    std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
    std::shared_ptr<store::Store> store_;
    Mutex mu_;
    std::vector<int64_t> polls_ GUARDED_BY(mu_), discoveries_ GUARDED_BY(mu_);
};

// The clock runs from t=0 to t=50 s in steps of 10, with an interval of 30 s. Polls are permitted
// at 0 and 30, discoveries at 20 and 50. The limited counter goes up at 10, 20, 40 and 50, each
// time a poll is refused, but not at 30, where the poll goes ahead and only the discovery is held
// back.
TEST_F(TrapsTest, EarlyPollsAndDiscoveriesAreRateLimitedPerDeviceAndKind) {
    int64_t id = device("core-1", "192.0.2.10", credential(v2Cred()));
    auto l = New(options());
    ASSERT_FALSE(l->Reload(ctx_));
    auto src = from("192.0.2.10");
    // Handle does its work on the calling thread, so counters and callbacks can be checked
    // straight after each send.
    auto send = [&](const Message& m) { l->Handle(bytes(*Encode(m)), src); };

    send(v1Trap(2));  // linkDown
    EXPECT_EQ(polls(), std::vector<int64_t>{id});
    EXPECT_EQ(received("linkDown"), 1);

    clk_->Advance(10s);
    send(v2Trap("1.3.6.1.6.3.1.1.5.4"));  // linkUp 10 s later: counted, not polled
    EXPECT_EQ(received("linkUp"), 1);
    EXPECT_EQ(limited(), 1);
    EXPECT_EQ(polls().size(), 1u);

    clk_->Advance(10s);
    // A coldStart asks for a poll and a discovery. At 20 s the poll is refused and counted as
    // limited, while the first discovery goes through.
    send(v2Trap("1.3.6.1.6.3.1.1.5.1"));  // coldStart: discovery has a clock of its own
    EXPECT_EQ(received("coldStart"), 1);
    EXPECT_EQ(limited(), 2);
    EXPECT_EQ(polls().size(), 1u);
    EXPECT_EQ(discoveries(), std::vector<int64_t>{id});

    send(v2Trap("1.3.6.1.4.1.9.9.41.2.0.1"));  // other: nothing asked, nothing limited
    EXPECT_EQ(received("other"), 1);
    EXPECT_EQ(limited(), 2);

    clk_->Advance(10s);  // 30 s after the permitted poll
    send(v2Trap("1.3.6.1.6.3.1.1.5.1"));
    EXPECT_EQ(polls(), (std::vector<int64_t>{id, id}));
    EXPECT_EQ(discoveries().size(), 1u);  // 20 s after the last discovery
    EXPECT_EQ(limited(), 2);
    clk_->Advance(10s);  // 20 s after the permitted discovery
    send(v1Trap(0));
    EXPECT_EQ(discoveries().size(), 1u);
    EXPECT_EQ(limited(), 3);
    clk_->Advance(10s);  // exactly the interval: permitted again
    // The discovery goes through 30 s after the one at 20 s, so the limit includes its end point.
    // The poll, last permitted at 30 s, is refused again, hence 4.
    send(v1Trap(0));
    EXPECT_EQ(discoveries().size(), 2u);
    EXPECT_EQ(limited(), 4);
    EXPECT_EQ(polls().size(), 2u);
}

TEST_F(TrapsTest, SendersAreKnownDevicesByAnyOfTheirAddresses) {
    int64_t cred = credential(v2Cred());
    int64_t core = device("core-1", " 192.0.2.10 ", cred, {"198.51.100.1", "2001:db8::1"});
    device("off", "192.0.2.20", cred, {}, false);
    device("old", "192.0.2.30", cred, {}, true, true);
    // Two devices at one address: the one listed later by name wins.
    device("a-first", "192.0.2.40", cred);
    int64_t later = device("b-second", "192.0.2.40", cred);
    int64_t nocred = device("no-cred", "192.0.2.50", std::nullopt);

    auto l = New(options());
    ASSERT_FALSE(l->Reload(ctx_));
    const std::string wire = *Encode(v1Trap(3));
    // Four spellings or addresses of core-1, one of them its IPv4 address mapped into IPv6, then
    // the shared address. The clock stands still, so each device is polled for its first trap
    // only: five received, two polls.
    for (const char* a : {"192.0.2.10", "::ffff:192.0.2.10", "198.51.100.1", "2001:db8::1", "192.0.2.40"})
        l->Handle(bytes(wire), from(a));
    EXPECT_EQ(received("linkUp"), 5);
    EXPECT_EQ(polls(), (std::vector<int64_t>{core, later}));  // the rest were rate limited

    // A disabled device, a retired one and two addresses nobody has. All count as unknown sources
    // and none is logged.
    for (const char* a : {"192.0.2.20", "192.0.2.30", "192.0.2.99", "2001:db8::2"}) l->Handle(bytes(wire), from(a));
    EXPECT_EQ(dropped("unknown_source"), 4);
    EXPECT_TRUE(logs_->Records().empty());

    // Three refusals from known addresses: a wrong community, a device without a credential, and a
    // header that announces 0xffff = 65535 bytes with none following. They share one drop reason
    // but, unlike unknown sources, each leaves a debug record naming the device.
    l->Handle(bytes(*Encode(v1Trap(3, "guess"))), from("192.0.2.10"));
    l->Handle(bytes(wire), from("192.0.2.50"));
    l->Handle(bytes(std::string("\x30\x82\xff\xff", 4)), from("192.0.2.10"));
    EXPECT_EQ(dropped("undecodable_or_unverified"), 3);
    auto recs = logs_->Records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].msg, "trap dropped");
    EXPECT_EQ(recs[0].level, Level::Debug);
    EXPECT_EQ(recs[0].Attr("device"), slug(core));
    EXPECT_EQ(recs[0].Attr("component"), "traps");
    EXPECT_EQ(recs[1].Attr("device"), slug(nocred));
    EXPECT_EQ(recs[1].Attr("err"), "trap community does not match the device's credential");
    EXPECT_EQ(polls().size(), 2u);
}

// A v2c credential named after its community (names are unique).
SNMPCredential v2Named(const std::string& community) {
    SNMPCredential c = v2Cred(community);
    c.Name = community;
    return c;
}

// The inventory's writers reload the device they changed: its traps are
// judged by the stored row from then on, with no rebuild in between.
TEST_F(TrapsTest, OneDeviceReloadsTakeEffectAtOnce) {
    auto l = New(options());
    // The inventory is still empty, so the index starts with no devices and whatever is known
    // later comes from ReloadDevice.
    ASSERT_FALSE(l->Reload(ctx_));
    auto trap = [&](const char* community, const char* ip) {
        l->Handle(bytes(*Encode(v1Trap(3, community))), from(ip));
    };
    int64_t cred = credential(v2Named("first"));
    int64_t id = device("edge-1", "192.0.2.10", cred, {"198.51.100.1"});
    int64_t other = device("core-1", "192.0.2.20", cred);
    trap("first", "192.0.2.10");
    EXPECT_EQ(dropped("unknown_source"), 1) << "a rebuild alone makes it known";

    ASSERT_FALSE(l->ReloadDevice(ctx_, id));  // added
    for (const char* ip : {"192.0.2.10", "198.51.100.1"}) trap("first", ip);
    // Both addresses count although the second trap comes within the poll interval: the received
    // counter does not depend on the rate limit.
    EXPECT_EQ(received("linkUp"), 2);
    trap("first", "192.0.2.20");  // only the device reloaded is new
    EXPECT_EQ(dropped("unknown_source"), 2);

    // Changes the stored row and then reloads that device, in the order a writer must keep: a
    // reload before the update would index the old row. The ASSERTs leave only this lambda, not
    // the test.
    auto edit = [&](const std::function<void(store::Device&)>& f) {
        auto d = store_->GetDeviceByID(ctx_, id);
        ASSERT_TRUE(d);
        f(*d);
        ASSERT_FALSE(store_->UpdateDevice(ctx_, *d));
        ASSERT_FALSE(l->ReloadDevice(ctx_, id));
    };
    // A new credential: the old community is refused, the new one taken.
    int64_t second = credential(v2Named("second"));
    edit([&](store::Device& d) { d.SNMPCredentialID = second; });
    trap("first", "192.0.2.10");
    EXPECT_EQ(dropped("undecodable_or_unverified"), 1);
    trap("second", "192.0.2.10");
    EXPECT_EQ(received("linkUp"), 3);

    // A new address list: the dropped address is unknown.
    ASSERT_FALSE(store_->SetAddresses(ctx_, id, {"192.0.2.10"}));
    // SetAddresses alone changes only the store; the index holds the old addresses until this
    // call.
    ASSERT_FALSE(l->ReloadDevice(ctx_, id));
    trap("second", "198.51.100.1");
    EXPECT_EQ(dropped("unknown_source"), 3);

    // Disabled, then enabled again.
    edit([](store::Device& d) { d.Enabled = false; });
    trap("second", "192.0.2.10");
    EXPECT_EQ(dropped("unknown_source"), 4);
    edit([](store::Device& d) { d.Enabled = true; });
    trap("second", "192.0.2.10");
    EXPECT_EQ(received("linkUp"), 4);

    // Retired, and gone from the inventory altogether.
    auto& sql = dynamic_cast<store::SQLStore&>(*store_);
    ASSERT_TRUE(sql.root().Exec(ctx_, "UPDATE devices SET retired_at = ? WHERE id = ?", {clk_->Now().UTC(), id}));
    ASSERT_FALSE(l->ReloadDevice(ctx_, id));
    trap("second", "192.0.2.10");
    EXPECT_EQ(dropped("unknown_source"), 5);
    // An ID that is not in the inventory is no error, so a device deleted before its reload is
    // simply absent from the index.
    ASSERT_FALSE(l->ReloadDevice(ctx_, 987654));
    EXPECT_EQ(dropped("unknown_source"), 5);
    (void)other;
}

// Devices sharing an address: a trap belongs to the one whose credential
// it proves, and to the one listed later by name when both do; a device
// that stops taking traps leaves the address to the others.
TEST_F(TrapsTest, OneDeviceReloadsKeepTheClaimsOfSharedAddresses) {
    int64_t a = credential(v2Named("for-a")), b = credential(v2Named("for-b"));
    int64_t first = device("a-first", "192.0.2.40", a);
    int64_t later = device("b-second", "192.0.2.40", b);
    int64_t both = device("c-both", "192.0.2.41", a);
    int64_t last = device("d-both", "192.0.2.41", a);
    auto l = New(options());
    ASSERT_FALSE(l->Reload(ctx_));
    // The device polled for a linkUp with the community, 0 when dropped.
    auto polled = [&](const char* community, const char* ip = "192.0.2.40") -> int64_t {
        // One minute is past the 30 s limit, so an accepted trap always leads to a poll and a
        // missing poll means that it was dropped.
        clk_->Advance(1min);
        size_t before = polls().size();
        l->Handle(bytes(*Encode(v1Trap(3, community))), from(ip));
        return polls().size() > before ? polls().back() : 0;
    };
    EXPECT_EQ(polled("for-a"), first);
    EXPECT_EQ(polled("for-b"), later);
    EXPECT_EQ(polled("for-a", "192.0.2.41"), last);
    EXPECT_EQ(polled("guess"), 0);
    // The guess fails against both devices at the address but is one datagram, so it counts as one
    // drop.
    EXPECT_EQ(dropped("undecodable_or_unverified"), 1);

    auto d = store_->GetDeviceByID(ctx_, later);
    ASSERT_TRUE(d);
    d->Enabled = false;
    ASSERT_FALSE(store_->UpdateDevice(ctx_, *d));
    ASSERT_FALSE(l->ReloadDevice(ctx_, later));
    EXPECT_EQ(polled("for-a"), first);
    // With the second device disabled nobody at the address holds this credential, and the trap
    // must not fall to the remaining device.
    EXPECT_EQ(polled("for-b"), 0);

    // Back, and renamed before the other: both still take their own.
    d->Enabled = true;
    // "0-first" sorts before "a-first", so the order of the two at the address is reversed. The
    // results stay the same because their credentials differ.
    d->Name = "0-first";
    ASSERT_FALSE(store_->UpdateDevice(ctx_, *d));
    ASSERT_FALSE(l->ReloadDevice(ctx_, later));
    EXPECT_EQ(polled("for-a"), first);
    EXPECT_EQ(polled("for-b"), later);
    // A full rebuild agrees.
    ASSERT_FALSE(l->Reload(ctx_));
    EXPECT_EQ(polled("for-a"), first);
    EXPECT_EQ(polled("for-b"), later);
    (void)both;
}

TEST_F(TrapsTest, UnreadableCredentialsLeaveTheDeviceUnverified) {
    int64_t id = device("core-1", "192.0.2.10", credential(v2Cred()));
    // The same inventory through another key: nothing decrypts.
    secrets::Key other{};
    auto st = store::Open(ctx_, "sqlite", dir_ / "inventory.db",
                          std::make_shared<secrets::Keyring>(std::vector<std::pair<int, secrets::Key>>{{1, other}}),
                          clk_);
    ASSERT_TRUE(st);
    // The listener reads through the second store; the fixture's own store, which can decrypt,
    // only serves to look up the slug.
    auto o = options();
    o.Store = *st;
    auto l = New(o);
    // One unreadable credential does not fail the whole reload. It leaves a warning, and the
    // device stays in the index.
    ASSERT_FALSE(l->Reload(ctx_));
    auto recs = logs_->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].msg, "trap credential");
    EXPECT_EQ(recs[0].level, Level::Warn);
    EXPECT_EQ(recs[0].Attr("device"), slug(id));
    l->Handle(bytes(*Encode(v1Trap(2))), from("192.0.2.10"));
    // Counted as unverified, not as an unknown source: the address is still known, but with no
    // readable credential nothing can prove a trap.
    EXPECT_EQ(dropped("undecodable_or_unverified"), 1);
    EXPECT_TRUE(polls().empty());
}

TEST_F(TrapsTest, RunFailsWithoutBindingOnABadStartAndStopsWithItsContext) {
    auto o = options();
    o.Addr = "localhost:1162";
    // The address must be a literal IP and port; a host name is refused. ctx_ is never cancelled,
    // so Run has to return by itself for the test to go on.
    EXPECT_EQ(New(o)->Run(ctx_).message(), "invalid address and port \"localhost:1162\"");

    // A port in use.
    auto first = New(options());
    auto [c, cancel] = WithCancel(ctx_);
    CancelOnExit stop(cancel);  // declared before the thread: a failed assertion still ends it
    Error runErr;
    // c = c gives the thread its own copy of the context. runErr is written on that thread, so it
    // may be read only after Join.
    Thread t("traps", [&, c = c] { runErr = first->Run(c); });
    first->Started().Wait();
    auto taken = options();
    // The first listener asked for port 0, so its real address is known only after Started(); the
    // second must ask for that exact port to collide.
    taken.Addr = first->LocalAddr().String();
    Error busy = New(taken)->Run(ctx_);
    EXPECT_EQ(busy.message(), "listen udp " + taken.Addr + ": bind: address already in use");
    cancel();
    t.Join();
    // Ending through a cancelled context is a normal stop, not an error.
    EXPECT_FALSE(runErr);

    // An inventory that cannot be read: nothing is bound.
    ASSERT_FALSE(store_->Close());
    auto l = New(options());
    EXPECT_TRUE(l->Run(ctx_));
    EXPECT_FALSE(l->Started().IsSet());
}

// Waits (in real time, at most 10 s) until cond holds: the receiver handles
// datagrams on its own thread.
bool eventually(const std::function<bool()>& cond) {
    // 2000 rounds of 5 ms make the 10 s. The check after the loop catches a condition that came
    // true during the last sleep. cond may run many times, so any side effect in it is repeated.
    for (int i = 0; i < 2000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

TEST_F(TrapsTest, RefreshRebuildsTheIndexOnTheReceiversOwnThread) {
    auto l = New(options());
    l->Refresh();  // before Run: waits for the rebuild thread
    auto [c, cancel] = WithCancel(ctx_);
    CancelOnExit stop(cancel);  // declared before the thread: a failed assertion still ends it
    Thread t("traps", [&, c = c] { EXPECT_FALSE(l->Run(c)); });
    l->Started().Wait();
    const std::string wire = *Encode(v1Trap(2));
    // Calls Handle from the test's thread while Run is active, so Handle has to work alongside the
    // receiver and a rebuild.
    l->Handle(bytes(wire), from("192.0.2.10"));
    EXPECT_EQ(dropped("unknown_source"), 1);

    int64_t id = device("core-1", "192.0.2.10", credential(v2Cred()));
    for (int i = 0; i < 5; i++) l->Refresh();  // merged into one request
    // Each probe sends the trap again, since those that arrive before the rebuild is done are
    // dropped as unknown. The first accepted one polls and ends the wait, so exactly one poll is
    // recorded.
    ASSERT_TRUE(eventually([&] {
        l->Handle(bytes(wire), from("192.0.2.10"));
        return !polls().empty();
    }));
    EXPECT_EQ(polls(), std::vector<int64_t>{id});
    cancel();
    t.Join();
}

TEST_F(TrapsTest, TheUnspecifiedIPv6AddressTakesIPv4SendersToo) {
    int64_t id = device("core-1", "127.0.0.1", credential(v2Cred()));
    auto o = options();
    o.Addr = "[::]:0";
    auto l = New(o);
    auto [c, cancel] = WithCancel(ctx_);
    CancelOnExit stop(cancel);  // declared before the thread: a failed assertion still ends it
    Thread t("traps", [&, c = c] { EXPECT_FALSE(l->Run(c)); });
    l->Started().Wait();

    // A real IPv4 socket rather than a call to Handle, because the point is what the bound socket
    // accepts and how it reports the sender.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(l->LocalAddr().Port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string wire = *Encode(v1Trap(3));
    ASSERT_EQ(::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(wire.size()));
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return received("linkUp") == 1; }));
    // Reading polls() as soon as the counter moves needs the receiver to call PollNow before it
    // counts the trap.
    EXPECT_EQ(polls(), std::vector<int64_t>{id});
    cancel();
    t.Join();
}

TEST_F(TrapsTest, TrapsAndInformsFromNetSnmpTools) {
    REQUIRE_NETSNMP();
    // Each device has its own loopback address, and the tool's source address picks the device, so
    // one machine can play several agents.
    int64_t v2 = device("v2-router", "127.0.0.1", credential(v2Cred()));
    int64_t v3 = device("v3-router", "127.0.0.3", credential(v3Cred("AES")));
    // Credential names are unique, so the second v3 credential needs a name of its own.
    SNMPCredential authOnly = v3Cred("");
    authOnly.Name = "v3-auth-only";
    int64_t v3a = device("v3-switch", "127.0.0.4", credential(authOnly));

    auto l = New(options());
    auto [c, cancel] = WithCancel(ctx_);
    CancelOnExit stop(cancel);  // declared before the thread: a failed assertion still ends it
    Thread t("traps", [&, c = c] { EXPECT_FALSE(l->Run(c)); });
    l->Started().Wait();
    const std::string to = l->LocalAddr().String();
    auto tool = [&](const std::string& name, const char* src, std::vector<std::string> args) {
        // Sets the source address of the tool's packets. It goes in front because options have to
        // come before the destination and the trap's own arguments.
        args.insert(args.begin(), std::string("--clientaddr=") + src);
        return snmptest::RunTool(ctx_, name, args);
    };
    auto next = [&] { clk_->Advance(1min); };  // past every rate limit

    // counter is the label of either a received type or a drop reason; the loop below tells which.
    // The v3 rows pass an engine ID with -e because the sender of a trap is the authoritative
    // engine and the receiver is not asked for one.
    struct Case {
        const char* name;
        std::string tool;
        const char* src;
        std::vector<std::string> args;
        int64_t poll;  // 0: none
        const char* counter;
    } cases[] = {
        {"v1 linkDown",
         "snmptrap",
         "127.0.0.1",
         {"-v1", "-c", "trap-secret", to, "1.3.6.1.4.1.8072.3.2.10", "127.0.0.1", "2", "0", ""},
         v2,
         "linkDown"},
        {"v2c coldStart",
         "snmptrap",
         "127.0.0.1",
         {"-v2c", "-c", "trap-secret", to, "", "1.3.6.1.6.3.1.1.5.1"},
         v2,
         "coldStart"},
        {"v3 authPriv linkUp",
         "snmptrap",
         "127.0.0.3",
         {"-v3", "-e", "0x80001f8804726f7574657233", "-u", "trapper", "-l", "authPriv", "-a", "SHA-256", "-A",
          "trap-auth-pass", "-x", "AES", "-X", "trap-priv-pass", to, "", "1.3.6.1.6.3.1.1.5.4"},
         v3,
         "linkUp"},
        {"v3 authNoPriv warmStart",
         "snmptrap",
         "127.0.0.4",
         {"-v3", "-e", "0x80001f8804737769746368", "-u", "trapper", "-l", "authNoPriv", "-a", "SHA-256", "-A",
          "trap-auth-pass", to, "", "1.3.6.1.6.3.1.1.5.2"},
         v3a,
         "warmStart"},
        {"wrong community",
         "snmptrap",
         "127.0.0.1",
         {"-v2c", "-c", "public", to, "", "1.3.6.1.6.3.1.1.5.3"},
         0,
         "undecodable_or_unverified"},
        {"wrong user",
         "snmptrap",
         "127.0.0.3",
         {"-v3", "-e", "0x80001f8804726f7574657233", "-u", "intruder", "-l", "authPriv", "-a", "SHA-256", "-A",
          "trap-auth-pass", "-x", "AES", "-X", "trap-priv-pass", to, "", "1.3.6.1.6.3.1.1.5.3"},
         0,
         "undecodable_or_unverified"},
        {"wrong key",
         "snmptrap",
         "127.0.0.3",
         {"-v3", "-e", "0x80001f8804726f7574657233", "-u", "trapper", "-l", "authPriv", "-a", "SHA-256", "-A",
          "guessed-auth-pass", "-x", "AES", "-X", "trap-priv-pass", to, "", "1.3.6.1.6.3.1.1.5.3"},
         0,
         "undecodable_or_unverified"},
        {"weaker than the credential",
         "snmptrap",
         "127.0.0.3",
         {"-v3", "-e", "0x80001f8804726f7574657233", "-u", "trapper", "-l", "authNoPriv", "-a", "SHA-256", "-A",
          "trap-auth-pass", to, "", "1.3.6.1.6.3.1.1.5.3"},
         0,
         "undecodable_or_unverified"},
        {"unknown sender",
         "snmptrap",
         "127.0.0.2",
         {"-v2c", "-c", "trap-secret", to, "", "1.3.6.1.6.3.1.1.5.3"},
         0,
         "unknown_source"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        next();
        size_t before = polls().size();
        const bool drop = std::string(cs.counter) == "undecodable_or_unverified" ||
                          std::string(cs.counter) == "unknown_source";
        // Read before the tool runs, because several rows share a counter: four of them end in
        // undecodable_or_unverified.
        double was = drop ? dropped(cs.counter) : received(cs.counter);
        auto r = tool(cs.tool, cs.src, cs.args);
        ASSERT_TRUE(r) << r.error().message();
        // Waits for exactly one more, so a trap counted twice would fail too. An ASSERT, as the
        // poll checks mean nothing until the trap has been handled.
        ASSERT_TRUE(eventually([&] { return (drop ? dropped(cs.counter) : received(cs.counter)) == was + 1; }));
        if (cs.poll) {
            EXPECT_EQ(polls().size(), before + 1);
            EXPECT_EQ(polls().back(), cs.poll);
        } else {
            EXPECT_EQ(polls().size(), before);
        }
    }
    // Of the accepted traps only the coldStart leads to a discovery; the warmStart in the list
    // asks for a poll alone.
    EXPECT_EQ(discoveries(), std::vector<int64_t>{v2});

    // An inform is taken like a trap and never acknowledged, so its sender
    // gives up.
    next();
    // A timeout of 0.2 s and no retries make the tool fail quickly and send a single datagram. A
    // retry would be counted as a further linkDown.
    auto r = tool("snmpinform", "127.0.0.1",
                  {"-v2c", "-c", "trap-secret", "-t", "0.2", "-r", "0", to, "", "1.3.6.1.6.3.1.1.5.3"});
    EXPECT_FALSE(r);
    // Two in all: the v1 linkDown from the first row and this inform. The other linkDown rows were
    // dropped and never reached this counter.
    ASSERT_TRUE(eventually([&] { return received("linkDown") == 2; }));
    EXPECT_EQ(polls().back(), v2);

    cancel();
    t.Join();
}

// One agent entered twice, as a v2c and as a v3 device (the README's first
// session against one switch): the trap verifies against either, whichever
// of the two sorts last, and acts on the device it verified against.
TEST_F(TrapsTest, AnAgentEnteredTwiceTakesTrapsOfBothCredentials) {
    REQUIRE_NETSNMP();
    for (bool v3Last : {true, false}) {
        SCOPED_TRACE(v3Last ? "the v3 device sorts last" : "the v2c device sorts last");
        // Each round has its own address because the devices of the first round stay in the
        // inventory during the second.
        const char* ip = v3Last ? "127.0.0.5" : "127.0.0.6";
        SNMPCredential v2 = v2Cred(), v3 = v3Cred("AES");
        v2.Name = std::string("v2-") + ip;
        v3.Name = std::string("v3-") + ip;
        // The prefixes set the order: a-v2 sorts before m-v3 in the first round, z-v2 after it in
        // the second.
        int64_t v2dev = device(v3Last ? std::string("a-v2-") + ip : std::string("z-v2-") + ip, ip, credential(v2));
        int64_t v3dev = device(std::string("m-v3-") + ip, ip, credential(v3));

        auto l = New(options());
        auto [c, cancel] = WithCancel(ctx_);
        CancelOnExit stop(cancel);
        Thread t("traps", [&, c = c] { EXPECT_FALSE(l->Run(c)); });
        l->Started().Wait();
        const std::string to = l->LocalAddr().String();
        auto send = [&](std::vector<std::string> args) {
            // Moves past the rate limit, so the poll shows which device the trap was matched to
            // even when that device was polled shortly before.
            clk_->Advance(1min);
            size_t before = polls().size();
            double was = received("linkDown");
            args.insert(args.begin(), std::string("--clientaddr=") + ip);
            auto r = snmptest::RunTool(ctx_, "snmptrap", args);
            EXPECT_TRUE(r) << r.error().message();
            EXPECT_TRUE(eventually([&] { return received("linkDown") == was + 1; }));
            return polls().size() > before ? polls().back() : 0;
        };
        EXPECT_EQ(send({"-v2c", "-c", "trap-secret", to, "", "1.3.6.1.6.3.1.1.5.3"}), v2dev);
        EXPECT_EQ(send({"-v3", "-e", "0x80001f8804726f7574657233", "-u", "trapper", "-l", "authPriv", "-a", "SHA-256",
                        "-A", "trap-auth-pass", "-x", "AES", "-X", "trap-priv-pass", to, "", "1.3.6.1.6.3.1.1.5.3"}),
                  v3dev);
        // A trap that fails against one device and verifies against the other is not a drop; the
        // counter would move only if both had refused it.
        EXPECT_EQ(dropped("undecodable_or_unverified"), 0);
        // Stops this round's receiver before its context and listener go out of scope and the next
        // round starts another.
        cancel();
        t.Join();
    }
}

}  // namespace
}  // namespace orvo::traps
