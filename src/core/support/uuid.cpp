/*
 * Makes, parses, prints and hashes 16-byte identifiers; printing puts dashes after bytes 4, 6, 8
 * and 10, which is where parsing demands them.
 */
#include "core/support/uuid.h"
#include "core/support/hex.h"

#include <sys/random.h>

#include <cstring>
#include <random>

namespace kesto {

Uuid Uuid::make() {
    Uuid id;
    // After a short or failed read, random_device refills all 16 bytes.
    if (::getrandom(id.m_bytes.data(), id.m_bytes.size(), 0) != 16) {
        std::random_device rd;
        for (auto& b : id.m_bytes) {
            b = static_cast<uint8_t>(rd());
        }
    }
    // Version 4 goes in the high four bits, 0xAB becoming 0x4B; the next line sets the variant
    // bits, 0xFF becoming 0xBF.
    id.m_bytes[6] = static_cast<uint8_t>((id.m_bytes[6] & 0x0F) | 0x40);
    id.m_bytes[8] = static_cast<uint8_t>((id.m_bytes[8] & 0x3F) | 0x80);
    return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    Uuid id;
    size_t byte = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        // Each group has an even length, so a pair never straddles a dash and i + 1 stops at 35.
        int hi = hexDigitValue(text[i]);
        int lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        id.m_bytes[byte++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return id;
}

std::string Uuid::string() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(kHex[m_bytes[i] >> 4]);
        out.push_back(kHex[m_bytes[i] & 0xF]);
    }
    return out;
}

}  // namespace kesto

size_t std::hash<kesto::Uuid>::operator()(const kesto::Uuid& id) const noexcept {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, id.bytes().data(), 8);
    std::memcpy(&b, id.bytes().data() + 8, 8);
    // Without the multiplication, identifiers with two equal halves would all hash alike, since a
    // ^ a is 0.
    return std::hash<uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
