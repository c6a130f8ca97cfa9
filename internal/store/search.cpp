// The interface search. A term is a substring of an interface's name or
// alias, both folded by FoldCase (the term too), so that every database
// finds the same: the folded copies are stored beside the texts
// (ifname_fold, ifalias_fold), never made by a database's own lower(),
// which folds only ASCII on SQLite and follows the server's locale
// elsewhere. Each database's
// substring index narrows the rows that test runs on, so that the count
// and the page cost what they find rather than what the inventory holds:
//   SQLite:     interface_search, an FTS5 trigram table of the folded
//               texts of the live interfaces of live devices, kept by
//               triggers; its phrase match is the LIKE test itself, so it
//               counts alone;
//   PostgreSQL: pg_trgm indexes on the folded name and alias, which
//               the planner takes for the LIKE test (none when the
//               extension could not be had: the test then scans);
//   MySQL:      interface_grams, the trigrams of every interface, written
//               with the interface; the rows of the term's rarest trigram
//               are the ones tested.
// A term of fewer than three characters has no trigram and is tested on
// every row. A page of many hits is found by walking the devices in slug
// order until it is full, a page of few by sorting them.
#include <algorithm>
#include <unordered_set>

#include "base/fold.h"
#include "base/quote.h"
#include "sqldb/schema.h"
#include "store/sql_store.h"

namespace orvo::store {

std::vector<std::string> searchGrams(std::string_view text) {
    std::vector<size_t> starts;  // the byte offset of each character
    for (size_t at = 0; at < text.size();) {
        starts.push_back(at);
        int w = DecodeRune(text.substr(at)).width;
        at += static_cast<size_t>(std::max(w, 1));
    }
    starts.push_back(text.size());
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i + kSearchGram < starts.size(); ++i) {
        std::string_view g = text.substr(starts[i], starts[i + kSearchGram] - starts[i]);
        if (seen.insert(g).second) out.emplace_back(g);
    }
    return out;
}

Error indexInterfaceGrams(const Context& ctx, sqldb::Querier& db, const std::vector<std::string>& ids, bool known) {
    return eachChunk(ids.size(), [&](size_t start, size_t end) -> Error {
        sqldb::Args args(ids.begin() + static_cast<long>(start), ids.begin() + static_cast<long>(end));
        if (known) {
            auto del = db.Exec(ctx, "DELETE FROM interface_grams WHERE interface_id IN (" + inList(args.size()) + ")",
                               args);
            if (!del) return mapErr(del.error());
        }
        // Folded here rather than read from the folded columns, which the
        // migration that first builds this index predates.
        auto rows = db.Query(ctx,
                             "SELECT i.id, i.ifname, i.ifalias FROM interfaces i WHERE i.id IN (" +
                                 inList(args.size()) + ")",
                             args);
        if (!rows) return mapErr(rows.error());
        std::vector<sqldb::Args> grams;
        for (const auto& row : *rows) {
            std::string id, name, alias;
            if (auto e = row.Scan(&id, &name, &alias)) return e;
            name = FoldCase(name);
            alias = FoldCase(alias);
            std::unordered_set<std::string> mine;
            for (const std::string* text : {&name, &alias})
                for (auto& g : searchGrams(*text))
                    if (mine.insert(g).second) grams.push_back({id, sqldb::Bytes{std::move(g)}});
        }
        auto ins = sqldb::BulkInsert(ctx, db, "interface_grams", {"interface_id", "gram"}, grams, 5000, true);
        if (!ins) return mapErr(ins.error());
        return {};
    });
}

