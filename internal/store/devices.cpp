// Devices and their addresses.
#include <algorithm>
#include <map>
#include <tuple>

#include "base/json.h"
#include "base/netaddr.h"
#include "base/quote.h"
#include "store/address.h"
#include "store/slug.h"
#include "store/sql_store.h"

namespace orvo::store {

namespace {

constexpr int kSlugTries = 10;

bool validKind(std::string_view k) { return k == "network" || k == "vm" || k == "container" || k == "check_only"; }

bool validPollState(std::string_view s) { return s == "ok" || s == "backoff" || s == "degraded" || s == "maintenance"; }

// A write's outcome: database errors mapped, no matched row ErrNotFound.
Error matched(const Result<sqldb::ExecResult>& r) {
    if (!r) return mapErr(r.error());
    return needRow(*r);
}

bool validDevice(const Device& d) { return !TrimSpace(d.Name).empty() && validKind(d.Kind); }

// One insert under the given slug. Inside a transaction the attempt runs
// under a savepoint: a refused insert spoils a PostgreSQL transaction, and
// the next slug must still be tried in it.
Error createWithSlug(SQLStore& s, const Context& ctx, Device& d, const std::string& slug) {
    if (!validDevice(d))
        return Errorf("{}: device needs a name and a kind of network, vm, container or check_only", ErrInvalidArgument);
    Device c = d;
    c.ID = 0;
    c.Slug = slug;
    c.CreatedAt = s.now();
    c.RetiredAt.reset();
    c.PurgedAt.reset();
    c.LastSeen.reset();
    if (c.SNMPPort == 0) c.SNMPPort = 161;
    if (c.PollState.empty()) c.PollState = "ok";

    sqldb::Tx* tx = s.tx();
    if (tx) {
        if (auto e = tx->Savepoint(ctx, "device_slug")) return e;
    }
    auto id = s.db().InsertID(
        ctx,
        "INSERT INTO devices (slug, name, kind, mgmt_ip, snmp_credential_id, profile, site, role, enabled, "
        "retired_at, external_id, last_seen, sys_name, sys_object_id, sys_descr, hw_serial, poll_state, warnings, "
        "created_at, purged_at, snmp_port) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {c.Slug,      c.Name,        c.Kind,     c.MgmtIP,    c.SNMPCredentialID, c.Profile,
         c.Site,      c.Role,        c.Enabled,  c.RetiredAt, c.ExternalID,       c.LastSeen,
         c.SysName,   c.SysObjectID, c.SysDescr, c.HWSerial,  c.PollState,        ToValue(c.Warnings),
         c.CreatedAt, c.PurgedAt,    c.SNMPPort},
        "id");
    if (tx) {
        if (!id) {
            if (auto e = tx->RollbackTo(ctx, "device_slug")) return Join({mapErr(id.error()), e});
        }
        if (auto e = tx->Release(ctx, "device_slug"); e && id) return e;
    }
    if (!id) return mapErr(id.error());
    c.ID = *id;
    d = std::move(c);
    return {};
}

// The WHERE clause and arguments of a device list.
std::string deviceConditions(const DeviceFilter& f, sqldb::Args& args) {
    std::string w = "d.purged_at IS NULL";
    if (!f.IncludeRetired) w += " AND d.retired_at IS NULL";
    for (auto [value, column] : {std::pair{&f.Site, "site"}, std::pair{&f.Role, "role"}, std::pair{&f.Kind, "kind"}}) {
        if (value->empty()) continue;
        w += fmt::format(" AND d.{} = ?", column);
        args.emplace_back(*value);
    }
    if (!f.Q.empty()) {
        std::string p = likePattern(f.Q);
        w += " AND (LOWER(d.name) LIKE ? ESCAPE '!' OR LOWER(d.slug) LIKE ? ESCAPE '!' OR LOWER(d.mgmt_ip) LIKE ? "
             "ESCAPE '!' OR LOWER(d.sys_name) LIKE ? ESCAPE '!')";
        for (int i = 0; i < 4; ++i) args.emplace_back(p);
    }
    return w;
}

Result<std::vector<Device>> scanDevices(const sqldb::Rows& rows) {
    std::vector<Device> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        Device d;
        if (auto e = scanDevice(row, &d)) return e;
        out.push_back(std::move(d));
    }
    return out;
}

