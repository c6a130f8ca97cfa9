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

// Everything before the last element, cleaned: "a/b" gives "a", "/a" gives
// "/", "a" and "" give ".".
std::string DirPath(std::string_view p);

// The last element, trailing slashes dropped: "a/b/" gives "b"; a path of
// slashes only gives "/", the empty path ".".
std::string BasePath(std::string_view p);

}  // namespace orvo
