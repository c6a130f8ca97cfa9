/*
 * Puts a time limit on calls to a Store by wrapping it in another Store that forwards to it. Apart
 * from Close, Migrate and Rollback, the methods go through call(), which hands the wrapped store a
 * context with a timeout and turns an error that comes after that timeout into one matching both
 * ErrUnavailable and ErrDeadlineExceeded. Outside a transaction a call gets its own limit; WithTx
 * fixes one instant and passes a second wrapper to the callback, so the calls inside draw on the
 * same time. WithCallDeadline builds the outer wrapper, and UnavailableCause later turns such an
 * error into a short reason.
 */
#include "base/time.h"
#include "sqldb/sqldb.h"
#include "store/sql_store.h"
#include "store/store.h"

namespace orvo::store {

// A reference, not a copy: both names denote one object, so a test against either gives the same
// answer.
const Error& ErrUnavailable = sqldb::ErrUnavailable;

namespace {

// A call that outlived its deadline.
struct noAnswer : ErrorData {
    // Kept as a value so that UnavailableCause can word its reason without parsing the message.
    Duration limit{};
};

// With the template below, lets call() take the error out of a plain Error and a Result alike.
Error errorOf(const Error& e) { return e; }
template <class T>
Error errorOf(const Result<T>& r) {
    // call() asks before it knows the outcome, so this also runs on successful results and relies
    // on error() giving an empty Error for them.
    return r.error();
}

// Holds no lock: its members are set at construction. One bound to a
// transaction is used only by the thread running WithTx's fn, as the store
// it wraps is.
class deadlineStore final : public Store {
public:
    // owner may be null, but s must then outlive this object. With until set, the remaining time
    // is counted to that instant and limit serves just for wording the error; waited is then not
    // consulted.
    deadlineStore(std::shared_ptr<Store> owner, Store* s, Duration limit, std::shared_ptr<clock::Clock> clk,
                  std::optional<Time> until, std::function<Duration()> waited = nullptr)
        : owner_(std::move(owner)), s_(s), limit_(limit), clk_(std::move(clk)), until_(until),
          waited_(std::move(waited)) {}

    // These three bypass call(): Close takes no context, and a migration or rollback may run
    // longer than limit_, bounded by nothing but the caller's own ctx.
    Error Close() override { return s_->Close(); }
    Error Migrate(const Context& ctx, const sqldb::RunOptions& o) override { return s_->Migrate(ctx, o); }
    Error Rollback(const Context& ctx, const sqldb::RunOptions& o) override { return s_->Rollback(ctx, o); }

    // Fixes the instant before the transaction is opened, so waiting for it to begin uses up the
    // same time. With a limit of 10s and 3s already waited, until is 7s from now; a call made
    // inside 4s later has 3s left. On a store already bound to a transaction the existing instant
    // is kept, so nesting gains no time.
    Error WithTx(const Context& ctx, const TxFunc& fn) override {
        // The calls made inside share the transaction's deadline.
        const Time until = until_ ? *until_ : clk_->Now().Add(callLimit());
        // The outer call is timed too, which covers opening and ending the transaction and not
        // just the calls made by fn.
        return call(ctx, [&](const Context& dc) {
            return s_->WithTx(dc, [&](Store& tx) {
                // fn is given a store but not dc, so calls it makes with a context of its own
                // would escape the outer timeout; the wrapper carries the instant to them. It
                // takes no owner, because tx belongs to the running WithTx, and no waited
                // function, because until already has that time taken off.
                deadlineStore bound(nullptr, &tx, limit_, clk_, until);
                // bound lives on this stack frame, so fn must not keep the reference after it
                // returns. An error from fn goes back through s_->WithTx, which sees it as the
                // outcome of the transaction.
                return fn(bound);
            });
        });
    }

