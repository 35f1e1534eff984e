#include <gtest/gtest.h>

#include "core/model/file_category.h"

namespace kesto {

TEST(FileCategory, SortsByLastExtensionFirstThenByMimeType) {
    struct Case {
        const char* name;
        std::optional<std::string> mime;
        FileCategory expected;
    };
    const Case cases[] = {
        {"Movie.MKV", std::nullopt, FileCategory::video},
        {"clip.ts", "application/pdf", FileCategory::video},
        {"song.Opus", std::nullopt, FileCategory::audio},
        {"report.pages", std::nullopt, FileCategory::document},
        {"archive.tar.gz", std::nullopt, FileCategory::archive},
        {"setup.exe", std::nullopt, FileCategory::app},
        {"photo.AVIF", std::nullopt, FileCategory::image},
        {"download", "Video/MP4; codecs=\"avc1\"", FileCategory::video},
        {"download", "audio/mpeg", FileCategory::audio},
        {"download", "IMAGE/png", FileCategory::image},
        {"download", "application/x-zip-compressed", FileCategory::archive},
        {"download", "application/x-7z-compressed", FileCategory::archive},
        {"file.bin", "application/pdf", FileCategory::document},
        {"file.bin", std::nullopt, FileCategory::other},
        {"file.bin", "text/html", FileCategory::other},
        {".mp4", std::nullopt, FileCategory::other},
        {"dir.mp4/name", std::nullopt, FileCategory::other},
        {"name.", std::nullopt, FileCategory::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileCategory::from(c.name, c.mime), c.expected)
            << c.name << " " << c.mime.value_or("-");
    }
}

TEST(FileCategory, RawValuesRoundTripInSidebarOrder) {
    std::vector<std::string> raw;
    for (auto category : FileCategory::allCases()) {
        raw.emplace_back(category.rawValue());
        EXPECT_EQ(FileCategory::fromRaw(category.rawValue()), category);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{"video", "audio", "document", "archive", "app",
                                             "image", "other"}));
    EXPECT_FALSE(FileCategory::fromRaw("Video"));
    EXPECT_FALSE(FileCategory::fromRaw("movies"));
}

}  // namespace kesto
