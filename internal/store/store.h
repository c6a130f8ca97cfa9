// The inventory repository: record types, the Store interface through which
// every service reads and writes the inventory, its sentinel errors, and
// Open.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "clock/clock.h"
#include "sqldb/migrate.h"
#include "sqldb/value.h"

namespace orvo::secrets {
class Keyring;
}

namespace orvo::store {

// The store's sentinel errors. Details follow the sentinel's text after a
// colon ("store: conflict: credential used by 2 device(s)"); callers test
// with Is().
extern const Error ErrNotFound;         // "store: not found"
extern const Error ErrConflict;         // "store: conflict"
extern const Error ErrInvalidArgument;  // "store: invalid argument"
extern const Error ErrNoKeyring;        // "store: no keyring configured"
// The inventory cannot answer now, for a cause that passes and is none of
// the caller's doing: the database unreachable (down, starting up, the
// connection lost), its disk full, a lock held too long, or no answer
// within a call's deadline (see WithCallDeadline). The same error as
// sqldb::ErrUnavailable, so that it is seen through any wrapping.
extern const Error& ErrUnavailable;
// Why an ErrUnavailable failure happened, in words that carry no secret
// (never the DSN): "no answer within 10s", "database is busy: database is
// locked". Empty for any other error.
std::string UnavailableCause(const Error& err);

// A list of strings kept in one text column as a JSON array. An absent list
// is written as "[]"; NULL and the empty text read back as an empty list.
struct StringList {
    std::optional<std::vector<std::string>> items;

    StringList() = default;
    StringList(std::vector<std::string> v) : items(std::move(v)) {}
    // The strings (empty when absent).
    const std::vector<std::string>& get() const;
    friend bool operator==(const StringList& a, const StringList& b) { return a.get() == b.get(); }
};
// The column value: the JSON array text.
sqldb::Value ToValue(const StringList& l);
// Reads the column; fails with "store: cannot scan %T into StringList" for
// a value that is neither text nor bytes nor NULL, and with the JSON
// decoder's error for text that is not an array of strings.
Error ScanValue(const sqldb::Value& v, StringList* out);

// An arbitrary value stored as JSON text: the caller encodes it (with
// orvo::JsonWriter, compact, map keys sorted). Absent is stored as the
// empty text.
using JSONValue = std::optional<std::string>;

struct Device {
    int64_t ID = 0;
    std::string Slug;
    std::string Name;
    std::string Kind;  // network, vm, container, check_only
    std::string MgmtIP;
    std::optional<int64_t> SNMPCredentialID;
    std::string Profile;
    std::string Site;
    std::string Role;
    bool Enabled = false;
    std::optional<Time> RetiredAt;
    std::string ExternalID;
    std::optional<Time> LastSeen;
    std::string SysName;
    std::string SysObjectID;
    std::string SysDescr;
    std::string HWSerial;
    std::string PollState;  // ok, backoff, degraded, maintenance
    StringList Warnings;
    Time CreatedAt;
    std::optional<Time> PurgedAt;
    int64_t SNMPPort = 0;

    void AfterScanRow();

    friend bool operator==(const Device&, const Device&) = default;
};

struct Interface {
    std::string ID;  // lower-case ULID
    int64_t DeviceID = 0;
    int64_t IfIndex = 0;
    std::string IfName;
    std::string IfDescr;
    std::string IfAlias;
    std::string IfPhysAddr;
    int64_t IfSpeed = 0;
    int64_t IfHighSpeed = 0;
    int64_t IfType = 0;
    int64_t AdminStatus = 0;
    int64_t OperStatus = 0;
    bool HasHCCounters = false;
    bool Excluded = false;
    bool Unreliable = false;
    int64_t CounterDiscontinuity = 0;
    std::optional<Time> RetiredAt;
    Time FirstSeen;
    Time LastDiscovered;

    void AfterScanRow();