std::string pageIDs(const std::string& where) {
    return "SELECT d.id FROM devices d WHERE " + where + " ORDER BY d.name, d.id LIMIT ? OFFSET ?";
}

// One page of the devices that where selects, and the count of all.
Result<Paged<Device>> devicePage(sqldb::Querier& db, const Context& ctx, const std::string& where, sqldb::Args args,
                                 Page p) {
    p = clampPage(p);
    sqldb::Args pageArgs = args;
    pageArgs.emplace_back(p.Limit);
    pageArgs.emplace_back(p.Offset);
    // The page is found by sorting names and ids alone; only its rows are
    // then read whole.
    auto rows = db.Query(ctx,
                         "SELECT " + devicesTable().SelectList(db.dialect()) + " FROM devices d JOIN (" +
                             pageIDs(where) + ") pg ON pg.id = d.id ORDER BY d.name, d.id",
                         pageArgs);
    if (!rows) return mapErr(rows.error());
    auto items = scanDevices(*rows);
    if (!items) return items.error();
    Paged<Device> out;
    out.Items = std::move(*items);
    // A page that ends the list tells the count of all; only a full page,
    // or an empty one past the start, needs it counted.
    const auto n = int64_t(out.Items.size());
    if (n > 0 && n < p.Limit) {
        out.Total = p.Offset + n;
        return out;
    }
    if (n == 0 && p.Offset == 0) return out;
    auto total = db.QueryRow(ctx, "SELECT COUNT(*) FROM devices d WHERE " + where, args);
    if (!total) return mapErr(total.error());
    if (auto e = total->Scan(&out.Total)) return e;
    return out;
}

// The addresses among texts that no single agent answers at, each once, in
// the order given; texts that are no address are left out.
std::vector<UnusableAddress> unusableAmong(const std::string& slug, const std::vector<std::string>& texts) {
    std::vector<UnusableAddress> out;
    for (const auto& t : texts) {
        auto a = Addr::Parse(t);
        if (!a) continue;
        std::string why = AgentAddressProblem(*a);
        if (why.empty()) continue;
        if (std::any_of(out.begin(), out.end(), [&](const UnusableAddress& u) { return u.Addr == t; })) continue;
        out.push_back({slug, t, std::move(why)});
    }
    return out;
}

// warnings with the address warnings there were replaced by those of bad,
// which follow the others.
std::vector<std::string> withAddressWarnings(const std::vector<std::string>& warnings,
                                             const std::vector<UnusableAddress>& bad) {
    std::vector<std::string> out;
    for (const auto& w : warnings)
        if (!std::string_view(w).starts_with(kUnusableAddressWarning)) out.push_back(w);
    for (const auto& u : bad) out.push_back(std::string(kUnusableAddressWarning) + u.Addr);
    return out;
}

// Puts the device's address warnings in step with bad, under the row's lock.
Error writeAddressWarnings(SQLStore& tx, const Context& ctx, int64_t id, const std::vector<UnusableAddress>& bad) {
    auto d = tx.LockDevice(ctx, id);
    if (!d) return d.error();
    auto want = withAddressWarnings(d->Warnings.get(), bad);
    if (want == d->Warnings.get()) return {};
    return matched(tx.db().Exec(ctx, "UPDATE devices SET warnings = ? WHERE id = ?", {ToValue(StringList(want)), id}));
}

}  // namespace

Result<Device> SQLStore::getDevice(const Context& ctx, std::string_view column, sqldb::Value v) {
    const auto& t = devicesTable();
    auto row = rdb().QueryRow(ctx,
                              "SELECT " + t.SelectList(dialect()) + " FROM devices d WHERE d." + std::string(column) +
                                  " = ?",
                              {std::move(v)});
    if (!row) return mapErr(row.error());
    Device d;
    if (auto e = scanDevice(*row, &d)) return e;
    return d;
}

Result<Device> SQLStore::GetDeviceByID(const Context& ctx, int64_t id) { return getDevice(ctx, "id", id); }

Result<Device> SQLStore::GetDeviceBySlug(const Context& ctx, std::string slug) {
    return getDevice(ctx, "slug", std::move(slug));
}

