/*
 * Exercises the credential methods of the store against a real database, once per dialect. The
 * fixture opens several stores on the same database: store_ has no keyring, withKeys_ holds key
 * version 1, and tests open further ones to play a foreign or rotated keyring. What one store
 * writes, another reads, and raw SQL beside them shows or alters the sealed bytes directly.
 * Credentials must be created before they are read, as creation gives them the ID the later checks
 * use.
 */
#include <gtest/gtest.h>

#include "secrets/secrets.h"
#include "store/fixture_test.h"

namespace orvo::store {
namespace {

// Repeats one byte through the whole key, so equal fills give equal keys and different fills give
// keys that cannot open each other's secrets.
secrets::Key key(unsigned char fill) {
    secrets::Key k;
    k.fill(fill);
    return k;
}

// Pairs each version number with its key. The number is only a label: two keyrings may both have a
// version 1 with different keys, which several tests rely on.
std::shared_ptr<const secrets::Keyring> keyring(std::vector<std::pair<int, secrets::Key>> entries) {
    return std::make_shared<const secrets::Keyring>(std::move(entries));
}

// Leaves the v3 fields empty, so the community is the only secret in the row.
SNMPCredential v2c(const std::string& name, const std::string& community) {
    SNMPCredential c;
    c.Name = name;
    c.Version = "v2c";
    c.Community = community;
    return c;
}

// Fills both pass phrases but no community, so that with v2c() all three sealed columns are
// covered.
SNMPCredential v3(const std::string& name) {
    SNMPCredential c;
    c.Name = name;
    c.Version = "v3";
    c.V3User = "monitor";
    c.V3AuthProto = "SHA256";
    c.V3AuthPass = "auth-pass-phrase";
    c.V3PrivProto = "AES";
    c.V3PrivPass = "priv-pass-phrase";
    c.V3Context = "ctx1";
    return c;
}

// Keeps every additional store in extra_, so that tests can open as many as they need without
// closing them.
class CredentialsTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The base fixture may leave store_ unset; there is then no database to migrate or reopen.
        if (!store_) return;
        migrate();
        withKeys_ = reopen(keyring({{1, key(0x11)}}));
    }
    void TearDown() override {
        // Closed before the base class tears down, while the database they are connected to still
        // exists.
        for (auto& s : extra_) (void)s->Close();  // teardown
        extra_.clear();
        StoreTest::TearDown();
    }

    // Another store on the same database, with its own keyring.
    std::shared_ptr<Store> reopen(std::shared_ptr<const secrets::Keyring> kr) {
        auto s = Open(bg(), fresh_->driver(), fresh_->dsn(), std::move(kr), clk_);
        EXPECT_TRUE(s.ok()) << s.error().message();
        if (!s.ok()) return nullptr;
        // Registered here, so the store stays open until TearDown even if the test drops its
        // pointer.
        extra_.push_back(*s);
        return *s;
    }

    // Reads a secret column as stored, without opening it. A NULL fails the test, which keeps NULL
    // and empty apart where GetCredential would show both as empty. The column name is pasted into
    // the SQL, so pass only literal names.
    sqldb::Bytes rawSecret(int64_t id, const std::string& column) {
        auto row = sql().root().QueryRow(bg(), "SELECT " + column + " FROM snmp_credentials WHERE id = ?", {id});
        EXPECT_TRUE(row.ok()) << row.error().message();
        std::optional<sqldb::Bytes> b;
        if (row.ok()) EXPECT_OK(row->Scan(&b));
        EXPECT_TRUE(b.has_value()) << column << " of " << id << " is NULL";
        return b.value_or(sqldb::Bytes{});
    }

    std::shared_ptr<Store> withKeys_;
    std::vector<std::shared_ptr<Store>> extra_;
};