    friend bool operator==(const Interface&, const Interface&) = default;
};

// An interface's speed in bits per second: ifHighSpeed (Mbit/s) when set,
// else ifSpeed; beyond what the bits can hold, the largest value.
inline int64_t SpeedBPS(int64_t ifSpeed, int64_t ifHighSpeed) {
    if (ifHighSpeed > 0) return ifHighSpeed > INT64_MAX / 1000000 ? INT64_MAX : ifHighSpeed * 1000000;
    return ifSpeed;
}

struct Component {
    int64_t DeviceID = 0;
    std::string TableName;
    std::string Idx;
    std::string Label;
    Time FirstSeen;
    std::optional<Time> RetiredAt;

    friend bool operator==(const Component&, const Component&) = default;
};

struct DeviceAddress {
    int64_t DeviceID = 0;
    std::string Addr;
    int64_t Family = 0;  // 4 or 6
    bool Preferred = false;

    friend bool operator==(const DeviceAddress&, const DeviceAddress&) = default;
};

struct DeviceParent {
    int64_t DeviceID = 0;
    int64_t ParentID = 0;
    std::string Relation;  // network, hosted_on

    friend bool operator==(const DeviceParent&, const DeviceParent&) = default;
};

struct IdentityReview {
    int64_t ID = 0;
    std::optional<int64_t> DeviceID;
    std::string Kind;        // ambiguous_match, hardware_replaced, reattach_candidate
    std::string Candidates;  // JSON text
    std::string Evidence;    // JSON text
    Time CreatedAt;
    std::string ResolvedBy;
    std::optional<Time> ResolvedAt;

    void AfterScanRow();

    friend bool operator==(const IdentityReview&, const IdentityReview&) = default;
};

struct Discovery {
    int64_t ID = 0;
    int64_t DeviceID = 0;
    Time StartedAt;
    Time FinishedAt;
    bool Partial = false;
    std::string TablesJSON;

    void AfterScanRow();

    friend bool operator==(const Discovery&, const Discovery&) = default;
};

struct AuditEntry {
    int64_t ID = 0;
    Time At;
    std::string Actor;
    std::string Action;
    std::string Object;
    std::string Before;  // JSON text, empty when none
    std::string After;   // JSON text, empty when none

    void AfterScanRow();

    friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// A credential in clear text, as callers see it; its three secrets are
// stored only encrypted.
struct SNMPCredential {
    int64_t ID = 0;
    std::string Name;
    std::string Version;  // v1, v2c, v3
    std::string Community;
    std::string V3User;
    std::string V3AuthProto;
    std::string V3AuthPass;
    std::string V3PrivProto;
    std::string V3PrivPass;
    std::string V3Context;

    friend bool operator==(const SNMPCredential&, const SNMPCredential&) = default;
};

struct Page {
    int64_t Offset = 0;
    int64_t Limit = 0;  // 0 or less: 50; at most 1000

    friend bool operator==(const Page&, const Page&) = default;
};

struct DeviceFilter {
    std::string Site;
    std::string Role;
    std::string Kind;
    std::string Q;  // case-insensitive substring of name, slug, mgmt_ip, sys_name
    bool IncludeRetired = false;

    friend bool operator==(const DeviceFilter&, const DeviceFilter&) = default;
};

// Narrows a device list beyond its DeviceFilter: a device is in the subset
// when its slug is in Slugs, or when it meets Where and its slug is not in
// Except. Slugs and Except are sent whole, however long.
struct DeviceSubset {
    // Conditions on a device's own columns; each one set must hold, and
    // with none set every device meets them.
    struct Conditions {
        std::optional<bool> Enabled;
        std::vector<std::string> PollStates;     // one of these, when not empty
        std::vector<std::string> NotPollStates;  // none of these
        // Last seen before SeenBefore (never seen only with NeverSeen);
        // with NeverSeen alone: never seen.
        std::optional<Time> SeenBefore;
        bool NeverSeen = false;
        // Last seen at or after SeenSince.
        std::optional<Time> SeenSince;
    };
    std::optional<Conditions> Where;  // absent: no device by its columns
    std::vector<std::string> Slugs;
    std::vector<std::string> Except;
};

// A device's slug and name, as DeviceNames lists them.
struct DeviceName {
    std::string Slug;
    std::string Name;

