#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/engine/post_actions.h"
#include "core/model/download_item.h"

namespace kesto {

// The slow steps after a completed download, each replaceable (tests script
// them); `done` runs on the main executor.
struct AfterDownloadSteps {
    // A better name for a badly named file (none: keep it), from the local
    // language model.
    using SuggestName =
        std::function<void(const DownloadItem& item, const std::filesystem::path& file,
                           std::function<void(std::optional<std::string>)> done)>;
    // Unpacks an archive.
    using Extract = std::function<void(const std::filesystem::path& archive,
                                       std::function<void(PostActions::ExtractResult)> done)>;
};

}  // namespace kesto
