#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kesto {

// The kind of a downloaded file: sorts downloads into subfolders and groups
// them in the sidebar. Used like an enum (`FileCategory::video`, switch on
// it); the raw value is the case's name.
class FileCategory {
  public:
    enum Value { video, audio, document, archive, app, image, other };

    constexpr FileCategory() = default;
    constexpr FileCategory(Value value) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    // By the last extension of the name first, then by the MIME type.
    static FileCategory from(std::string_view fileName,
                             const std::optional<std::string>& mime = std::nullopt);
    // In sidebar order.
    static const std::array<FileCategory, 7>& allCases();

    // The name shown and used for the kind's subfolder, in the current
    // language ("Video" in every language).
    std::string folderName() const;
    // The kind's subfolder of `base`: an existing folder under the current
    // name, else one under another language's name, else the current name
    // (not created here).
    std::filesystem::path folder(const std::filesystem::path& base) const;
    // Whether the kind's subfolder may go by `name`: the current language's
    // or one of the names folder() recognises.
    bool isFolderName(std::string_view name) const;

    std::string_view rawValue() const;
    static std::optional<FileCategory> fromRaw(std::string_view raw);

  private:
    Value m_value = other;
};

}  // namespace kesto
