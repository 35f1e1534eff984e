/*
 * Counts and cuts by graphemes, so that an accented letter or an emoji is not split.
 */
#include "app/model/short_name.h"

#include "core/support/file_extension.h"
#include "core/support/unicode.h"

namespace kesto {

std::string shortName(const std::string& name, size_t max) {
    const auto characters = unicode::graphemes(name);
    if (characters.size() <= max) {
        return name;
    }
    const std::string_view extension = fileExtension(name);
    const size_t extensionLength = unicode::graphemeCount(extension);
    // An extension of nine or more characters counts as none, and the last 8 characters stay.
    const size_t tail =
        (!extension.empty() && extensionLength < 9) ? extensionLength + 5 : size_t(8);
    // One place goes to the ellipsis: with max 20 and a 3-character extension, 11 + 1 + 8.
    const size_t head = max > tail + 1 ? max - tail - 1 : 0;
    std::string out;
    for (size_t i = 0; i < head; ++i) {
        out += characters[i];
    }
    out += "…";
    for (size_t i = characters.size() - tail; i < characters.size(); ++i) {
        out += characters[i];
    }
    return out;
}

}  // namespace kesto
