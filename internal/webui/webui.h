// The browser UI, carried inside the executable and served on the API's
// listener: built files with caching and compression, the single-page
// fallback, and everything else handed to the API unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "httpserver/server.h"

namespace orvo::webui {

// One file of a served tree: its path inside the tree ("index.html",
// "assets/index-1a2b.js") and its bytes.
struct File {
    std::string Path;
    std::string_view Data;
};
using Tree = std::vector<File>;

// The built UI when the executable carries one, else the placeholder page.
Tree Dist();

// The handler for every request: files of tree for GET and HEAD, other
// requests to next. Errors: "webui: no index.html in the embedded build".
Result<httpserver::Handler> Handler(const Tree& tree, httpserver::Handler next);

}  // namespace orvo::webui