TEST_P(CredentialsTest, SecretsAreSealedAndReadBackInClear) {
    SNMPCredential a = v2c("core", "s3cret-community");
    SNMPCredential b = v2c("edge", "s3cret-community");
    SNMPCredential c = v3("v3-lab");
    // CreateCredential writes the new ID into each credential, which is why they are passed
    // through pointers.
    for (auto* cred : {&a, &b, &c}) ASSERT_OK(withKeys_->CreateCredential(bg(), *cred));
    EXPECT_GT(a.ID, 0);
    EXPECT_NE(a.ID, b.ID);

    for (const auto* cred : {&a, &b, &c}) {
        // The whole credential is compared, ID included, so a field lost or swapped between the
        // insert, the update and the select shows up here.
        auto got = withKeys_->GetCredential(bg(), cred->ID);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, *cred);
    }

    // A v2c credential keeps empty, not NULL, v3 secrets; every non-empty
    // secret carries a nonce and a tag beside its bytes.
    EXPECT_EQ(rawSecret(a.ID, "v3_auth_pass_enc").data, "");
    EXPECT_EQ(rawSecret(a.ID, "v3_priv_pass_enc").data, "");
    // "s3cret-community" has 16 bytes, so 44 are stored: the 28 extra are the nonce and the tag.
    EXPECT_EQ(rawSecret(a.ID, "community_enc").data.size(), a.Community.size() + 28);
    EXPECT_EQ(rawSecret(c.ID, "community_enc").data, "");
    EXPECT_EQ(rawSecret(c.ID, "v3_auth_pass_enc").data.size(), c.V3AuthPass.size() + 28);
    EXPECT_EQ(rawSecret(c.ID, "v3_priv_pass_enc").data.size(), c.V3PrivPass.size() + 28);
    // The same community seals differently in two rows.
    EXPECT_NE(rawSecret(a.ID, "community_enc"), rawSecret(b.ID, "community_enc"));

    // Nothing in the stored rows gives a secret away.
    auto rows = sql().root().Query(bg(), "SELECT * FROM snmp_credentials");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 3u);
    // Looks through every text and byte column, not just the sealed ones, so a secret written to
    // the wrong column is caught too. The needles are only parts of the secrets, so a truncated
    // copy is found as well.
    for (const auto& row : *rows) {
        for (const auto& v : row.values()) {
            std::string raw;
            if (v.kind() == sqldb::Value::Kind::Text) raw = v.AsText();
            if (v.kind() == sqldb::Value::Kind::Bytes) raw = v.AsBytes().data;
            for (std::string secret : {"s3cret", "auth-pass", "priv-pass"})
                EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
        }
    }
    // A lowest and a highest version of 1 together prove that all three rows carry version 1.
    auto kv = sql().root().QueryRow(bg(), "SELECT MIN(key_version), MAX(key_version) FROM snmp_credentials");
    ASSERT_TRUE(kv.ok());
    EXPECT_EQ(*kv->Get<int64_t>(0), 1);
    EXPECT_EQ(*kv->Get<int64_t>(1), 1);
}