Error SQLStore::CreateDevice(const Context& ctx, Device& d) {
    for (int i = 0; i < kSlugTries; ++i) {
        auto slug = newSlug(d.Name, slugRandom());
        if (!slug) return slug.error();
        Error e = createWithSlug(*this, ctx, d, *slug);
        if (!Is(e, ErrConflict)) return e;
    }
    return Errorf("{}: no free slug for {}", ErrConflict, Quote(d.Name));
}

Result<Paged<Device>> SQLStore::ListDevices(const Context& ctx, DeviceFilter f, Page p) {
    sqldb::Args args;
    std::string where = deviceConditions(f, args);
    return devicePage(rdb(), ctx, where, std::move(args), p);
}

std::string devicePageSQL(const DeviceFilter& f, sqldb::Args& args) { return pageIDs(deviceConditions(f, args)); }

namespace {

// "d.id IN ..." over the devices whose slug is listed, the list sent as one
// parameter whatever its length: a JSON array on SQLite and MySQL, an array
// on PostgreSQL. The ids are found once through the slug's index and then
// looked up, beside other conditions and negated too: compared with each
// device, a list of 1,000 slugs cost PostgreSQL 3 s and MariaDB 13 s at
// 50,000 devices. A text that is not UTF-8 is no slug, and PostgreSQL
// would refuse the statement.
std::string slugIn(sqldb::Dialect dialect, const std::vector<std::string>& slugs, bool not_, sqldb::Args& args) {
    std::string set;
    if (dialect == sqldb::Dialect::Postgres) {
        std::vector<sqldb::Value> items;
        items.reserve(slugs.size());
        for (const auto& s : slugs)
            if (ValidUTF8(s)) items.emplace_back(s);
        args.emplace_back(sqldb::PGArrayLiteral(items));
        set = "x.slug = ANY(CAST(? AS text[]))";
    } else {
        JsonWriter list;
        list.BeginArray();
        for (const auto& s : slugs)
            if (ValidUTF8(s)) list.String(s);
        list.EndArray();
        args.emplace_back(list.Take());
        set = dialect == sqldb::Dialect::MySQL
                  ? "x.slug IN (SELECT j.s FROM JSON_TABLE(?, '$[*]' COLUMNS (s VARCHAR(255) PATH '$')) j)"
                  : "x.slug IN (SELECT value FROM json_each(?))";
    }
    return std::string(not_ ? "d.id NOT IN" : "d.id IN") + " (SELECT x.id FROM devices x WHERE " + set + ")";
}

std::string pollStateIn(const std::vector<std::string>& states, bool not_, sqldb::Args& args) {
    args.insert(args.end(), states.begin(), states.end());
    return std::string(not_ ? "d.poll_state NOT IN (" : "d.poll_state IN (") + inList(states.size()) + ")";
}

// The subset's part of a device list's WHERE clause.
std::string subsetConditions(sqldb::Dialect dialect, const DeviceSubset& s, sqldb::Args& args) {
    // The slugs come first in the text, so their argument goes first.
    std::string slugs = s.Slugs.empty() ? "" : slugIn(dialect, s.Slugs, false, args);
    std::string where = "1 = 0";
    if (s.Where) {
        const DeviceSubset::Conditions& c = *s.Where;
        std::vector<std::string> all;
        if (c.Enabled) {
            all.push_back("d.enabled = ?");
            args.emplace_back(*c.Enabled);
        }
        if (!c.PollStates.empty()) all.push_back(pollStateIn(c.PollStates, false, args));
        if (!c.NotPollStates.empty()) all.push_back(pollStateIn(c.NotPollStates, true, args));
        if (c.SeenBefore) {
            args.emplace_back(c.SeenBefore->UTC());
            all.push_back(c.NeverSeen ? "(d.last_seen IS NULL OR d.last_seen < ?)"
                                      : "(d.last_seen IS NOT NULL AND d.last_seen < ?)");
        } else if (c.NeverSeen) {
            all.push_back("d.last_seen IS NULL");
        }
        if (c.SeenSince) {
            args.emplace_back(c.SeenSince->UTC());
            all.push_back("(d.last_seen IS NOT NULL AND d.last_seen >= ?)");
        }
        if (!s.Except.empty()) all.push_back(slugIn(dialect, s.Except, true, args));
        where = "1 = 1";
        for (const auto& a : all) where += " AND " + a;
    }
    // Slugs alone stay a condition of their own, which the slug's index
    // serves.
    if (!slugs.empty()) where = s.Where ? "(" + slugs + " OR (" + where + "))" : slugs;
    return where;
}

}  // namespace

