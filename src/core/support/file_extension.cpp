#include "core/support/file_extension.h"

namespace kesto {

namespace {

// Where the extension's dot is; npos when the name has no extension.
size_t extensionDot(std::string_view name) {
    const size_t slash = name.rfind('/');
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const size_t dot = name.rfind('.');
    // A dot before the component belongs to a folder's name; a dot that
    // opens it marks a hidden file; a dot that closes it starts nothing.
    if (dot == std::string_view::npos || dot <= start || dot + 1 == name.size())
        return std::string_view::npos;
    return dot;
}

}  // namespace

std::string_view fileExtension(std::string_view name) {
    const size_t dot = extensionDot(name);
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string_view withoutFileExtension(std::string_view name) {
    const size_t dot = extensionDot(name);
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

}  // namespace kesto
