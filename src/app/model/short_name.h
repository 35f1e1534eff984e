#pragma once

#include <cstddef>
#include <string>

namespace kesto {

// A file name cut to at most `max` characters for a message or a menu: the
// middle gives way to an ellipsis, the extension stays. Any thread.
std::string shortName(const std::string& name, size_t max);

}  // namespace kesto
