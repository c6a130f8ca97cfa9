// The files embedded into the executable by the build (internal use).
#pragma once

#include <vector>

namespace orvo::webui {

struct embeddedFile {
    const char* path;  // "dist/index.html", "placeholder/index.html", ...
    const unsigned char* begin;
    const unsigned char* end;
};

const std::vector<embeddedFile>& embeddedFiles();

}  // namespace orvo::webui
