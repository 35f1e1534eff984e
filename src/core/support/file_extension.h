#pragma once

#include <string_view>

namespace kesto {

// The one rule for a file name's extension, shared by every place that looks
// at one (categories, unique names, renaming, badges, previews, archives):
// the text after the last "." of the last path component. A component with
// no dot, one whose only dot is its first character (".bashrc") and one that
// ends in a dot ("notes.") have none. The case is kept; callers that compare
// lower it. Pure functions over the caller's text; any thread.

// The extension without its dot; empty when there is none. A view into `name`.
std::string_view fileExtension(std::string_view name);

// `name` without "." and its extension; the whole of `name` when it has none.
// A view into `name`.
std::string_view withoutFileExtension(std::string_view name);

}  // namespace kesto
