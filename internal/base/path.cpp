#include "base/path.h"

namespace orvo {

std::string CleanPath(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p[0] == '/';
    std::string out;
    if (rooted) out.push_back('/');
    // Where ".." may no longer remove an element.
    size_t dotdot = out.size();
    size_t i = rooted ? 1 : 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view elem = p.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            if (out.size() > dotdot) {
                size_t cut = out.rfind('/');
                if (cut == std::string::npos || cut < dotdot) cut = dotdot;
                out.resize(cut);
            } else if (!rooted) {
                if (!out.empty()) out += '/';
                out += "..";
                dotdot = out.size();
            }
            continue;
        }
        if (!out.empty() && out.back() != '/') out += '/';
        out += elem;
    }
    return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return "";
    if (a.empty()) return CleanPath(b);
    if (b.empty()) return CleanPath(a);
    std::string s(a);
    s += '/';
    s += b;
    return CleanPath(s);
}

}  // namespace orvo