    friend bool operator==(const DeviceName&, const DeviceName&) = default;
};

// A stored device address that no single agent answers at (see
// AgentAddressProblem), which the API refuses and older programs stored.
struct UnusableAddress {
    std::string Slug;  // the device's
    std::string Addr;  // as stored
    std::string Why;   // "the unspecified address", ...
};

// The warning a device carries for each such address: the prefix, then the
// address as stored.
inline constexpr std::string_view kUnusableAddressWarning = "address_unusable:";

struct InterfaceHit : Interface {
    std::string DeviceSlug;
    std::string DeviceName;

    friend bool operator==(const InterfaceHit&, const InterfaceHit&) = default;
};

struct IfaceCount {
    int64_t Total = 0;
    int64_t Down = 0;

    friend bool operator==(const IfaceCount&, const IfaceCount&) = default;
};

struct GroupRef {
    int64_t ID = 0;
    std::string Name;
    std::string Kind;

    friend bool operator==(const GroupRef&, const GroupRef&) = default;
};

struct Alert {
    int64_t ID = 0;
    std::string Rule;
    std::optional<int64_t> DeviceID;
    std::optional<std::string> InterfaceID;
    std::string State;
    std::optional<Time> FiredAt;
    std::optional<Time> ClearedAt;
    std::string SuppressedBy;
    std::string AckBy;
    std::string AckReason;
    std::optional<Time> AckUntil;
    std::string SeriesKey;
    std::string DeviceSlug;
    std::string Iface;
    std::string Component;
    std::string Severity;
    std::string Summary;
    std::string Description;
    double Value = 0;
    double Threshold = 0;
    std::string BaseState;
    std::string PriorState;
    std::string NotifiedState;
    std::string NotifyPending;
    std::optional<Time> PendingSince;
    std::optional<Time> LastEvalAt;
    std::optional<Time> FlappingUntil;
    int64_t NodataCount = 0;
    std::string FlapChanges;

    friend bool operator==(const Alert&, const Alert&) = default;
};

struct Delivery {
    int64_t ID = 0;
    int64_t AlertID = 0;
    std::string Receiver;
    int64_t Attempt = 0;
    std::string Status;
    std::optional<Time> SentAt;
    std::string Error;
    std::string IncidentID;
    std::string Payload;
    std::optional<Time> NextAttemptAt;
    std::optional<Time> ExpiresAt;
    std::optional<int64_t> ParentID;

    friend bool operator==(const Delivery&, const Delivery&) = default;
};

struct DeliveryAttempt {
    std::string Status;
    std::string Error;
    Time At;
    Time NextAttemptAt;

    friend bool operator==(const DeliveryAttempt&, const DeliveryAttempt&) = default;
};

struct AlertFilter {
    std::vector<std::string> States;
    bool Active = false;
    std::string Rule;
    std::string Device;
    std::optional<bool> Acked;
    Time AckedAt;

    friend bool operator==(const AlertFilter&, const AlertFilter&) = default;
};

// A page of a list and the number of all matching rows.
template <class T>
struct Paged {
    std::vector<T> Items;
    int64_t Total = 0;

    friend bool operator==(const Paged&, const Paged&) = default;
};

struct Facets {
    std::vector<std::string> Sites;
    std::vector<std::string> Roles;
    std::vector<std::string> Kinds;

