// Standard base64 (RFC 4648, "+" and "/", "=" fill), decoded strictly: a
// character outside the alphabet, missing or misplaced fill, or anything
// after the fill is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo::secrets {

std::string Base64Encode(std::string_view data);
// No value when the text is not well-formed base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace orvo::secrets