Result<Paged<Device>> SQLStore::ListDevicesIn(const Context& ctx, DeviceFilter f, DeviceSubset s, Page p) {
    sqldb::Args args;
    std::string where = deviceConditions(f, args);
    where += " AND " + subsetConditions(dialect(), s, args);
    return devicePage(rdb(), ctx, where, std::move(args), p);
}

Result<std::vector<DeviceName>> SQLStore::DeviceNames(const Context& ctx, const std::vector<std::string>& slugs) {
    if (slugs.empty()) return std::vector<DeviceName>{};
    sqldb::Args args;
    std::string sql;
    if (dialect() == sqldb::Dialect::Postgres) {
        // Each slug a probe of the slug's index, whatever the statistics
        // say: joined whole, the planner read every row (a hash join at
        // 50,000 devices) or, on a table not yet analyzed, tested each row
        // against the whole list (110 ms for 1,000 of 1,000).
        std::vector<sqldb::Value> items;
        items.reserve(slugs.size());
        for (const auto& s : slugs)
            if (ValidUTF8(s)) items.emplace_back(s);
        args.emplace_back(sqldb::PGArrayLiteral(items));
        sql =
            "SELECT DISTINCT d.slug, d.name FROM unnest(CAST(? AS text[])) AS j(s) CROSS JOIN LATERAL "
            "(SELECT x.slug, x.name FROM devices x WHERE x.slug = j.s AND x.purged_at IS NULL LIMIT 1) d";
    } else {
        sql = "SELECT d.slug, d.name FROM devices d WHERE d.purged_at IS NULL AND " +
              slugIn(dialect(), slugs, false, args);
    }
    auto out = scanAll<DeviceName>(rdb().Query(ctx, sql, args),
                                   [](const sqldb::Row& row, DeviceName* n) { return row.Scan(&n->Slug, &n->Name); });
    // Sorted here: a server's collation need not be byte order.
    if (out)
        std::sort(out->begin(), out->end(), [](const DeviceName& a, const DeviceName& b) { return a.Slug < b.Slug; });
    return out;
}

Error SQLStore::UpdateDevice(const Context& ctx, Device& d) {
    using F = DeviceField;
    static const std::vector<DeviceField> all{F::Name,        F::Kind,     F::MgmtIP,   F::SNMPCredentialID, F::Profile,
                                              F::Site,        F::Role,     F::Enabled,  F::ExternalID,       F::SysName,
                                              F::SysObjectID, F::SysDescr, F::HWSerial, F::SNMPPort};
    return UpdateDeviceFields(ctx, d, all);
}

Error SQLStore::UpdateDeviceFields(const Context& ctx, Device& d, const std::vector<DeviceField>& fields) {
    using F = DeviceField;
    auto has = [&](F f) { return std::find(fields.begin(), fields.end(), f) != fields.end(); };
    if ((has(F::Name) && TrimSpace(d.Name).empty()) || (has(F::Kind) && !validKind(d.Kind)))
        return Errorf("{}: device needs a name and a valid kind", ErrInvalidArgument);
    if (has(F::SNMPPort) && d.SNMPPort == 0) d.SNMPPort = 161;
    std::string set;
    sqldb::Args args;
    std::vector<F> done;
    for (F f : fields) {
        if (std::find(done.begin(), done.end(), f) != done.end()) continue;  // a column is assigned once
        done.push_back(f);
        std::pair<const char*, sqldb::Value> c;
        switch (f) {
        case F::Name: c = {"name", d.Name}; break;
        case F::Kind: c = {"kind", d.Kind}; break;
        case F::MgmtIP: c = {"mgmt_ip", d.MgmtIP}; break;
        case F::SNMPCredentialID: c = {"snmp_credential_id", d.SNMPCredentialID}; break;
        case F::Profile: c = {"profile", d.Profile}; break;
        case F::Site: c = {"site", d.Site}; break;
        case F::Role: c = {"role", d.Role}; break;
        case F::Enabled: c = {"enabled", d.Enabled}; break;
        case F::ExternalID: c = {"external_id", d.ExternalID}; break;
        case F::SysName: c = {"sys_name", d.SysName}; break;
        case F::SysObjectID: c = {"sys_object_id", d.SysObjectID}; break;
        case F::SysDescr: c = {"sys_descr", d.SysDescr}; break;
        case F::HWSerial: c = {"hw_serial", d.HWSerial}; break;
        case F::SNMPPort: c = {"snmp_port", d.SNMPPort}; break;
        default: return Errorf("{}: device field {}", ErrInvalidArgument, int(f));
        }
        set += fmt::format("{}{} = ?", set.empty() ? "" : ", ", c.first);
        args.push_back(std::move(c.second));
    }
    if (set.empty()) return Errorf("{}: no device field to write", ErrInvalidArgument);
    args.emplace_back(d.ID);
    return matched(db().Exec(ctx, "UPDATE devices SET " + set + " WHERE id = ?", args));
}

