// Every field of a record as text, for test failures.
#include <ostream>

#include "base/quote.h"
#include "store/store.h"

namespace orvo::store {

namespace {

// The field's static type picks the overload. A plain int would be ambiguous between the integer,
// bool and double forms and not compile, while a bare string literal passed as a value would pick
// bool and print "true".
void put(std::ostream& os, int64_t v) { os << v; }
void put(std::ostream& os, bool v) { os << (v ? "true" : "false"); }
// The stream's default precision is six significant digits: 0.12345678 prints as 0.123457, so two
// values that differ further on look the same in a failure message.
void put(std::ostream& os, double v) { os << v; }
void put(std::ostream& os, const std::string& v) { os << Quote(v); }
void put(std::ostream& os, const Time& v) { os << FormatRFC3339(v); }
void put(std::ostream& os, const StringList& v) {
    os << "[";
    // The blank goes before each element but the first, so an empty list prints as [].
    for (size_t k = 0; k < v.get().size(); ++k) os << (k ? " " : "") << Quote(v.get()[k]);
    os << "]";
}
// Works for element types that have a put above. An absent value prints the bare word none, while
// a present text goes through Quote, which keeps the two apart.
template <class T>
void put(std::ostream& os, const std::optional<T>& v) {
    if (v)
        put(os, *v);
    else
        os << "none";
}

// A secret shows only its length.
struct secret {
    // A reference, not a copy: the wrapper must not outlive the record it was made from. The
    // printers build it inside the call to record, which is short enough.
    const std::string& s;
};
// An empty secret shows as <0 bytes>. Two different secrets of equal length print alike, so a
// comparison can fail with both sides looking the same.
void put(std::ostream& os, const secret& v) { os << "<" << v.s.size() << " bytes>"; }

// name, value, name, value...
void fields(std::ostream&) {}
// Takes one name and value off the front and calls itself with the rest until the empty overload
// above ends it. A name left without a value matches no overload and does not compile.
template <class V, class... Rest>
void fields(std::ostream& os, const char* name, const V& v, const Rest&... rest) {
    os << name << "=";
    put(os, v);
    // The blank is written only when another pair follows, so none is left before the closing
    // brace.
    if constexpr (sizeof...(rest) > 0) os << " ";
    fields(os, rest...);
}

// Writes the type name and its pairs as one line, for example DeviceParent{DeviceID=4 ParentID=9
// and so on up to the brace. The labels are free text: nothing ties them to the member whose value
// follows.
template <class... A>
void record(std::ostream* os, const char* type, const A&... a) {
    *os << type << "{";
    fields(*os, a...);
    *os << "}";
}

}  // namespace

// GoogleTest finds PrintTo through the namespace of its argument, so these overloads must stay in
// the records' own namespace and outside the unnamed one. A field added to a record shows up in
// failures only once it is listed here too.
void PrintTo(const Device& v, std::ostream* os) {
    record(os, "Device", "ID", v.ID, "Slug", v.Slug, "Name", v.Name, "Kind", v.Kind, "MgmtIP", v.MgmtIP,
           "SNMPCredentialID", v.SNMPCredentialID, "Profile", v.Profile, "Site", v.Site, "Role", v.Role, "Enabled",
           v.Enabled, "RetiredAt", v.RetiredAt, "ExternalID", v.ExternalID, "LastSeen", v.LastSeen, "SysName",
           v.SysName, "SysObjectID", v.SysObjectID, "SysDescr", v.SysDescr, "HWSerial", v.HWSerial, "PollState",
           v.PollState, "Warnings", v.Warnings, "CreatedAt", v.CreatedAt, "PurgedAt", v.PurgedAt, "SNMPPort",
           v.SNMPPort);
}

void PrintTo(const Interface& v, std::ostream* os) {
    record(os, "Interface", "ID", v.ID, "DeviceID", v.DeviceID, "IfIndex", v.IfIndex, "IfName", v.IfName, "IfDescr",
           v.IfDescr, "IfAlias", v.IfAlias, "IfPhysAddr", v.IfPhysAddr, "IfSpeed", v.IfSpeed, "IfHighSpeed",
           v.IfHighSpeed, "IfType", v.IfType, "AdminStatus", v.AdminStatus, "OperStatus", v.OperStatus, "HasHCCounters",
           v.HasHCCounters, "Excluded", v.Excluded, "Unreliable", v.Unreliable, "CounterDiscontinuity",
           v.CounterDiscontinuity, "RetiredAt", v.RetiredAt, "FirstSeen", v.FirstSeen, "LastDiscovered",
           v.LastDiscovered);
}

void PrintTo(const InterfaceHit& v, std::ostream* os) {
    // The cast picks the Interface overload; without it this function would call itself without
    // end. The leading blank in the next type name separates the two printed parts.
    PrintTo(static_cast<const Interface&>(v), os);
    record(os, " InterfaceHit", "DeviceSlug", v.DeviceSlug, "DeviceName", v.DeviceName);
}

void PrintTo(const Component& v, std::ostream* os) {
    record(os, "Component", "DeviceID", v.DeviceID, "TableName", v.TableName, "Idx", v.Idx, "Label", v.Label,
           "FirstSeen", v.FirstSeen, "RetiredAt", v.RetiredAt);
}

void PrintTo(const DeviceAddress& v, std::ostream* os) {
    record(os, "DeviceAddress", "DeviceID", v.DeviceID, "Addr", v.Addr, "Family", v.Family, "Preferred", v.Preferred);
}

void PrintTo(const DeviceParent& v, std::ostream* os) {
    record(os, "DeviceParent", "DeviceID", v.DeviceID, "ParentID", v.ParentID, "Relation", v.Relation);
}

void PrintTo(const IdentityReview& v, std::ostream* os) {
    record(os, "IdentityReview", "ID", v.ID, "DeviceID", v.DeviceID, "Kind", v.Kind, "Candidates", v.Candidates,
           "Evidence", v.Evidence, "CreatedAt", v.CreatedAt, "ResolvedBy", v.ResolvedBy, "ResolvedAt", v.ResolvedAt);
}

void PrintTo(const Discovery& v, std::ostream* os) {
    record(os, "Discovery", "ID", v.ID, "DeviceID", v.DeviceID, "StartedAt", v.StartedAt, "FinishedAt", v.FinishedAt,
           "Partial", v.Partial, "TablesJSON", v.TablesJSON);
}

void PrintTo(const AuditEntry& v, std::ostream* os) {
    record(os, "AuditEntry", "ID", v.ID, "At", v.At, "Actor", v.Actor, "Action", v.Action, "Object", v.Object, "Before",
           v.Before, "After", v.After);
}

// The community and both passphrases go through secret, so their text stays out of test logs. A
// new field that holds key material needs the same wrapper, as a plain string prints in full.
void PrintTo(const SNMPCredential& v, std::ostream* os) {
    record(os, "SNMPCredential", "ID", v.ID, "Name", v.Name, "Version", v.Version, "Community", secret{v.Community},
           "V3User", v.V3User, "V3AuthProto", v.V3AuthProto, "V3AuthPass", secret{v.V3AuthPass}, "V3PrivProto",
           v.V3PrivProto, "V3PrivPass", secret{v.V3PrivPass}, "V3Context", v.V3Context);
}

void PrintTo(const GroupRef& v, std::ostream* os) {
    record(os, "GroupRef", "ID", v.ID, "Name", v.Name, "Kind", v.Kind);
}

void PrintTo(const Alert& v, std::ostream* os) {
    record(os, "Alert", "ID", v.ID, "Rule", v.Rule, "DeviceID", v.DeviceID, "InterfaceID", v.InterfaceID, "State",
           v.State, "FiredAt", v.FiredAt, "ClearedAt", v.ClearedAt, "SuppressedBy", v.SuppressedBy, "AckBy", v.AckBy,
           "AckReason", v.AckReason, "AckUntil", v.AckUntil, "SeriesKey", v.SeriesKey, "DeviceSlug", v.DeviceSlug,
           "Iface", v.Iface, "Component", v.Component, "Severity", v.Severity, "Summary", v.Summary, "Description",
           v.Description, "Value", v.Value, "Threshold", v.Threshold, "BaseState", v.BaseState, "PriorState",
           v.PriorState, "NotifiedState", v.NotifiedState, "NotifyPending", v.NotifyPending, "PendingSince",
           v.PendingSince, "LastEvalAt", v.LastEvalAt, "FlappingUntil", v.FlappingUntil, "NodataCount", v.NodataCount,
           "FlapChanges", v.FlapChanges);
}

void PrintTo(const Delivery& v, std::ostream* os) {
    record(os, "Delivery", "ID", v.ID, "AlertID", v.AlertID, "Receiver", v.Receiver, "Attempt", v.Attempt, "Status",
           v.Status, "SentAt", v.SentAt, "Error", v.Error, "IncidentID", v.IncidentID, "Payload", v.Payload,
           "NextAttemptAt", v.NextAttemptAt, "ExpiresAt", v.ExpiresAt, "ParentID", v.ParentID);
}

}  // namespace orvo::store