namespace {

// MySQL: the trigrams of a term whose rows are counted to find its rarest,
// and how many of each are counted at most.
constexpr size_t kProbedGrams = 12;
constexpr int64_t kProbeRows = 1000;

constexpr std::string_view kLive = "i.retired_at IS NULL AND d.retired_at IS NULL AND d.purged_at IS NULL";
constexpr std::string_view kHitsJoin =
    " JOIN interfaces i ON i.id = k.interface_id JOIN devices d ON d.id = i.device_id";

// The test of a term (the lower-cased text, none for every interface) and
// where the rows it runs on come from.
struct searchQuery {
    std::string count;  // the total
    sqldb::Args countArgs;
    std::string from;  // " FROM ... WHERE ...": the hits, in no order
    sqldb::Args fromArgs;
    std::string test;  // " AND ..." the exact test alone, on i of live rows
    sqldb::Args testArgs;
    // The same test for the walk, which reads a few devices' interfaces
    // and must not go through an index over all of them.
    std::string walkTest;
    sqldb::Args walkTestArgs;
};

// Whether the index can find the term: three characters at least, and
// nothing it reads otherwise than LIKE (invalid UTF-8, a NUL that would
// end an FTS5 query).
bool indexable(std::string_view lowered) {
    if (!ValidUTF8(lowered) || lowered.find('\0') != std::string_view::npos) return false;
    size_t chars = 0;
    for (unsigned char c : lowered)
        if ((c & 0xc0) != 0x80) ++chars;
    return chars >= kSearchGram;
}

// FTS5's phrase of the literal text: every character stands for itself
// inside double quotes, a quote doubled.
std::string ftsPhrase(std::string_view text) {
    std::string s = "\"";
    for (char c : text) {
        if (c == '"') s += '"';
        s += c;
    }
    return s + "\"";
}

// MySQL: the term's trigram with the fewest rows, counted up to
// kProbeRows each; of those with as many, the last (names differ most at
// their end).
Result<std::string> rarestGram(const Context& ctx, sqldb::Querier& db, std::vector<std::string> grams) {
    if (grams.size() > kProbedGrams) {
        std::vector<std::string> spread;
        for (size_t i = 0; i < kProbedGrams; ++i) spread.push_back(grams[i * (grams.size() - 1) / (kProbedGrams - 1)]);
        grams = std::move(spread);
    }
    std::string sql;
    sqldb::Args args;
    for (size_t i = 0; i < grams.size(); ++i) {
        sql += fmt::format("{}SELECT {}, COUNT(*) FROM (SELECT 1 FROM interface_grams WHERE gram = ? LIMIT {}) p{}",
                           i ? " UNION ALL " : "", i, kProbeRows, i);
        args.emplace_back(sqldb::Bytes{grams[i]});
    }
    auto rows = db.Query(ctx, sql, args);
    if (!rows) return mapErr(rows.error());
    size_t best = grams.size() - 1;
    int64_t fewest = -1;
    for (const auto& row : *rows) {
        int64_t i = 0, n = 0;
        if (auto e = row.Scan(&i, &n)) return e;
        if (i < 0 || static_cast<size_t>(i) >= grams.size()) continue;
        if (fewest < 0 || n < fewest || (n == fewest && static_cast<size_t>(i) > best)) {
            fewest = n;
            best = static_cast<size_t>(i);
        }
    }
    return grams[best];
}

Result<searchQuery> searchQueryFor(const Context& ctx, SQLStore& s, const std::string& q) {
    searchQuery sq;
    const std::string plain = " FROM interfaces i JOIN devices d ON d.id = i.device_id WHERE " + std::string(kLive);
    if (q.empty()) {
        sq.from = plain;
        sq.count = "SELECT COUNT(*)" + sq.from;
        return sq;
    }
    const std::string pat = foldedLikePattern(q);
    sq.test = " AND (i.ifname_fold LIKE ? ESCAPE '!' OR i.ifalias_fold LIKE ? ESCAPE '!')";
    sq.testArgs = {pat, pat};
    const std::string lowered = FoldCase(q);
    const bool indexed = indexable(lowered);
    sq.walkTest = sq.test;
    sq.walkTestArgs = sq.testArgs;
    if (s.dialect() == sqldb::Dialect::Postgres) {
        // The planner takes the LIKE test to pg_trgm even for a few
        // devices; strpos finds the same substring and never goes there.
        sq.walkTest = " AND (strpos(i.ifname_fold, ?) > 0 OR strpos(i.ifalias_fold, ?) > 0)";
        sq.walkTestArgs = {lowered, lowered};
    }
    sq.from = plain + sq.test;
    sq.fromArgs = sq.testArgs;
    if (indexed && s.dialect() == sqldb::Dialect::SQLite) {
        // The phrase matches exactly the rows the test passes, so the
        // table counts alone; the hits are tested again all the same.
        const std::string phrase = ftsPhrase(lowered);
        sq.count = "SELECT COUNT(*) FROM interface_search WHERE interface_search MATCH ?";
        sq.countArgs = {phrase};
        sq.from = " FROM interface_search s JOIN interface_search_keys k ON k.id = s.rowid" + std::string(kHitsJoin) +
                  " WHERE s.interface_search MATCH ? AND " + std::string(kLive) + sq.test;
        sq.fromArgs = {phrase, pat, pat};
        return sq;
    }
    if (indexed && s.dialect() == sqldb::Dialect::MySQL) {
        auto gram = rarestGram(ctx, s.rdb(), searchGrams(lowered));
        if (!gram) return gram.error();
        sq.from = " FROM interface_grams k" + std::string(kHitsJoin) + " WHERE k.gram = ? AND " + std::string(kLive) +
                  sq.test;
        sq.fromArgs = {sqldb::Bytes{*gram}, pat, pat};
    }
    sq.count = "SELECT COUNT(*)" + sq.from;
    sq.countArgs = sq.fromArgs;
    return sq;
}

// Reads rows of interfacesTable's columns followed by the device's slug
// and name.
Error scanHit(const sqldb::Row& row, InterfaceHit* h) {
    if (auto e = scanInterface(row, h)) return e;
    const auto& cols = interfacesTable().columns;
    const auto n = static_cast<size_t>(
        std::count_if(cols.begin(), cols.end(), [](const auto& c) { return !c.derived; }));
    auto slug = row.Get<std::string>(n);
    if (!slug) return slug.error();
    auto name = row.Get<std::string>(n + 1);
    if (!name) return name.error();
    h->DeviceSlug = std::move(*slug);
    h->DeviceName = std::move(*name);
    return {};
}

std::string hitColumns(sqldb::Dialect d) { return "SELECT " + interfacesTable().SelectList(d) + ", d.slug, d.name"; }

// The page found by walking the live devices in slug order until the page
// is full, every one of the total hits is passed or the devices end; none
// when the steps did not do (a deep page of hits spread thin). A step
// after the first reads as many devices as the hits so far say the page
// still needs, a quarter more for the unevenness of a fleet.
Result<std::optional<std::vector<InterfaceHit>>> walkPage(const Context& ctx, sqldb::Querier& db, const searchQuery& sq,
                                                          Page p, int64_t total, const SearchPaging& paging) {
    const sqldb::Dialect d = db.dialect();
    const int64_t enough = std::min(total, p.Offset + p.Limit);
    std::vector<InterfaceHit> page;
    int64_t passed = 0, walked = 0, step = paging.firstDevices;
    // Past this, sorting the hits costs less than walking to them.
    const int64_t budget = std::max(paging.firstDevices, total / std::max<int64_t>(paging.hitsPerDevice, 1));
    std::optional<std::string> after;
    for (int n = 0; n < paging.steps && walked < budget; ++n) {
        step = std::min(step, budget - walked);
        sqldb::Args args;
        std::string sql = "SELECT d.id, d.slug FROM devices d WHERE d.retired_at IS NULL AND d.purged_at IS NULL";
        if (after) {
            sql += " AND d.slug > ?";
            args.emplace_back(*after);
        }
        sql += " ORDER BY d.slug LIMIT ?";
        args.emplace_back(step);
        auto devs = db.Query(ctx, sql, args);
        if (!devs) return mapErr(devs.error());
        if (devs->empty()) return std::optional{std::move(page)};
        sqldb::Args hitArgs;
        for (const auto& row : *devs) {
            int64_t id = 0;
            std::string slug;
            if (auto e = row.Scan(&id, &slug)) return e;
            hitArgs.emplace_back(id);
            after = std::move(slug);
        }
        const size_t ndev = hitArgs.size();
        hitArgs.insert(hitArgs.end(), sq.walkTestArgs.begin(), sq.walkTestArgs.end());
        // No more of the step's hits than the page still wants: fewer say
        // the step had no more.
        const int64_t wanted = enough - passed;
        hitArgs.emplace_back(wanted);
        auto hits = scanAll<InterfaceHit>(
            db.Query(ctx,
                     hitColumns(d) + " FROM interfaces i JOIN devices d ON d.id = i.device_id WHERE i.device_id IN (" +
                         inList(ndev) + ") AND " + std::string(kLive) + sq.walkTest +
                         " ORDER BY d.slug, i.ifindex, i.id LIMIT ?",
                     hitArgs),
            scanHit);
        if (!hits) return hits.error();
        for (auto& h : *hits) {
            if (passed >= p.Offset) page.push_back(std::move(h));
            ++passed;
        }
        if (static_cast<int64_t>(hits->size()) >= wanted || static_cast<int64_t>(ndev) < step)
            return std::optional{std::move(page)};
        walked += static_cast<int64_t>(ndev);
        const int64_t want = passed ? (enough - passed) * walked / passed * 5 / 4 + 1 : step * 4;
        step = std::clamp(want, paging.firstDevices, std::max(paging.firstDevices, paging.mostDevices));
    }
    return std::optional<std::vector<InterfaceHit>>{};
}

}  // namespace

