// Reading one profile file's YAML into a Profile.
#pragma once

#include <string>
#include <string_view>

#include "profile/profile.h"

namespace orvo::profile {

struct Decoded {
    enum Status { kOK, kEmpty, kFault } status = kOK;
    std::string fault;  // the reader's message for kFault
};

// Decodes the first YAML document of content into p, refusing keys the
// format does not define at any level. Stops at the first fault.
Decoded decode(std::string_view content, Profile& p);

}  // namespace orvo::profile
