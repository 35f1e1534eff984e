#pragma once

#include <optional>
#include <string_view>

namespace kesto {

// Where an item stands in its life. Used like an enum
// (`DownloadState::queued`, switch on it); the raw value is the case's name.
class DownloadState {
  public:
    enum Value { queued, probing, downloading, paused, completed, failed, needsNewLink };

    constexpr DownloadState() = default;
    constexpr DownloadState(Value value) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    // Probing or downloading: the item holds a download slot.
    constexpr bool isActive() const { return m_value == probing || m_value == downloading; }

    std::string_view rawValue() const;
    // No state for a text outside the list.
    static std::optional<DownloadState> fromRaw(std::string_view raw);

  private:
    Value m_value = queued;
};

}  // namespace kesto