Result<Paged<InterfaceHit>> SQLStore::SearchInterfaceHits(const Context& ctx, std::string q, Page page) {
    Page p = clampPage(page);
    auto sq = searchQueryFor(ctx, *this, q);
    if (!sq) return sq.error();
    Paged<InterfaceHit> out;
    auto total = rdb().QueryRow(ctx, sq->count, sq->countArgs);
    if (!total) return mapErr(total.error());
    if (auto e = total->Scan(&out.Total)) return e;
    if (p.Offset >= out.Total) return out;
    if (out.Total > paging_.sortedHits) {
        auto walked = walkPage(ctx, rdb(), *sq, p, out.Total, paging_);
        if (!walked) return walked.error();
        if (*walked) {
            out.Items = std::move(**walked);
            return out;
        }
    }
    sqldb::Args args = sq->fromArgs;
    args.emplace_back(p.Limit);
    args.emplace_back(p.Offset);
    auto hits = scanAll<InterfaceHit>(
        rdb().Query(ctx, hitColumns(dialect()) + sq->from + " ORDER BY d.slug, i.ifindex, i.id LIMIT ? OFFSET ?", args),
        scanHit);
    if (!hits) return hits.error();
    out.Items = std::move(*hits);
    return out;
}

}  // namespace orvo::store