    // until is an argument of the alert operation, passed on unchanged; it has nothing to do with
    // until_, the deadline of this store.
    Error AckAlert(const Context& ctx, int64_t id, std::string by, std::string reason, Time until) override {
        return call(ctx,
                    [&](const Context& dc) { return s_->AckAlert(dc, id, std::move(by), std::move(reason), until); });
    }
    // The lambda captures the parameters by reference and moves out of them. That holds because
    // call() runs it once, before this method returns; a second run would send moved-from values.
    Error AppendAudit(const Context& ctx, std::string actor, std::string action, std::string object, JSONValue before,
                      JSONValue after) override {
        return call(ctx, [&](const Context& dc) {
            return s_->AppendAudit(dc, std::move(actor), std::move(action), std::move(object), std::move(before),
                                   std::move(after));
        });
    }
    // now and lease are the caller's values and are not read from clk_ or shortened by the time
    // limit.
    Result<std::vector<Delivery>> ClaimDueDeliveries(const Context& ctx, Time now, Duration lease,
                                                     int64_t limit) override {
        return call(ctx, [&](const Context& dc) { return s_->ClaimDueDeliveries(dc, now, lease, limit); });
    }
    Error CreateCredential(const Context& ctx, SNMPCredential& c) override {
        return call(ctx, [&](const Context& dc) { return s_->CreateCredential(dc, c); });
    }
    // d is passed through by reference, so the caller sees the ID and slug that SQLStore fills in
    // on success. SQLStore may try up to 10 slugs, and all the tries share this one timeout.
    Error CreateDevice(const Context& ctx, Device& d) override {
        return call(ctx, [&](const Context& dc) { return s_->CreateDevice(dc, d); });
    }
    Result<IdentityReview> CreateIdentityReview(const Context& ctx, std::optional<int64_t> deviceID, std::string kind,
                                                JSONValue candidates, JSONValue evidence) override {
        return call(ctx, [&](const Context& dc) {
            return s_->CreateIdentityReview(dc, std::move(deviceID), std::move(kind), std::move(candidates),
                                            std::move(evidence));
        });
    }
    Error DeleteCredential(const Context& ctx, int64_t id) override {
        return call(ctx, [&](const Context& dc) { return s_->DeleteCredential(dc, id); });
    }
    Error DeletePendingAlert(const Context& ctx, int64_t id) override {
        return call(ctx, [&](const Context& dc) { return s_->DeletePendingAlert(dc, id); });
    }
    Result<Facets> DeviceFacets(const Context& ctx) override {
        return call(ctx, [&](const Context& dc) { return s_->DeviceFacets(dc); });
    }
    Result<std::vector<GroupRef>> DeviceGroups(const Context& ctx, int64_t deviceID) override {
        return call(ctx, [&](const Context& dc) { return s_->DeviceGroups(dc, deviceID); });
    }
    Error EnqueueDelivery(const Context& ctx, const Delivery& d) override {
        return call(ctx, [&](const Context& dc) { return s_->EnqueueDelivery(dc, d); });
    }
    // SQLStore splits a long address list over several statements; they share one timeout, so the
    // limit is for the whole search and not per statement.
    Result<std::vector<Device>> FindRetiredByAddrOrSysName(const Context& ctx, std::vector<std::string> addrs,
                                                           std::string sysName) override {
        return call(ctx, [&](const Context& dc) {
            return s_->FindRetiredByAddrOrSysName(dc, std::move(addrs), std::move(sysName));
        });
    }
    Result<Alert> GetAlert(const Context& ctx, int64_t id) override {
        return call(ctx, [&](const Context& dc) { return s_->GetAlert(dc, id); });
    }
    Result<SNMPCredential> GetCredential(const Context& ctx, int64_t id) override {
        return call(ctx, [&](const Context& dc) { return s_->GetCredential(dc, id); });
    }
    Result<Delivery> GetDelivery(const Context& ctx, int64_t id) override {
        return call(ctx, [&](const Context& dc) { return s_->GetDelivery(dc, id); });
    }
    Result<Device> GetDeviceByID(const Context& ctx, int64_t id) override {
        return call(ctx, [&](const Context& dc) { return s_->GetDeviceByID(dc, id); });
    }
    Result<Device> GetDeviceBySlug(const Context& ctx, std::string slug) override {
        return call(ctx, [&](const Context& dc) { return s_->GetDeviceBySlug(dc, std::move(slug)); });
    }
    Result<IdentityReview> GetIdentityReview(const Context& ctx, int64_t id) override {
        return call(ctx, [&](const Context& dc) { return s_->GetIdentityReview(dc, id); });
    }
    Result<Interface> GetInterface(const Context& ctx, std::string id) override {
        return call(ctx, [&](const Context& dc) { return s_->GetInterface(dc, std::move(id)); });
    }
    Result<std::map<int64_t, IfaceCount>> InterfaceCounts(const Context& ctx,
                                                          const std::vector<int64_t>& deviceIDs) override {
        return call(ctx, [&](const Context& dc) { return s_->InterfaceCounts(dc, deviceIDs); });
    }
    Result<Discovery> LastDiscovery(const Context& ctx, int64_t deviceID) override {
        return call(ctx, [&](const Context& dc) { return s_->LastDiscovery(dc, deviceID); });
    }
    Result<Alert> LatestAlertBySeries(const Context& ctx, std::string seriesKey) override {
        return call(ctx, [&](const Context& dc) { return s_->LatestAlertBySeries(dc, std::move(seriesKey)); });
    }
    Result<std::vector<Alert>> ListActiveAlertStates(const Context& ctx) override {
        return call(ctx, [&](const Context& dc) { return s_->ListActiveAlertStates(dc); });
    }
    Result<std::vector<DeviceAddress>> ListAddresses(const Context& ctx, int64_t deviceID) override {
        return call(ctx, [&](const Context& dc) { return s_->ListAddresses(dc, deviceID); });
    }
    Result<Paged<Alert>> ListAlerts(const Context& ctx, AlertFilter f, Page p) override {
        return call(ctx, [&](const Context& dc) { return s_->ListAlerts(dc, std::move(f), std::move(p)); });
    }
    Result<Paged<AuditEntry>> ListAudit(const Context& ctx, Page p) override {
        return call(ctx, [&](const Context& dc) { return s_->ListAudit(dc, std::move(p)); });
    }
    Result<std::vector<DeviceParent>> ListChildren(const Context& ctx, int64_t parentID,
                                                   std::string relation) override {
        return call(ctx, [&](const Context& dc) { return s_->ListChildren(dc, parentID, std::move(relation)); });
    }
    Result<std::vector<Component>> ListComponents(const Context& ctx, int64_t deviceID) override {
        return call(ctx, [&](const Context& dc) { return s_->ListComponents(dc, deviceID); });
    }
    Result<std::vector<SNMPCredential>> ListCredentials(const Context& ctx) override {
        return call(ctx, [&](const Context& dc) { return s_->ListCredentials(dc); });
    }
    Result<Paged<Delivery>> ListDeliveries(const Context& ctx, int64_t alertID, Page p) override {
        return call(ctx, [&](const Context& dc) { return s_->ListDeliveries(dc, alertID, std::move(p)); });
    }
    Result<std::vector<Delivery>> ListDeliveryAttempts(const Context& ctx, int64_t deliveryID) override {
        return call(ctx, [&](const Context& dc) { return s_->ListDeliveryAttempts(dc, deliveryID); });
    }
    // SQLStore may need a second statement to count the matches, when the page is full or is empty
    // past the start. Both run within the one timeout.
    Result<Paged<Device>> ListDevices(const Context& ctx, DeviceFilter f, Page p) override {
        return call(ctx, [&](const Context& dc) { return s_->ListDevices(dc, std::move(f), std::move(p)); });
    }
    Result<Paged<Device>> ListDevicesIn(const Context& ctx, DeviceFilter f, DeviceSubset s, Page p) override {
        return call(ctx, [&](const Context& dc) { return s_->ListDevicesIn(dc, std::move(f), std::move(s), p); });
    }
    Result<std::vector<Interface>> ListInterfaces(const Context& ctx, int64_t deviceID, bool includeRetired) override {
        return call(ctx, [&](const Context& dc) { return s_->ListInterfaces(dc, deviceID, includeRetired); });
    }
    Result<Paged<IdentityReview>> ListOpenIdentityReviews(const Context& ctx, Page p) override {
        return call(ctx, [&](const Context& dc) { return s_->ListOpenIdentityReviews(dc, std::move(p)); });
    }
    Result<std::vector<DeviceParent>> ListParents(const Context& ctx, int64_t deviceID, std::string relation) override {
        return call(ctx, [&](const Context& dc) { return s_->ListParents(dc, deviceID, std::move(relation)); });
    }
    Result<int64_t> PruneAlerts(const Context& ctx, Time before) override {
        return call(ctx, [&](const Context& dc) { return s_->PruneAlerts(dc, before); });
    }
    Error PurgeDevice(const Context& ctx, int64_t id) override {
        return call(ctx, [&](const Context& dc) { return s_->PurgeDevice(dc, id); });
    }
    // SQLStore opens its own transaction here and uses dc throughout, so the steps share this
    // call's timeout. It casts the store it receives back to SQLStore, which holds because it
    // calls its own WithTx and not the one of this wrapper.
    Result<Device> Reattach(const Context& ctx, int64_t deviceID) override {
        return call(ctx, [&](const Context& dc) { return s_->Reattach(dc, deviceID); });
    }
    Error RecordDeliveryAttempt(const Context& ctx, int64_t deliveryID, DeliveryAttempt a) override {
        return call(ctx, [&](const Context& dc) { return s_->RecordDeliveryAttempt(dc, deliveryID, std::move(a)); });
    }
    Error RecordDiscovery(const Context& ctx, Discovery& d) override {
        return call(ctx, [&](const Context& dc) { return s_->RecordDiscovery(dc, d); });
    }
    Result<int64_t> ReencryptCredentials(const Context& ctx) override {
        return call(ctx, [&](const Context& dc) { return s_->ReencryptCredentials(dc); });
    }
    Error ReplaceComponents(const Context& ctx, int64_t deviceID, std::string tableName,
                            std::vector<Component> components) override {
        return call(ctx, [&](const Context& dc) {
            return s_->ReplaceComponents(dc, deviceID, std::move(tableName), std::move(components));
        });
    }
    Error ResolveIdentityReview(const Context& ctx, int64_t id, std::string resolvedBy) override {
        return call(ctx, [&](const Context& dc) { return s_->ResolveIdentityReview(dc, id, std::move(resolvedBy)); });
    }
    Error RetireDevice(const Context& ctx, int64_t id) override {
        return call(ctx, [&](const Context& dc) { return s_->RetireDevice(dc, id); });
    }
    Error RetireInterface(const Context& ctx, std::string id) override {
        return call(ctx, [&](const Context& dc) { return s_->RetireInterface(dc, std::move(id)); });
    }
    Result<Paged<InterfaceHit>> SearchInterfaceHits(const Context& ctx, std::string q, Page p) override {
        return call(ctx, [&](const Context& dc) { return s_->SearchInterfaceHits(dc, std::move(q), std::move(p)); });
    }
    Result<Paged<Interface>> SearchInterfaces(const Context& ctx, std::string q, bool includeRetired, Page p) override {
        return call(ctx, [&](const Context& dc) {
            return s_->SearchInterfaces(dc, std::move(q), includeRetired, std::move(p));
        });
    }
    // As with Reattach, the transaction is opened below this wrapper and is bounded by dc as a
    // whole.
    Error SetAddresses(const Context& ctx, int64_t deviceID, std::vector<std::string> addrs) override {
        return call(ctx, [&](const Context& dc) { return s_->SetAddresses(dc, deviceID, std::move(addrs)); });
    }
    Error SetParents(const Context& ctx, int64_t deviceID, std::string relation,
                     std::vector<int64_t> parentIDs) override {
        return call(ctx, [&](const Context& dc) {
            return s_->SetParents(dc, deviceID, std::move(relation), std::move(parentIDs));
        });
    }
    Error SetPollState(const Context& ctx, int64_t deviceID, std::string state,
                       std::vector<std::string> warnings) override {
        return call(ctx, [&](const Context& dc) {
            return s_->SetPollState(dc, deviceID, std::move(state), std::move(warnings));
        });
    }
    Error TouchDevice(const Context& ctx, int64_t deviceID, Time at) override {
        return call(ctx, [&](const Context& dc) { return s_->TouchDevice(dc, deviceID, at); });
    }
    Error UpdateCredential(const Context& ctx, const SNMPCredential& c) override {
        return call(ctx, [&](const Context& dc) { return s_->UpdateCredential(dc, c); });
    }
    Error UpdateDevice(const Context& ctx, Device& d) override {
        return call(ctx, [&](const Context& dc) { return s_->UpdateDevice(dc, d); });
    }
    // d is not const: when the port is among the fields and is 0, SQLStore sets it to 161 in the
    // caller's object before writing.
    Error UpdateDeviceFields(const Context& ctx, Device& d, const std::vector<DeviceField>& fields) override {
        return call(ctx, [&](const Context& dc) { return s_->UpdateDeviceFields(dc, d, fields); });
    }
    // SQLStore refuses this outside a transaction, so it is of use on the store handed to WithTx's
    // fn. Waiting for the row lock then counts against the transaction's deadline.
    Result<Device> LockDevice(const Context& ctx, int64_t id) override {
        return call(ctx, [&](const Context& dc) { return s_->LockDevice(dc, id); });
    }
    Error UpsertAlertState(const Context& ctx, const Alert& a) override {
        return call(ctx, [&](const Context& dc) { return s_->UpsertAlertState(dc, a); });
    }
    Error UpsertInterfaces(const Context& ctx, int64_t deviceID, std::vector<Interface> ifaces) override {
        return call(ctx, [&](const Context& dc) { return s_->UpsertInterfaces(dc, deviceID, std::move(ifaces)); });
    }
    Result<int64_t> CountCredentials(const Context& ctx) override {
        return call(ctx, [&](const Context& dc) { return s_->CountCredentials(dc); });
    }
    // From SQLStore, false means that the device exists but needed no write, being in maintenance
    // or already in that state; a missing device is an error.
    Result<bool> SetPollStateUnlessMaintenance(const Context& ctx, int64_t deviceID, std::string state) override {
        return call(ctx, [&](const Context& dc) {
            return s_->SetPollStateUnlessMaintenance(dc, deviceID, std::move(state));
        });
    }
    Error SetCounterDiscontinuity(const Context& ctx, std::string interfaceID, int64_t value) override {
        return call(ctx,
                    [&](const Context& dc) { return s_->SetCounterDiscontinuity(dc, std::move(interfaceID), value); });
    }
    Result<std::vector<DeviceName>> DeviceNames(const Context& ctx, const std::vector<std::string>& slugs) override {
        return call(ctx, [&](const Context& dc) { return s_->DeviceNames(dc, slugs); });
    }
    Result<std::map<int64_t, bool>> SealedCredentialsOpen(const Context& ctx) override {
        return call(ctx, [&](const Context& dc) { return s_->SealedCredentialsOpen(dc); });
    }
    // SQLStore reads all devices and then opens a transaction for each one whose warnings may
    // change, all within this one timeout. When it runs out midway outside an enclosing
    // transaction, devices already committed keep their new warnings.
    Result<std::vector<UnusableAddress>> MarkUnusableAddresses(const Context& ctx) override {
        return call(ctx, [&](const Context& dc) { return s_->MarkUnusableAddresses(dc); });
    }

private:
    // The limit less what the caller already waited.
    Duration callLimit() const { return waited_ ? limit_ - waited_() : limit_; }

