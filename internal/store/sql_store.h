// sqlStore: the Store over the SQL access layer, and what its operations
// share (errors, paging, search patterns, times, table descriptions).
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqldb/migrate.h"
#include "sqldb/schema.h"
#include "sqldb/sqldb.h"
#include "store/store.h"

namespace orvo::store {

// How the interface search pages its hits (see search.cpp): up to
// sortedHits by sorting them, more by walking the devices in slug order,
// firstDevices at the first step and at most mostDevices at a later one,
// left to the sort after steps steps or once it would read more than one
// device for every hitsPerDevice hits there are.
struct SearchPaging {
    int64_t sortedHits = 2000;
    int64_t firstDevices = 50;
    int64_t mostDevices = 500;
    int steps = 8;
    int64_t hitsPerDevice = 4;
};

// Holds no lock of its own: its members are set at construction and the
// database's pool does the sharing. A store bound to a transaction is used
// only by the thread running WithTx's fn.
class SQLStore : public Store {
public:
    // A store on the database itself (tx null), or bound to tx.
    SQLStore(std::shared_ptr<sqldb::DB> root, sqldb::Tx* tx, std::shared_ptr<const secrets::Keyring> kr,
             std::shared_ptr<clock::Clock> clk);

    // What queries run on: the transaction when bound, else the database.
    sqldb::Querier& db() { return tx_ ? static_cast<sqldb::Querier&>(*tx_) : *root_; }
    // What reads that need no transaction run on: the readers beside the
    // writer when there are, else db().
    sqldb::Querier& rdb() {
        if (tx_ || !readers_) return db();
        return *readers_;
    }
    // Read-only connections for rdb() (null: none).
    void setReaders(std::shared_ptr<sqldb::DB> readers) { readers_ = std::move(readers); }
    // Before the store is shared; tests make the steps small.
    void setSearchPaging(SearchPaging p) { paging_ = p; }
    sqldb::DB& root() { return *root_; }
    const std::shared_ptr<sqldb::DB>& rootDB() const { return root_; }
    sqldb::Dialect dialect() const { return root_->dialect(); }
    // The transaction this store is bound to, or null.
    sqldb::Tx* tx() { return tx_; }
    bool inTx() const { return tx_ != nullptr; }
    const std::shared_ptr<const secrets::Keyring>& keyring() const { return kr_; }
    // The store's own time stamp: the clock's time in UTC, no monotonic part.
    Time now() const;

