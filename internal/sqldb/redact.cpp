#include <cctype>
#include <string>

#include "sqldb/dsn.h"

namespace orvo::sqldb {

namespace {

constexpr std::string_view kMask = "xxxxx";

bool tokenEnd(char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '`'; }

bool startsWithNoCase(std::string_view s, size_t at, std::string_view word) {
    if (s.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
    return true;
}

// The user info's password: from the first ':' after start up to the '@'.
void maskUserInfo(std::string& out, size_t start, size_t at) {
    size_t colon = out.find(':', start);
    if (colon == std::string::npos || colon >= at) return;
    out.replace(colon + 1, at - colon - 1, kMask);
}

}  // namespace

std::string RedactDSNs(std::string_view text) {
    std::string out(text);
    // password=value (key=value form, or a URL's query); a quoted value
    // runs to its closing quote, with backslash escapes.
    for (size_t i = 0; i < out.size(); ++i) {
        bool boundary = i == 0 || !(std::isalnum(static_cast<unsigned char>(out[i - 1])) || out[i - 1] == '_');
        if (!boundary || !startsWithNoCase(out, i, "password")) continue;
        size_t j = i + 8;
        while (j < out.size() && out[j] == ' ') ++j;
        if (j >= out.size() || out[j] != '=') continue;
        ++j;
        while (j < out.size() && out[j] == ' ') ++j;
        size_t end = j;
        if (end < out.size() && out[end] == '\'') {
            ++end;
            while (end < out.size() && out[end] != '\'') end += out[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, out.size());
        } else {
            while (end < out.size() && !tokenEnd(out[end]) && out[end] != '&') ++end;
        }
        out.replace(j, end - j, kMask);
        i = j + kMask.size() - 1;
    }
    // scheme://user:password@host
    for (size_t p = 0; (p = out.find("://", p)) != std::string::npos; p += 3) {
        size_t start = p + 3, end = start;
        while (end < out.size() && !tokenEnd(out[end]) && out[end] != '/' && out[end] != '?' && out[end] != '#') ++end;
        size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start && at < end) maskUserInfo(out, start, at);
    }
    // MySQL: user:password@tcp(...), @unix(...) or @/dbname
    for (size_t at = 0; (at = out.find('@', at)) != std::string::npos; ++at) {
        std::string_view rest = std::string_view(out).substr(at + 1);
        if (!(rest.rfind("tcp(", 0) == 0 || rest.rfind("unix(", 0) == 0 || rest.rfind("/", 0) == 0)) continue;
        size_t start = at;
        while (start > 0 && !tokenEnd(out[start - 1])) --start;
        if (out.substr(start, at - start).find("://") != std::string::npos) continue;
        size_t before = out.size();
        maskUserInfo(out, start, at);
        at = at + out.size() - before;  // the '@' moved with the mask
    }
    return out;
}

}  // namespace orvo::sqldb
