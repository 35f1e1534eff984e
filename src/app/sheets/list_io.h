#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/url.h"

class QWidget;

namespace kesto {

class FilePanels;
struct ModelParts;

// Moves link lists in and out as text files, one link per line. Importing
// opens the add sheet with the links for review; exporting writes every
// listed item's link.
class ListIO {
  public:
    // The most a list file may hold.
    static constexpr size_t maxListBytes = size_t(16) << 20;

    // `panels` ask for the file.
    static void importList(const ModelParts& parts, FilePanels& panels, QWidget* parent);
    static void exportList(const ModelParts& parts, FilePanels& panels, QWidget* parent);

    // The text of a list file, or the message telling why it cannot be used.
    static std::expected<std::string, std::string> readList(const std::filesystem::path& file);
    // The add sheet's text for imported links: one per line, with brackets
    // escaped so that the sheet takes each as written and never expands a
    // bracket in it as a batch pattern.
    static std::string sheetText(const std::vector<Url>& links);
};

}  // namespace kesto
