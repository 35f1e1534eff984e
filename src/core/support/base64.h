#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesto {

// Standard base64 (RFC 4648 section 4) with "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// Strict: the length must be a multiple of 4 and every character in the
// alphabet (padding only at the end); anything else, white space included,
// fails.
std::optional<std::string> base64Decode(std::string_view text);

// The URL-safe form (section 5): "-" and "_" for "+" and "/", no padding.
std::string base64UrlEncode(std::string_view bytes);
// Turns "-" and "_" back, pads to a multiple of 4 and decodes strictly.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace kesto
