#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kesto {

// A random (version 4) identifier, written as upper-case hex with dashes.
class Uuid {
  public:
    Uuid() = default;  // the nil identifier
    static Uuid make();
    // Accepts either case; anything else that is not 8-4-4-4-12 hex is refused.
    static std::optional<Uuid> parse(std::string_view text);

    std::string string() const;
    const std::array<uint8_t, 16>& bytes() const { return m_bytes; }

    auto operator<=>(const Uuid&) const = default;

  private:
    std::array<uint8_t, 16> m_bytes{};
};

}  // namespace kesto

template <>
struct std::hash<kesto::Uuid> {
    size_t operator()(const kesto::Uuid& id) const noexcept;
};