Result<Device> SQLStore::LockDevice(const Context& ctx, int64_t id) {
    if (!tx_) return Errorf("{}: a device is locked only inside a transaction", ErrInvalidArgument);
    std::string lock;
    switch (dialect()) {
    case sqldb::Dialect::Postgres:
        // Not FOR UPDATE, which would also hold off the key-share lock of
        // every row written meanwhile that names the device (a parent link).
        lock = " FOR NO KEY UPDATE";
        break;
    case sqldb::Dialect::MySQL: lock = " FOR UPDATE"; break;
    case sqldb::Dialect::SQLite:
        // BEGIN IMMEDIATE already holds the database; a DSN that asked for
        // deferred transactions takes the write lock here, before reading.
        if (Error e = matched(db().Exec(ctx, "UPDATE devices SET retired_at = retired_at WHERE id = ?", {id})))
            return e;
        break;
    }
    auto row = db().QueryRow(ctx,
                             "SELECT " + devicesTable().SelectList(dialect()) + " FROM devices d WHERE d.id = ?" + lock,
                             {id});
    if (!row) return mapErr(row.error());
    Device d;
    if (auto e = scanDevice(*row, &d)) return e;
    return d;
}

Result<std::vector<Device>> SQLStore::FindRetiredByAddrOrSysName(const Context& ctx, std::vector<std::string> addrs,
                                                                 std::string sysName) {
    sqldb::Args addrArgs;
    for (const auto& a : addrs) {
        auto n = normAddr(a);
        if (n) addrArgs.emplace_back(std::move(*n));
    }
    std::string name(TrimSpace(sysName));
    if (addrArgs.empty() && name.empty()) return std::vector<Device>{};

    // A chunk of addresses per statement, the sysName with the first; the
    // devices found are merged by id.
    std::map<int64_t, Device> found;
    Error err = eachChunk(std::max<size_t>(addrArgs.size(), 1), [&](size_t start, size_t end) -> Error {
        std::vector<std::string> alts;
        sqldb::Args args;
        if (!addrArgs.empty()) {
            sqldb::Args chunk(addrArgs.begin() + static_cast<long>(start), addrArgs.begin() + static_cast<long>(end));
            alts.push_back("d.mgmt_ip IN (" + inList(chunk.size()) + ")");
            alts.push_back("d.id IN (SELECT da.device_id FROM device_addresses da WHERE da.addr IN (" +
                           inList(chunk.size()) + "))");
            args.insert(args.end(), chunk.begin(), chunk.end());
            args.insert(args.end(), chunk.begin(), chunk.end());
        }
        if (!name.empty() && start == 0) {
            alts.push_back("LOWER(d.sys_name) = ?");
            args.emplace_back(lowerText(name));
        }
        std::string any;
        for (const auto& a : alts) any += (any.empty() ? "" : " OR ") + a;
        auto rows = db().Query(ctx,
                               "SELECT " + devicesTable().SelectList(dialect()) +
                                   " FROM devices d WHERE d.retired_at IS NOT NULL AND d.purged_at IS NULL AND (" +
                                   any + ")",
                               args);
        if (!rows) return mapErr(rows.error());
        auto devs = scanDevices(*rows);
        if (!devs) return devs.error();
        for (auto& d : *devs) found.emplace(d.ID, std::move(d));
        return {};
    });
    if (err) return err;
    std::vector<Device> out;
    out.reserve(found.size());
    for (auto& [id, d] : found) out.push_back(std::move(d));
    // Newest retirement first, then the higher id.
    std::sort(out.begin(), out.end(), [](const Device& a, const Device& b) {
        if (*a.RetiredAt != *b.RetiredAt) return *b.RetiredAt < *a.RetiredAt;
        return a.ID > b.ID;
    });
    return out;
}

