#pragma once

// Small text helpers shared by the tests' HTTP server and client: header lists and the
// case-insensitive comparisons HTTP needs for header names.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesto::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive equality (header names, tokens).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Without leading and trailing spaces, tabs, CR and LF.
std::string_view trimSpaces(std::string_view text);

// The value of the first header of that name (case-insensitive), if any.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name);

}  // namespace kesto::test
