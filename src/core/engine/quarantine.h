#pragma once

#include <filesystem>
#include <optional>

#include "core/support/url.h"

namespace kesto::KestoNet {

// Extended attribute naming the link a finished file was downloaded from.
inline constexpr const char* originAttribute = "user.xdg.origin.url";
// Extended attribute naming the page the link was found on.
inline constexpr const char* referrerAttribute = "user.xdg.referrer.url";

// Marks a finished file as downloaded from the web, so file managers and
// desktop tools can tell where it came from. User names and passwords are
// never written into the attributes. Failures (a missing file, a file system
// without user attributes) are ignored: the user cannot act on them.
void quarantine(const std::filesystem::path& file, const Url& link, const std::optional<Url>& page);

}  // namespace kesto::KestoNet
