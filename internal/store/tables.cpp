/*
 * Describes the store's tables as sqldb::Table values and copies result rows into the structs the
 * store works with. A table function builds its description on the first call and returns a
 * reference to that same object from then on. The tables refer to one another in a chain:
 * group_members to interfaces, interfaces to devices, devices to snmp_credentials. The scan
 * functions fill fields by position, in the column order of the matching table, so a column added
 * or moved in a description has to be matched in the query and the scan.
 */
#include "store/sql_store.h"

namespace orvo::store {

using sqldb::Table;
using T = sqldb::Type;

// The three Bytes columns are the optional ones. The Text columns are required, so a row with no
// use for the v3 ones still needs a value there, if just an empty text. Besides the id, the name
// is unique too.
const Table& credentialsTable() {
    static const Table t{"snmp_credentials",
                         "sc",
                         {{"id", T::Serial, true},
                          {"name", T::Text, true},
                          {"version", T::Text, true},
                          {"community_enc", T::Bytes, false},
                          {"v3_user", T::Text, true},
                          {"v3_auth_proto", T::Text, true},
                          {"v3_auth_pass_enc", T::Bytes, false},
                          {"v3_priv_proto", T::Text, true},
                          {"v3_priv_pass_enc", T::Bytes, false},
                          {"v3_context", T::Text, true},
                          {"key_version", T::Integer, true}},
                         {"id"},
                         {"name"}};
    return t;
}

// The slug is unique, the name is not, so a name can't stand for one device. The composite indexes
// suit lists in name order: site, role or kind comes first to narrow the rows, then name, with id
// to settle equal names. With retired_at and purged_at at the end, a query can drop retired and
// purged devices from the index alone.
const Table& devicesTable() {
    static const Table t{"devices",
                         "d",
                         {{"id", T::Serial, true},
                          {"slug", T::Text, true},
                          {"name", T::Text, true},
                          {"kind", T::Text, true},
                          {"mgmt_ip", T::Text, true},
                          {"snmp_credential_id", T::Integer, false},
                          {"profile", T::Text, true},
                          {"site", T::Text, true},
                          {"role", T::Text, true},
                          {"enabled", T::Bool, true},
                          {"retired_at", T::Timestamp, false},
                          {"external_id", T::Text, true},
                          {"last_seen", T::Timestamp, false},
                          {"sys_name", T::Text, true},
                          {"sys_object_id", T::Text, true},
                          {"sys_descr", T::Text, true},
                          {"hw_serial", T::Text, true},
                          {"poll_state", T::Text, true},
                          {"warnings", T::LongText, true},
                          {"created_at", T::Timestamp, true},
                          {"purged_at", T::Timestamp, false},
                          {"snmp_port", T::Integer, true}},
                         {"id"},
                         {"slug"},
                         {{"snmp_credential_id", "snmp_credentials"}},
                         {{"external_id"},
                          {"site"},
                          {"sys_name"},
                          {"name", "id", "retired_at", "purged_at"},
                          {"site", "name", "id", "retired_at", "purged_at"},
                          {"role", "name", "id", "retired_at", "purged_at"},
                          {"kind", "name", "id", "retired_at", "purged_at"}}};
    return t;
}

// The key allows an address once per device, but two devices may hold the same one. It starts with
// device_id, so finding the devices behind an address needs the separate index on addr.
const Table& addressesTable() {
    static const Table t{"device_addresses",
                         "da",
                         {{"device_id", T::Integer, true},
                          {"addr", T::Text, true},
                          {"family", T::Integer, true},
                          {"preferred", T::Bool, true}},
                         {"device_id", "addr"},
                         {},
                         {{"device_id", "devices"}},
                         {{"addr"}}};
    return t;
}

// Both IDs refer to devices. With relation in the key, the same pair can be linked once under each
// relation. The key serves lookups from the child; the index on parent_id serves those from the
// parent.
const Table& parentsTable() {
    static const Table t{"device_parents",
                         "dp",
                         {{"device_id", T::Integer, true}, {"parent_id", T::Integer, true}, {"relation", T::Text, true}},
                         {"device_id", "parent_id", "relation"},
                         {},
                         {{"device_id", "devices"}, {"parent_id", "devices"}},
                         {{"parent_id"}}};
    return t;
}

// The id is Text here, not Serial, so the caller has to supply it. An ifindex or ifname is not
// unique within a device. The two fold columns stand last and carry an extra flag; scanInterface
// stops before them.
const Table& interfacesTable() {
    static const Table t{"interfaces",
                         "i",
                         {{"id", T::Text, true},
                          {"device_id", T::Integer, true},
                          {"ifindex", T::Integer, true},
                          {"ifname", T::Text, true},
                          {"ifdescr", T::Text, true},
                          {"ifalias", T::Text, true},
                          {"ifphysaddr", T::Text, true},
                          {"ifspeed", T::Integer, true},
                          {"ifhighspeed", T::Integer, true},
                          {"iftype", T::Integer, true},
                          {"admin_status", T::Integer, true},
                          {"oper_status", T::Integer, true},
                          {"has_hc_counters", T::Bool, true},
                          {"excluded", T::Bool, true},
                          {"unreliable", T::Bool, true},
                          {"counter_discontinuity", T::Integer, true},
                          {"retired_at", T::Timestamp, false},
                          {"first_seen", T::Timestamp, true},
                          {"last_discovered", T::Timestamp, true},
                          // The name and alias folded for the search.
                          {"ifname_fold", T::Text, true, false, true},
                          {"ifalias_fold", T::Text, true, false, true}},
                         {"id"},
                         {},
                         {{"device_id", "devices"}},
                         {{"device_id"}, {"device_id", "ifname"}}};
    return t;
}

// retired_at is not part of the key, so a device has one row per table_name and idx, live or
// retired. A component that comes back has to reuse its row, as a second insert would clash. The
// key starts with device_id and so also serves lookups by device.
const Table& componentsTable() {
    static const Table t{"device_components",
                         "dc",
                         {{"device_id", T::Integer, true},
                          {"table_name", T::Text, true},
                          {"idx", T::Text, true},
                          {"label", T::Text, true},
                          {"first_seen", T::Timestamp, true},
                          {"retired_at", T::Timestamp, false}},
                         {"device_id", "table_name", "idx"},
                         {},
                         {{"device_id", "devices"}}};
    return t;
}

// A review may have no device. Until it is resolved, resolved_at can stay null, but resolved_by is
// required and needs a text even then. The index on resolved_at helps to find the open ones.
const Table& reviewsTable() {
    static const Table t{"identity_reviews",
                         "ir",
                         {{"id", T::Serial, true},
                          {"device_id", T::Integer, false},
                          {"kind", T::Text, true},
                          {"candidates", T::Text, true},
                          {"evidence", T::Text, true},
                          {"created_at", T::Timestamp, true},
                          {"resolved_by", T::Text, true},
                          {"resolved_at", T::Timestamp, false}},
                         {"id"},
                         {},
                         {{"device_id", "devices"}},
                         {{"resolved_at"}}};
    return t;
}

// Refers to no other table: the object is kept as plain text, so an entry doesn't depend on the
// row it tells of and can outlive it.
const Table& auditTable() {
    static const Table t{"audit_log",
                         "al",
                         {{"id", T::Serial, true},
                          {"at", T::Timestamp, true},
                          {"actor", T::Text, true},
                          {"action", T::Text, true},
                          {"object", T::Text, true},
                          {"before", T::Text, true},
                          {"after", T::Text, true}},
                         {"id"},
                         {},
                         {},
                         {{"at"}}};
    return t;
}

// With an id of its own, a device can have many discoveries. Both times are required, so a row
// can't be stored with its finish left null.
const Table& discoveriesTable() {
    static const Table t{"discoveries",
                         "dc",
                         {{"id", T::Serial, true},
                          {"device_id", T::Integer, true},
                          {"started_at", T::Timestamp, true},
                          {"finished_at", T::Timestamp, true},
                          {"partial", T::Bool, true},
                          {"tables_json", T::Text, true}},
                         {"id"},
                         {},
                         {{"device_id", "devices"}},
                         {{"device_id"}}};
    return t;
}

// The lists left out of the initializer stay empty: no unique column beyond the id, no references
// and no further index. Two groups may therefore share a name.
const Table& groupsTable() {
    static const Table t{"groups",
                         "g",
                         {{"id", T::Serial, true}, {"name", T::Text, true}, {"kind", T::Text, true}},
                         {"id"}};
    return t;
}

// With effective_from in the key, an interface can leave a group and join again later as a new
// row. The direction is not in the key, so one start time can't hold two rows that differ in
// direction alone. effective_to may be null, for a membership with no end set.
const Table& groupMembersTable() {
    static const Table t{"group_members",
                         "gm",
                         {{"group_id", T::Integer, true},
                          {"interface_id", T::Text, true},
                          {"direction", T::Text, true},
                          {"effective_from", T::Timestamp, true},
                          {"effective_to", T::Timestamp, false}},
                         {"group_id", "interface_id", "effective_from"},
                         {},
                         {{"group_id", "groups"}, {"interface_id", "interfaces"}},
                         {{"interface_id"}}};
    return t;
}

// Takes all 22 columns of devicesTable in their order. Many neighbours are both text, such as slug
// and name, so two swapped targets would not show as a type mismatch but as values in the wrong
// fields.
Error scanDevice(const sqldb::Row& row, Device* d) {
    auto e = row.Scan(&d->ID, &d->Slug, &d->Name, &d->Kind, &d->MgmtIP, &d->SNMPCredentialID, &d->Profile, &d->Site,
                      &d->Role, &d->Enabled, &d->RetiredAt, &d->ExternalID, &d->LastSeen, &d->SysName, &d->SysObjectID,
                      &d->SysDescr, &d->HWSerial, &d->PollState, &d->Warnings, &d->CreatedAt, &d->PurgedAt,
                      &d->SNMPPort);
    if (e) return e;
    // Runs after a successful scan, since it works on the fields just filled; on an error the
    // caller gets a device that has not been through it.
    d->AfterScanRow();
    return {};
}

// Reads 19 of the 21 columns in interfacesTable, from id to last_discovered. The query must leave
// out the two fold columns, which have no target here.
Error scanInterface(const sqldb::Row& row, Interface* i) {
    auto e = row.Scan(&i->ID, &i->DeviceID, &i->IfIndex, &i->IfName, &i->IfDescr, &i->IfAlias, &i->IfPhysAddr,
                      &i->IfSpeed, &i->IfHighSpeed, &i->IfType, &i->AdminStatus, &i->OperStatus, &i->HasHCCounters,
                      &i->Excluded, &i->Unreliable, &i->CounterDiscontinuity, &i->RetiredAt, &i->FirstSeen,
                      &i->LastDiscovered);
    if (e) return e;
    i->AfterScanRow();
    return {};
}

Error scanComponent(const sqldb::Row& row, Component* c) {
    auto e = row.Scan(&c->DeviceID, &c->TableName, &c->Idx, &c->Label, &c->FirstSeen, &c->RetiredAt);
    if (e) return e;
    // Component times are converted right here rather than in an AfterScanRow. utcp is the
    // counterpart for retired_at, which may be null.
    c->FirstSeen = utc(c->FirstSeen);
    c->RetiredAt = utcp(c->RetiredAt);
    return {};
}

// DeviceID and ResolvedAt must be able to take a null, as their columns are optional.
Error scanReview(const sqldb::Row& row, IdentityReview* r) {
    auto e = row.Scan(&r->ID, &r->DeviceID, &r->Kind, &r->Candidates, &r->Evidence, &r->CreatedAt, &r->ResolvedBy,
                      &r->ResolvedAt);
    if (e) return e;
    r->AfterScanRow();
    return {};
}

// Before and After are copied as the text stored; nothing is parsed at this point.
Error scanAudit(const sqldb::Row& row, AuditEntry* a) {
    auto e = row.Scan(&a->ID, &a->At, &a->Actor, &a->Action, &a->Object, &a->Before, &a->After);
    if (e) return e;
    a->AfterScanRow();
    return {};
}

// TablesJSON is handed to the scan like the other columns, so it has to stay last, as in
// discoveriesTable.
Error scanDiscovery(const sqldb::Row& row, Discovery* d) {
    auto e = row.Scan(&d->ID, &d->DeviceID, &d->StartedAt, &d->FinishedAt, &d->Partial, &d->TablesJSON);
    if (e) return e;
    d->AfterScanRow();
    return {};
}

}  // namespace orvo::store
