#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "core/model/download_item.h"

namespace kesto::test {

// Items shaped like a long-kept list: long links with tokens, a browser's
// headers, a source page, eight segments, an ETag and a type; every third
// one completed, the others paused, every fifth with an error message.
std::vector<DownloadItem> realisticItems(
    size_t count, const std::filesystem::path& folder = "/home/người dùng/Tải về/Tệp nén");

}  // namespace kesto::test