    // Runs fn once, on the caller's thread, and returns its type, be it Error or Result. The
    // timeout is cooperative: nothing is abandoned, and control comes back when fn returns, so the
    // limit works as far as the wrapped store heeds dc.
    template <class F>
    auto call(const Context& ctx, F fn) -> decltype(fn(ctx)) {
        // Can be zero or negative, as when a transaction's deadline passed 2s ago. There is no
        // early return: fn still runs, with a context made from that timeout.
        Duration left = until_ ? until_->Sub(clk_->Now()) : callLimit();
        // The timeout is measured by clk_, the clock that also gave until_, so the two agree under
        // a fake clock.
        auto [dc, cancel] = clk_->WithTimeout(ctx, left);
        // Cancels dc on the way out by whichever return is taken, which is after dc.Err() has been
        // read below.
        CancelOnExit guard(cancel);
        auto r = fn(dc);
        Error e = errorOf(r);
        // Only our own deadline: the caller's context ending (a client that
        // went away) stays what it is.
        if (e && Is(dc.Err(), ErrDeadlineExceeded) && !ctx.Err()) {
            // Reached just when fn failed. A success that arrives after the deadline is returned
            // as it is, since the work was done.
            noAnswer na;
            // The full limit, not the time this call had left: a call that began with 7s of 10s
            // still reports 10s.
            na.limit = limit_;
            // The error of the wrapped store survives as text alone; it is not among the causes,
            // so tests for it no longer match.
            na.text = fmt::format("store: no answer within {}: {}", FormatDuration(limit_), e.message());
            // Both causes are needed: ErrUnavailable is what UnavailableCause tests first, and
            // ErrDeadlineExceeded lets callers tell a timeout from other unavailability.
            na.causes = {ErrUnavailable, ErrDeadlineExceeded};
            return MakeError(std::move(na));
        }
        return r;
    }

