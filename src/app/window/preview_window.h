#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/model/download_item.h"

class QWidget;

namespace kesto {

// Media the player can start on while the file is still arriving.
bool isPreviewExtension(std::string_view extension);
// Bytes present from offset 0 of the partial file without a hole.
int64_t contiguousPrefix(const DownloadItem& item);
// Whether enough of an unfinished video or sound has arrived to play it.
bool canPreview(const DownloadItem& item);

// The one player window of the process, playing a partial file through a
// link that carries the media's extension (players pick their demuxer by it).
class PreviewWindow {
  public:
    // Opens or refreshes the window for the item and starts playing. What
    // goes wrong (the private folder, the link, the player) is shown in the
    // window, never swallowed.
    static void show(const DownloadItem& item);

    // The private folder of preview links under `runtimeDir`
    // ("Kesto/kesto-preview"), created with mode 0700 when missing. Another
    // user's folder, or anything that is not a plain directory, is refused
    // with the text the user sees.
    static std::expected<std::filesystem::path, std::string> privateFolder(
        const std::filesystem::path& runtimeDir);
    // Replaces the item's link in `folder`: its identifier, a point and the
    // extension as written, pointing at the partial file.
    static std::expected<std::filesystem::path, std::string> makeLink(
        const DownloadItem& item, const std::filesystem::path& folder);

    // The window once shown (tests and screenshots); null before.
    static QWidget* window();
};

}  // namespace kesto