TEST_P(CredentialsTest, RefusedCredentialsWriteNothing) {
    struct Case {
        const char* name;
        // Versions are matched exactly: "V2C" differs only in case and is still refused.
        const char* version;
    } cases[] = {{"", "v2c"}, {"lab", "2c"}, {"lab", "V2C"}, {"lab", ""}, {"lab", "v2"}};
    for (const auto& c : cases) {
        SNMPCredential cred = v2c(c.name, "public");
        cred.Version = c.version;
        Error e = withKeys_->CreateCredential(bg(), cred);
        EXPECT_TRUE(Is(e, ErrInvalidArgument)) << c.name << "/" << c.version << ": " << e.message();
        EXPECT_EQ(e.message(), "store: invalid argument: credential needs a name and version v1, v2c or v3");
        // The ID is untouched, since validation fails before the transaction starts.
        EXPECT_EQ(cred.ID, 0);
    }

    // Without a keyring nothing is validated, sealed or written.
    SNMPCredential bad = v2c("", "public");
    Error e = store_->CreateCredential(bg(), bad);
    EXPECT_EQ(e, ErrNoKeyring);

    SNMPCredential first = v2c("lab", "public");
    ASSERT_OK(withKeys_->CreateCredential(bg(), first));
    // The name is already taken and the database refuses the insert. The error must match
    // ErrConflict and still carry the driver's DBError for callers that want the details.
    SNMPCredential again = v2c("lab", "private");
    e = withKeys_->CreateCredential(bg(), again);
    EXPECT_TRUE(Is(e, ErrConflict)) << e.message();
    EXPECT_NE(As<sqldb::DBError>(e), nullptr) << e.message();
    EXPECT_EQ(again.ID, 0);
    // Only the first "lab" remains; the refused one left no row behind.
    EXPECT_EQ(count("snmp_credentials"), 1);

    // Inside a caller's transaction the caller's failure takes the new row
    // with it.
    e = withKeys_->WithTx(bg(), [&](Store& tx) -> Error {
        // CreateCredential calls WithTx itself, here inside a transaction that is already open.
        // Its success must not commit on its own, or the row would survive the error returned
        // below.
        SNMPCredential c = v2c("rolled-back", "x");
        if (auto err = tx.CreateCredential(bg(), c)) return err;
        return New("later step failed");
    });
    EXPECT_EQ(e.message(), "later step failed");
    EXPECT_EQ(count("snmp_credentials"), 1);
}

TEST_P(CredentialsTest, ReadingNeedsTheKeyThatSealed) {
    SNMPCredential a = v2c("a", "community-a");
    SNMPCredential b = v2c("b", "community-b");
    SNMPCredential empty = v2c("empty", "");
    for (auto* c : {&a, &b, &empty}) ASSERT_OK(withKeys_->CreateCredential(bg(), *c));

    // Without a keyring: a missing row is still not found.
    EXPECT_EQ(store_->GetCredential(bg(), a.ID).error(), ErrNoKeyring);
    EXPECT_EQ(store_->GetCredential(bg(), 999).error(), ErrNotFound);
    EXPECT_EQ(withKeys_->GetCredential(bg(), 999).error(), ErrNotFound);

    // The stored rows were sealed with version 1 and fill 0x11. The first keyring has that version
    // with other bytes and fails on decryption; the second lacks the version and fails before
    // that; the third still holds the old key beside a new one and reads the row.
    struct Case {
        const char* what;
        std::shared_ptr<const secrets::Keyring> kr;
        std::string want;  // the error after "credential <id> community_enc: ", or empty
    } cases[] = {
        {"another key of the same version", keyring({{1, key(0x22)}}), "secrets: decrypt failed"},
        {"the version is gone", keyring({{3, key(0x33)}}), "secrets: unknown key version: v1"},
        {"rotated, old key kept", keyring({{2, key(0x22)}, {1, key(0x11)}}), ""},
    };
    for (const auto& c : cases) {
        auto s = reopen(c.kr);
        ASSERT_TRUE(s);
        auto got = s->GetCredential(bg(), a.ID);
        if (c.want.empty()) {
            ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
            EXPECT_EQ(*got, a);
        } else {
            ASSERT_FALSE(got.ok()) << c.what;
            // community_enc is the first column open tries, so it is the one named.
            EXPECT_EQ(got.error().message(), fmt::format("credential {} community_enc: {}", a.ID, c.want)) << c.what;
        }
        // A row without secrets opens under any keyring.
        auto e = s->GetCredential(bg(), empty.ID);
        EXPECT_TRUE(e.ok()) << c.what << ": " << e.error().message();
    }
    // After a rotation the newer key seals while the older one stays for reading: the fresh row
    // must record version 2.
    auto rotated = reopen(keyring({{2, key(0x22)}, {1, key(0x11)}}));
    SNMPCredential fresh = v2c("fresh", "community-new");
    ASSERT_OK(rotated->CreateCredential(bg(), fresh));
    auto kv = sql().root().QueryRow(bg(), "SELECT key_version FROM snmp_credentials WHERE id = ?", {fresh.ID});
    ASSERT_TRUE(kv.ok());
    EXPECT_EQ(*kv->Get<int64_t>(0), 2);
    auto got = rotated->GetCredential(bg(), fresh.ID);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Community, "community-new");
    // The old keyring does not know version 2.
    EXPECT_TRUE(Is(withKeys_->GetCredential(bg(), fresh.ID).error(), secrets::ErrUnknownKeyVersion));
}

