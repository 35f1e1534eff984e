/*
 * Looks up a header by scanning the list in order, so a repeated name gives its first value.
 */
#include "support/http_text.h"

namespace kesto::test {

std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (ascii::equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace kesto::test
