#include "snmp/v3.h"

#include <map>

#include "base/mutex.h"
#include "base/quote.h"

namespace orvo::snmp {

namespace {

// Unicode upper-casing as far as it can produce a protocol name: ASCII
// letters, and the two other runes whose upper case is ASCII (ſ and ı).
// Any other non-ASCII rune stays non-ASCII, so it is marked as such and
// the name matches nothing.
std::string upper(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        auto [r, w] = DecodeRune(s);
        s.remove_prefix(static_cast<size_t>(w));
        if (r >= 'a' && r <= 'z')
            out.push_back(static_cast<char>(r - 'a' + 'A'));
        else if (r < 0x80)
            out.push_back(static_cast<char>(r));
        else if (r == 0x17F)
            out.push_back('S');
        else if (r == 0x131)
            out.push_back('I');
        else
            out.push_back('\x80');
    }
    return out;
}

const std::map<std::string, AuthProtocol, std::less<>>& authNames() {
    static const std::map<std::string, AuthProtocol, std::less<>> names = {
        {"", AuthProtocol::SHA256},        {"MD5", AuthProtocol::MD5},        {"SHA", AuthProtocol::SHA},
        {"SHA1", AuthProtocol::SHA},       {"SHA-1", AuthProtocol::SHA},      {"SHA224", AuthProtocol::SHA224},
        {"SHA-224", AuthProtocol::SHA224}, {"SHA256", AuthProtocol::SHA256},  {"SHA-256", AuthProtocol::SHA256},
        {"SHA384", AuthProtocol::SHA384},  {"SHA-384", AuthProtocol::SHA384}, {"SHA512", AuthProtocol::SHA512},
        {"SHA-512", AuthProtocol::SHA512},
    };
    return names;
}

const std::map<std::string, PrivProtocol, std::less<>>& privNames() {
    static const std::map<std::string, PrivProtocol, std::less<>> names = {
        {"", PrivProtocol::AES},          {"AES", PrivProtocol::AES},         {"AES128", PrivProtocol::AES},
        {"AES-128", PrivProtocol::AES},   {"DES", PrivProtocol::DES},         {"AES192", PrivProtocol::AES192},
        {"AES256", PrivProtocol::AES256}, {"AES192C", PrivProtocol::AES192C}, {"AES256C", PrivProtocol::AES256C},
    };
    return names;
}

// Every name of a table, as written and in lower case.
template <class M>
std::vector<std::string> spellings(const M& names) {
    std::vector<std::string> out;
    for (const auto& [n, p] : names) {
        out.push_back(n);
        std::string lo;
        for (char c : n) lo.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
        if (lo != n) out.push_back(lo);
    }
    return out;
}

}  // namespace

std::vector<std::string> AuthProtoSpellings() { return spellings(authNames()); }
std::vector<std::string> PrivProtoSpellings() { return spellings(privNames()); }

Result<AuthProtocol> ParseAuthProto(std::string_view name) {
    const auto& names = authNames();
    auto it = names.find(upper(name));
    if (it == names.end()) return New("snmp: unknown auth protocol " + Quote(name));
    return it->second;
}

Result<PrivProtocol> ParsePrivProto(std::string_view name) {
    const auto& names = privNames();
    auto it = names.find(upper(name));
    if (it == names.end()) return New("snmp: unknown privacy protocol " + Quote(name));
    return it->second;
}

// One lock, held for a lookup and a pointer copy: libstdc++'s atomic
// shared_ptr, used here before, orders a load before a later store only by
// a relaxed unlock, which the memory model (and ThreadSanitizer) counts as
// a race.
struct EngineCache::Impl {
    mutable Mutex mu;
    std::map<std::string, std::shared_ptr<const engineState>, std::less<>> entries GUARDED_BY(mu);
};

EngineCache::EngineCache() : impl_(std::make_unique<Impl>()) {}
EngineCache::~EngineCache() = default;

std::optional<engineState> EngineCache::Load(std::string_view key) const {
    std::shared_ptr<const engineState> st;
    {
        MutexLock l(&impl_->mu);
        auto it = impl_->entries.find(key);
        if (it == impl_->entries.end()) return std::nullopt;
        st = it->second;
    }
    return *st;
}

void EngineCache::Store(std::string_view key, engineState st) {
    auto value = std::make_shared<const engineState>(std::move(st));
    MutexLock l(&impl_->mu);
    auto it = impl_->entries.find(key);
    if (it != impl_->entries.end())
        it->second = std::move(value);
    else
        impl_->entries.emplace(std::string(key), std::move(value));
}

void EngineCache::Delete(std::string_view key) {
    MutexLock l(&impl_->mu);
    if (auto it = impl_->entries.find(key); it != impl_->entries.end()) impl_->entries.erase(it);
}

EngineCache& engineCache() {
    static EngineCache* c = new EngineCache();  // lives as long as the process
    return *c;
}

}  // namespace orvo::snmp
