/*
 * Sorts files into seven categories and finds the folder each category uses. The extension decides
 * first and the MIME type only when it settles nothing. Folder lookup prefers a directory that
 * already exists under one of the category's names, in either language, and otherwise gives the
 * current language's name without creating anything. The raw texts and known names are both
 * indexed by the category's value, so their order must follow the enum.
 */
#include "core/model/file_category.h"

#include <initializer_list>
#include <vector>

#include "core/model/localization.h"
#include "core/support/ascii.h"
#include "core/support/file_extension.h"

namespace kesto {

namespace {

constexpr std::array<std::string_view, 7> kRaw = {"video", "audio", "document", "archive",
                                                  "app",   "image", "other"};

struct ExtensionList {
    FileCategory category;
    std::initializer_list<std::string_view> extensions;
};

// Lower case and without the dot, since from() lowers the extension before comparing.
const ExtensionList kExtensions[] = {
    {FileCategory::video, {"mp4", "mkv", "mov", "webm", "avi", "m4v", "flv", "wmv", "ts"}},
    {FileCategory::audio, {"mp3", "m4a", "aac", "flac", "wav", "ogg", "opus", "aiff"}},
    {FileCategory::document,
     {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "epub", "pages", "numbers", "key",
      "csv", "rtf"}},
    {FileCategory::archive, {"zip", "rar", "7z", "tar", "gz", "bz2", "xz", "tgz"}},
    {FileCategory::app, {"dmg", "pkg", "app", "exe", "msi", "ipa", "apk", "iso"}},
    {FileCategory::image,
     {"jpg", "jpeg", "png", "gif", "webp", "heic", "svg", "bmp", "tiff", "avif"}},
};

}  // namespace

// "report.PDF" is a document whatever the MIME type says. An unlisted extension falls through to
// the type just as a missing one does.
FileCategory FileCategory::from(std::string_view fileName, const std::optional<std::string>& mime) {
    const std::string ext = ascii::lowered(fileExtension(fileName));
    if (!ext.empty()) {
        for (const auto& list : kExtensions) {
            for (auto candidate : list.extensions) {
                if (candidate == ext)
                    return list.category;
            }
        }
    }
    if (!mime)
        return other;
    const std::string m = ascii::lowered(*mime);
    if (m.starts_with("video/"))
        return video;
    if (m.starts_with("audio/"))
        return audio;
    if (m.starts_with("image/"))
        return image;
    if (m.find("pdf") != std::string::npos)
        return document;
    // Matched anywhere in the type, so "application/gzip" counts too;
    // "application/x-7z-compressed" is caught by the next test.
    if (m.find("zip") != std::string::npos)
        return archive;
    if (m.find("compressed") != std::string::npos)
        return archive;
    return other;
}

const std::array<FileCategory, 7>& FileCategory::allCases() {
    static constexpr std::array<FileCategory, 7> kAll = {video, audio, document, archive,
                                                         app,   image, other};
    return kAll;
}

std::string FileCategory::folderName() const {
    switch (m_value) {
        case video:
            return "Video";
        case audio:
            return L("Nhạc");
        case document:
            return L("Tài liệu");
        case archive:
            return L("Tệp nén");
        case app:
            return L("Ứng dụng");
        case image:
            return L("Ảnh");
        case other:
            return L("Khác");
    }
    return L("Khác");
}

namespace {

// A folder made earlier under the other language's name keeps being used.
constexpr std::array<std::array<std::string_view, 2>, 7> kKnownNames = {{
    {"Video", ""},
    {"Nhạc", "Music"},
    {"Tài liệu", "Documents"},
    {"Tệp nén", "Archives"},
    {"Ứng dụng", "Apps"},
    {"Ảnh", "Images"},
    {"Khác", "Other"},
}};

}  // namespace

bool FileCategory::isFolderName(std::string_view name) const {
    // The video row has an empty second name, which an empty argument would otherwise match.
    if (name.empty()) {
        return false;
    }
    const auto& known = kKnownNames[static_cast<size_t>(m_value)];
    return name == known[0] || name == known[1] || name == folderName();
}

std::filesystem::path FileCategory::folder(const std::filesystem::path& base) const {
    const std::string current = folderName();
    // The current language's name is tried first, so it wins when folders under both names exist.
    std::vector<std::string> candidates{current};
    for (auto name : kKnownNames[static_cast<size_t>(m_value)]) {
        if (!name.empty() && name != current)
            candidates.emplace_back(name);
    }
    for (const auto& name : candidates) {
        std::error_code ec;
        // With the error code an unreadable path does not throw; it counts as no directory and the
        // next name is tried.
        if (std::filesystem::is_directory(base / name, ec))
            return base / name;
    }
    return base / current;
}

std::string_view FileCategory::rawValue() const {
    return kRaw[static_cast<size_t>(m_value)];
}

std::optional<FileCategory> FileCategory::fromRaw(std::string_view raw) {
    for (size_t i = 0; i < kRaw.size(); ++i) {
        if (kRaw[i] == raw)
            return FileCategory(static_cast<Value>(i));
    }
    return std::nullopt;
}

}  // namespace kesto
