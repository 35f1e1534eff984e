#pragma once

#include <optional>
#include <string>

#include "core/support/uuid.h"

namespace kesto {

// The one in-window message: what happened after something the user did.
struct Toast {
    enum class Kind { ok, info, error };
    Kind kind = Kind::info;
    std::string text;  // already localised
    std::optional<std::string> actionTitle;
    // Matches the pending handler in Toasts; fresh for every toast with a button.
    std::optional<Uuid> actionID;

    bool operator==(const Toast&) const = default;
};

}  // namespace kesto
