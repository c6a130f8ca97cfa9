// Device slugs: a stem made from the device's name, "-" and four random
// base32 characters.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace orvo::store {

// Fills buf with n bytes from a cryptographically secure source.
using RandomSource = std::function<Error(unsigned char* buf, size_t n)>;

// The stem: the name lower-cased, every run of characters outside a-z and
// 0-9 one "-", none leading or trailing, at most 40 bytes; "device" when
// nothing is left.
std::string slugBase(std::string_view name);

// The stem, "-" and four characters of "abcdefghijklmnopqrstuvwxyz234567"
// drawn from rand; rand's error when it fails.
Result<std::string> newSlug(std::string_view name, const RandomSource& rand);

// The source CreateDevice draws from: OpenSSL's secure random bytes unless
// a test put another in place. Returns the previous one.
RandomSource setSlugRandom(RandomSource r);
const RandomSource& slugRandom();

}  // namespace orvo::store