    friend bool operator==(const Facets&, const Facets&) = default;
};

// Every field, for test failures (GoogleTest finds these by their name).
void PrintTo(const Device& v, std::ostream* os);
void PrintTo(const Interface& v, std::ostream* os);
void PrintTo(const Component& v, std::ostream* os);
void PrintTo(const DeviceAddress& v, std::ostream* os);
void PrintTo(const DeviceParent& v, std::ostream* os);
void PrintTo(const IdentityReview& v, std::ostream* os);
void PrintTo(const Discovery& v, std::ostream* os);
void PrintTo(const AuditEntry& v, std::ostream* os);
void PrintTo(const SNMPCredential& v, std::ostream* os);
void PrintTo(const InterfaceHit& v, std::ostream* os);
void PrintTo(const GroupRef& v, std::ostream* os);
void PrintTo(const Alert& v, std::ostream* os);
void PrintTo(const Delivery& v, std::ostream* os);

// The editable columns of a device, as UpdateDeviceFields names them.
enum class DeviceField {
    Name,
    Kind,
    MgmtIP,
    SNMPCredentialID,
    Profile,
    Site,
    Role,
    Enabled,
    ExternalID,
    SysName,
    SysObjectID,
    SysDescr,
    HWSerial,
    SNMPPort,
};

class Store;
using TxFunc = std::function<Error(Store&)>;

// The inventory repository, shared by every thread of the service.
//
// Common to every operation unless its note says otherwise:
// - Calls may block on the database; ctx bounds the wait, and its end
//   fails the call with the context's error.
// - "Absent" means ErrNotFound for a single-row read or a write that
//   matches no row; lists are empty instead.
// - Inputs are checked before anything is written: a refused call
//   (ErrInvalidArgument, ErrConflict) changes nothing.
// - Times are stored in UTC; the store's own stamps come from its clock.
// - Called on a store handed to WithTx's fn, an operation joins that
//   transaction; an operation of several statements otherwise runs in one
//   transaction of its own.
// - "Not built yet" operations fail with "store: X is not implemented".
class Store {
public:
    virtual ~Store() = default;

    // ---- the store itself ----

    // Closes the database; later calls fail.
    virtual Error Close() = 0;
    // Runs fn with a Store bound to one transaction, committed when fn
    // returns no error and rolled back otherwise. Called on such a store,
    // fn joins the caller's transaction (no savepoint). The bound store
    // must not be kept after fn returns. A transaction the database ends
    // for a conflict with another (a deadlock victim, a serialisation
    // failure, a lock wait timed out; see sqldb::Retryable), also one that
    // fn went on past, is rolled back and fn runs again, up to three more
    // times after a short pause within ctx: fn sets what it hands out
    // rather than adding to it.
    virtual Error WithTx(const Context& ctx, const TxFunc& fn) = 0;
    // Applies every pending migration; Rollback reverts the latest group,
    // and unless o.dropData refuses with sqldb::ErrDropsRows when that
    // would drop tables that hold rows. Both refuse inside a transaction
    // and while another run holds the migration lock (see sqldb::Migrator
    // for crashes and stops). o's hooks are called on the caller's thread
    // as the run goes.
    virtual Error Migrate(const Context& ctx, const sqldb::RunOptions& o = {}) = 0;
    virtual Error Rollback(const Context& ctx, const sqldb::RunOptions& o = {}) = 0;

    // ---- SNMP credentials (secrets sealed with the keyring) ----

    // Writes back the new ID. ErrNoKeyring without a keyring; a name in use
    // is ErrConflict.
    virtual Error CreateCredential(const Context& ctx, SNMPCredential& c) = 0;
    // The secrets in clear; ErrNoKeyring without a keyring, an error when
    // the key that sealed them is gone.
    virtual Result<SNMPCredential> GetCredential(const Context& ctx, int64_t id) = 0;
    // ErrConflict while any device (retired and purged ones too) names it.
    virtual Error DeleteCredential(const Context& ctx, int64_t id) = 0;
    // Not built yet: ListCredentials, UpdateCredential, ReencryptCredentials.
    virtual Result<std::vector<SNMPCredential>> ListCredentials(const Context& ctx) = 0;
    virtual Error UpdateCredential(const Context& ctx, const SNMPCredential& c) = 0;
    virtual Result<int64_t> ReencryptCredentials(const Context& ctx) = 0;

    // ---- devices ----

