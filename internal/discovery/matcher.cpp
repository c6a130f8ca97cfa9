/*
 * Pairs discovered interfaces with stored rows by running one routine twice, first against the
 * active pool and then, for what is left, against the retired one. A pass gathers the candidates
 * of all its interfaces before it decides on any, because a pairing stands only when no other
 * interface claims the same row; interfaces linked by shared candidates end up in one group. The
 * matcher object collects the outcomes, and its set of claimed ids carries the active pass's
 * result to the rename check and the retirement step, so the order of steps in run matters.
 */
#include "discovery/matcher.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>

namespace orvo::discovery {
namespace {

using Pool = std::vector<store::Interface>;

// Pool positions that speak for one discovered interface, each list ascending: name by equal name,
// descrMac by equal description and address, exact by both together, macUnique by an address that
// a single pool row carries.
struct evidence {
    std::vector<int> exact, name, descrMac, macUnique;
};

// One connected cluster of a pass. The found list holds discovered indexes and rows holds pool
// positions, which mean something only together with the pool that pass ran on.
struct rawGroup {
    std::vector<int> found;
    std::vector<int> rows;
    std::vector<std::string> reasons;
};

struct passResult {
    std::vector<std::pair<int, int>> pairs;  // found index, pool position
    std::vector<rawGroup> groups;
    // Found indexes without a candidate, in the order given, so they can be the next pass's input
    // as they are.
    std::vector<int> unmatched;
};

// Joins interfaces and pool rows linked through candidates. Keys appear on first use, each as its
// own root, so no size has to be set beforehand.
class unionFind {
public:
    int find(int x) {
        auto it = parent_.find(x);
        if (it == parent_.end() || it->second == x) {
            parent_[x] = x;
            return x;
        }
        // Hangs x directly under the root, which keeps later lookups short.
        int root = find(it->second);
        parent_[x] = root;
        return root;
    }
    void unite(int a, int b) { parent_[find(a)] = find(b); }

private:
    std::map<int, int> parent_;
};

// The pool's positions by name, description and address, each list in pool
// order, so that gathering evidence does not scan the pool per interface.
struct poolIndex {
    std::unordered_map<std::string, std::vector<int>> byName, byDescr, byMac;

