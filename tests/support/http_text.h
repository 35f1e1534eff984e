#pragma once

// Header lists shared by the tests' HTTP server and client; case and blanks
// are compared by the program's own ASCII rules (core/support/ascii.h).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/ascii.h"

namespace kesto::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (case-insensitive), if any.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name);

}  // namespace kesto::test
