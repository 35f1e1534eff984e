/*
 * Translates states to and from their stored text through one table, indexed by the enum's value.
 */
#include "core/model/download_state.h"

#include <array>

namespace kesto {

namespace {

// In the order of DownloadState::Value; a new state goes at the same position in both. These texts
// are stored, so renaming one makes read() refuse older items.
constexpr std::array<std::string_view, 7> kRaw = {"queued",    "probing", "downloading", "paused",
                                                  "completed", "failed",  "needsNewLink"};

}  // namespace

std::string_view DownloadState::rawValue() const {
    return kRaw[static_cast<size_t>(m_value)];
}

std::optional<DownloadState> DownloadState::fromRaw(std::string_view raw) {
    for (size_t i = 0; i < kRaw.size(); ++i) {
        if (kRaw[i] == raw)
            return DownloadState(static_cast<Value>(i));
    }
    return std::nullopt;
}

}  // namespace kesto