    explicit poolIndex(const Pool& pool) {
        for (int r = 0; r < int(pool.size()); r++) {
            const auto& e = pool[size_t(r)];
            byName[e.IfName].push_back(r);
            byDescr[e.IfDescr].push_back(r);
            if (!e.IfPhysAddr.empty()) byMac[e.IfPhysAddr].push_back(r);
        }
    }
    static const std::vector<int>& get(const std::unordered_map<std::string, std::vector<int>>& m,
                                       const std::string& k) {
        // Static because the function returns a reference, which must stay valid for the caller
        // when the key is absent.
        static const std::vector<int> none;
        auto it = m.find(k);
        return it == m.end() ? none : it->second;
    }
};

evidence gatherEvidence(const Pool& pool, const poolIndex& idx, const Iface& f) {
    evidence ev;
    if (!f.Name.empty()) ev.name = poolIndex::get(idx.byName, f.Name);
    // Two empty addresses compare equal here, so a port that has none can still be recognised by
    // its description.
    if (!f.Descr.empty())
        for (int r : poolIndex::get(idx.byDescr, f.Descr))
            if (pool[size_t(r)].IfPhysAddr == f.PhysAddr) ev.descrMac.push_back(r);
    // set_intersection needs both inputs sorted; they are, because the index was filled by
    // ascending position.
    std::set_intersection(ev.name.begin(), ev.name.end(), ev.descrMac.begin(), ev.descrMac.end(),
                          std::back_inserter(ev.exact));
    if (!f.PhysAddr.empty()) {
        const auto& m = poolIndex::get(idx.byMac, f.PhysAddr);
        // An address carried by several rows points at none of them and is dropped as evidence.
        if (m.size() == 1) ev.macUnique = m;
    }
    return ev;
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Needs a non-empty name list. If description and address point only at rows the name also points
// at, the name's rows stand. Otherwise the answer is the sorted union, flagged as a conflict: name
// {0} with descrMac {1} and macUnique {1} gives {0,1} and true.
std::pair<std::vector<int>, bool> nameCandidates(const evidence& ev) {
    bool covered = true;
    for (int r : ev.descrMac) covered = covered && contains(ev.name, r);
    for (int r : ev.macUnique) covered = covered && contains(ev.name, r);
    if (covered) return {ev.name, false};
    std::vector<int> all = ev.name;
    all.insert(all.end(), ev.descrMac.begin(), ev.descrMac.end());
    all.insert(all.end(), ev.macUnique.begin(), ev.macUnique.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return {all, true};
}

// A discovered interface's candidate positions and whether its name points
// elsewhere than its description or address. An address alone never makes
// a candidate.
std::pair<std::vector<int>, bool> candidates(const Pool& pool, const poolIndex& idx, const Iface& f) {
    evidence ev = gatherEvidence(pool, idx, f);
    // A single row agreeing in name, description and address settles it, even when other rows
    // share the name.
    if (ev.exact.size() == 1) return {ev.exact, false};
    if (!ev.name.empty()) return nameCandidates(ev);
    // The name is empty or unknown to the pool, so description plus address decide; a port that
    // changed only its name keeps its identity this way.
    if (!ev.descrMac.empty()) return {ev.descrMac, false};
    return {{}, false};
}

void addUnique(std::vector<std::string>& v, std::string_view s) {
    if (std::find(v.begin(), v.end(), s) == v.end()) v.emplace_back(s);
}

passResult runPass(const std::vector<Iface>& found, const std::vector<int>& indexes, const Pool& pool) {
    passResult out;
    if (pool.empty()) {
        out.unmatched = indexes;
        return out;
    }
    const int n = int(found.size());
    // gather
    const poolIndex idx(pool);
    std::map<int, std::vector<int>> cand;
    std::map<int, bool> conflict;
    // Counts per pool position how many interfaces name it as a candidate. The count must be
    // complete before the pairing loop reads it, or the first of two rivals would take the row.
    std::vector<int> claims(pool.size(), 0);
    std::vector<int> order;
    for (int f : indexes) {
        auto [c, conf] = candidates(pool, idx, found[size_t(f)]);
        if (c.empty()) {
            out.unmatched.push_back(f);
            continue;
        }
        for (int r : c) claims[size_t(r)]++;
        cand[f] = std::move(c);
        conflict[f] = conf;
        order.push_back(f);
    }
    // pairOrUnion
    unionFind uf;
    std::map<int, std::vector<std::string>> reasons;
    std::set<int> paired;
    for (int f : order) {
        const auto& c = cand[f];
        // Pairs only on mutual uniqueness: one candidate, no conflict, no rival. A paired row
        // therefore never turns up in a group of the same pass.
        if (c.size() == 1 && !conflict[f] && claims[size_t(c[0])] == 1) {
            out.pairs.emplace_back(f, c[0]);
            paired.insert(f);
            continue;
        }
        auto& rs = reasons[f];
        if (conflict[f])
            rs.emplace_back("name_conflict");
        else if (c.size() > 1)
            rs.emplace_back("multiple_candidates");
        for (int r : c)
            if (claims[size_t(r)] > 1) {
                rs.emplace_back("shared_candidate");
                break;
            }
        // Rows are shifted by n so that they can't collide with interface indexes: with two
        // discovered interfaces, pool row 0 becomes key 2.
        for (int r : c) uf.unite(f, r + n);
    }
    // buildGroups
    std::map<int, size_t> byRoot;
    // Groups are numbered by their first interface in found order, not by root value, which
    // depends on how the unions happened to run.
    for (int f : order) {
        if (paired.count(f)) continue;
        int root = uf.find(f);
        auto it = byRoot.find(root);
        if (it == byRoot.end()) {
            it = byRoot.emplace(root, out.groups.size()).first;
            out.groups.emplace_back();
        }
        auto& g = out.groups[it->second];
        g.found.push_back(f);
        for (int r : cand[f])
            if (!contains(g.rows, r)) g.rows.push_back(r);
        for (const auto& s : reasons[f]) addUnique(g.reasons, s);
    }
    for (auto& g : out.groups) {
        // Rows were appended interface by interface; sorting the positions restores pool order for
        // the candidates.
        std::sort(g.rows.begin(), g.rows.end());
        std::sort(g.reasons.begin(), g.reasons.end());
    }
    return out;
}

class matcher {
public:
    matcher(const std::vector<Iface>& found) : found_(found) {
        res_.Outcomes.resize(found.size());
        for (size_t k = 0; k < found.size(); k++) res_.Outcomes[k].Found = int(k);
    }

    // A held row enters neither pool, so it can't be matched, offered as a candidate or retired.
    // Both pools keep the listing order.
    void splitKnown(const std::vector<store::Interface>& existing, const std::set<std::string>& held) {
        for (const auto& e : existing) {
            if (held.count(e.ID)) continue;
            (e.RetiredAt ? retired_ : active_).push_back(e);
        }
    }

    // Turns pool positions into ids and rows, so pool must be the one the pass ran on. Claiming is
    // set for the active pool only, since claimed ids serve to spare active rows from retirement.
    void record(const passResult& p, bool claiming, const Pool& pool) {
        for (auto [f, r] : p.pairs) {
            auto& o = res_.Outcomes[size_t(f)];
            const auto& e = pool[size_t(r)];
            o.Action = e.RetiredAt ? kUnretired : kMatched;
            o.ID = e.ID;
            o.Existing = e;
            if (claiming) claimed_.insert(e.ID);
        }
        for (const auto& g : p.groups) addGroup(pool, claiming, g);
    }

    void addGroup(const Pool& pool, bool claiming, const rawGroup& g) {
        // Group numbers run on across both passes and the rename check, so the index is the list's
        // size before the push.
        int idx = int(res_.Groups.size());
        Group out;
        out.Reasons = g.reasons;
        out.Found = g.found;
        for (int r : g.rows) {
            out.Candidates.push_back(pool[size_t(r)]);
            if (claiming) claimed_.insert(pool[size_t(r)].ID);
        }
        res_.Groups.push_back(std::move(out));
        for (int f : g.found) {
            res_.Outcomes[size_t(f)].Action = kSplit;
            res_.Outcomes[size_t(f)].Group = idx;
        }
    }

    // A port with a new name and description that kept its ifIndex and
    // address: probably renamed, but only a person can say.
    void detectRenames(const std::vector<int>& unmatched) {
        // Groups are added after the loop because addGroup claims the rows. Claiming at once would
        // hide a row from a second interface with the same ifIndex and address.
        std::vector<rawGroup> noted;
        for (int f : unmatched) {
            const auto& fi = found_[size_t(f)];
            if (fi.PhysAddr.empty()) continue;
            rawGroup g;
            for (int r = 0; r < int(active_.size()); r++) {
                const auto& e = active_[size_t(r)];
                if (claimed_.count(e.ID)) continue;
                if (e.IfIndex == fi.IfIndex && e.IfPhysAddr == fi.PhysAddr) g.rows.push_back(r);
            }
            if (g.rows.empty()) continue;
            g.found = {f};
            g.reasons = {"renamed"};
            noted.push_back(std::move(g));
        }
        for (const auto& g : noted) addGroup(active_, true, g);
    }

    // Relies on pairs and groups being recorded, since an action still empty here means new. Fresh
    // ids are drawn in found order.
    void assignIDs(const std::function<std::string()>& newID) {
        for (auto& o : res_.Outcomes)
            if (o.Action.empty()) o.Action = kNew;
        for (auto& o : res_.Outcomes)
            if (o.Action == kNew || o.Action == kSplit) o.ID = newID();
    }

    // Candidates of an active group or a possible rename are claimed too, so they stay active
    // while the question is open.
    void retireUnclaimed() {
        for (const auto& e : active_)
            if (!claimed_.count(e.ID)) res_.Retire.push_back(e);
    }

    MatchResult run(const std::function<std::string()>& newID) {
        std::vector<int> all(found_.size());
        for (size_t k = 0; k < all.size(); k++) all[k] = int(k);
        auto p1 = runPass(found_, all, active_);
        record(p1, true, active_);
        std::vector<int> unmatched = p1.unmatched;
        // Only interfaces without any active candidate get here, so an active row wins over an
        // equal retired one, and one already split is not tried again.
        if (!unmatched.empty() && !retired_.empty()) {
            auto p2 = runPass(found_, unmatched, retired_);
            record(p2, false, retired_);
            unmatched = p2.unmatched;
        }
        detectRenames(unmatched);
        assignIDs(newID);
        retireUnclaimed();
        return std::move(res_);
    }

private:
    const std::vector<Iface>& found_;
    Pool active_, retired_;
    std::set<std::string> claimed_;
    MatchResult res_;
};

}  // namespace

MatchResult Match(const std::vector<store::Interface>& existing, const std::vector<Iface>& found,
                  const std::set<std::string>& held, const std::function<std::string()>& newID) {
    matcher m(found);
    m.splitKnown(existing, held);
    return m.run(newID);
}

}  // namespace orvo::discovery
