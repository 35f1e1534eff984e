/*
 * Builds the shared path, leaving the pointer null for an empty one, which then reads as one
 * static empty path.
 */
#include "core/support/shared_path.h"

namespace kesto {

SharedPath::SharedPath(std::filesystem::path path)
    : m_path(path.empty() ? nullptr
                          : std::make_shared<const std::filesystem::path>(std::move(path))) {}

const std::filesystem::path& SharedPath::emptyPath() {
    static const std::filesystem::path empty;
    return empty;
}

}  // namespace kesto