// What a key file opens of the stored credentials: only those with a
// sealed secret tell; one without (SNMPv3 with neither pass phrase) opens
// under any key and is left out. Read past a page of 1000 too.
TEST_P(CredentialsTest, SealedCredentialsTellWhetherTheKeyOpensThem) {
    SNMPCredential own = v3("own"), noAuth = v3("no-auth"), empty = v2c("empty", "");
    noAuth.V3AuthPass = noAuth.V3PrivPass = "";
    for (auto* c : {&own, &noAuth, &empty}) ASSERT_OK(withKeys_->CreateCredential(bg(), *c));
    // Has the same version number as withKeys_ but another key, so the recorded version alone
    // cannot tell whose rows are whose; only decrypting does.
    auto other = reopen(keyring({{1, key(0x22)}}));
    SNMPCredential foreign = v2c("foreign", "elsewhere");
    ASSERT_OK(other->CreateCredential(bg(), foreign));
    EXPECT_EQ(store_->SealedCredentialsOpen(bg()).error(), ErrNoKeyring);
    auto seen = withKeys_->SealedCredentialsOpen(bg());
    ASSERT_TRUE(seen.ok()) << seen.error().message();
    // Each store opens its own row and reports the other's as closed. The ids of the two rows
    // without secrets appear in neither map.
    EXPECT_EQ(*seen, (std::map<int64_t, bool>{{own.ID, true}, {foreign.ID, false}}));
    seen = other->SealedCredentialsOpen(bg());
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(*seen, (std::map<int64_t, bool>{{own.ID, false}, {foreign.ID, true}}));

    std::vector<sqldb::Args> many;
    // Sealed with the right key but with additional data that fits no row, so every copy counts as
    // sealed and none opens.
    auto sealed = secrets::Keyring({{1, key(0x11)}}).Encrypt("x", "not this row's");
    ASSERT_TRUE(sealed.ok());
    // Together with the four rows above this makes 1204, enough to need a second page.
    for (int i = 0; i < 1200; i++)
        many.push_back({"bulk-" + std::to_string(i), "v2c", sqldb::Bytes{sealed->first}, "", "", sqldb::Bytes{}, "",
                        sqldb::Bytes{}, "", int64_t(1)});
    auto ins = sqldb::BulkInsert(bg(), sql().root(), "snmp_credentials",
                                 {"name", "version", "community_enc", "v3_user", "v3_auth_proto", "v3_auth_pass_enc",
                                  "v3_priv_proto", "v3_priv_pass_enc", "v3_context", "key_version"},
                                 many, 200);
    ASSERT_TRUE(ins.ok()) << ins.error().message();
    seen = withKeys_->SealedCredentialsOpen(bg());
    ASSERT_TRUE(seen.ok());
    // 1200 bulk rows plus own and foreign; a reader stopping after the first page would see fewer.
    EXPECT_EQ(seen->size(), 1202u);
    // Only own opens: foreign has another key, and the bulk rows have the wrong additional data.
    EXPECT_EQ(std::count_if(seen->begin(), seen->end(), [](auto& e) { return e.second; }), 1);
}