    std::shared_ptr<Store> owner_;  // keeps s_ alive; null when bound to a transaction
    // The calls go through this pointer whether or not there is an owner, so both kinds of wrapper
    // share the same code.
    Store* s_;
    Duration limit_;
    std::shared_ptr<clock::Clock> clk_;
    std::optional<Time> until_;  // inside a transaction: its deadline
    // Null when there is no earlier wait to take off. It is called without a lock on whichever
    // thread makes the call, and anew for each reading, so WithTx on the outer store asks it
    // twice.
    std::function<Duration()> waited_;
};

}  // namespace

// Gives an empty string for errors that are not unavailability, such as a cancelled caller.
std::string UnavailableCause(const Error& err) {
    if (!Is(err, ErrUnavailable)) return {};
    // Looked for before asking sqldb, because a missed deadline also matches ErrUnavailable. A
    // limit of 10s gives "no answer within 10s", without the wrapped error's text.
    if (const auto* na = As<noAnswer>(err)) return "no answer within " + FormatDuration(na->limit);
    return sqldb::UnavailableReason(err);
}

// s must not be null, as the calls go straight to it. The result shares ownership of s, so the
// caller may drop its own pointer.
std::shared_ptr<Store> WithCallDeadline(std::shared_ptr<Store> s, Duration limit, std::shared_ptr<clock::Clock> clk,
                                        std::function<Duration()> waited) {
    Store* raw = s.get();
    // No fixed instant is given, so the time starts afresh with each call made outside a
    // transaction.
    return std::make_shared<deadlineStore>(std::move(s), raw, limit, clock::Or(clk), std::nullopt, std::move(waited));
}

}  // namespace orvo::store
