// ULIDs: 26-character lower-case identifiers in Crockford's base32, the
// first 10 characters the time in milliseconds, the rest 80 bits of
// entropy. One process-wide generator keeps the ULIDs of one millisecond in
// creation order across threads.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace orvo::ulid {

// A new ULID for t; callers pass their own Clock's time. Aborts when the
// random source fails, the entropy of one millisecond runs out, or t lies
// outside the 48-bit millisecond range.
std::string New(Time t);

// Whether s is a well-formed ULID text, in either case.
bool Valid(std::string_view s);

}  // namespace orvo::ulid
