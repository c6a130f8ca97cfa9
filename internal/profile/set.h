// The loaded set of device profiles: the built-in files overlaid by the
// operator's, resolved through `extends`, matched against devices.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "profile/profile.h"

namespace re2 {
class RE2;
}

namespace orvo::profile {

// A list that copies share: copying it copies a pointer, never the items.
// Reads like a const std::vector<T> and converts to one. Changing it (only
// while it is not yet shared between threads) first gives this copy items of
// its own when others share them, so a change never shows in another copy.
template <class T>
class SharedList {
public:
    SharedList() : v_(none()) {}
    SharedList(std::vector<T> v) : v_(std::make_shared<std::vector<T>>(std::move(v))) {}
    SharedList(std::initializer_list<T> l) : SharedList(std::vector<T>(l)) {}

    operator const std::vector<T>&() const { return *v_; }
    const std::vector<T>& get() const { return *v_; }
    auto begin() const { return std::as_const(*v_).begin(); }
    auto end() const { return std::as_const(*v_).end(); }
    size_t size() const { return v_->size(); }
    bool empty() const { return v_->empty(); }
    const T* data() const { return v_->data(); }
    const T& operator[](size_t i) const { return (*v_)[i]; }
    const T& front() const { return v_->front(); }
    const T& back() const { return v_->back(); }

    // The items of this copy alone, to change.
    std::vector<T>& Edit() {
        if (v_.use_count() != 1 || v_ == none()) v_ = std::make_shared<std::vector<T>>(*v_);
        return *v_;
    }
    void push_back(T x) { Edit().push_back(std::move(x)); }
    template <class... A>
    T& emplace_back(A&&... a) {
        return Edit().emplace_back(std::forward<A>(a)...);
    }
    void clear() { *this = SharedList(); }

    friend bool operator==(const SharedList& a, const SharedList& b) { return *a.v_ == *b.v_; }
    friend bool operator==(const SharedList& a, const std::vector<T>& b) { return *a.v_ == b; }

private:
    // The empty list every default-made list shares; never changed.
    static const std::shared_ptr<std::vector<T>>& none() {
        static const auto* e = new std::shared_ptr<std::vector<T>>(std::make_shared<std::vector<T>>());
        return *e;
    }
    std::shared_ptr<std::vector<T>> v_;
};

// A condition of a resolved profile.
using Warning = std::string;
inline constexpr std::string_view kProfileMissing = "profile_missing";

struct SNMPSettings {
    int MaxRepetitions = 25;
    int Concurrency = 1;
    bool ICMPBlocked = false;
    int64_t TableRowLimit = 10000;
    Duration TableTimeout = 30 * kSecond;
};

// The metrics of a profile that are polled at one interval.
struct IntervalGroup {
    Duration Interval{0};
    std::vector<profile::Metric> Metrics;
};

// One profile after inheritance and defaults. Shared and read-only; a copy
// shares the lists of the original.
struct Resolved {
    std::string Name;
    SharedList<std::string> Chain;  // own name first, then each parent's up to the root
    int64_t Priority = 0;
    SNMPSettings SNMP;
    SharedList<std::string> ExcludeIfName;
    SharedList<std::string> DiscoveryTables;
    SharedList<profile::Metric> Metrics;
    std::string Provenance;
    std::vector<Warning> Warnings;  // "profile_missing" on Get's fallback copy
    std::string Requested;          // the name asked of Get on its fallback copy

    // Whether any exclusion pattern is found anywhere in ifName.
    bool Excluded(std::string_view ifName) const;
    // The pollable metrics grouped by interval, shortest first.
    std::vector<IntervalGroup> PollableMetrics() const;
    // The first metric of that name, or nullptr.
    const profile::Metric* Metric(std::string_view name) const;
    // The pollable component metrics, in profile order.
    std::vector<profile::Metric> TableMetrics() const;

    // ExcludeIfName compiled, in the same order.
    SharedList<std::shared_ptr<const re2::RE2>> exclude_;
};

class Set {
public:
    // The profile of exactly that name, or nullptr.
    std::shared_ptr<const Resolved> Lookup(std::string_view name) const;
    // The profile of that name; for another name a fresh copy of generic
    // (sharing generic's lists) that carries the warning "profile_missing"
    // and the name asked for; nullptr when generic is missing too.
    std::shared_ptr<const Resolved> Get(std::string_view name) const;
    // The best profile for a device: priority first, then the length of the
    // longest sysObjectID prefix; sysDescr patterns score 0; ties go to the
    // first by name. nullptr only in a set without generic.
    std::shared_ptr<const Resolved> Match(std::string_view sysObjectID, std::string_view sysDescr) const;
    // The profile names in byte order.
    std::vector<std::string> Names() const;

    struct entry {
        std::shared_ptr<const Resolved> res;
        std::vector<std::string> oids;
        std::vector<std::shared_ptr<const re2::RE2>> descr;
    };

private:
    friend Result<std::shared_ptr<const Set>> newSet(const std::vector<Profile>& profiles);
    std::map<std::string, size_t, std::less<>> byName_;  // index into order_, so that copies stay whole
    std::vector<entry> order_;                           // by name
};

// The built-in profiles overlaid by the *.yaml files at the top of dir (when
// dir is not empty and exists). Fails with every fault of every file.
Result<std::shared_ptr<const Set>> Load(const std::string& dir);

// A source of profile files: the built-in files or an operator folder.
class Layer {
public:
    virtual ~Layer() = default;
    struct Entry {
        std::string name;
        bool dir = false;
    };
    // The entries at the layer's top level.
    virtual Result<std::vector<Entry>> List() const = 0;
    virtual Result<std::string> Read(const std::string& name) const = 0;
};

// The built-in profile files.
const Layer& BuiltinLayer();
// A folder of files.
std::unique_ptr<Layer> DirLayer(std::string dir);

// Reads and parses the *.yaml files of the layers, later layers replacing
// files of the same name, and builds the set.
Result<std::shared_ptr<const Set>> loadLayers(const std::vector<const Layer*>& layers);
// Indexes, resolves, checks and builds the set from decoded profiles.
Result<std::shared_ptr<const Set>> newSet(const std::vector<Profile>& profiles);

}  // namespace orvo::profile
