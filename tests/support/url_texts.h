#pragma once

#include <functional>
#include <string>
#include <thread>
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

// Runs every piece on a thread of its own, all at once: slices read together
// must give what one pass gives.
inline void spreadOnThreads(size_t count, const std::function<void(size_t)>& piece) {
    std::vector<std::jthread> threads;
    for (size_t at = 0; at < count; ++at)
        threads.emplace_back([&piece, at] { piece(at); });
}

}  // namespace kesto::test
