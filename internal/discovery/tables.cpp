// The component tables of a profile: which tables to walk, how their rows
// are labelled, and the walk itself.
#include <algorithm>
#include <map>

#include "discovery/collect_internal.h"
#include "profile/symbols.h"

namespace orvo::discovery {

namespace {

// The label column of the discovery tables that no metric describes.
const std::map<std::string, std::string, std::less<>> labelColumns = {
    {"ENTITY-MIB::entPhysicalTable", "entPhysicalName"},
    {"HOST-RESOURCES-MIB::hrStorageTable", "hrStorageDescr"},
    {"LLDP-MIB::lldpRemTable", "lldpRemSysName"},
};

}  // namespace

// LookupSymbol is asked first, so a name known both there and to the profile's metrics takes the
// symbol's OID. An empty name finds nothing, as an unknown one does.
std::optional<std::string> columnOID(const profile::Resolved& p, std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (const auto* sym = profile::LookupSymbol(name)) return std::string(sym->OID);
    if (const auto* m = p.Metric(name)) return m->OID;
    return std::nullopt;
}

// Works in two passes: the tables of the metrics in order of first appearance, then the discovery
// tables not yet among them. A table whose label column can't be resolved is still returned, with
// the reason in skip.
std::vector<tableSpec> tableSpecs(const profile::Resolved& p) {
    std::vector<tableSpec> tables;
    auto find = [&](const std::string& key) -> tableSpec* {
        for (auto& s : tables)
            if (s.key == key) return &s;
        return nullptr;
    };
    for (const auto& m : p.TableMetrics()) {
        std::string key = m.TableKey();
        tableSpec* table = find(key);
        if (!table) {
            tableSpec s;
            s.key = key;
            s.prefix = m.IndexPrefix;
            // The first metric of a table settles its label.
            std::string col = m.IndexLabel ? m.IndexLabel->Column : "";
            if (auto oid = columnOID(p, col)) {
                // When the metric's own column is the label, labelRoot stays empty and walk labels
                // each row with its index.
                if (*oid != m.OID) s.labelRoot = *oid;
            } else {
                s.skip = "unknown label column " + col;
            }
            tables.push_back(std::move(s));
            // push_back may move the elements, so the pointer is taken only after it.
            table = &tables.back();
        }
        if (std::find(table->restrict.begin(), table->restrict.end(), m.OID) == table->restrict.end())
            table->restrict.push_back(m.OID);
    }
    for (const auto& name : p.DiscoveryTables) {
        if (find(name)) continue;
        tableSpec s;
        s.key = name;
        std::optional<std::string> oid;
        if (auto it = labelColumns.find(name); it != labelColumns.end()) oid = columnOID(p, it->second);
        // restrict stays empty for these tables, so walk takes their rows from the label column
        // alone.
        if (oid)
            s.labelRoot = *oid;
        else
            s.skip = "no label column known for this table";
        tables.push_back(std::move(s));
    }
    return tables;
}

// The dot in head keeps the match to whole index parts: with prefix "1", suffix "1.5" gives "5",
// while "10.5" and a bare "1" give nothing.
std::optional<std::string> tableSpec::stripPrefix(const std::string& suffix) const {
    if (prefix.empty()) return suffix;
    const std::string head = prefix + ".";
    if (!suffix.starts_with(head)) return std::nullopt;
    return suffix.substr(head.size());
}

// Reads the label column first, then the restrict columns, and joins the two by index. An error
// from either walk ends it without rows; skipped may be null and is set only once the labels are
// read.
Result<std::vector<store::Component>> tableSpec::walk(walker& w, int64_t* skipped) const {
    std::map<std::string, std::string> labels;
    // Rows whose label has a type no label has: not named after junk.
    std::set<std::string> bad;
    if (!labelRoot.empty()) {
        if (auto e = w.column(labelRoot, [&](const std::string& suffix, const snmp::Varbind& vb) -> Error {
                auto idx = stripPrefix(suffix);
                if (!idx || vb.Exception()) return {};
                if (hasKind(vb, valueKind::label))
                    labels[*idx] = text(vb);
                else
                    bad.insert(*idx);
                return {};
            }))
            return e;
    }
    // An index seen with both a usable and an unusable label loses its label too.
    for (const auto& idx : bad) labels.erase(idx);
    if (skipped) *skipped = int64_t(bad.size());
    std::vector<store::Component> rows;
    auto row = [](std::string idx, std::string label) {
        store::Component c;
        c.Idx = std::move(idx);
        c.Label = std::move(label);
        return c;
    };
    if (restrict.empty()) {
        for (auto& [idx, label] : labels) rows.push_back(row(idx, label));
    } else {
        // A set, because an index found in several metric columns must give one row; being in one
        // of them is enough.
        std::set<std::string> present;
        for (const auto& col : restrict) {
            if (auto e = w.column(col, [&](const std::string& suffix, const snmp::Varbind&) -> Error {
                    if (auto idx = stripPrefix(suffix)) present.insert(*idx);
                    return {};
                }))
                return e;
        }
        // A row is a component only when both its metric and its label are
        // there (or it labels itself).
        for (const auto& idx : present) {
            if (labelRoot.empty()) {
                rows.push_back(row(idx, idx));
            } else if (auto it = labels.find(idx); it != labels.end()) {
                rows.push_back(row(idx, it->second));
            }
        }
    }
    // The map and the set order indexes as strings, with "10" before "2"; compareIdx decides the
    // final order.
    std::sort(rows.begin(), rows.end(),
              [](const store::Component& a, const store::Component& b) { return compareIdx(a.Idx, b.Idx) < 0; });
    return rows;
}

}  // namespace orvo::discovery