    // Draws a slug from the name and writes back the whole stored row (ID,
    // Slug, CreatedAt, port 161 for 0, poll state "ok" for empty; retired,
    // last-seen and purge times cleared). Inside a transaction each slug is
    // tried under a savepoint.
    virtual Error CreateDevice(const Context& ctx, Device& d) = 0;
    virtual Result<Device> GetDeviceByID(const Context& ctx, int64_t id) = 0;
    virtual Result<Device> GetDeviceBySlug(const Context& ctx, std::string slug) = 0;
    // Unpurged devices matching f (retired ones only when asked), a page
    // of them and the count of all.
    virtual Result<Paged<Device>> ListDevices(const Context& ctx, DeviceFilter f, Page p) = 0;
    // ListDevices narrowed to the subset s, in the same order.
    virtual Result<Paged<Device>> ListDevicesIn(const Context& ctx, DeviceFilter f, DeviceSubset s, Page p) = 0;
    // Writes the editable columns. A port of 0 is stored as 161, and d then
    // reads 161 too.
    virtual Error UpdateDevice(const Context& ctx, Device& d) = 0;
    // Writes only the named editable columns of d's row, as UpdateDevice
    // writes them (the name and kind are checked only when named); an
    // empty list is ErrInvalidArgument. A writer that owns some columns of
    // a device writes these alone, so that it never writes back a value
    // that another writer changed.
    virtual Error UpdateDeviceFields(const Context& ctx, Device& d, const std::vector<DeviceField>& fields) = 0;
    // Only inside a transaction (ErrInvalidArgument outside one): holds the
    // device's row against every other writer of it, in this process or
    // another, until the transaction ends, and returns the row as it
    // stands then. Whoever reads a device to write it back reads it here.
    // Blocks while another transaction holds the row.
    virtual Result<Device> LockDevice(const Context& ctx, int64_t id) = 0;
    // Retired, unpurged devices with one of addrs or with sysName.
    virtual Result<std::vector<Device>> FindRetiredByAddrOrSysName(const Context& ctx, std::vector<std::string> addrs,
                                                                   std::string sysName) = 0;
    // Brings back a retired, unpurged device and the interfaces retired
    // with it; returns the device as now stored. ErrConflict for a live or
    // purged device.
    virtual Result<Device> Reattach(const Context& ctx, int64_t deviceID) = 0;
    // Sets poll state and warnings; ErrInvalidArgument for an unknown state.
    virtual Error SetPollState(const Context& ctx, int64_t deviceID, std::string state,
                               std::vector<std::string> warnings) = 0;
    // Sets last_seen.
    virtual Error TouchDevice(const Context& ctx, int64_t deviceID, Time at) = 0;
    // Not built yet: RetireDevice, PurgeDevice.
    virtual Error RetireDevice(const Context& ctx, int64_t id) = 0;
    virtual Error PurgeDevice(const Context& ctx, int64_t id) = 0;

    // ---- addresses and parent links of a device ----

    // Replaces the device's addresses with addrs (the management address
    // preferred); a bad entry refuses the whole list.
    virtual Error SetAddresses(const Context& ctx, int64_t deviceID, std::vector<std::string> addrs) = 0;
    // Preferred first, then IPv6 before IPv4, then by text.
    virtual Result<std::vector<DeviceAddress>> ListAddresses(const Context& ctx, int64_t deviceID) = 0;
    // Replaces the device's parents of one relation ("network",
    // "hosted_on"); ErrInvalidArgument for itself as a parent, ErrNotFound
    // for an unknown parent.
    virtual Error SetParents(const Context& ctx, int64_t deviceID, std::string relation,
                             std::vector<int64_t> parentIDs) = 0;
    virtual Result<std::vector<DeviceParent>> ListParents(const Context& ctx, int64_t deviceID,
                                                          std::string relation) = 0;
    // Not built yet.
    virtual Result<std::vector<DeviceParent>> ListChildren(const Context& ctx, int64_t parentID,
                                                           std::string relation) = 0;

    // ---- interfaces and components ----

