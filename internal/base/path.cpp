/*
 * Normalises slash-separated paths purely as text, without asking the file system, so a symbolic
 * link before ".." is not followed. CleanPath does the work in one pass, using its output as a
 * stack of elements. JoinPath and DirPath only glue or cut text and pass it on to CleanPath, while
 * BasePath trims its own view.
 */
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
                // "a" has no slash and is cut to nothing; in "/a" the slash at 0 lies before the
                // mark 1, so the root slash stays.
                if (cut == std::string::npos || cut < dotdot) cut = dotdot;
                out.resize(cut);
            } else if (!rooted) {
                if (!out.empty()) out += '/';
                out += "..";
                // Moving the mark behind a kept ".." makes the next ".." add another instead of
                // cancelling it: "../.." stays whole.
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

std::string DirPath(std::string_view p) {
    size_t slash = p.rfind('/');
    // The cut keeps its slash so that "/a" yields "/" and not the empty text, which would clean to
    // ".".
    return CleanPath(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

std::string BasePath(std::string_view p) {
    if (p.empty()) return ".";
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return "/";
    if (size_t slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
    return std::string(p);
}

}  // namespace orvo
