#pragma once

#include <optional>
#include <string_view>

#include "core/model/download_item.h"
#include "core/support/json_fwd.h"

namespace kesto::test {

// One item object read exactly as the item store reads each entry of its
// list; none where the store would drop the entry. Tests decode items this
// way only, so that they see what the program sees.
std::optional<DownloadItem> decodeStoredItem(std::string_view objectText);
// The same for an object built in the test (which cannot hold a key twice).
std::optional<DownloadItem> decodeStoredObject(const Json& object);
// The object the store writes for the item.
Json storedObject(const DownloadItem& item);

}  // namespace kesto::test
