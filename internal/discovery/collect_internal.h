// The parts of a collection that its two source files and the tests share:
// the table runner, the walker, the value decoders and the component-table
// descriptions.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/collect.h"

namespace orvo::discovery {

// Returned by a column visitor when a table goes over its row limit.
extern const Error ErrRowLimit;  // "row limit exceeded"

// Limits of one collection's table walks.
struct settings {
    int maxRep = 25;
    int64_t limit = 10000;
    Duration timeout = 30 * kSecond;
};
settings settingsFor(const profile::Resolved* p);

using ColumnVisit = std::function<Error(const std::string& suffix, const snmp::Varbind& vb)>;

// One table walk: every column it visits shares the table's time limit
// and its row limit, which counts distinct index suffixes over all columns.
class walker {
public:
    walker(Session& s, Context ctx, int maxRep, int64_t limit)
        : s_(s), ctx_(std::move(ctx)), maxRep_(maxRep), limit_(limit) {}
    Error column(std::string_view root, const ColumnVisit& visit);

private:
    Session& s_;
    Context ctx_;
    int maxRep_;
    int64_t limit_;
    std::set<std::string> seen_;
};

struct tableOutcome {
    std::string status;
    std::string detail;
};
// Runs walk under the settings' time and row limits. Fails only when ctx
// itself has ended; every other failure is a status.
Result<tableOutcome> runTable(const Context& ctx, Session& s, const std::shared_ptr<clock::Clock>& clk,
                              const settings& st, const std::function<Error(walker&)>& walk);

// The SNMP types a column may carry. unsigned32: Gauge32, Unsigned32,
// Counter32 or INTEGER (agents mix them for speeds); label: a string,
// a 32-bit number, an address or an OID, never a Counter64 or a null.
enum class valueKind { integer, unsigned32, bytes, counter64, label };
bool hasKind(const snmp::Varbind& vb, valueKind k);

// Value decoders.
std::string text(const snmp::Varbind& vb);
std::string mac(const snmp::Varbind& vb);
int64_t num(const snmp::Varbind& vb);

// Numeric when both read as integers, else byte-wise.
int compareIdx(std::string_view a, std::string_view b);
// The chassis serial: the first class-3 row with a serial, else the first
// row with one, in index order.
struct entity {
    std::string cls;
    std::string serial;
};
std::string chassisSerial(const std::map<std::string, entity>& rows);

// The profile for a device and the requested name when the set lacks it.
std::pair<std::shared_ptr<const profile::Resolved>, std::string> pickProfile(const profile::Set* profiles,
                                                                             std::string_view requested,
                                                                             std::string_view oid,
                                                                             std::string_view descr);

// One component table to walk.
struct tableSpec {
    std::string key;
    std::string labelRoot;
    std::vector<std::string> restrict;
    std::string prefix;
    std::string skip;

    // The rows; skipped, when given, counts the rows left out for a label
    // of the wrong type.
    Result<std::vector<store::Component>> walk(walker& w, int64_t* skipped = nullptr) const;
    // The index of a suffix after the prefix, or nothing for another row.
    std::optional<std::string> stripPrefix(const std::string& suffix) const;
};
std::vector<tableSpec> tableSpecs(const profile::Resolved& p);
std::optional<std::string> columnOID(const profile::Resolved& p, std::string_view name);

}  // namespace orvo::discovery
