#pragma once

#include <string>
#include <vector>

#include "core/support/url.h"

namespace kesto::test {

// The links' texts, so a list of links compares and prints readably.
inline std::vector<std::string> texts(const std::vector<Url>& urls) {
    std::vector<std::string> out;
    for (const auto& u : urls)
        out.push_back(u.string());
    return out;
}

}  // namespace kesto::test
