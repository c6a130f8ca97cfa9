// Column-aligned text: cells ended by a tab are padded with blanks to the
// widest cell of their column plus padding, column by column over each run
// of consecutive lines that have that column (text after a line's last tab
// is not aligned).
#pragma once

#include <string>
#include <string_view>

namespace orvo {

class TabWriter {
public:
    // minWidth: the least width of a cell, padding included.
    TabWriter(int minWidth, int padding) : minWidth_(minWidth), padding_(padding) {}
    // Adds text; lines end with '\n'.
    void Write(std::string_view text) { buf_ += text; }
    // The aligned text of everything written so far; empties the writer.
    std::string Flush();

private:
    int minWidth_;
    int padding_;
    std::string buf_;
};

}  // namespace orvo
