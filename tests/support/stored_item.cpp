/*
 * Converts between single items and their JSON by going through the item store's own list decoder
 * and item encoder.
 */
#include "support/stored_item.h"

#include <string>

#include "core/model/item_store.h"
#include "core/support/json.h"

namespace kesto::test {

std::optional<DownloadItem> decodeStoredItem(std::string_view objectText) {
    std::string list = "[";
    list += objectText;
    list += "]";
    auto decoded = ItemStore::decode(list);
    // An entry the store drops leaves an empty list, which counts as no item.
    if (!decoded || decoded->items.size() != 1)
        return std::nullopt;
    return std::move(decoded->items.front());
}

std::optional<DownloadItem> decodeStoredObject(const Json& object) {
    return decodeStoredItem(dumpJson(object));
}

Json storedObject(const DownloadItem& item) {
    return parseJson(ItemStore::encodeItem(item)).value_or(Json::object());
}

}  // namespace kesto::test
