// Lexical path handling for slash-separated paths.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

// The shortest path equal to p by lexical processing: repeated slashes
// become one, "." elements go, ".." removes the element before it (and at
// the root, itself), and no trailing slash remains. The empty path is ".".
std::string CleanPath(std::string_view p);

// a and b joined with a slash and cleaned; an empty side is left out, and
// two empty sides give "".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace orvo