Result<Device> SQLStore::Reattach(const Context& ctx, int64_t deviceID) {
    Device out;
    Error err = WithTx(ctx, [&](Store& st) -> Error {
        auto& tx = static_cast<SQLStore&>(st);
        // The device row first: two reattachments queue here instead of
        // deadlocking between the device and its interfaces on MySQL.
        auto d = tx.LockDevice(ctx, deviceID);
        if (!d) return d.error();
        if (!d->RetiredAt || d->PurgedAt)
            return Errorf("{}: only a retired, unpurged device can be reattached", ErrConflict);
        // Only the interfaces that went with the device come back: the
        // stored instant is compared in the database, as stored.
        auto ifs = tx.db().Exec(ctx,
                                "UPDATE interfaces SET retired_at = NULL WHERE device_id = ? AND retired_at = "
                                "(SELECT d.retired_at FROM devices d WHERE d.id = ?)",
                                {deviceID, deviceID});
        if (!ifs) return mapErr(ifs.error());
        // Only while still retired: a reattachment committed meanwhile (its
        // read above came before that commit) makes this one a conflict.
        if (Error e = matched(
                tx.db().Exec(ctx, "UPDATE devices SET retired_at = NULL WHERE id = ? AND retired_at IS NOT NULL",
                             {deviceID}))) {
            if (Is(e, ErrNotFound)) return Errorf("{}: only a retired, unpurged device can be reattached", ErrConflict);
            return e;
        }
        auto again = tx.GetDeviceByID(ctx, deviceID);
        if (!again) return again.error();
        out = std::move(*again);
        return {};
    });
    if (err) return err;
    return out;
}

Error SQLStore::SetPollState(const Context& ctx, int64_t deviceID, std::string state,
                             std::vector<std::string> warnings) {
    if (!validPollState(state)) return Errorf("{}: poll state {}", ErrInvalidArgument, Quote(state));
    return matched(db().Exec(ctx, "UPDATE devices SET poll_state = ?, warnings = ? WHERE id = ?",
                             {state, ToValue(StringList(std::move(warnings))), deviceID}));
}

Error SQLStore::TouchDevice(const Context& ctx, int64_t deviceID, Time at) {
    return matched(db().Exec(ctx, "UPDATE devices SET last_seen = ? WHERE id = ?", {utc(at), deviceID}));
}

Error SQLStore::SetAddresses(const Context& ctx, int64_t deviceID, std::vector<std::string> addrs) {
    // Checked whole before anything is written: one bad entry changes nothing.
    auto list = preferredAddresses(deviceID, addrs);
    if (!list) return list.error();
    return WithTx(ctx, [&](Store& st) -> Error {
        auto& tx = static_cast<SQLStore&>(st);
        if (auto e = matched(
                tx.db().Exec(ctx, "UPDATE devices SET mgmt_ip = ? WHERE id = ?", {list->preferred, deviceID})))
            return e;
        // Row by row on the whole key: a DELETE over the device's range
        // locks the gap after it on MySQL, and two devices added at once
        // (both ranges in the one gap at the end) then deadlock on their
        // inserts. Rows of this device are not written concurrently: the
        // UPDATE above holds the device row.
        auto old = tx.db().Query(ctx, "SELECT addr FROM device_addresses WHERE device_id = ?", {deviceID});
        if (!old) return mapErr(old.error());
        for (const auto& row : *old) {
            std::string a;
            if (auto e = row.Scan(&a)) return e;
            auto del = tx.db().Exec(ctx, "DELETE FROM device_addresses WHERE device_id = ? AND addr = ?",
                                    {deviceID, a});
            if (!del) return mapErr(del.error());
        }
        std::vector<std::string> texts;
        for (const auto& a : list->rows) texts.push_back(a.Addr);
        if (Error e = writeAddressWarnings(tx, ctx, deviceID, unusableAmong("", texts))) return e;
        if (list->rows.empty()) return {};
        std::vector<sqldb::Args> rows;
        for (const auto& a : list->rows) rows.push_back({a.DeviceID, a.Addr, a.Family, a.Preferred});
        auto ins = sqldb::BulkInsert(ctx, tx.db(), "device_addresses", {"device_id", "addr", "family", "preferred"},
                                     rows, static_cast<int>(rows.size()));
        if (!ins) return mapErr(ins.error());
        return {};
    });
}

