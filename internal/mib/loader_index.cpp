// The search-path index: which files define which modules.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/thread.h"
#include "mib/loader.h"

namespace orvo::mib {
namespace {

// Held for the whole of a scan, not just the cache lookup, so two threads that ask for the same
// tree walk it once and the second gets the cached result.
Mutex scanMu;
// Directory path (cleaned) → its files in walk order.
std::map<std::string, std::vector<scanned>>& scanCache() REQUIRES(scanMu) {
    // Not deleted, so no destructor can pull the map away from a scan still running at process
    // exit.
    static auto* c = new std::map<std::string, std::vector<scanned>>();
    return *c;
}

// Explicit ASCII ranges keep the locale out of it; bytes above 127 are not name bytes.
bool isNameByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isMarkdown(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    auto ext = name.substr(dot);
    return ext.size() == 3 && (ext[1] == 'm' || ext[1] == 'M') && (ext[2] == 'd' || ext[2] == 'D');
}

// Collects the files under dir in lexical order. Only regular files (also
// through a symbolic link) are kept: a FIFO or a device would block or never
// end the read.
Error walk(const std::string& dir, std::vector<scanned>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return PathError("open", dir, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared again after each entry because storing the name may set it.
    errno = 0;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    int rerr = errno;
    closedir(d);
    if (rerr) return PathError("readdirent", dir, rerr);
    // readdir promises no order; sorting makes the walk, and so the scan result, repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        std::string p = JoinPath(dir, n);
        struct stat st;
        // lstat does not follow links, so a link to a directory is not descended into and a link
        // cycle cannot trap the walk.
        if (lstat(p.c_str(), &st) != 0) return PathError("lstat", p, errno);
        if (S_ISDIR(st.st_mode)) {
            if (Error e = walk(p, out)) return e;
            continue;
        }
        if (isMarkdown(n)) continue;
        // A link is judged by its target. When the target is missing the mode becomes 0, which
        // fails the test below, so the link is skipped with a warning and the walk goes on.
        if (S_ISLNK(st.st_mode) && stat(p.c_str(), &st) != 0) st.st_mode = 0;
        if (!S_ISREG(st.st_mode)) {
            Logger::Default().Warn("mib: skipping a search-path entry that is not a regular file", {{"path", p}});
            continue;
        }
        out.push_back(scanned{p, {}});
    }
    return {};
}

}  // namespace

// Reads backwards from pos: blanks, an optional "{ ... }" OID value, blanks again, then the name.
// In "IF-MIB { iso org(3) } DEFINITIONS" that yields "IF-MIB". The output name is written only
// when the result is true.
bool moduleNameBefore(std::string_view data, size_t pos, std::string& name) {
    size_t p = pos;
    while (p > 0 && isBlank(data[p - 1])) --p;
    if (p > 0 && data[p - 1] == '}') {
        size_t q = p - 1;
        while (q > 0 && data[q - 1] != '{') --q;
        if (q == 0) return false;
        p = q - 1;
        while (p > 0 && isBlank(data[p - 1])) --p;
    }
    size_t end = p;
    while (p > 0 && isNameByte(data[p - 1])) --p;
    if (p == end) return false;
    // Finds the start of the line holding the name; a "--" between there and the name means the
    // text is taken as a comment.
    size_t lineStart = data.rfind('\n', p == 0 ? 0 : p - 1);
    lineStart = (lineStart == std::string_view::npos || p == 0) ? 0 : lineStart + 1;
    if (data.substr(lineStart, p - lineStart).find("--") != std::string_view::npos) return false;
    std::string_view n = data.substr(p, end - p);
    if (n == "BEGIN" || n == "END") return false;
    name.assign(n);
    return true;
}

std::vector<std::string> scanModuleNames(std::string_view data) {
    std::vector<std::string> names;
    size_t from = 0;
    for (;;) {
        size_t pos = data.find("DEFINITIONS", from);
        if (pos == std::string_view::npos) break;
        from = pos + 11;
        // The whole "::=" must lie within the 60 bytes after the word: 57 blanks before it pass,
        // 58 do not.
        if (data.substr(from, 60).find("::=") == std::string_view::npos) continue;
        // Here the word is only the tail of a longer name, as in "MY-DEFINITIONS".
        if (pos > 0 && isNameByte(data[pos - 1])) continue;
        std::string n;
        if (moduleNameBefore(data, pos, n)) names.push_back(std::move(n));
    }
    return names;
}

// The cache key is the cleaned path, so "dir//./" and "dir" share one entry. A failed walk is not
// cached and is tried again on the next call.
Result<std::vector<scanned>> scanDir(const std::string& dir) {
    std::string clean = CleanPath(dir);
    MutexLock lock(&scanMu);
    auto& cache = scanCache();
    if (auto it = cache.find(clean); it != cache.end()) return it->second;
    std::vector<scanned> files;
    if (Error e = walk(clean, files)) return Errorf("mib: search path {}: {}", clean, e);
    std::atomic<size_t> next{0};
    {
        // Each index from the counter goes to one thread, which writes only that element, and the
        // vector does not grow meanwhile, so the names need no lock. A file that cannot be read
        // gets an empty name list and does not fail the scan.
        std::vector<Thread> workers;
        for (int w = 0; w < 8; ++w)
            workers.emplace_back("mib-scan", [&] {
                for (size_t k; (k = next.fetch_add(1)) < files.size();)
                    files[k].names = scanModuleNames(ReadFile(files[k].file).value_or(""));
            });
        for (auto& t : workers) t.Join();
    }
    cache.emplace(clean, files);
    return files;
}

// A file missing from pathIndex sorts last. Within one directory "x/IF-MIB" precedes
// "vendor/deep/IF-MIB.txt", having fewer slashes. As the path is the last key, duplicates end up
// adjacent, which the final unique relies on.
void sortCandidates(std::vector<std::string>& files, const std::map<std::string, size_t>& pathIndex) {
    auto idx = [&](const std::string& f) {
        auto it = pathIndex.find(f);
        return it == pathIndex.end() ? SIZE_MAX : it->second;
    };
    std::stable_sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
        size_t ia = idx(a), ib = idx(b);
        if (ia != ib) return ia < ib;
        auto sa = std::count(a.begin(), a.end(), '/'), sb = std::count(b.begin(), b.end(), '/');
        if (sa != sb) return sa < sb;
        return a < b;
    });
    files.erase(std::unique(files.begin(), files.end()), files.end());
}

// Works on local maps and stores them at the end, so a failing directory leaves the loader
// unindexed and the next call starts over.
Error Loader::buildIndexLocked() {
    if (indexed_) return {};
    std::map<std::string, std::vector<std::string>> index;
    std::map<std::string, size_t> pathIndex;
    for (size_t k = 0; k < paths_.size(); ++k) {
        auto files = scanDir(paths_[k]);
        if (!files) return files.error();
        for (const auto& f : *files) {
            // With overlapping search paths a file belongs to the first one that reaches it, and
            // its names are not indexed a second time.
            if (!pathIndex.emplace(f.file, k).second) continue;
            for (const auto& n : f.names) index[n].push_back(f.file);
        }
    }
    for (auto& [_, files] : index) sortCandidates(files, pathIndex);
    index_ = std::move(index);
    indexed_ = true;
    return {};
}

}  // namespace orvo::mib
