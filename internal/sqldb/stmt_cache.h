// The prepared statements one connection keeps, keyed by statement text,
// the least recently used dropped first when the cache is full.
//
// A text is prepared for keeps only when it comes back: its first run goes
// the one-off way, so statements that never repeat (an IN list of a length
// seen once, a report's filter) cost no server or library memory, and only
// evict other entries' bookkeeping.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "sqldb/sqldb.h"

namespace orvo::sqldb::driver {

// Whether a statement may be kept prepared: one data statement (SELECT,
// INSERT, UPDATE, DELETE, REPLACE, WITH, VALUES) of a modest length. Schema
// changes, transaction control and session settings are not: they run
// rarely, and not all of them can be prepared. Long texts are bulk
// statements whose compiled form is large and whose shape changes with the
// batch.
bool Cacheable(std::string_view sql);
// Whether sql is a SELECT, which may run twice.
bool ReadOnly(std::string_view sql);

template <class Handle>
class StatementCache {
public:
    struct Entry {
        std::string key;
        Handle handle{};
        bool ready = false;  // handle holds a prepared statement
    };
    // Frees a prepared statement that leaves the cache.
    using Release = std::function<void(Handle&)>;

    StatementCache(size_t capacity, Release release) : capacity_(capacity), release_(std::move(release)) {}
    ~StatementCache() { Clear(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    bool enabled() const { return capacity_ > 0; }

    // The entry for key, now the most recently used, and whether the key
    // was new. A new entry is not ready: its statement runs once the
    // one-off way. The pointer stays valid until the next Use, Drop or
    // Clear.
    std::pair<Entry*, bool> Use(std::string_view key) {
        if (auto it = index_.find(key); it != index_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            if (it->second->ready) ++stats_.Reused;
            return {&*it->second, false};
        }
        if (order_.size() >= capacity_) evict(std::prev(order_.end()));
        order_.push_front(Entry{std::string(key)});
        index_.emplace(order_.front().key, order_.begin());
        return {&order_.front(), true};
    }

    // Marks an entry's statement as prepared.
    void Ready(Entry* e, Handle h) {
        e->handle = std::move(h);
        e->ready = true;
        ++stats_.Prepared;
        ++stats_.Size;
    }

    // Forgets key (its statement failed in a way that reuse cannot mend).
    void Drop(std::string_view key) {
        auto it = index_.find(key);
        if (it == index_.end()) return;
        auto pos = it->second;
        index_.erase(it);
        releaseEntry(*pos);
        order_.erase(pos);
    }

    void Clear() {
        index_.clear();
        for (auto& e : order_) releaseEntry(e);
        order_.clear();
    }

    const StmtCacheStats& stats() const { return stats_; }

private:
    using List = std::list<Entry>;

    void evict(typename List::iterator pos) {
        if (pos->ready) ++stats_.Evicted;
        index_.erase(std::string_view(pos->key));
        releaseEntry(*pos);
        order_.erase(pos);
    }

    void releaseEntry(Entry& e) {
        if (!e.ready) return;
        e.ready = false;
        --stats_.Size;
        release_(e.handle);
    }

    size_t capacity_;
    Release release_;
    List order_;  // most recently used first
    // Keys view the strings held by order_'s nodes, which never move.
    std::unordered_map<std::string_view, typename List::iterator> index_;
    StmtCacheStats stats_;
};

}  // namespace orvo::sqldb::driver