Result<std::vector<UnusableAddress>> SQLStore::MarkUnusableAddresses(const Context& ctx) {
    struct held {
        std::string slug;
        std::vector<std::string> addrs;  // the management address first
        bool warned = false;             // carries an address warning now
    };
    std::map<int64_t, held> devs;
    auto rows = rdb().Query(ctx, "SELECT d.id, d.slug, d.mgmt_ip, d.warnings FROM devices d WHERE d.purged_at IS NULL");
    if (!rows) return mapErr(rows.error());
    for (const auto& row : *rows) {
        int64_t id = 0;
        held h;
        std::string mgmt;
        StringList warnings;
        if (auto e = row.Scan(&id, &h.slug, &mgmt, &warnings)) return e;
        if (!mgmt.empty()) h.addrs.push_back(std::move(mgmt));
        for (const auto& w : warnings.get())
            h.warned = h.warned || std::string_view(w).starts_with(kUnusableAddressWarning);
        devs.emplace(id, std::move(h));
    }
    auto addrs = rdb().Query(ctx,
                             "SELECT da.device_id, da.addr FROM device_addresses da JOIN devices d ON d.id = "
                             "da.device_id WHERE d.purged_at IS NULL");
    if (!addrs) return mapErr(addrs.error());
    for (const auto& row : *addrs) {
        int64_t id = 0;
        std::string a;
        if (auto e = row.Scan(&id, &a)) return e;
        if (auto it = devs.find(id); it != devs.end()) it->second.addrs.push_back(std::move(a));
    }
    std::vector<UnusableAddress> out;
    for (const auto& [id, h] : devs) {
        auto bad = unusableAmong(h.slug, h.addrs);
        if (bad.empty() && !h.warned) continue;
        Error e = WithTx(ctx, [&, id = id](Store& st) {
            return writeAddressWarnings(static_cast<SQLStore&>(st), ctx, id, bad);
        });
        if (Is(e, ErrNotFound)) continue;  // gone meanwhile
        if (e) return e;
        out.insert(out.end(), bad.begin(), bad.end());
    }
    std::sort(out.begin(), out.end(), [](const UnusableAddress& a, const UnusableAddress& b) {
        return std::tie(a.Slug, a.Addr) < std::tie(b.Slug, b.Addr);
    });
    return out;
}

Result<std::vector<DeviceAddress>> SQLStore::ListAddresses(const Context& ctx, int64_t deviceID) {
    return scanAll<DeviceAddress>(
        rdb().Query(ctx,
                    "SELECT " + addressesTable().SelectList(dialect()) +
                        " FROM device_addresses da WHERE da.device_id = ? ORDER BY da.preferred DESC, "
                        "da.family DESC, da.addr",
                    {deviceID}),
        [](const sqldb::Row& row, DeviceAddress* a) {
            return row.Scan(&a->DeviceID, &a->Addr, &a->Family, &a->Preferred);
        });
}

Result<bool> SQLStore::SetPollStateUnlessMaintenance(const Context& ctx, int64_t deviceID, std::string state) {
    if (!validPollState(state)) return Errorf("{}: poll state {}", ErrInvalidArgument, Quote(state));
    auto r = db().Exec(ctx,
                       "UPDATE devices SET poll_state = ? WHERE id = ? AND poll_state <> 'maintenance' AND "
                       "poll_state <> ?",
                       {state, deviceID, state});
    if (!r) return mapErr(r.error());
    if (r->RowsAffectedKnown && r->RowsAffected > 0) return true;
    // Nothing changed: tell a missing device from one that needs no write.
    auto row = db().QueryRow(ctx, "SELECT poll_state FROM devices WHERE id = ?", {deviceID});
    if (!row) return mapErr(row.error());
    return false;
}

}  // namespace orvo::store
