/*
 * Builds a list of download items whose fields are derived from their index, so sizes, links,
 * states and segments repeat from run to run while the ids are new each time.
 */
#include "support/realistic_items.h"

#include <string>

namespace kesto::test {

std::vector<DownloadItem> realisticItems(size_t count, const std::filesystem::path& folder) {
    std::vector<DownloadItem> items;
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        // The link holds spaces and Vietnamese letters unescaped, so Url::parse must accept them.
        // Hosts cycle from cdn0 to cdn6.
        DownloadItem item(
            Uuid::make(),
            *Url::parse("https://cdn" + std::to_string(i % 7) +
                        ".example.com/releases/2024/build-" + n + "/Bản phát hành " + n +
                        ".zip?token=9f8e7d6c5b4a39281706&expires=1735689600"),
            "Bản phát hành " + n + ".zip", folder,
            {{"Cookie", "session=abcdef0123456789abcdef0123456789; theme=dark; lang=vi"},
             {"Referer", "https://example.com/downloads/page-" + n},
             {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0"}},
            *Url::parse("https://example.com/downloads/page-" + n + "?ref=list"));
        const int64_t total = 800'000'000 + static_cast<int64_t>(i) * 1024;
        item.totalBytes = total;
        item.acceptsRanges = true;
        const int64_t piece = total / 8;
        for (int64_t s = 0; s < 8; ++s) {
            const int64_t start = s * piece;
            // Ends are inclusive. Item 0 has 800,000,000 bytes in pieces of 100,000,000: the first
            // is 0 to 99,999,999. The last end comes from the total, so the segments would still
            // cover a size not divisible by 8.
            const int64_t end = s == 7 ? total - 1 : start + piece - 1;
            // The received share shrinks from a half to a ninth: 50,000,000 bytes in item 0's
            // first segment, 11,111,111 in its last.
            item.segments.push_back({start, end, (end - start + 1) / (s + 2)});
        }
        item.state = i % 3 == 0 ? DownloadState::completed : DownloadState::paused;
        if (i % 3 == 0)
            item.completedAt = Date{item.createdAt.sinceReference + 123.456};
        if (i % 5 == 0)
            item.errorMessage = "Máy chủ trả lỗi HTTP 503.";
        // The quotes belong to the ETag value itself.
        item.etag = "\"5f2b-" + n + "-64a1c3e2\"";
        item.mime = "application/zip";
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace kesto::test