    Error AckAlert(const Context& ctx, int64_t id, std::string by, std::string reason, Time until) override;
    Error AppendAudit(const Context& ctx, std::string actor, std::string action, std::string object, JSONValue before,
                      JSONValue after) override;
    Result<std::vector<Delivery>> ClaimDueDeliveries(const Context& ctx, Time now, Duration lease,
                                                     int64_t limit) override;
    Error Close() override;
    Error CreateCredential(const Context& ctx, SNMPCredential& c) override;
    Error CreateDevice(const Context& ctx, Device& d) override;
    Result<IdentityReview> CreateIdentityReview(const Context& ctx, std::optional<int64_t> deviceID, std::string kind,
                                                JSONValue candidates, JSONValue evidence) override;
    Error DeleteCredential(const Context& ctx, int64_t id) override;
    Error DeletePendingAlert(const Context& ctx, int64_t id) override;
    Result<Facets> DeviceFacets(const Context& ctx) override;
    Result<std::vector<GroupRef>> DeviceGroups(const Context& ctx, int64_t deviceID) override;
    Error EnqueueDelivery(const Context& ctx, const Delivery& d) override;
    Result<std::vector<Device>> FindRetiredByAddrOrSysName(const Context& ctx, std::vector<std::string> addrs,
                                                           std::string sysName) override;
    Result<Alert> GetAlert(const Context& ctx, int64_t id) override;
    Result<SNMPCredential> GetCredential(const Context& ctx, int64_t id) override;
    Result<Delivery> GetDelivery(const Context& ctx, int64_t id) override;
    Result<Device> GetDeviceByID(const Context& ctx, int64_t id) override;
    Result<Device> GetDeviceBySlug(const Context& ctx, std::string slug) override;
    Result<IdentityReview> GetIdentityReview(const Context& ctx, int64_t id) override;
    Result<Interface> GetInterface(const Context& ctx, std::string id) override;
    Result<std::map<int64_t, IfaceCount>> InterfaceCounts(const Context& ctx,
                                                          const std::vector<int64_t>& deviceIDs) override;
    Result<Discovery> LastDiscovery(const Context& ctx, int64_t deviceID) override;
    Result<Alert> LatestAlertBySeries(const Context& ctx, std::string seriesKey) override;
    Result<std::vector<Alert>> ListActiveAlertStates(const Context& ctx) override;
    Result<std::vector<DeviceAddress>> ListAddresses(const Context& ctx, int64_t deviceID) override;
    Result<Paged<Alert>> ListAlerts(const Context& ctx, AlertFilter f, Page p) override;
    Result<Paged<AuditEntry>> ListAudit(const Context& ctx, Page p) override;
    Result<std::vector<DeviceParent>> ListChildren(const Context& ctx, int64_t parentID, std::string relation) override;
    Result<std::vector<Component>> ListComponents(const Context& ctx, int64_t deviceID) override;
    Result<std::vector<SNMPCredential>> ListCredentials(const Context& ctx) override;
    Result<Paged<Delivery>> ListDeliveries(const Context& ctx, int64_t alertID, Page p) override;
    Result<std::vector<Delivery>> ListDeliveryAttempts(const Context& ctx, int64_t deliveryID) override;
    Result<Paged<Device>> ListDevices(const Context& ctx, DeviceFilter f, Page p) override;
    Result<Paged<Device>> ListDevicesIn(const Context& ctx, DeviceFilter f, DeviceSubset s, Page p) override;
    Result<std::vector<Interface>> ListInterfaces(const Context& ctx, int64_t deviceID, bool includeRetired) override;
    Result<Paged<IdentityReview>> ListOpenIdentityReviews(const Context& ctx, Page p) override;
    Result<std::vector<DeviceParent>> ListParents(const Context& ctx, int64_t deviceID, std::string relation) override;
    Error Migrate(const Context& ctx, const sqldb::RunOptions& o = {}) override;
    Result<int64_t> PruneAlerts(const Context& ctx, Time before) override;
    Error PurgeDevice(const Context& ctx, int64_t id) override;
    Result<Device> Reattach(const Context& ctx, int64_t deviceID) override;
    Error RecordDeliveryAttempt(const Context& ctx, int64_t deliveryID, DeliveryAttempt a) override;
    Error RecordDiscovery(const Context& ctx, Discovery& d) override;
    Result<int64_t> ReencryptCredentials(const Context& ctx) override;
    Error ReplaceComponents(const Context& ctx, int64_t deviceID, std::string tableName,
                            std::vector<Component> components) override;
    Error ResolveIdentityReview(const Context& ctx, int64_t id, std::string resolvedBy) override;
    Error RetireDevice(const Context& ctx, int64_t id) override;
    Error RetireInterface(const Context& ctx, std::string id) override;
    Error Rollback(const Context& ctx, const sqldb::RunOptions& o = {}) override;
    Result<Paged<InterfaceHit>> SearchInterfaceHits(const Context& ctx, std::string q, Page p) override;
    Result<Paged<Interface>> SearchInterfaces(const Context& ctx, std::string q, bool includeRetired, Page p) override;
    Error SetAddresses(const Context& ctx, int64_t deviceID, std::vector<std::string> addrs) override;
    Error SetParents(const Context& ctx, int64_t deviceID, std::string relation,
                     std::vector<int64_t> parentIDs) override;
    Error SetPollState(const Context& ctx, int64_t deviceID, std::string state,
                       std::vector<std::string> warnings) override;
    Error TouchDevice(const Context& ctx, int64_t deviceID, Time at) override;
    Error UpdateCredential(const Context& ctx, const SNMPCredential& c) override;
    Error UpdateDevice(const Context& ctx, Device& d) override;
    Error UpdateDeviceFields(const Context& ctx, Device& d, const std::vector<DeviceField>& fields) override;
    Result<Device> LockDevice(const Context& ctx, int64_t id) override;
    Error UpsertAlertState(const Context& ctx, const Alert& a) override;
    Error UpsertInterfaces(const Context& ctx, int64_t deviceID, std::vector<Interface> ifaces) override;
    Error WithTx(const Context& ctx, const TxFunc& fn) override;
    Result<int64_t> CountCredentials(const Context& ctx) override;
    Result<bool> SetPollStateUnlessMaintenance(const Context& ctx, int64_t deviceID, std::string state) override;

    Error SetCounterDiscontinuity(const Context& ctx, std::string interfaceID, int64_t value) override;
    Result<std::vector<DeviceName>> DeviceNames(const Context& ctx, const std::vector<std::string>& slugs) override;
    Result<std::map<int64_t, bool>> SealedCredentialsOpen(const Context& ctx) override;
    Result<std::vector<UnusableAddress>> MarkUnusableAddresses(const Context& ctx) override;

    // The common frame of Migrate and Rollback: refuses inside a
    // transaction, makes the runner, ensures its tables, holds the lock
    // around fn.
    Error withMigrator(const Context& ctx, std::string_view name, const std::function<Error(sqldb::Migrator&)>& fn);

private:
    Result<Device> getDevice(const Context& ctx, std::string_view column, sqldb::Value v);
    // One run of fn in a transaction of its own; conflict tells whether the
    // database ended it for a conflict (see WithTx).
    Error runTx(const Context& ctx, const TxFunc& fn, bool& conflict);