    // Inserts new ids and rewrites known ones whole, for deviceID (whatever
    // DeviceID says), stamping LastDiscovered; a known row keeps its
    // FirstSeen. ErrInvalidArgument for an id that is not a ULID or given
    // twice, ErrConflict for one owned by another device. ifaces is taken
    // by value; nothing is written back.
    virtual Error UpsertInterfaces(const Context& ctx, int64_t deviceID, std::vector<Interface> ifaces) = 0;
    virtual Result<Interface> GetInterface(const Context& ctx, std::string id) = 0;
    // By ifindex, then id.
    virtual Result<std::vector<Interface>> ListInterfaces(const Context& ctx, int64_t deviceID,
                                                          bool includeRetired) = 0;
    // Stamps retired_at now; ErrConflict when already retired (its time
    // stays).
    virtual Error RetireInterface(const Context& ctx, std::string id) = 0;
    // Replaces the device's live components of one table: missing ones are
    // retired, returning ones revived, labels updated.
    virtual Error ReplaceComponents(const Context& ctx, int64_t deviceID, std::string tableName,
                                    std::vector<Component> components) = 0;
    // Live components, in text order of table and index.
    virtual Result<std::vector<Component>> ListComponents(const Context& ctx, int64_t deviceID) = 0;

    // ---- views over devices and interfaces ----

    // Live interfaces of live devices whose name or alias holds q (all when
    // empty), with their device's slug and name.
    virtual Result<Paged<InterfaceHit>> SearchInterfaceHits(const Context& ctx, std::string q, Page p) = 0;
    // Live, not excluded interfaces of the devices given: the total and
    // those administratively up but operationally not. A device without
    // such interfaces has no entry.
    virtual Result<std::map<int64_t, IfaceCount>> InterfaceCounts(const Context& ctx,
                                                                  const std::vector<int64_t>& deviceIDs) = 0;
    // The distinct sites, roles and kinds of live devices.
    virtual Result<Facets> DeviceFacets(const Context& ctx) = 0;
    virtual Result<std::vector<GroupRef>> DeviceGroups(const Context& ctx, int64_t deviceID) = 0;
    // Not built yet.
    virtual Result<Paged<Interface>> SearchInterfaces(const Context& ctx, std::string q, bool includeRetired,
                                                      Page p) = 0;

    // ---- audit trail, identity reviews, discovery records ----

    // Appends one entry stamped now; before and after must be JSON texts
    // when present.
    virtual Error AppendAudit(const Context& ctx, std::string actor, std::string action, std::string object,
                              JSONValue before, JSONValue after) = 0;
    // Oldest first.
    virtual Result<Paged<AuditEntry>> ListAudit(const Context& ctx, Page p) = 0;
    // Returns the stored review (ID, CreatedAt filled).
    virtual Result<IdentityReview> CreateIdentityReview(const Context& ctx, std::optional<int64_t> deviceID,
                                                        std::string kind, JSONValue candidates, JSONValue evidence) = 0;
    virtual Result<IdentityReview> GetIdentityReview(const Context& ctx, int64_t id) = 0;
    virtual Result<Paged<IdentityReview>> ListOpenIdentityReviews(const Context& ctx, Page p) = 0;
    // Resolves once: a second resolution is ErrConflict and the first one's
    // time and resolver stay.
    virtual Error ResolveIdentityReview(const Context& ctx, int64_t id, std::string resolvedBy) = 0;
    // Writes back the stored record (ID, UTC times, "{}" for empty tables).
    virtual Error RecordDiscovery(const Context& ctx, Discovery& d) = 0;
    // The device's discovery that started last.
    virtual Result<Discovery> LastDiscovery(const Context& ctx, int64_t deviceID) = 0;

    // ---- alerts and their deliveries: not built yet ----