TEST_P(CredentialsTest, SecretsOpenOnlyInTheirRowAndColumn) {
    SNMPCredential a = v2c("a", "community-a");
    SNMPCredential b = v2c("b", "community-b");
    SNMPCredential c = v3("c");
    for (auto* cred : {&a, &b, &c}) ASSERT_OK(withKeys_->CreateCredential(bg(), *cred));

    struct Case {
        int64_t to;
        const char* column;
        // Genuine sealed bytes from this table, under the right key and version, so only the row
        // id or column name in the additional data can make them fail.
        sqldb::Bytes bytes;
    } cases[] = {
        {b.ID, "community_enc", rawSecret(a.ID, "community_enc")},        // another row
        {c.ID, "v3_priv_pass_enc", rawSecret(c.ID, "v3_auth_pass_enc")},  // another column
    };
    for (const auto& k : cases) {
        // Writes past the store, as nothing in its interface moves sealed bytes. The column comes
        // from the table above and is safe to paste into the SQL.
        ASSERT_TRUE(q().Exec(bg(), std::string("UPDATE snmp_credentials SET ") + k.column + " = ? WHERE id = ?",
                             {k.bytes, k.to})
                        .ok());
        auto got = withKeys_->GetCredential(bg(), k.to);
        ASSERT_FALSE(got.ok()) << k.column;
        EXPECT_TRUE(Is(got.error(), secrets::ErrDecryptFailed));
        // The error names the place the bytes were moved to. For the v3 row the authentication
        // pass phrase still opens, so the failure is reported for v3_priv_pass_enc.
        EXPECT_EQ(got.error().message(), fmt::format("credential {} {}: secrets: decrypt failed", k.to, k.column));
    }
    // A NULL secret reads as an empty one.
    ASSERT_TRUE(q().Exec(bg(), "UPDATE snmp_credentials SET community_enc = NULL WHERE id = ?", {b.ID}).ok());
    auto got = withKeys_->GetCredential(bg(), b.ID);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Community, "");
}

// One device is retired and the other also purged, yet both still count as users of the
// credential.
TEST_P(CredentialsTest, DeleteRefusedWhileAnyDeviceNamesIt) {
    SNMPCredential used = v2c("used", "x");
    SNMPCredential free = v2c("free", "y");
    ASSERT_OK(withKeys_->CreateCredential(bg(), used));
    ASSERT_OK(withKeys_->CreateCredential(bg(), free));
    auto retired = insertDevice(q(), "retired-aaaa", clk_->Now(), "[]");
    auto purged = insertDevice(q(), "purged-aaaa", clk_->Now(), "[]");
    ASSERT_TRUE(retired.ok() && purged.ok());
    ASSERT_TRUE(q().Exec(bg(), "UPDATE devices SET snmp_credential_id = ?, retired_at = ? WHERE id = ?",
                         {used.ID, clk_->Now(), *retired})
                    .ok());
    ASSERT_TRUE(q().Exec(bg(), "UPDATE devices SET snmp_credential_id = ?, retired_at = ?, purged_at = ? WHERE id = ?",
                         {used.ID, clk_->Now(), clk_->Now(), *purged})
                    .ok());

    Error e = withKeys_->DeleteCredential(bg(), used.ID);
    EXPECT_TRUE(Is(e, ErrConflict)) << e.message();
    // The count of 2 shows that neither retired_at nor purged_at takes a device out of the check.
    EXPECT_EQ(e.message(), "store: conflict: credential used by 2 device(s)");
    // The refusal must leave the credential in place and readable.
    EXPECT_TRUE(withKeys_->GetCredential(bg(), used.ID).ok());

    // No device names id 999, so the usage check passes and the delete itself finds no row.
    EXPECT_EQ(withKeys_->DeleteCredential(bg(), 999), ErrNotFound);
    // Deleting touches no secret: no keyring is needed.
    ASSERT_OK(store_->DeleteCredential(bg(), free.ID));
    EXPECT_EQ(withKeys_->GetCredential(bg(), free.ID).error(), ErrNotFound);
    // A second delete reports not found instead of passing silently.
    EXPECT_EQ(store_->DeleteCredential(bg(), free.ID), ErrNotFound);
}

// Supplies the parameters for the TEST_P cases above, which have none to run with otherwise.
ORVO_STORE_ALL_DIALECTS(CredentialsTest);

}  // namespace
}  // namespace orvo::store
