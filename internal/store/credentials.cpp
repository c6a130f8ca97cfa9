// Stored SNMP credentials, their secrets sealed with the keyring.
#include <map>
#include <optional>

#include "secrets/secrets.h"
#include "store/sql_store.h"

namespace orvo::store {

namespace {

// One row of snmp_credentials.
struct credentialRow {
    // The ID is also an input to sealing: every secret in the row is bound to it, so a row copied
    // under another ID no longer decrypts.
    int64_t ID = 0;
    std::string Name;
    std::string Version;
    sqldb::Bytes CommunityEnc;
    std::string V3User;
    std::string V3AuthProto;
    sqldb::Bytes V3AuthPassEnc;
    std::string V3PrivProto;
    sqldb::Bytes V3PrivPassEnc;
    std::string V3Context;
    // One version serves all three sealed columns, so they have to be sealed under the same key
    // and rewritten together.
    int64_t KeyVersion = 0;
};

bool validSNMPVersion(std::string_view v) { return v == "v1" || v == "v2c" || v == "v3"; }

// Binds a secret to its table, row and column: moved anywhere else it no
// longer opens.
std::string aadFor(int64_t id, std::string_view column) { return fmt::format("snmp_credentials/{}/{}", id, column); }

// Checks the keyring first and the fields second, then encrypts the three secrets for the row
// c.ID. The result is fit to store only when c.ID is the row's final id, because the id goes into
// each secret's additional data.
Result<credentialRow> seal(const secrets::Keyring* kr, const SNMPCredential& c) {
    if (!kr) return ErrNoKeyring;
    if (c.Name.empty() || !validSNMPVersion(c.Version))
        return Errorf("{}: credential needs a name and version v1, v2c or v3", ErrInvalidArgument);
    credentialRow r;
    r.ID = c.ID;
    r.Name = c.Name;
    r.Version = c.Version;
    r.V3User = c.V3User;
    r.V3AuthProto = c.V3AuthProto;
    r.V3PrivProto = c.V3PrivProto;
    r.V3Context = c.V3Context;
    int version = kr->CurrentVersion();
    // Each tuple ties a plain field to its sealed field and its column name. The names must match
    // those in open exactly, since they are part of what is authenticated.
    for (auto [plain, out, column] : {std::tuple{&c.Community, &r.CommunityEnc, "community_enc"},
                                      std::tuple{&c.V3AuthPass, &r.V3AuthPassEnc, "v3_auth_pass_enc"},
                                      std::tuple{&c.V3PrivPass, &r.V3PrivPassEnc, "v3_priv_pass_enc"}}) {
        // For id 7 the community is sealed with the additional data
        // "snmp_credentials/7/community_enc".
        auto sealed = kr->Encrypt(*plain, aadFor(c.ID, column));
        if (!sealed) return sealed.error();
        out->data = std::move(sealed->first);
        // Encrypt reports the version it used, and that is what the row records, so that open
        // later picks the same key.
        version = sealed->second;
    }
    r.KeyVersion = version;
    return r;
}

// The inverse of seal: rebuilds the same additional data from the row's id and column names. It
// stops at the first secret that fails, so a partly opened credential is never returned.
Result<SNMPCredential> open(const secrets::Keyring* kr, const credentialRow& r) {
    if (!kr) return ErrNoKeyring;
    SNMPCredential c;
    c.ID = r.ID;
    c.Name = r.Name;
    c.Version = r.Version;
    c.V3User = r.V3User;
    c.V3AuthProto = r.V3AuthProto;
    c.V3PrivProto = r.V3PrivProto;
    c.V3Context = r.V3Context;
    for (auto [sealed, out, column] : {std::tuple{&r.CommunityEnc, &c.Community, "community_enc"},
                                       std::tuple{&r.V3AuthPassEnc, &c.V3AuthPass, "v3_auth_pass_enc"},
                                       std::tuple{&r.V3PrivPassEnc, &c.V3PrivPass, "v3_priv_pass_enc"}}) {
        auto plain = kr->Decrypt(sealed->data, static_cast<int>(r.KeyVersion), aadFor(r.ID, column));
        // Names the row and column, which the keyring's own error does not know.
        if (!plain) return Errorf("credential {} {}: {}", r.ID, column, plain.error());
        *out = std::move(*plain);
    }
    return c;
}

// Scan goes by position, so these targets must stay in the column order of credentialsTable()'s
// select list.
Error scanCredential(const sqldb::Row& row, credentialRow* r) {
    // A NULL secret reads as an empty one.
    std::optional<sqldb::Bytes> community, auth, priv;
    if (auto e = row.Scan(&r->ID, &r->Name, &r->Version, &community, &r->V3User, &r->V3AuthProto, &auth,
                          &r->V3PrivProto, &priv, &r->V3Context, &r->KeyVersion))
        return e;
    r->CommunityEnc = community.value_or(sqldb::Bytes{});
    r->V3AuthPassEnc = auth.value_or(sqldb::Bytes{});
    r->V3PrivPassEnc = priv.value_or(sqldb::Bytes{});
    return {};
}

}  // namespace

// Inserts a row with empty secrets to learn its id, then seals for that id and fills the row in
// with an update. Both statements share one transaction, so a failure between them leaves no
// half-written credential behind.
Error SQLStore::CreateCredential(const Context& ctx, SNMPCredential& c) {
    // Validates and checks the keyring before anything is written.
    if (auto r = seal(kr_.get(), c); !r) return r.error();
    int64_t id = 0;
    Error err = WithTx(ctx, [&](Store& st) -> Error {
        // WithTx hands over the transaction as a plain Store; the cast reaches its db() and kr_.
        // Statements must go through tx, or they would run outside the transaction.
        auto& tx = static_cast<SQLStore&>(st);
        // The id is part of every secret's additional data, so the row
        // comes first and the secrets are sealed for it.
        auto newID = tx.db().InsertID(ctx,
                                      "INSERT INTO snmp_credentials (name, version, community_enc, v3_user, "
                                      "v3_auth_proto, v3_auth_pass_enc, v3_priv_proto, v3_priv_pass_enc, v3_context, "
                                      "key_version) VALUES (?, ?, ?, '', '', ?, '', ?, '', ?)",
                                      {c.Name, c.Version, sqldb::Bytes{}, sqldb::Bytes{}, sqldb::Bytes{},
                                       tx.kr_->CurrentVersion()},
                                      "id");
        if (!newID) return mapErr(newID.error());
        // Works on a copy, so the caller's credential stays unchanged if the transaction fails.
        SNMPCredential withID = c;
        withID.ID = *newID;
        auto r = seal(tx.kr_.get(), withID);
        if (!r) return r.error();
        auto upd = tx.db().Exec(ctx,
                                "UPDATE snmp_credentials SET name = ?, version = ?, community_enc = ?, v3_user = ?, "
                                "v3_auth_proto = ?, v3_auth_pass_enc = ?, v3_priv_proto = ?, v3_priv_pass_enc = ?, "
                                "v3_context = ?, key_version = ? WHERE id = ?",
                                {r->Name, r->Version, r->CommunityEnc, r->V3User, r->V3AuthProto, r->V3AuthPassEnc,
                                 r->V3PrivProto, r->V3PrivPassEnc, r->V3Context, r->KeyVersion, r->ID});
        if (!upd) return mapErr(upd.error());
        id = *newID;
        return {};
    });
    if (err) return err;
    // Set only after WithTx has succeeded, so a refused credential keeps the ID it came with.
    c.ID = id;
    return {};
}

// The row is read before the keyring is looked at, so a missing id is reported as not found even
// by a store without a keyring.
Result<SNMPCredential> SQLStore::GetCredential(const Context& ctx, int64_t id) {
    auto row = rdb().QueryRow(
        ctx, "SELECT " + credentialsTable().SelectList(dialect()) + " FROM snmp_credentials sc WHERE sc.id = ?", {id});
    if (!row) return mapErr(row.error());
    credentialRow r;
    if (auto e = scanCredential(*row, &r)) return e;
    return open(kr_.get(), r);
}

// Maps the id of each credential holding a sealed secret to whether this store's keyring opens it.
// Rows are read in pages by ascending id, each page starting after the last id seen, so the table
// is never loaded in one go.
Result<std::map<int64_t, bool>> SQLStore::SealedCredentialsOpen(const Context& ctx) {
    if (!kr_) return ErrNoKeyring;
    constexpr int64_t kPage = 1000;
    std::map<int64_t, bool> out;
    for (int64_t after = 0;;) {
        auto rows = rdb().Query(ctx,
                                "SELECT " + credentialsTable().SelectList(dialect()) +
                                    " FROM snmp_credentials sc WHERE sc.id > ? ORDER BY sc.id LIMIT ?",
                                {after, kPage});
        if (!rows) return mapErr(rows.error());
        for (const auto& row : *rows) {
            credentialRow r;
            if (auto e = scanCredential(row, &r)) return e;
            // Must advance before the skip below: a full page of rows without secrets would
            // otherwise be fetched again forever.
            after = r.ID;
            // With nothing sealed, the row says nothing about the key, so its id stays out of the
            // map.
            if (r.CommunityEnc.data.empty() && r.V3AuthPassEnc.data.empty() && r.V3PrivPassEnc.data.empty()) continue;
            // open fails only when a secret does not decrypt under this key.
            out[r.ID] = open(kr_.get(), r).ok();
        }
        // A short page is the last one: 1204 rows come as 1000 and 204. With exactly 1000 rows a
        // second, empty page ends the loop.
        if (int64_t(rows->size()) < kPage) return out;
    }
}

// Counts the devices and deletes within one transaction, refusing with a conflict that tells how
// many devices still use the credential.
Error SQLStore::DeleteCredential(const Context& ctx, int64_t id) {
    return WithTx(ctx, [&](Store& st) -> Error {
        auto& tx = static_cast<SQLStore&>(st);
        // Retired and purged devices still name their credential.
        auto row = tx.db().QueryRow(ctx, "SELECT COUNT(*) FROM devices WHERE snmp_credential_id = ?", {id});
        if (!row) return mapErr(row.error());
        auto n = row->Get<int64_t>(0);
        if (!n) return n.error();
        if (*n > 0) return Errorf("{}: credential used by {} device(s)", ErrConflict, *n);
        auto del = tx.db().Exec(ctx, "DELETE FROM snmp_credentials WHERE id = ?", {id});
        if (!del) return mapErr(del.error());
        // Reports a delete that matched no row as not found.
        return needRow(*del);
    });
}

}  // namespace orvo::store