    virtual Error AckAlert(const Context& ctx, int64_t id, std::string by, std::string reason, Time until) = 0;
    virtual Error DeletePendingAlert(const Context& ctx, int64_t id) = 0;
    virtual Result<Alert> GetAlert(const Context& ctx, int64_t id) = 0;
    virtual Result<Alert> LatestAlertBySeries(const Context& ctx, std::string seriesKey) = 0;
    virtual Result<std::vector<Alert>> ListActiveAlertStates(const Context& ctx) = 0;
    virtual Result<Paged<Alert>> ListAlerts(const Context& ctx, AlertFilter f, Page p) = 0;
    virtual Result<int64_t> PruneAlerts(const Context& ctx, Time before) = 0;
    virtual Error UpsertAlertState(const Context& ctx, const Alert& a) = 0;
    virtual Result<std::vector<Delivery>> ClaimDueDeliveries(const Context& ctx, Time now, Duration lease,
                                                             int64_t limit) = 0;
    virtual Error EnqueueDelivery(const Context& ctx, const Delivery& d) = 0;
    virtual Result<Delivery> GetDelivery(const Context& ctx, int64_t id) = 0;
    virtual Result<Paged<Delivery>> ListDeliveries(const Context& ctx, int64_t alertID, Page p) = 0;
    virtual Result<std::vector<Delivery>> ListDeliveryAttempts(const Context& ctx, int64_t deliveryID) = 0;
    virtual Error RecordDeliveryAttempt(const Context& ctx, int64_t deliveryID, DeliveryAttempt a) = 0;

    // ---- added later ----

    // The number of stored credentials (nothing is decrypted).
    virtual Result<int64_t> CountCredentials(const Context& ctx) = 0;

    // Sets the device's poll state unless it is "maintenance", in one
    // statement, leaving its warnings as they are. True when the row
    // changed; false when it holds "maintenance" or already that state;
    // ErrNotFound for no such device.
    virtual Result<bool> SetPollStateUnlessMaintenance(const Context& ctx, int64_t deviceID, std::string state) = 0;

    // Stores an interface's counter-discontinuity value (hundredths of a
    // second); ErrNotFound for no such interface.
    virtual Error SetCounterDiscontinuity(const Context& ctx, std::string interfaceID, int64_t value) = 0;

    // The slug and name of each unpurged device (retired ones included)
    // whose slug is listed, in the byte order of the slugs; a slug that no
    // such device has is left out. Only those rows are read, and only
    // these two columns of them, whatever the number of devices.
    virtual Result<std::vector<DeviceName>> DeviceNames(const Context& ctx, const std::vector<std::string>& slugs) = 0;

    // Whether the keyring opens each stored credential that holds a sealed
    // secret, by id. A credential whose secrets are all empty opens under
    // any key, so it tells nothing of the key and is left out. Nothing is
    // kept in clear. ErrNoKeyring without a keyring.
    virtual Result<std::map<int64_t, bool>> SealedCredentialsOpen(const Context& ctx) = 0;

    // Every address of an unpurged device (its management address and its
    // address list) that no single agent answers at, by slug and then
    // address. Each such device gets the warning kUnusableAddressWarning +
    // address, and one that carries such a warning for an address it no
    // longer holds loses it; every other warning stays. SetAddresses keeps
    // the warnings so too.
    virtual Result<std::vector<UnusableAddress>> MarkUnusableAddresses(const Context& ctx) = 0;
};

// Opens the inventory: driver "sqlite", "mysql", "pg", "postgres" or
// "postgresql" (any case). keyring may be null (credential operations then
// fail with ErrNoKeyring); clk empty means the wall clock.
Result<std::shared_ptr<Store>> Open(const Context& ctx, std::string_view driver, std::string_view dsn,
                                    std::shared_ptr<const secrets::Keyring> keyring, std::shared_ptr<clock::Clock> clk);

// s, with every call bounded: a call (a whole WithTx with the calls made in
// it included) that has not ended when limit has passed on clk fails with
// ErrUnavailable ("store: no answer within 10s"); its statement is stopped.
// For the calls made for a request, which must answer while the database
// stalls. Close, Migrate and Rollback pass unbounded. waited, when given, is
// asked at the start of each call (each WithTx) on the caller's thread: what
// its caller already waited before it could begin (a request's wait for a
// handler thread), which the call's limit then does not give again.
std::shared_ptr<Store> WithCallDeadline(std::shared_ptr<Store> s, Duration limit, std::shared_ptr<clock::Clock> clk,
                                        std::function<Duration()> waited = nullptr);

// Whether the DSN of the driver (named as Open takes it) spells out a
// password, which a DSN given on a command line shows to every local
// account; false for an unknown driver or a DSN that does not parse.
bool DSNHasPassword(std::string_view driver, std::string_view dsn);

}  // namespace orvo::store
