/*
 * Copies the build text so that an empty one can be replaced.
 */
#include "buildinfo/buildinfo.h"

namespace orvo::buildinfo {

std::pair<std::string, std::string> Info() {
    std::string build = Build;
    if (build.empty()) build = "unknown";
    return {Version, build};
}

}  // namespace orvo::buildinfo
