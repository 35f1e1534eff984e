/*
 * Checks how a file name and MIME type become a category, how categories turn into raw text and
 * back, and which folder each one maps to on disk. The mapping tests are plain tables with no
 * outside state. The folder tests depend on the language a ScopedLanguage sets for its scope, and
 * the last one also reads the disk, so its lines must run in order: each expectation sees the
 * folders made above it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/model/file_category.h"
#include "core/model/localization.h"
#include "support/temp_dir.h"

namespace kesto {

TEST(FileCategory, SortsByLastExtensionFirstThenByMimeType) {
    struct Case {
        const char* name;
        std::optional<std::string> mime;
        FileCategory expected;
    };
    // The extension is asked first, so clip.ts stays video although its MIME type says PDF. An
    // extension that settles nothing, such as bin, lets the MIME type decide, and it is compared
    // without case or parameters. A leading dot, a closing dot or a dot in a parent folder gives
    // no extension.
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
    // Raw values match exactly, including case, and unknown text gives no category instead of
    // falling back to other.
    EXPECT_FALSE(FileCategory::fromRaw("Video"));
    EXPECT_FALSE(FileCategory::fromRaw("movies"));
}

}  // namespace kesto

namespace kesto {

TEST(FileCategory, FolderNamesFollowTheLanguageExceptVideo) {
    {
        // The inner block ends this language before the English one below begins.
        ScopedLanguage language(Language::vietnamese);
        EXPECT_EQ(FileCategory(FileCategory::video).folderName(), "Video");
        EXPECT_EQ(FileCategory(FileCategory::audio).folderName(), "Nhạc");
        EXPECT_EQ(FileCategory(FileCategory::other).folderName(), "Khác");
    }
    ScopedLanguage language(Language::english);
    std::vector<std::string> names;
    for (auto category : FileCategory::allCases())
        names.push_back(category.folderName());
    EXPECT_EQ(names, (std::vector<std::string>{"Video", "Music", "Documents", "Archives", "Apps",
                                               "Images", "Other"}));
}

TEST(FileCategory, FolderKeepsUsingAFolderNamedInTheOtherLanguage) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const fs::path base = dir.path();
    ScopedLanguage vietnamese(Language::vietnamese);
    const FileCategory audio = FileCategory::audio;
    const FileCategory image = FileCategory::image;

    // With neither folder on disk the current language names it. Once Music alone exists it is
    // reused, and when both exist the current language wins again.
    EXPECT_EQ(audio.folder(base), base / "Nhạc");
    fs::create_directory(base / "Music");
    EXPECT_EQ(audio.folder(base), base / "Music");
    fs::create_directory(base / "Nhạc");
    EXPECT_EQ(audio.folder(base), base / "Nhạc");

    // A plain file of that name is not the folder.
    std::ofstream(base / "Images") << "x";
    EXPECT_EQ(image.folder(base), base / "Ảnh");

    // Video has one name only.
    fs::create_directory(base / "Videos");
    EXPECT_EQ(FileCategory(FileCategory::video).folder(base), base / "Video");
    // Asking for the folder only works out a path.
    EXPECT_FALSE(fs::exists(base / "Video")) << "nothing is created";
}

}  // namespace kesto
