/*
 * Converts bytes to base64 text and back, in the standard and the URL-safe alphabet. Both encoders
 * work through base64Encode, which packs three bytes into 24 bits and cuts them into four 6-bit
 * indexes; both decoders end in base64Decode, which reverses that. The URL-safe pair only swaps
 * two characters and drops or restores the padding.
 */
#include "core/support/base64.h"

#include <array>

namespace kesto {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a character, or -1 for one outside the alphabet, "=" included.
int valueOf(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The cast to unsigned char keeps bytes above 127 from sign-extending over their
        // neighbours' bits. "Man" gives the indexes 19, 22, 5, 46, so "TWFu".
        const uint32_t v = uint32_t(static_cast<unsigned char>(bytes[i])) << 16 |
                           uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    if (const size_t rest = bytes.size() - i) {
        uint32_t v = uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2)
            v |= uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::array<int, 4> v{};
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Elsewhere "=" falls through to valueOf() and fails the decode.
            if (c == '=' && last && k >= 2) {
                ++padding;
                v[k] = 0;
                continue;
            }
            if (padding > 0)
                return std::nullopt;  // data after "="
            v[k] = valueOf(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        const uint32_t bits =
            uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        // Each "=" takes one byte off the group: "TQ==" yields only "M".
        out += static_cast<char>(bits >> 16);
        if (padding < 2)
            out += static_cast<char>((bits >> 8) & 0xFF);
        if (padding < 1)
            out += static_cast<char>(bits & 0xFF);
    }
    return out;
}

std::string base64UrlEncode(std::string_view bytes) {
    std::string text = base64Encode(bytes);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (auto& c : text) {
        if (c == '+')
            c = '-';
        if (c == '/')
            c = '_';
    }
    return text;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
    std::string standard(text);
    for (auto& c : standard) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
    }
    // The outer remainder adds nothing when the length is already a multiple of 4. A single
    // leftover character gets three "=", which base64Decode refuses.
    standard.append((4 - standard.size() % 4) % 4, '=');
    return base64Decode(standard);
}

}  // namespace kesto
