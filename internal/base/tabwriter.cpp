/*
 * Splits the buffered text into lines and tab-separated cells, works out a width for each
 * tab-terminated cell, then joins the lines again with blanks where the tabs were. Flush does the
 * splitting and joining; between the two, format fills in the widths on the same vector. Widths
 * count decoded runes, not bytes, so é takes one place.
 */
#include "base/tabwriter.h"

#include <algorithm>
#include <vector>

#include "base/quote.h"

namespace orvo {
namespace {

size_t runeCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        auto r = DecodeRune(s.substr(i));
        // Steps at least one byte, so that a reported width of 0 cannot stall the loop.
        i += size_t(std::max(r.width, 1));
    }
    return n;
}

struct line {
    std::vector<std::string> cells;  // every cell; the last is not tab-terminated
    std::vector<size_t> widths;      // set for the tab-terminated cells
};

// Sets the widths of column col over lines [from, to), one block at a time.
void format(std::vector<line>& lines, size_t from, size_t to, size_t col, int minWidth, int padding) {
    for (size_t i = from; i < to; ++i) {
        if (col + 1 >= lines[i].cells.size()) continue;
        size_t end = i;
        size_t width = size_t(minWidth);
        while (end < to && col + 1 < lines[end].cells.size()) {
            // With minWidth 2 and padding 2, "longer" gives max(2, 6 + 2) = 8.
            width = std::max(width, runeCount(lines[end].cells[col]) + size_t(padding));
            ++end;
        }
        for (size_t k = i; k < end; ++k) lines[k].widths[col] = width;
        // The next column is aligned only within this block, so a line that ends one column's
        // block also separates the blocks of the columns after it.
        format(lines, i, end, col + 1, minWidth, padding);
        i = end - 1;
    }
}

}  // namespace

std::string TabWriter::Flush() {
    std::vector<line> lines;
    size_t start = 0;
    while (start < buf_.size()) {
        size_t nl = buf_.find('\n', start);
        bool ended = nl != std::string::npos;
        std::string_view text = std::string_view(buf_).substr(start, (ended ? nl : buf_.size()) - start);
        line l;
        size_t c = 0;
        for (;;) {
            size_t tab = text.find('\t', c);
            if (tab == std::string_view::npos) {
                l.cells.emplace_back(text.substr(c));
                break;
            }
            l.cells.emplace_back(text.substr(c, tab - c));
            c = tab + 1;
        }
        l.widths.assign(l.cells.size(), 0);
        lines.push_back(std::move(l));
        start = ended ? nl + 1 : buf_.size();
    }
    format(lines, 0, lines.size(), 0, minWidth_, padding_);
    std::string out;
    for (const auto& l : lines) {
        for (size_t k = 0; k < l.cells.size(); ++k) {
            out += l.cells[k];
            // Subtracting the smaller of the two keeps the unsigned difference from wrapping.
            if (k + 1 < l.cells.size()) out.append(l.widths[k] - std::min(l.widths[k], runeCount(l.cells[k])), ' ');
        }
        // A last line written without '\n' gains one here.
        out += '\n';
    }
    buf_.clear();
    return out;
}

}  // namespace orvo