    std::shared_ptr<sqldb::DB> root_;
    std::shared_ptr<sqldb::DB> readers_;
    SearchPaging paging_;
    sqldb::Tx* tx_ = nullptr;
    std::shared_ptr<const secrets::Keyring> kr_;
    std::shared_ptr<clock::Clock> clk_;
};

// "store: %s is not implemented", for operations this store does not offer.
Error notImplemented(std::string_view op);


// Database errors to sentinel errors: no rows becomes ErrNotFound, a unique
// violation ErrConflict joined with the database's error; others unchanged.
Error mapErr(const Error& err);
bool isUnique(const Error& err);
// The LIKE pattern of a case-insensitive substring search with "!" as the
// escape character: compare with "LOWER(col) LIKE ? ESCAPE '!'".
std::string likePattern(std::string_view q);
// The text lower-cased as likePattern lowers it (no escaping).
std::string lowerText(std::string_view s);
// likePattern of the text folded by FoldCase: the interface search's, whose
// columns hold the names and aliases folded the same way.
std::string foldedLikePattern(std::string_view q);
Page clampPage(Page p);
// "?, ?, ?": the placeholders of an IN list of n values (n > 0).
std::string inList(size_t n);
// Items per statement where a list that grows with its input is read or
// written: far below every dialect's limit on parameters.
inline constexpr size_t kListChunk = 500;
// fn(begin, end) for consecutive ranges of at most kListChunk of n items,
// up to the first error.
template <class F>
Error eachChunk(size_t n, F fn) {
    for (size_t b = 0; b < n; b += kListChunk)
        if (Error e = fn(b, std::min(n, b + kListChunk))) return e;
    return {};
}
// Every row of a query read into a T by scan(row, &item), in order; a
// failed query's error mapped by mapErr.
template <class T, class Scan>
Result<std::vector<T>> scanAll(Result<sqldb::Rows> rows, Scan scan) {
    if (!rows) return mapErr(rows.error());
    std::vector<T> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        T item;
        if (Error e = scan(row, &item)) return e;
        out.push_back(std::move(item));
    }
    return out;
}
// One page of a list: the total countSQL counts and the rows of pageSQL
// (which ends in LIMIT ? OFFSET ?) read by scan.
template <class T, class Scan>
Result<Paged<T>> readPage(const Context& ctx, sqldb::Querier& db, const std::string& countSQL,
                          const std::string& pageSQL, Page page, Scan scan) {
    Page p = clampPage(page);
    auto total = db.QueryRow(ctx, countSQL);
    if (!total) return mapErr(total.error());
    Paged<T> out;
    if (auto e = total->Scan(&out.Total)) return e;
    auto items = scanAll<T>(db.Query(ctx, pageSQL, {p.Limit, p.Offset}), scan);
    if (!items) return items.error();
    out.Items = std::move(*items);
    return out;
}
// ErrNotFound when a write is known to have matched no row.
Error needRow(const sqldb::ExecResult& r);
Error needRow(const Result<sqldb::ExecResult>& r);
Time utc(Time t);
std::optional<Time> utcp(const std::optional<Time>& t);

// The interface search's index: the characters of a trigram, the distinct
// trigrams of a text (runs of kSearchGram characters, in order), and on
// MySQL the trigram rows of the interfaces given, made from their stored
// texts as the database lowers them (known: replacing rows they had).
inline constexpr size_t kSearchGram = 3;
std::vector<std::string> searchGrams(std::string_view text);
Error indexInterfaceGrams(const Context& ctx, sqldb::Querier& db, const std::vector<std::string>& ids, bool known);

// The statement that finds a page of the device list, the ids in list
// order (it ends in LIMIT ? OFFSET ?), with the arguments of its conditions
// appended to args.
std::string devicePageSQL(const DeviceFilter& f, sqldb::Args& args);

// The registered migrations, in order.
const std::vector<sqldb::Migration>& migrations();

// Descriptions of the tables the store's operations use, as they stand
// after the last migration.
const sqldb::Table& credentialsTable();
const sqldb::Table& devicesTable();
const sqldb::Table& addressesTable();
const sqldb::Table& parentsTable();
const sqldb::Table& interfacesTable();
const sqldb::Table& componentsTable();
const sqldb::Table& reviewsTable();
const sqldb::Table& auditTable();
const sqldb::Table& discoveriesTable();
const sqldb::Table& groupsTable();
const sqldb::Table& groupMembersTable();

// Reads a row selected with devicesTable().SelectList(...) (likewise for
// the other records); the after-scan hook runs.
Error scanDevice(const sqldb::Row& row, Device* d);
Error scanInterface(const sqldb::Row& row, Interface* i);
Error scanComponent(const sqldb::Row& row, Component* c);
Error scanReview(const sqldb::Row& row, IdentityReview* r);
Error scanAudit(const sqldb::Row& row, AuditEntry* a);
Error scanDiscovery(const sqldb::Row& row, Discovery* d);

}  // namespace orvo::store
